#include "workcopy/workcopy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "workcopy/copier.hpp"

namespace kov::workcopy {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The candidates that the repository holds as directories and that git did
// not have copied, each once.
Result<std::vector<std::string>> readThrough(const std::string& root, const std::string& dir,
                                             const std::vector<std::string>& candidates) {
    std::vector<std::string> dirs;
    for (const auto& rel : candidates) {
        TRY(base::checkRelPath(rel));
        if (!isDirectory(base::joinPath(root, rel))) continue;       // missing in the repository
        if (base::pathExists(base::joinPath(dir, rel))) continue;    // git had it copied
        if (std::find(dirs.begin(), dirs.end(), rel) == dirs.end()) dirs.push_back(rel);
    }
    return dirs;
}

constexpr std::string_view kPrefix = "kov-copy-";

// A new temporary directory with its owner lock taken. Between making the
// directory and locking it a sweep may take it for abandoned and remove it,
// so the lock counts only on the directory still at its path.
Result<std::pair<std::string, base::UniqueFd>> makeOwnedDir() {
    for (;;) {
        std::string dir = TRY(base::makeTempDir(kPrefix));
        base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return base::osError("open", dir, errno);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // swept and made anew by another: leave it
        struct stat held {}, now {};
        if (::fstat(fd.get(), &held) == 0 && ::lstat(dir.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
            held.st_dev == now.st_dev) {
            return std::make_pair(std::move(dir), std::move(fd));
        }
    }
}

}  // namespace

Result<Copy> Create(const Context& ctx, const std::string& root, const std::vector<std::string>& buildDirs) {
    const std::string absRoot = TRY(base::absolutePath(root));
    auto list = TRY(ListFiles(ctx, absRoot));
    auto [dir, owner] = TRY(makeOwnedDir());
    auto shown = [&]() -> Result<std::vector<std::string>> {
        TRY(copyAll(ctx, absRoot, dir, list.Paths));
        return readThrough(absRoot, dir, buildDirs);
    }();
    if (!shown) {
        (void)base::removeAll(dir);
        return std::move(shown).error();
    }
    return Copy{root, dir, std::move(*shown), std::make_shared<base::UniqueFd>(std::move(owner))};
}

size_t Sweep() {
    const std::string tmp = base::tempDirRoot();
    std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(tmp.c_str()), &::closedir);
    if (!d) return 0;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d.get())) {
        if (std::string_view(e->d_name).starts_with(kPrefix)) names.emplace_back(e->d_name);
    }
    size_t removed = 0;
    for (const auto& name : names) {
        const std::string path = base::joinPath(tmp, name);
        struct stat st {};
        // Only our own directories: a shared /tmp holds other users' too.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live process owns it
        // Removed while the lock is ours: an owner that locked it just now
        // finds its directory gone and makes another.
        if (base::removeAll(path)) ++removed;
    }
    return removed;
}

Status Copy::Restore(std::string_view path, const base::FileState& state) const {
    // A file already in that state keeps its time stamp, so tools that judge
    // freshness by time (cargo) do not rebuild what did not change.
    const unsigned want = state.Mode & 0777 ? state.Mode & 0777 : 0644;
    if (auto now = base::readStateUnder(Dir, path);
        now && now->Exists == state.Exists && now->Content == state.Content && (!state.Exists || (now->Mode & 0777) == want)) {
        return {};
    }
    return base::writeStateUnder(Dir, path, state);
}

Result<base::FileState> Copy::Read(std::string_view path) const { return base::readStateUnder(Dir, path); }

Status Copy::Remove() const {
    if (Dir.empty() || !base::pathExists(Dir)) return {};
    return base::removeAll(Dir);
}

}  // namespace kov::workcopy
