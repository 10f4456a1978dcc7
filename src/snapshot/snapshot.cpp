#include "snapshot/snapshot.hpp"

#include <set>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"

namespace kov::snapshot {

namespace {

constexpr std::string_view kManifest = "manifest.json";
constexpr std::string_view kBefore = "before";
// Far above the manifest of any real change (about 200 bytes an entry).
constexpr size_t kMaxManifestBytes = 64 << 20;

std::string hashOf(const base::FileState& state) {
    return state.Exists ? ContentSHA(state.Content) : std::string(kAbsent);
}

Error changedError(std::vector<std::string> paths) {
    Error err(fmt::format("{}: {}", ErrChanged.name, base::join(paths, ", ")), &ErrChanged);
    err.withPayload(ChangedError{std::move(paths)});
    return err;
}

// An error raised after repository files were written, carrying what a
// caller needs to know about them.
template <class Payload>
Error afterWriting(Error err, Payload payload) {
    Error wrapped = base::wrap("", std::move(err));
    wrapped.withPayload(std::move(payload));
    return wrapped;
}

// A change is written whole or not at all: when a write fails, the files
// already written (and the one that failed, if it changed) get their
// previous states back before the error is returned, and the snapshot,
// which no longer stands for anything, goes. If even that fails, the
// snapshot stays and the error carries the entries, so the change can be
// put right from it.
Error rollBack(const std::string& root, const std::string& dir, const base::StateMap& previous,
               const std::vector<std::string>& touched, Error cause, const std::vector<Entry>& entries) {
    std::vector<std::string> failed;
    for (const auto& path : touched) {
        const base::FileState& was = previous.at(path);
        auto now = base::readStateUnder(root, path);
        if (now && now->Exists == was.Exists && now->Content == was.Content) continue;
        if (!base::writeStateUnder(root, path, was)) failed.push_back(path);
    }
    if (failed.empty()) {
        (void)base::removeAll(dir);
        return Error(fmt::format("{}; nothing was applied: the files written before it were restored", cause.message()),
                     &ErrRolledBack);
    }
    return afterWriting(Error(fmt::format("{}; restoring {} failed too: their previous contents are in {}",
                                          cause.message(), base::join(failed, ", "), dir)),
                        AppliedEntries{entries});
}

std::string parentOf(std::string_view rel) {
    auto slash = rel.find_last_of('/');
    return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

// The saved copies and the manifest reach the disk before the first
// repository file is overwritten, so a crash cannot lose the before states.
Status syncSnapshot(const std::string& dir, const std::vector<Entry>& entries) {
    std::set<std::string> dirs{dir};
    const std::string before = base::joinPath(dir, kBefore);
    for (const auto& e : entries) {
        if (e.BeforeSHA == kAbsent) continue;
        std::string rel = parentOf(e.Path);
        dirs.insert(before);
        while (!rel.empty()) {
            dirs.insert(base::joinPath(before, rel));
            rel = parentOf(rel);
        }
    }
    for (const auto& d : dirs) TRY(base::syncDir(d));
    return {};
}

Status writeManifest(const std::string& dir, const std::vector<Entry>& entries) {
    base::Json list = base::Json::array();
    for (const auto& e : entries) {
        base::Json item = base::Json::object();
        item["path"] = e.Path;
        item["before_sha"] = e.BeforeSHA;
        item["after_sha"] = e.AfterSHA;
        list.push_back(std::move(item));
    }
    return base::writeUnder(dir, kManifest, base::writeJsonIndented(list), {.perm = 0644, .forceMode = true, .sync = true});
}

}  // namespace

std::string ContentSHA(std::string_view content) { return base::sha256Hex(content); }

Result<std::string> FileSHA(const std::string& path) {
    auto content = base::readFile(path);
    if (!content) {
        if (base::is(content.error(), base::kNotExist)) return std::string(kAbsent);
        return std::move(content).error();
    }
    return ContentSHA(*content);
}

Status Verify(const std::string& root, const Hashes& expected) {
    std::vector<std::string> changed;
    for (const auto& [path, want] : expected) {
        auto have = TRY(FileSHA(base::joinPath(root, path)));
        if (have != want) changed.push_back(path);
    }
    if (!changed.empty()) return changedError(std::move(changed));
    return {};
}

Result<std::vector<Entry>> Apply(const std::string& root, const std::string& dir, const Hashes& base,
                                 const base::StateMap& after) {
    Hashes expected;
    for (const auto& [path, state] : after) {
        auto ref = base.find(path);
        if (ref == base.end()) return errorf("no reference hash for {}", path);
        expected.emplace(path, ref->second);
    }
    // A path through a link could make a write land outside the repository.
    for (const auto& [path, hash] : expected) TRY(base::checkNoLinks(root, path));
    TRY(Verify(root, expected));

    std::vector<Entry> entries;
    base::StateMap previous;  // what a failed write is rolled back to
    const std::string before = base::joinPath(dir, kBefore);
    for (const auto& [path, state] : after) {
        Entry e{path, expected[path], hashOf(state)};
        if (e.BeforeSHA != kAbsent) {
            // The saved copy is the content read now; it must still be the
            // content the change was computed from.
            auto saved = TRY(base::readStateUnder(root, path));
            if (hashOf(saved) != e.BeforeSHA) return changedError({path});
            TRY(base::makeDirs(before));
            TRY(base::writeStateUnder(before, path, saved, true));
            previous[path] = std::move(saved);
        } else {
            previous[path] = base::FileState{};
        }
        entries.push_back(std::move(e));
    }
    TRY(base::makeDirs(dir));
    TRY(writeManifest(dir, entries));
    TRY(syncSnapshot(dir, entries));

    std::vector<std::string> touched;
    for (const auto& [path, state] : after) {
        // A write that fails may leave its file half written, so it counts.
        touched.push_back(path);
        if (auto written = base::writeStateUnder(root, path, state); !written) {
            return rollBack(root, dir, previous, touched, std::move(written).error(), entries);
        }
    }
    return entries;
}

Result<base::StateMap> savedStates(const std::string& dir, const std::vector<Entry>& entries) {
    const std::string before = base::joinPath(dir, kBefore);
    base::StateMap saved;
    for (const auto& e : entries) {
        if (e.BeforeSHA == kAbsent) continue;
        auto state = TRY(base::readStateUnder(before, e.Path));
        if (!state.Exists) return errorf("snapshot {}: the saved copy of {} is missing", dir, e.Path);
        if (ContentSHA(state.Content) != e.BeforeSHA) {
            return errorf("snapshot {}: the saved copy of {} does not match its recorded hash", dir, e.Path);
        }
        saved[e.Path] = std::move(state);
    }
    return saved;
}

Result<std::vector<Entry>> readManifest(const std::string& dir) {
    const std::string file = base::joinPath(dir, kManifest);
    // The snapshot lies in the repository, so the manifest is outside input:
    // no link, no FIFO, no endless file.
    auto text = TRY(base::readRegular(file, kMaxManifestBytes));
    auto malformed = [&](std::string_view why) { return errorf("snapshot manifest {}: {}", file, why); };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
        return malformed(e.what());
    }
    if (!doc.is_array()) return malformed("not a list of entries");
    std::vector<Entry> entries;
    for (const auto& item : doc) {
        if (!item.is_object()) return malformed("an entry is not an object");
        Entry e;
        for (auto [key, field] : {std::pair{"path", &e.Path}, {"before_sha", &e.BeforeSHA}, {"after_sha", &e.AfterSHA}}) {
            auto it = item.find(key);
            if (it == item.end() || !it->is_string()) return malformed(fmt::format("an entry lacks {}", key));
            *field = it->get<std::string>();
        }
        // An entry may name only a file of the working tree: not one outside
        // it, not one in .git or under .kov (the settings and the consent).
        if (auto safe = base::checkRelPath(e.Path); !safe) {
            return base::wrap(fmt::format("snapshot manifest {}: ", file), std::move(safe).error());
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

Result<std::vector<std::string>> Undo(const std::string& root, const std::string& dir) {
    auto entries = TRY(readManifest(dir));
    Hashes expected;
    for (const auto& e : entries) {
        TRY(base::checkNoLinks(root, e.Path));
        expected[e.Path] = e.AfterSHA;
    }
    TRY(Verify(root, expected));

    // Every saved copy is read and checked before the first file changes, so
    // a damaged snapshot fails the undo without a half-restored tree.
    base::StateMap saved = TRY(savedStates(dir, entries));
    std::vector<std::string> restored;
    for (const auto& e : entries) {
        // A file the change created has no saved copy, so it is deleted.
        Status st = base::writeStateUnder(root, e.Path, saved[e.Path]);
        if (!st) return afterWriting(std::move(st).error(), RestoredPaths{restored});
        restored.push_back(e.Path);
    }
    return restored;
}

}  // namespace kov::snapshot
