/*
 * Gives file access confined to a root directory. Each operation validates the relative path, then
 * walks it one directory at a time with openat and O_NOFOLLOW from a descriptor of the root, so no
 * symbolic link inside the tree can redirect a read, write or removal. openParent is the shared
 * step; the other functions act on the final name relative to the parent descriptor it returns. A
 * link met on the way is reported as ErrUnsafePath, other failures as OS errors. A missing path
 * counts as absent for the state reader, the link check and removal.
 */
#include "base/confined.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"

namespace kov::base {

namespace {

Error unsafe(std::string_view rel, std::string_view why) {
    // Tagging with ErrUnsafePath lets callers tell a refused path from an ordinary OS failure.
    return Error(fmt::format("path {} {}", quote(rel), why), &ErrUnsafePath);
}

Error linkError(std::string_view rel) { return unsafe(rel, "goes through a symbolic link"); }

bool isLink(int dirfd, const std::string& name) {
    struct stat st {};
    // Any stat failure also yields false, so the caller falls back to the OS error.
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The parent directory of rel, opened without following links, and the last
// component's name.
struct Parent {
    UniqueFd dir;
    std::string name;
};

// Opens every component but the last, each relative to the previous descriptor. For "a/b/c.txt" it
// opens a, then b, and returns b's descriptor with the name "c.txt". sofar serves only error
// messages.
Result<Parent> openParent(const std::string& root, std::string_view rel, bool create) {
    TRY(checkRelPath(rel));
    UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return osError("open", root, errno);
    auto parts = split(rel, '/');
    std::string sofar = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        std::string comp(parts[i]);
        sofar = joinPath(sofar, comp);
        int fd = ::openat(dir.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST is tolerated because another process may create the directory between the
            // failed open and mkdirat; the reopen below still refuses a link.
            if (::mkdirat(dir.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) {
                return osError("mkdir", sofar, errno);
            }
            fd = ::openat(dir.get(), comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            int err = errno;
            // ELOOP or ENOTDIR also arise for other reasons, such as a regular file in the path,
            // so the link error is reported only when the component really is a link.
            if ((err == ELOOP || err == ENOTDIR) && isLink(dir.get(), comp)) return linkError(rel);
            return osError("open", sofar, err);
        }
        dir = UniqueFd(fd);
    }
    return Parent{std::move(dir), std::string(parts.back())};
}

// Opens the file for reading without following a link at the path.
Result<UniqueFd> openForRead(const std::string& root, std::string_view rel) {
    auto parent = TRY(openParent(root, rel, false));
    std::string full = joinPath(root, rel);
    // O_NOFOLLOW on the last component makes a link there fail with ELOOP instead of opening its
    // target.
    int fd = ::openat(parent.dir.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP && isLink(parent.dir.get(), parent.name)) return linkError(rel);
        return osError("open", full, err);
    }
    return UniqueFd(fd);
}

}  // namespace

// Rejects empty components, so "a//b" and a trailing slash fail. A .git or .kov component
// anywhere, as in "src/.git/config", is refused as well.
Status checkRelPath(std::string_view rel) {
    if (rel.empty()) return unsafe(rel, "is empty");
    if (rel.front() == '/') return unsafe(rel, "is absolute");
    if (rel.find('\0') != std::string_view::npos) return unsafe(rel, "holds a NUL byte");
    for (auto part : split(rel, '/')) {
        if (part.empty() || part == "." || part == "..") return unsafe(rel, "is not a clean relative path");
        if (part == ".git") return unsafe(rel, "leads into .git");
        // The program's own state (settings, consent, journal) is never a
        // file that a diff or a snapshot may change.
        if (part == ".kov") return unsafe(rel, "leads into .kov");
    }
    return {};
}

Status checkNoLinks(const std::string& root, std::string_view rel) {
    auto parent = openParent(root, rel, false);
    if (!parent) {
        // A missing directory along the way cannot hold a link, so it counts as none.
        if (is(parent.error(), kNotExist)) return {};
        return std::move(parent).error();
    }
    if (isLink(parent->dir.get(), parent->name)) return linkError(rel);
    return {};
}

Result<std::string> readUnder(const std::string& root, std::string_view rel) {
    auto fd = TRY(openForRead(root, rel));
    return readFd(fd.get(), joinPath(root, rel));
}

Result<FileState> readStateUnder(const std::string& root, std::string_view rel) {
    auto fd = openForRead(root, rel);
    if (!fd) {
        // A missing file is reported as a default FileState rather than an error.
        if (is(fd.error(), kNotExist)) return FileState{};
        return std::move(fd).error();
    }
    std::string full = joinPath(root, rel);
    struct stat st {};
    // fstat on the opened descriptor gives the mode of the very file that is read, not of whatever
    // sits at the path later.
    if (::fstat(fd->get(), &st) != 0) return osError("stat", full, errno);
    FileState state;
    state.Exists = true;
    state.Mode = st.st_mode;
    state.Content = TRY(readFd(fd->get(), full));
    return state;
}

Status writeUnder(const std::string& root, std::string_view rel, std::string_view content, const WriteOptions& opts) {
    auto parent = TRY(openParent(root, rel, true));
    std::string full = joinPath(root, rel);
    const char* name = parent.name.c_str();
    bool created = true;
    // Trying O_EXCL first tells whether the file was created; an existing file is reopened with
    // truncation and keeps its mode unless forceMode is set.
    int fd = ::openat(parent.dir.get(), name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, opts.perm);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = ::openat(parent.dir.get(), name, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP && isLink(parent.dir.get(), parent.name)) return linkError(rel);
        return osError("open", full, err);
    }
    UniqueFd file(fd);
    // The umask must not change a mode that is being restored.
    if ((created || opts.forceMode) && ::fchmod(file.get(), opts.perm) != 0) return osError("chmod", full, errno);
    TRY(writeFd(file.get(), content, full));
    if (opts.sync && ::fsync(file.get()) != 0) return osError("sync", full, errno);
    // Releasing before close avoids a second close by UniqueFd, and checking close catches write
    // errors reported only then.
    if (::close(file.release()) != 0) return osError("close", full, errno);
    return {};
}

Status writeStateUnder(const std::string& root, std::string_view rel, const FileState& state, bool sync) {
    if (!state.Exists) return removeUnder(root, rel);
    // Only the permission bits of the recorded mode are passed, and they are forced even onto an
    // existing file.
    return writeUnder(root, rel, state.Content, {.perm = permBits(state.Mode), .forceMode = true, .sync = sync});
}

Status removeUnder(const std::string& root, std::string_view rel) {
    auto parent = openParent(root, rel, false);
    if (!parent) {
        if (is(parent.error(), kNotExist)) return {};
        return std::move(parent).error();
    }
    // Flag 0 never removes a directory; a link as the last component is itself unlinked, not its
    // target. ENOENT is ignored so removal of an absent file succeeds.
    if (::unlinkat(parent->dir.get(), parent->name.c_str(), 0) != 0 && errno != ENOENT) {
        return osError("remove", joinPath(root, rel), errno);
    }
    return {};
}

// Flushing the directory makes entries created or removed in it durable. Unlike the functions
// above, it opens the given path directly, without the link checks.
Status syncDir(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return osError("open", dir, errno);
    if (::fsync(fd.get()) != 0) return osError("sync", dir, errno);
    return {};
}

}  // namespace kov::base
