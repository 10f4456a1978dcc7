#include "base/git.hpp"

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
    if (opts.ownConfigOnly) {
        for (char** e = environ; *e; ++e) {
            std::string_view kv = *e;
            if (kv.starts_with("GIT_CONFIG_GLOBAL=") || kv.starts_with("GIT_CONFIG_NOSYSTEM=")) continue;
            p.env.emplace_back(kv);
        }
        p.env.push_back("GIT_CONFIG_GLOBAL=/dev/null");
        p.env.push_back("GIT_CONFIG_NOSYSTEM=1");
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
