#include "base/files.hpp"
#include "base/strings.hpp"
#include "patch/apply.hpp"
#include "patch/confined.hpp"

namespace kov::patch {

namespace {

Status writeState(const std::string& dir, const std::string& path, const FileState& state) {
    WriteOptions opts;
    opts.perm = permBits(state.Mode);
    return writeUnder(dir, path, state.Content, opts);
}

}  // namespace

Status writeTree(const std::string& dir, const StateMap& states) {
    for (const auto& [path, state] : states) {
        if (state.Exists) TRY(writeState(dir, path, state));
    }
    return {};
}

Result<std::string> Canonical(const Context& ctx, const StateMap& before, const StateMap& after) {
    auto scratch = TRY(base::TempDir::create("kov-canon-"));
    const std::string& dir = scratch.path();
    TRY(writeTree(dir, before));
    TRY(git(ctx, dir, {"init", "-q"}));
    TRY(git(ctx, dir, {"add", "-A"}));
    for (const auto& [path, state] : after) {
        if (state.Exists) {
            TRY(writeState(dir, path, state));
            auto was = before.find(path);
            if (was == before.end() || !was->second.Exists) TRY(git(ctx, dir, {"add", "-N", "--", path}));
        } else {
            TRY(removeUnder(dir, path));
        }
    }
    auto diff = TRY(git(ctx, dir, {"diff", "--no-color", "--no-ext-diff", "--src-prefix=a/", "--dst-prefix=b/"}));
    if (base::trimSpace(diff).empty()) return Error(std::string(ErrNoChange.name), &ErrNoChange);
    return diff;
}

Status CheckApplies(const Context& ctx, const StateMap& states, std::string_view diff) {
    auto scratch = TRY(base::TempDir::create("kov-check-"));
    TRY(writeTree(scratch.path(), states));
    return gitApply(ctx, scratch.path(), diff, true);
}

Result<StateMap> ApplyToStates(const Context& ctx, const StateMap& states, std::string_view diff) {
    auto scratch = TRY(base::TempDir::create("kov-apply-"));
    TRY(writeTree(scratch.path(), states));
    TRY(gitApply(ctx, scratch.path(), diff, false));
    StateMap result;
    for (const auto& [path, state] : states) {
        auto read = readUnder(scratch.path(), path);
        FileState next;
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
