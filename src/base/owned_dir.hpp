// Temporary directories a process holds a lock on while it uses them, so that
// a later process can tell one whose owner was killed from one still in use.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace kov::base {

// A fresh directory under the temporary root whose prefix is prefix, with
// its owner lock held by the returned descriptor.
Result<std::pair<std::string, UniqueFd>> makeOwnedTempDir(std::string_view prefix);

// Removes this user's directories of the prefix under the temporary root
// that no live process holds, calling prepare(path) first (to open what the
// kernel left unreadable), and returns how many went.
size_t sweepAbandonedTempDirs(std::string_view prefix,
                              const std::function<void(const std::string&)>& prepare = {});

}  // namespace kov::base
