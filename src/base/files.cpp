/*
 * POSIX file helpers. osError tags ENOENT with kNotExist, so callers test is(err, kNotExist)
 * instead of matching text. Reads go through readFd, which bounds memory by a byte limit, and
 * writes loop over short writes and EINTR. Directory creation recurses up to the root. Link checks
 * use lstat or O_NOFOLLOW, so a link is refused rather than followed. Paths are joined and cleaned
 * lexically; only absolutePath and resolveLinks consult the filesystem.
 */
#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/fd.hpp"
#include "base/strings.hpp"

namespace kov::base {

Error osError(std::string_view op, std::string_view path, int err) {
    std::string text = std::strerror(err);
    // Lowercases the first letter of the strerror text unless the second letter is also a capital,
    // so "No such file or directory" becomes "open /x: no such file or directory", while a leading
    // two-capital acronym is left as it is.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    Error e(fmt::format("{} {}: {}", op, path, text), err == ENOENT ? &kNotExist : nullptr);
    return e;
}

namespace {

std::string sizeText(size_t bytes) {
    // 1048576 gives "1 MiB", 3072 gives "3 KiB", 1500 gives "1500 bytes".
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

Error tooLarge(std::string_view path, size_t limit) {
    return errorf("{}: larger than {}", path, sizeText(limit));
}

Error linkRefused(std::string_view path) {
    return errorf("{}: is a symbolic link, which kov-mcp does not follow", path);
}

bool isLink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

Result<std::string> readFd(int fd, const std::string& path, size_t limit) {
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        // The reservation is capped at the limit, so a huge st_size cannot preallocate more than
        // the limit allows.
        data.reserve(std::min(static_cast<size_t>(st.st_size), limit));
    }
    char buf[65536];
    while (true) {
        // One byte past the limit is enough to know the file is too large.
        const size_t room = limit - std::min(limit, data.size());
        // With limit 100 and 100 bytes already read, room is 0 and one byte is requested; any byte
        // read means the file is too large. With 40 bytes read, up to 61 are requested.
        ssize_t n = ::read(fd, buf, room < sizeof buf ? room + 1 : sizeof buf);
        if (n == 0) return data;
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("read", path, errno);
        }
        if (static_cast<size_t>(n) > room) return tooLarge(path, limit);
        data.append(buf, static_cast<size_t>(n));
    }
}

Status writeFd(int fd, std::string_view data, const std::string& path) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        off += static_cast<size_t>(n);
    }
    return {};
}

Result<std::string> readFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return osError("open", path, errno);
    return readFd(fd.get(), path);
}

Status writeFile(const std::string& path, std::string_view data, unsigned mode) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return osError("open", path, errno);
    TRY(writeFd(fd.get(), data, path));
    // Closed explicitly so that an error surfacing at close is reported rather than lost in the
    // destructor.
    if (::close(fd.release()) != 0) return osError("close", path, errno);
    return {};
}

// Ancestors are created first by recursion. stat follows links, so a link to a directory counts as
// a directory, and an existing non-directory gives ENOTDIR. EEXIST is tolerated for a concurrent
// creator.
Status makeDirs(const std::string& path) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return osError("mkdir", path, ENOTDIR);
    }
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) TRY(makeDirs(path.substr(0, slash)));
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", path, errno);
    return {};
}

// The ignore file holding "*" is written only by the call that created the directory; an existing
// path only has its directories ensured.
Status makeIgnoredDir(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return makeDirs(path);
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) TRY(makeDirs(path.substr(0, slash)));
    if (::mkdir(path.c_str(), 0755) != 0) {
        // Another process made it first, and writes the file itself.
        if (errno == EEXIST) return makeDirs(path);
        return osError("mkdir", path, errno);
    }
    return writeFile(joinPath(path, ".gitignore"), "*\n");
}

Status removeAll(const std::string& path) {
    std::error_code ec;
    // For std::filesystem::remove_all a missing path is not an error.
    std::filesystem::remove_all(path, ec);
    if (ec) return osError("remove", path, ec.value());
    return {};
}

bool pathExists(const std::string& path) {
    struct stat st {};
    // lstat, so a dangling link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

Status refuseLink(const std::string& path) {
    if (isLink(path)) return linkRefused(path);
    return {};
}

// Checks the directory and its direct entries only, not deeper levels; a missing directory passes,
// and the first link found ends the scan.
Status refuseLinksIn(const std::string& dir) {
    TRY(refuseLink(dir));
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT) return {};
        return osError("open", dir, errno);
    }
    Status found;
    while (const dirent* e = ::readdir(d)) {
        struct stat st {};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            found = linkRefused(joinPath(dir, e->d_name));
            break;
        }
    }
    ::closedir(d);
    return found;
}

Result<std::string> readRegular(const std::string& path, size_t limit) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        // O_NOFOLLOW fails with ELOOP on a final link, and isLink confirms the cause before the
        // error names a link.
        if (err == ELOOP && isLink(path)) return linkRefused(path);
        return osError("open", path, err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return osError("stat", path, errno);
    // FIFOs, devices and directories are rejected here, after the non-blocking open.
    if (!S_ISREG(st.st_mode)) return errorf("{}: not a regular file", path);
    if (static_cast<uint64_t>(st.st_size) > limit) return tooLarge(path, limit);
    // The limit is checked against fstat first and again by readFd, since the file may grow while
    // it is read.
    return readFd(fd.get(), path, limit);
}

// ("a/", "b") and ("a", "b") give "a/b", and ("", "b") gives "b"; a leading slash in b is kept, so
// ("a", "/b") gives "a//b".
std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty()) return std::string(b);
    if (b.empty()) return std::string(a);
    if (a.back() == '/') return std::string(a) + std::string(b);
    return std::string(a) + "/" + std::string(b);
}

// "a/../../b/./c" gives "../b/c": the first ".." pops "a", and the second is kept because the path
// is relative. For a rooted path such a ".." is dropped, so "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return ".";
    const bool rooted = path.front() == '/';
    std::vector<std::string_view> out;
    for (auto part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!out.empty() && out.back() != "..") out.pop_back();
            else if (!rooted) out.push_back(part);
            continue;
        }
        out.push_back(part);
    }
    std::string s = rooted ? "/" : "";
    for (size_t i = 0; i < out.size(); ++i) {
        if (i) s += '/';
        s += out[i];
    }
    return s.empty() ? "." : s;
}

Result<std::string> absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return cleanPath(path);
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) return osError("getwd", "", errno);
    return cleanPath(joinPath(buf, path));
}

Result<std::string> resolveLinks(const std::string& path) {
    char buf[PATH_MAX];
    // A realpath failure is labelled lstat in the message.
    if (!::realpath(path.c_str(), buf)) return osError("lstat", path, errno);
    return std::string(buf);
}

std::string tempDirRoot() {
    const char* t = std::getenv("TMPDIR");
    // An empty TMPDIR falls back to /tmp as well.
    return (t && *t) ? std::string(t) : std::string("/tmp");
}

Result<std::string> makeTempDir(std::string_view prefix) {
    std::string pattern = joinPath(tempDirRoot(), std::string(prefix) + "XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    // mkdtemp replaces the six X's in place and creates the directory with mode 0700.
    if (!::mkdtemp(buf.data())) return osError("mkdtemp", pattern, errno);
    return std::string(buf.data());
}

// TRY inside the expression returns makeTempDir's error from create.
Result<TempDir> TempDir::create(std::string_view prefix) { return TempDir(TRY(makeTempDir(prefix))); }

TempDir::~TempDir() {
    // Removal errors are ignored here, as a destructor has no way to report them.
    if (!path_.empty()) (void)removeAll(path_);
}

}  // namespace kov::base
