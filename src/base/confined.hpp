// File operations confined to one directory tree.
//
// A path handed to these functions is relative to a root and never leaves
// it: it may not be absolute or contain "", ".", "..", ".git" or ".kov"
// components, and no symbolic link on the way is followed (neither a linked
// directory nor a link at the path itself). Model diffs and manifests name
// the paths, and a linked node_modules or a link to /etc must not turn a
// write into one that lands outside the repository or the work copy, nor a
// diff rewrite the program's own settings and consent under .kov.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/filestate.hpp"

namespace kov::base {

// A path that would leave the tree or pass through a symbolic link.
inline constexpr ErrorKind ErrUnsafePath{"unsafe path"};

// Lexical check only: relative, clean, not into ".git" or ".kov".
Status checkRelPath(std::string_view rel);

// Lexical check plus: no existing component of the path, the last one
// included, is a symbolic link. Missing components are fine.
Status checkNoLinks(const std::string& root, std::string_view rel);

// The file's content; a missing file (or missing directory on the way) is an
// error of kind base::kNotExist.
Result<std::string> readUnder(const std::string& root, std::string_view rel);

// The file's state: content, existence and mode; a missing file gives
// Exists false and no error.
Result<FileState> readStateUnder(const std::string& root, std::string_view rel);

struct WriteOptions {
    unsigned perm = 0644;    // permission bits of a file this call creates
    bool forceMode = false;  // set perm on an existing file too (it keeps its own otherwise)
    bool sync = false;       // flush the content to disk before returning
};

// Writes the file, creating missing parent directories with mode 0755.
Status writeUnder(const std::string& root, std::string_view rel, std::string_view content,
                  const WriteOptions& opts = {});

// Puts the file into the state: written with the state's permission bits
// (0644 when it has none), an existing file's bits set too, or deleted when
// the state does not exist. sync flushes a written file to disk.
Status writeStateUnder(const std::string& root, std::string_view rel, const FileState& state, bool sync = false);

// Deletes the file; one that does not exist is success.
Status removeUnder(const std::string& root, std::string_view rel);

// Flushes a directory's entries to disk (after creating files in it).
Status syncDir(const std::string& dir);

}  // namespace kov::base
