// The file copying behind Create: entries copied in parallel, parent
// directories made once, file data moved by the kernel (a reflink where the
// file system shares extents, copy_file_range otherwise).
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::workcopy {

// Creates directories inside a fresh tree, each once. A directory that exists
// as anything but a directory (a link made by an earlier entry) is an error,
// so no entry is ever written through a link.
class DirMaker {
public:
    explicit DirMaker(std::string root) : root_(std::move(root)) {}
    Status ensure(const std::string& dir);

private:
    std::string root_;
    std::mutex mu_;
    std::unordered_set<std::string> made_;
};

// Copies one entry without following links: a symbolic link is recreated with
// the same target text, a regular file copied with its permission bits,
// anything else (and a source that vanished) skipped. The parent
// directories are made through dirs.
Status copyEntry(const std::string& source, const std::string& destination, DirMaker& dirs);

// Copies root/path to dir/path for every path, in parallel. On failure the
// error is the one of the earliest failing path in list order, wrapped as
// "copy %s: %w".
Status copyAll(const Context& ctx, const std::string& root, const std::string& dir,
               const std::vector<std::string>& paths);

}  // namespace kov::workcopy
