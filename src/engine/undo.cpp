// Reverting an applied change from its snapshot.
#include "base/strings.hpp"
#include "engine/engine.hpp"
#include "engine/store.hpp"
#include "snapshot/snapshot.hpp"

namespace kov::engine {

Result<UndoReply> Engine::Undo(const Context& ctx, const std::string& changeID) {
    UndoReply reply;
    reply.Repo = Repo;
    // Under the change's claim, read again once it is ours: a forced
    // application or another undo may have just finished.
    const auto seen = TRY(loadChange(ctx, changeID));
    base::UniqueFd claimed;
    if (seen && seen->Status == "applied") claimed = TRY(claim(ctx, changeID));
    auto change = TRY(loadChange(ctx, changeID));
    auto refuse = [&](std::string reason) {
        reply.Status = "refused";
        reply.Reason = std::move(reason);
        return reply;
    };
    if (!change) return refuse("unknown change_id");
    if (change->Worktree != Repo) return refuse("the change belongs to another worktree: " + change->Worktree);
    if (change->Status != "applied") return refuse("the change is not applied (status " + change->Status + ")");

    auto restored = snapshot::Undo(Repo, change->SnapshotDir);
    if (!restored) {
        if (const auto* changed = base::as<snapshot::ChangedError>(restored.error())) {
            return refuse("files edited after apply: " + base::join(changed->Paths, ", "));
        }
        return std::move(restored).error();
    }
    reply.Status = "undone";
    reply.Restored = std::move(*restored);
    TRY(RecordUndo(ctx, *DB, changeID));
    return reply;
}

std::string Engine::ChangeTask(const Context& ctx, const std::string& changeID) {
    auto change = loadChange(ctx, changeID);
    if (!change || !*change) return "";
    return (*change)->TaskID;
}

}  // namespace kov::engine
