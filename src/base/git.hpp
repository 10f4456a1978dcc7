// The one way the program runs git: the executable on PATH, no shell, in a
// process group of its own that dies with the caller's context, with the
// time limit, or with the server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::base {

// How long one git run may take: a hook or a file system that hangs must not
// hold a call, or the server's shutdown, forever.
inline constexpr std::chrono::milliseconds kGitLimit = std::chrono::minutes(2);

// Every member has an initializer, so a designated initializer may name only
// the options it sets.
struct GitOptions {
    std::string dir{};                       // working directory; empty: the current one
    std::vector<std::string> config{};       // "key=value" settings given as -c before the arguments
    std::optional<std::string> stdinText{};  // none: /dev/null
    // Read neither the user's nor the system's git configuration, for scratch
    // repositories whose results must not depend on them.
    bool ownConfigOnly = false;
    // "NAME=value" entries set on top of the inherited environment.
    std::vector<std::string> env{};
    // Exit status 1 counts as success: a diff that found differences.
    bool differencesOk = false;
    std::chrono::milliseconds limit = kGitLimit;
};

// Runs git with the arguments and returns its standard output. Any other end
// is an error "git ARGS: HOW: STDERR" (ARGS without the -c settings; HOW the
// exit status, or why the context or the limit ended the run; ": STDERR"
// only when git said something); a git that could not start keeps
// base::kStartFailed reachable.
Result<std::string> git(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts = {});

}  // namespace kov::base
