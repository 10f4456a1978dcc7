#include "patch/apply.hpp"

#include <map>
#include <optional>

#include "base/confined.hpp"
#include "base/git.hpp"
#include "patch/content.hpp"

namespace kov::patch {

namespace {

// How a git run that did not succeed ended, for "git %s: %v: %s".
std::string howItEnded(const Context& ctx, const base::ProcessResult& run) {
    if (run.killed) {
        if (auto why = ctx.err()) return why->message();
    }
    return run.statusText();
}

Result<base::ProcessResult> runIn(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                                  const std::string& name, std::optional<std::string> input = std::nullopt,
                                  bool scratch = false) {
    base::GitOptions opts;
    opts.dir = dir;
    opts.stdinText = std::move(input);
    opts.ownConfigOnly = scratch;
    auto run = base::runGit(ctx, args, opts);
    // git could not start: the cause (base::kStartFailed) stays reachable.
    if (!run) return base::wrap(fmt::format("git {}: ", name), std::move(run).error());
    return run;
}

}  // namespace

Result<std::string> git(const Context& ctx, const std::string& dir, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-c", "core.autocrlf=false", "-c", "core.safecrlf=false",
                                  "-c", "core.quotepath=false", "-c", "init.defaultBranch=main"};
    full.insert(full.end(), args.begin(), args.end());
    const std::string name = args.empty() ? std::string() : args.front();
    // Scratch repositories: the user's global excludes or rename settings
    // must not change what the canonical diff holds.
    auto run = TRY(runIn(ctx, dir, full, name, std::nullopt, true));
    if (!run.success()) return base::gitError({name}, howItEnded(ctx, run), run.err);
    return std::move(run.out);
}

Status gitApply(const Context& ctx, const std::string& dir, std::string_view diff, bool checkOnly) {
    std::vector<std::string> args = checkOnly
                                        ? std::vector<std::string>{"apply", "--check", "--whitespace=nowarn", "-"}
                                        : std::vector<std::string>{"apply", "--recount", "--whitespace=nowarn", "-"};
    auto run = TRY(runIn(ctx, dir, args, "apply", std::string(diff)));
    if (!run.success()) return base::gitError({"apply"}, howItEnded(ctx, run), run.err);
    return {};
}

Result<std::string> ApplyInDir(const Context& ctx, const std::string& dir, std::string_view diff,
                               const std::vector<FilePatch>& patches) {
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
