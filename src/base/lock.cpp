/*
 * Exclusive locks using flock on a file opened afresh for each call. takeLock polls with a growing
 * pause, tryLock makes one attempt, and lockHeld probes without creating the file.
 */
#include "base/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"

namespace kov::base {

namespace {

Result<UniqueFd> openLockFile(const std::string& path, int flags) {
    // O_NOFOLLOW makes the open fail when the final path component is a symbolic link. O_CLOEXEC
    // keeps the descriptor, and with it the lock, out of programs this process executes.
    UniqueFd fd(::open(path.c_str(), flags | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return osError("open", path, errno);
    return fd;
}

// The lock taken on fd, or none when another open file holds it.
Result<bool> lockNow(int fd, const std::string& path) {
    // With LOCK_NB a held lock fails at once with EWOULDBLOCK instead of waiting; EINTR just
    // retries.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) return osError("lock", path, errno);
    }
    return true;
}

}  // namespace

Result<UniqueFd> takeLock(const Context& ctx, const std::string& path) {
    UniqueFd fd = TRY(openLockFile(path, O_CREAT));
    for (int attempt = 0;; ++attempt) {
        if (TRY(lockNow(fd.get(), path))) return fd;
        // The pause grows by 1 ms per attempt up to 20 ms (1, 2, ..., 20, 20 ms), and an ended
        // context stops the wait with its error.
        TRY(ctx.sleepFor(std::chrono::milliseconds(std::min(attempt + 1, 20))));
    }
}

Result<std::optional<UniqueFd>> tryLock(const std::string& path) {
    UniqueFd fd = TRY(openLockFile(path, O_CREAT));
    if (!TRY(lockNow(fd.get(), path))) return std::optional<UniqueFd>();
    return std::optional<UniqueFd>(std::move(fd));
}

Result<bool> lockHeld(const std::string& path) {
    auto fd = openLockFile(path, 0);
    if (!fd) {
        // Without O_CREAT a missing file fails to open, and that counts as the lock not being
        // held.
        if (is(fd.error(), kNotExist)) return false;
        return std::move(fd).error();
    }
    // Getting the lock here means no one else held it.
    return !TRY(lockNow(fd->get(), path));
}

}  // namespace kov::base
