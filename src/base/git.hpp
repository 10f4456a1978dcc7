// The one way the program runs git: the executable on PATH, no shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/process.hpp"

namespace kov::base {

struct GitOptions {
    std::optional<std::string> stdinText;
    std::string dir;  // working directory; callers usually pass "-C", root instead
    // Read neither the user's nor the system's git configuration, for scratch
    // repositories whose results must not depend on them.
    bool ownConfigOnly = false;
    // "NAME=value" entries set on top of the inherited environment.
    std::vector<std::string> env;
};

// Runs git with the arguments. The error is only for a git that could not start.
Result<ProcessResult> runGit(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts = {});

// "git %s: %v: %s": the arguments joined with spaces, how the run ended, and
// standard error trimmed.
Error gitError(const std::vector<std::string>& args, std::string_view how, std::string_view stderrText);

// Standard output of a successful run; anything else is a gitError.
Result<std::string> git(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts = {});

}  // namespace kov::base
