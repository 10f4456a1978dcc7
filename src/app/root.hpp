// The repository root that every command and the engine work on.
#pragma once

#include <string>

#include "base/error.hpp"

namespace kov::app {

// git's top level of dir (or dir itself outside a repository), absolute and
// with links resolved; a path that does not exist is an error.
Result<std::string> RepoRoot(const std::string& dir);

}  // namespace kov::app
