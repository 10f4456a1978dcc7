/*
 * Runs git in a scratch or work directory with fixed settings, and applies a diff under a
 * directory. It tries git apply first; if git refuses, it falls back to ApplyContent on each file
 * patch, computes every result, refuses paths through links, and only then removes or writes the
 * files.
 */
#include "patch/apply.hpp"

#include <map>

#include "base/confined.hpp"
#include "base/git.hpp"
#include "patch/content.hpp"

namespace kov::patch {

Result<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
    base::GitOptions opts;
    opts.dir = dir;
    // Fixed options so line endings, quoted paths and the initial branch do not depend on the
    // machine's settings.
    opts.config = {"core.autocrlf=false", "core.safecrlf=false", "core.quotepath=false", "init.defaultBranch=main"};
    // Scratch repositories: the user's global excludes or rename settings
    // must not change what the canonical diff holds.
    opts.ownConfigOnly = true;
    return base::git(ctx, args, opts);
}

Status gitApply(const Context& ctx, const std::string& dir, std::string_view diff, bool checkOnly) {
    base::GitOptions opts;
    opts.dir = dir;
    opts.stdinText = std::string(diff);
    // The diff is read from standard input ("-"); a real apply adds --recount, so git recomputes
    // hunk line counts from the hunk bodies instead of trusting the headers.
    TRY(base::git(ctx, {"apply", checkOnly ? "--check" : "--recount", "--whitespace=nowarn", "-"}, opts));
    return {};
}

Result<std::string> ApplyInDir(const Context& ctx, const std::string& dir, std::string_view diff,
                               const std::vector<FilePatch>& patches) {
    // A success status converts to true; when git refuses, its error is dropped and the in-memory
    // path is taken, after a cancellation check.
    if (gitApply(ctx, dir, diff, false)) return std::string("git");
    TRY(ctx.check());

    // Every file is computed before anything is written, so a patch that
    // fails anywhere leaves the tree untouched.
    struct Outcome {
        bool remove = false;
        std::string content;
    };
    std::map<std::string, Outcome> outcomes;
    for (const auto& p : patches) {
        const std::string& target = p.Path();
        // Only the target path is checked as a relative path; the old path is read only when the
        // patch does not create the file.
        if (auto safe = base::checkRelPath(target); !safe) return base::wrap(target + ": ", std::move(safe).error());
        std::string start;
        if (!p.Creates()) {
            auto read = base::readUnder(dir, p.OldPath);
            if (!read) return base::wrap(p.OldPath + ": ", std::move(read).error());
            start = std::move(*read);
        }
        Outcome outcome;
        if (p.Deletes()) {
            outcome.remove = true;
        } else {
            auto applied = ApplyContent(start, p.Hunks);
            if (!applied) return base::wrap(p.NewPath + ": ", std::move(applied).error());
            outcome.content = std::move(*applied);
        }
        // Keyed by target path: a second patch of the same target replaces the first outcome, and
        // writes then run in the map's byte order of paths.
        outcomes[target] = std::move(outcome);
    }
    // Paths through links are refused before the first write.
    for (const auto& [path, outcome] : outcomes) TRY(base::checkNoLinks(dir, path));
    for (const auto& [path, outcome] : outcomes) {
        if (outcome.remove) TRY(base::removeUnder(dir, path));
        else TRY(base::writeUnder(dir, path, outcome.content));
    }
    return std::string("content");
}

}  // namespace kov::patch
