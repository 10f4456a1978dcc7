#include "workcopy/workcopy.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/owned_dir.hpp"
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

}  // namespace

Result<Copy> Create(const Context& ctx, const std::string& root, const std::vector<std::string>& buildDirs) {
    const std::string absRoot = TRY(base::absolutePath(root));
    auto list = TRY(ListFiles(ctx, absRoot));
    auto [dir, owner] = TRY(base::makeOwnedTempDir(kPrefix));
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

size_t Sweep() { return base::sweepAbandonedTempDirs(kPrefix); }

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
