#include "base/git.hpp"

#include <algorithm>

#include "base/environment.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"

namespace kov::base {

namespace {

// The cleaned environment with the entries set on top; an inherited entry
// gives way to one of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
    auto isSet = [&](std::string_view kv) {
        const std::string_view name = kv.substr(0, kv.find('=') + 1);
        return std::any_of(set.begin(), set.end(), [&](const std::string& s) { return s.starts_with(name); });
    };
    std::vector<std::string> env;
    for (auto& entry : cleanEnvironment().env) {
        if (!isSet(entry)) env.push_back(std::move(entry));
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

ProcessOptions processOptions(const std::vector<std::string>& args, const GitOptions& opts) {
    ProcessOptions p;
    p.argv.reserve(1 + 2 * opts.config.size() + args.size());
    p.argv.push_back("git");
    for (const auto& setting : opts.config) p.argv.insert(p.argv.end(), {"-c", setting});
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
    p.env = environmentWith(set);
    return p;
}

}  // namespace

Result<std::string> git(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts) {
    const std::string name = "git " + join(args, " ");
    // The process runner kills the child's whole group when this context
    // ends, by the caller's cancel or by the limit.
    const Context limited = ctx.withTimeout(opts.limit);
    auto run = runProcess(limited, processOptions(args, opts));
    if (!run) return Error::wrap(name + ": ", std::move(run).error());
    if (run->success() || (opts.differencesOk && run->exitCode == 1)) return std::move(run->out);
    std::string how = run->statusText();
    if (run->killed) {
        if (auto why = limited.err()) how = why->message();
    }
    const std::string_view said = trimSpace(run->err);
    if (said.empty()) return errorf("{}: {}", name, how);
    return errorf("{}: {}: {}", name, how, said);
}

}  // namespace kov::base
