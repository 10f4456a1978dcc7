// doctor: whether a repository set up with init can work, one line per
// item, and the probes behind those lines.
#pragma once

#include <string>

#include "base/error.hpp"
#include "cli/cli.hpp"
#include "config/config.hpp"

namespace kov::cli {

// doctor printed a FAIL line: the dispatcher exits with 1 and prints nothing more.
inline constexpr ErrorKind kProblemsFound{"problems found"};

// Whether a line failed; the error is only for a repository that cannot be resolved.
Result<bool> doctor(const Values& values, const Flags& flags, const Args& args, Env& env);
// doctor for the command table: a failed line is a kProblemsFound error.
Status doctorCommand(const Values& values, const Flags& flags, const Args& args, Env& env);

// The status of GET base/v1/models with the key; 0 when no answer came.
int modelsStatus(const std::string& baseURL, const std::string& key);

// What our server puts before the host's model in every turn, in tokens:
// the tool catalogue as tools/list shows it and the server's instructions.
int64_t ToolsTokens(const config::Config& cfg);

// The most ToolsTokens may be.
inline constexpr int64_t kToolsTokensLimit = 700;

}  // namespace kov::cli
