// The command line: splits the arguments, dispatches on the command word and
// prints errors and usage.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"

namespace kov::cli {

inline constexpr const char* kVersion = "v0.2.0";

// The command environment, passed to every command.
struct Env {
    std::istream* Stdin = nullptr;
    std::ostream* Stdout = nullptr;
    std::ostream* Stderr = nullptr;
    std::string Home;
    std::string Exe;
    std::string Version = kVersion;
    // Overrides for tests; empty in the normal program.
    std::string BaseURL;
    std::string APIKey;
    std::function<Status(const Context&, std::chrono::nanoseconds)> Sleep;
    std::function<std::string(const std::string&)> Getenv;
    // Standard input as shared by interactive prompts (std::istream buffers).
    std::istream* In = nullptr;
    // Whether a person can answer on In: questions read it only then.
    bool InTerminal = false;

    std::string getenv(const std::string& name) const;
};

// The arguments after the command word, split.
struct Opts {
    std::map<std::string, std::string> values;
    std::set<std::string> flags;
    std::vector<std::string> args;
};

using Values = std::map<std::string, std::string>;
using Flags = std::set<std::string>;
using Args = std::vector<std::string>;
using Command = std::function<Status(const Values&, const Flags&, const Args&, Env&)>;

// The environment of this process, for the entry point.
Env processEnv(const std::string& argv0);

int Run(const std::vector<std::string>& args, Env env);
// A value flag takes the next argument or, written "--flag=value", the text
// after the equals sign; one without a value is an error.
Result<Opts> parse(const std::vector<std::string>& args);
// The user's kov-mcp directory on this machine, where approvals are kept.
std::string machineDir(const Env& env);
// The repository root from --repo (default ".").
Result<std::string> repo(const Values& values);
Result<std::unique_ptr<journal::DB>> openJournal(const std::string& root,
                                                 journal::DB::Access access = journal::DB::Access::ReadWrite);

// The commands.
Status serve(const Values& values, const Flags& flags, const Args& args, Env& env);
Status observe(const Values& values, const Flags& flags, const Args& args, Env& env);
Status tasks(const Values& values, const Flags& flags, const Args& args, Env& env);
Status meter(const Values& values, const Flags& flags, const Args& args, Env& env);
Status report(const Values& values, const Flags& flags, const Args& args, Env& env);
Status simulateCommand(const Values& values, const Flags& flags, const Args& args, Env& env);

}  // namespace kov::cli
