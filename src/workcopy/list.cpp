/*
 * Builds the list of repository files that go into a copy. ListFiles asks git for tracked and
 * untracked, non-ignored files as a NUL-separated list and filters it through excluded. Only when
 * that git run fails, and the context is still live, does it walk the tree itself. The walk sorts
 * each directory's names and drops excluded paths before any stat, so an excluded directory's
 * whole subtree is skipped. It recurses into directories and records every other entry, links
 * included, since lstat does not follow them. FromGit records which source made the list, and
 * excluded drops node_modules only from a walked one.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/git.hpp"
#include "workcopy/workcopy.hpp"

namespace kov::workcopy {

namespace {

// Walks dir (relative path rel under root) in name order.
Status walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    const std::string dir = rel.empty() ? root : base::joinPath(root, rel);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return base::osError("open", dir, errno);
    std::vector<std::string> names;
    // errno is cleared first because readdir returns null both at the end and on failure; only a
    // nonzero errno afterwards tells the two apart.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    // Saved before closedir, which may set errno itself.
    int err = errno;
    ::closedir(d);
    if (err) return base::osError("readdir", dir, err);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string child = rel.empty() ? name : rel + "/" + name;
        if (excluded(child, false)) continue;  // with the whole subtree of a directory
        struct stat st {};
        if (::lstat(base::joinPath(root, child).c_str(), &st) != 0) {
            return base::osError("lstat", base::joinPath(root, child), errno);
        }
        if (S_ISDIR(st.st_mode)) TRY(walk(root, child, out));
        else out.push_back(std::move(child));
    }
    return {};
}

}  // namespace

bool excluded(std::string_view rel, bool fromGit) {
    std::string path(rel);
    // Backslashes count as separators, so a first component written with either separator is
    // caught.
    std::replace(path.begin(), path.end(), '\\', '/');
    std::string_view first = path;
    if (auto slash = first.find('/'); slash != std::string_view::npos) first = first.substr(0, slash);
    if (first == ".git" || first == ".kov") return true;
    return first == "node_modules" && !fromGit;
}

Result<FileList> ListFiles(const Context& ctx, const std::string& root) {
    auto listed = base::git(ctx, {"-C", root, "ls-files", "-co", "--exclude-standard", "-z"});
    FileList list;
    if (listed) {
        list.FromGit = true;
        std::string_view out = *listed;
        size_t start = 0;
        while (start < out.size()) {
            size_t end = out.find('\0', start);
            // A last entry without a trailing NUL is still taken.
            if (end == std::string_view::npos) end = out.size();
            std::string_view entry = out.substr(start, end - start);
            if (!entry.empty() && !excluded(entry, true)) list.Paths.emplace_back(entry);
            start = end + 1;
        }
        return list;
    }
    TRY(ctx.check());
    TRY(walk(root, "", list.Paths));
    return list;
}

}  // namespace kov::workcopy
