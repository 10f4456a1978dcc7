// The repository root that every command and the engine work on.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kov::app {

// git's top level of dir (or dir itself outside a repository), absolute and
// with links resolved; a path that does not exist or is not a directory is
// an error, and so is a root whose .kov is, or directly holds, a symbolic
// link.
Result<std::string> RepoRoot(const std::string& dir);

}  // namespace kov::app
