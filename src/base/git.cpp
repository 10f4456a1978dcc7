#include "base/git.hpp"

#include <algorithm>

#include "base/strings.hpp"

extern char** environ;

namespace kov::base {

Result<ProcessResult> runGit(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts) {
    ProcessOptions p;
    p.argv.reserve(args.size() + 1);
    p.argv.push_back("git");
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.dir = opts.dir;
    p.stdinText = opts.stdinText;
    // A git left behind by a killed server would hold locks in the repository.
    p.dieWithParent = true;
    std::vector<std::string> set = opts.env;
    if (opts.ownConfigOnly) {
        set.push_back("GIT_CONFIG_GLOBAL=/dev/null");
        set.push_back("GIT_CONFIG_NOSYSTEM=1");
    }
    if (!set.empty()) {
        // An inherited entry gives way to one of the same name that is set here.
        auto isSet = [&](std::string_view kv) {
            const std::string_view name = kv.substr(0, kv.find('=') + 1);
            return std::any_of(set.begin(), set.end(), [&](const std::string& s) { return s.starts_with(name); });
        };
        for (char** e = environ; *e; ++e) {
            if (!isSet(*e)) p.env.emplace_back(*e);
        }
        p.env.insert(p.env.end(), set.begin(), set.end());
    }
    return runProcess(ctx, p);
}

Error gitError(const std::vector<std::string>& args, std::string_view how, std::string_view stderrText) {
    return errorf("git {}: {}: {}", join(args, " "), how, trimSpace(stderrText));
}

Result<std::string> git(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts) {
    auto run = runGit(ctx, args, opts);
    if (!run) return Error::wrap(fmt::format("git {}: ", join(args, " ")), std::move(run).error());
    if (run->killed) {
        auto why = ctx.err();
        return gitError(args, why ? why->message() : run->statusText(), run->err);
    }
    if (!run->success()) return gitError(args, run->statusText(), run->err);
    return std::move(run->out);
}

}  // namespace kov::base
