// Private, disposable copies of a repository in which a coder model's diff
// is applied and the check runs without touching the user's files.
//
// Files are copied, not shared. Directories of build products and
// dependencies that git does not list (target/, node_modules/...) are not
// copied: the check's sandbox shows them from the user's tree at the same
// place, through a private writable layer (ReadThrough), and binds the copy
// at the repository's own path, so a copy builds as warm as the tree.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/filestate.hpp"

namespace kov::workcopy {

struct Copy {
    std::string Root;  // the repository the copy was made from
    std::string Dir;   // the copy's own temporary directory
    // Directories relative to Root that the repository holds and the copy
    // does not: the sandbox reads them through from Root.
    std::vector<std::string> ReadThrough;
    // A lock on Dir held while the copy lives: a copy whose lock nobody
    // holds belongs to no live process, and Sweep removes it.
    std::shared_ptr<base::UniqueFd> Owner;

    // Puts one file into the given state: written with the state's
    // permission bits (0644 when it has none), or deleted when it does not
    // exist.
    Status Restore(std::string_view path, const base::FileState& state) const;
    // The file's state in the copy; a missing file has Exists false and no error.
    Result<base::FileState> Read(std::string_view path) const;
    // Deletes the copy with everything in it (links, not their targets).
    Status Remove() const;
};

struct FileList {
    std::vector<std::string> Paths;  // relative to the root
    bool FromGit = false;            // git listed them; otherwise the tree was walked
};

// Whether a relative path stays out of copies: ".git" and ".kov" always,
// "node_modules" when git did not make the list.
bool excluded(std::string_view rel, bool fromGit);

// The repository's tracked and untracked, not ignored files (git), or every
// non-directory entry of the tree when git cannot list them.
Result<FileList> ListFiles(const Context& ctx, const std::string& root);

// A fresh copy of the repository's files; of buildDirs (relative paths),
// those the repository has and the copy lacks become its ReadThrough.
Result<Copy> Create(const Context& ctx, const std::string& root, const std::vector<std::string>& buildDirs);

// Removes the work copies in the temporary directory that no live process
// owns (left by one that was killed), and returns how many went.
size_t Sweep();

}  // namespace kov::workcopy
