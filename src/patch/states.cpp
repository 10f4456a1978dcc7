/*
 * Runs git in scratch directories built from in-memory file states. Canonical diffs two state maps
 * through a fresh repository, CheckApplies trial-applies a diff, and ApplyToStates applies one and
 * reads the result back. Each call builds its own tree with scratchTree, so the three share no
 * state and need no call order.
 */
#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "patch/apply.hpp"

namespace kov::patch {

namespace {

// A scratch tree holding the states (missing ones stay missing).
Result<base::TempDir> scratchTree(std::string_view prefix, const base::StateMap& states) {
    auto scratch = TRY(base::TempDir::create(prefix));
    for (const auto& [path, state] : states) TRY(base::writeStateUnder(scratch.path(), path, state));
    return scratch;
}

}  // namespace

Result<std::string> Canonical(const Context& ctx, const base::StateMap& before, const base::StateMap& after) {
    auto scratch = TRY(scratchTree("kov-canon-", before));
    const std::string& dir = scratch.path();
    // Staging the before states makes the index the baseline, so the later diff compares the
    // written after states against it.
    TRY(git(ctx, dir, {"init", "-q"}));
    TRY(git(ctx, dir, {"add", "-A"}));
    for (const auto& [path, state] : after) {
        TRY(base::writeStateUnder(dir, path, state));
        auto was = before.find(path);
        const bool created = state.Exists && (was == before.end() || !was->second.Exists);
        // Intent-to-add puts a new file into the index with no content, so the diff shows it as
        // created; plain git diff would otherwise leave untracked files out.
        if (created) TRY(git(ctx, dir, {"add", "-N", "--", path}));
    }
    auto diff = TRY(git(ctx, dir, {"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/"}));
    if (base::trimSpace(diff).empty()) return Error(std::string(ErrNoChange.name), &ErrNoChange);
    return diff;
}

Status CheckApplies(const Context& ctx, const base::StateMap& states, std::string_view diff) {
    auto scratch = TRY(scratchTree("kov-check-", states));
    return gitApply(ctx, scratch.path(), diff, true);
}

Result<base::StateMap> ApplyToStates(const Context& ctx, const base::StateMap& states, std::string_view diff) {
    auto scratch = TRY(scratchTree("kov-apply-", states));
    TRY(gitApply(ctx, scratch.path(), diff, false));
    base::StateMap result;
    for (const auto& [path, state] : states) {
        // Only paths already in states are read back, and each keeps its input mode.
        auto read = base::readUnder(scratch.path(), path);
        base::FileState next;
        if (read) {
            next.Content = std::move(*read);
            next.Exists = true;
            next.Mode = state.Mode;
        } else if (!base::is(read.error(), base::kNotExist)) {
            return std::move(read).error();
        }
        result.emplace(path, std::move(next));
    }
    return result;
}

}  // namespace kov::patch
