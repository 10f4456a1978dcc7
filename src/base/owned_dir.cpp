#include "base/owned_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/files.hpp"

namespace kov::base {

// Between making the directory and locking it a sweep may take it for
// abandoned and remove it, so the lock counts only on the directory still at
// its path.
Result<std::pair<std::string, UniqueFd>> makeOwnedTempDir(std::string_view prefix) {
    for (;;) {
        std::string dir = TRY(makeTempDir(prefix));
        UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return osError("open", dir, errno);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // swept and made anew by another: leave it
        struct stat held {}, now {};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(dir.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev) {
            return std::make_pair(std::move(dir), std::move(fd));
        }
    }
}

size_t sweepAbandonedTempDirs(std::string_view prefix, const std::function<void(const std::string&)>& prepare) {
    const std::string tmp = tempDirRoot();
    struct CloseDir {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, CloseDir> d(::opendir(tmp.c_str()));
    if (!d) return 0;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        if (std::string_view(e->d_name).starts_with(prefix)) names.emplace_back(e->d_name);
    }
    size_t removed = 0;
    for (const auto& name : names) {
        const std::string path = joinPath(tmp, name);
        struct stat st {};
        // Only our own directories: a shared /tmp holds other users' too.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live process owns it
        // Removed while the lock is ours: an owner that locked it just now
        // finds its directory gone and makes another.
        if (prepare) prepare(path);
        if (removeAll(path)) ++removed;
    }
    return removed;
}

}  // namespace kov::base
