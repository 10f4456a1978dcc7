// File helpers: files are written 0644, directories created 0755, and every
// failure is an error value carrying the operating system's text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kov::base {

// "op path: no such file or directory", in the way the OS error reads.
Error osError(std::string_view op, std::string_view path, int err);

// A missing file is an error of this kind.
inline constexpr ErrorKind kNotExist{"file does not exist"};

Result<std::string> readFile(const std::string& path);
// The whole of an open file, and all of data written to one; path names it in errors.
// A file that holds more than limit bytes is an error.
Result<std::string> readFd(int fd, const std::string& path, size_t limit = SIZE_MAX);
Status writeFd(int fd, std::string_view data, const std::string& path);
Status writeFile(const std::string& path, std::string_view data, unsigned mode = 0644);
Status makeDirs(const std::string& path);  // with missing parents, 0755
// makeDirs for a directory of the program's own state inside a repository:
// the directory it creates holds a .gitignore of "*", so git neither shows,
// commits nor cleans what is kept there. One that exists is left as it is.
Status makeIgnoredDir(const std::string& path);
Status removeAll(const std::string& path);
bool pathExists(const std::string& path);  // without following a final link

// Files that a cloned repository supplies are outside input: a committed
// symbolic link must not send a read or a write elsewhere, a FIFO must not
// block the program and a device must not feed it without end.
//
// An error naming the path when it is a symbolic link; a missing path is fine.
Status refuseLink(const std::string& path);
// refuseLink of the directory and of every entry directly inside it.
Status refuseLinksIn(const std::string& dir);
// The content of a regular file, refusing a symbolic link at the path,
// anything that is not a regular file, and more than limit bytes. A missing
// file is an error of kind kNotExist.
Result<std::string> readRegular(const std::string& path, size_t limit);

std::string joinPath(std::string_view a, std::string_view b);
// Absolute and lexically cleaned ("." and ".." resolved, no trailing slash).
Result<std::string> absolutePath(const std::string& path);
std::string cleanPath(std::string_view path);
// Every symbolic link resolved; a missing path is an error.
Result<std::string> resolveLinks(const std::string& path);

// A fresh directory under the system temporary directory.
Result<std::string> makeTempDir(std::string_view prefix);
std::string tempDirRoot();

// Removes its directory when it goes out of scope.
class TempDir {
public:
    static Result<TempDir> create(std::string_view prefix);
    TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    TempDir(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }

private:
    explicit TempDir(std::string p) : path_(std::move(p)) {}
    std::string path_;
};

}  // namespace kov::base
