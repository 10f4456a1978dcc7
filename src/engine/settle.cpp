// Changes a process left half recorded. An application writes its snapshot
// (manifest and saved copies, synced) before the first repository file, and
// the journal learns of it only after the last: a process that died in
// between leaves a snapshot whose change the journal does not call applied.
// The next server settles each such change before serving: an application
// that was written whole is recorded as applied (so kov_undo can revert
// it); one written in part is rolled back from its snapshot and recorded as
// escalated, its diff kept for a forced application.
#include <dirent.h>

#include <memory>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/lock.hpp"
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "snapshot/snapshot.hpp"

namespace kov::engine {

namespace {

std::vector<std::string> subdirectories(const std::string& dir) {
    std::vector<std::string> out;
    std::unique_ptr<DIR, decltype(&::closedir)> d(::opendir(dir.c_str()), &::closedir);
    if (!d) return out;
    while (const dirent* e = ::readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(std::move(name));
    }
    return out;
}

// A change of this worktree not recorded as applied or undone, whose
// snapshot the journal has not taken in.
bool halfRecorded(const Result<std::optional<changeRow>>& change, const std::string& repo) {
    if (!change.ok() || !*change) return false;
    const changeRow& c = **change;
    return c.Worktree == repo && (c.Status == "pending" || c.Status == "escalate") && c.SnapshotDir.empty();
}

// How far an application got: every file at its after state, every file at
// its before or after state (part written), or some file at neither (edited
// since, or damaged).
enum class Written { Whole, Part, Unknown };

Written howFar(const std::string& root, const std::vector<snapshot::Entry>& entries,
               std::vector<std::string>& elsewhere) {
    bool whole = true;
    for (const auto& e : entries) {
        auto now = snapshot::FileSHA(base::joinPath(root, e.Path));
        if (now && *now == e.AfterSHA) continue;
        whole = false;
        if (!now || *now != e.BeforeSHA) elsewhere.push_back(e.Path);
    }
    if (!elsewhere.empty()) return Written::Unknown;
    return whole ? Written::Whole : Written::Part;
}

// The files of the part-written change put back from the snapshot.
Status rollBack(const std::string& root, const std::string& dir, const std::vector<snapshot::Entry>& entries) {
    base::StateMap saved = TRY(snapshot::savedStates(dir, entries));
    for (const auto& e : entries) TRY(base::writeStateUnder(root, e.Path, saved[e.Path]));
    return {};
}

}  // namespace

void Engine::settleInterrupted(const Context& ctx) {
    const std::string snapshots = base::joinPath(Repo, ".kov/snapshots");
    const auto ids = subdirectories(snapshots);
    if (ids.empty() || !base::makeDirs(base::joinPath(Repo, ".kov/changes"))) return;  // where claims are taken
    for (const auto& id : ids) {
        const std::string dir = base::joinPath(snapshots, id);
        if (!halfRecorded(loadChange(ctx, id), Repo)) continue;
        // A change another live process holds is that process's to finish;
        // once the claim is ours, the row is read again.
        auto vacant = base::tryLock(claimPath(id));
        if (!vacant.ok() || !*vacant) continue;
        auto change = loadChange(ctx, id);
        if (!halfRecorded(change, Repo)) continue;
        const changeRow c = **change;
        auto entries = snapshot::readManifest(dir);
        if (!entries) continue;  // no manifest: nothing was written

        std::vector<std::string> elsewhere;
        DelegateReply r = interrupted(id, "the server stopped while applying it");
        switch (howFar(Repo, *entries, elsewhere)) {
            case Written::Whole: {
                r.Status = "applied";
                r.Reason.clear();
                r.DiffPath = c.DiffPath.empty() ? "" : rel(c.DiffPath);
                r.DecidedBy = c.Status == "escalate" ? "host" : "";
                for (const auto& e : *entries) {
                    if (e.BeforeSHA != e.AfterSHA) r.FilesChanged.push_back(e.Path);
                }
                recordApplied(ctx, id, dir, r.DecidedBy);
                break;
            }
            case Written::Part:
                if (auto restored = rollBack(Repo, dir, *entries); !restored) {
                    r.Reason += "; restoring its files from " + rel(dir) + " failed: " + restored.error().message();
                } else {
                    r.Reason += "; the files it had written were restored";
                    (void)base::removeAll(dir);
                }
                break;
            case Written::Unknown:
                r.Reason += "; " + base::join(elsewhere, ", ") +
                            " changed since, so nothing was restored: the previous contents are in " + rel(dir);
                // Settled once: the recorded snapshot keeps later starts off it.
                tryWrite(ctx, "UPDATE changes SET snapshot_dir = ? WHERE id = ?", {dir, id});
                break;
        }
        finish(ctx, id, r);
    }
}

}  // namespace kov::engine
