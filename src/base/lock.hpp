// Exclusive locks held by an open file: released when the descriptor
// closes, also when the process dies, however it dies. Each take opens the
// file anew, so threads of one process exclude each other as processes do.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"

namespace kov::base {

// Waits until the lock on path (created when missing) is ours, or the
// context ends.
Result<UniqueFd> takeLock(const Context& ctx, const std::string& path);

// The lock on path when nobody holds it; none when someone does.
Result<std::optional<UniqueFd>> tryLock(const std::string& path);

// Whether some live process holds the lock on path (a missing file: no).
Result<bool> lockHeld(const std::string& path);

}  // namespace kov::base
