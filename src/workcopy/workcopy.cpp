#include "workcopy/workcopy.hpp"

#include <sys/stat.h>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "workcopy/copier.hpp"

namespace kov::workcopy {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status linkDirectories(const std::string& root, const std::string& dir, const std::vector<std::string>& linkDirs) {
    for (const auto& rel : linkDirs) {
        TRY(base::checkRelPath(rel));
        const std::string target = base::joinPath(root, rel);
        if (!isDirectory(target)) continue;                      // missing in the repository
        if (base::pathExists(base::joinPath(dir, rel))) continue;  // git had it copied
        TRY(base::symlinkUnder(dir, rel, target));
    }
    return {};
}

}  // namespace

Result<Copy> Create(const Context& ctx, const std::string& root, const std::vector<std::string>& linkDirs) {
    const std::string absRoot = TRY(base::absolutePath(root));
    auto list = TRY(ListFiles(ctx, absRoot));
    const std::string dir = TRY(base::makeTempDir("kov-copy-"));
    Status made = copyAll(ctx, absRoot, dir, list.Paths);
    if (made) made = linkDirectories(absRoot, dir, linkDirs);
    if (!made) {
        (void)base::removeAll(dir);
        return std::move(made).error();
    }
    return Copy{root, dir};
}

Status Copy::Restore(std::string_view path, const base::FileState& state) const {
    return base::writeStateUnder(Dir, path, state);
}

Result<base::FileState> Copy::Read(std::string_view path) const { return base::readStateUnder(Dir, path); }

Status Copy::Remove() const {
    if (Dir.empty() || !base::pathExists(Dir)) return {};
    return base::removeAll(Dir);
}

}  // namespace kov::workcopy
