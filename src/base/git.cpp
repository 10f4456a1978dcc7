#include "base/git.hpp"

#include <algorithm>
#include <optional>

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

// A repository's configuration (.git/config, a worktree's config.worktree,
// whatever they include) is written by whoever could write the tree: a
// cloned project, a check, a model's diff. None of it may make the git we run
// start a program. These settings switch off the programs git would start by
// itself; the drivers a configuration defines by name are switched off one by
// one (driverSettings).
constexpr std::string_view kNoPrograms[] = {
    "core.fsmonitor=false",      // a daemon or hook asked which files changed
    "core.hooksPath=/dev/null",  // every hook
    "core.pager=cat",
    "protocol.allow=never",  // no transport, so no ssh command, proxy, askpass or credential helper
    "credential.helper=",
    "commit.gpgSign=false",  // commit-tree would run gpg.program
    "tag.gpgSign=false",
    "log.showSignature=false",  // log and show would run gpg.program to verify
    "gc.auto=0",  // no git of ours left running in the background
    "maintenance.auto=false",
    // Dirty submodules would be inspected by a git running in the
    // submodule, under that submodule's own configuration.
    "diff.ignoreSubmodules=dirty",
    "submodule.recurse=false",
};

// Commands that would run an external diff or a text conversion.
constexpr std::string_view kDiffCommands[] = {"diff", "show", "log"};

// The setting that switches off a key of a repository's configuration
// that names a program; none for any other key. A filter that was required
// is no longer: without its program it would fail every command.
std::optional<std::string> neutralSetting(std::string_view key) {
    auto driver = [&](std::string_view section, std::initializer_list<std::string_view> names) {
        if (!key.starts_with(section)) return false;
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) {
            return key.size() > section.size() + n.size() && key.ends_with(n);
        });
    };
    if (driver("filter.", {".required"})) return std::string(key) + "=false";
    if (key == "diff.external" || driver("filter.", {".clean", ".smudge", ".process"}) ||
        driver("diff.", {".command", ".textconv"}) || driver("merge.", {".driver"})) {
        return std::string(key) + "=";
    }
    return std::nullopt;
}

// Where the subcommand stands: after the leading "-C DIR" and "-c K=V" pairs.
size_t subcommandAt(const std::vector<std::string>& args) {
    size_t i = 0;
    while (i + 1 < args.size() && (args[i] == "-C" || args[i] == "-c")) i += 2;
    return i;
}

ProcessOptions processOptions(const std::vector<std::string>& args, const GitOptions& opts,
                              const std::vector<std::string>& guard) {
    ProcessOptions p;
    p.argv.reserve(3 + 2 * (std::size(kNoPrograms) + guard.size() + opts.config.size()) + args.size());
    p.argv.push_back("git");
    for (auto setting : kNoPrograms) p.argv.insert(p.argv.end(), {"-c", std::string(setting)});
    for (const auto& setting : guard) p.argv.insert(p.argv.end(), {"-c", setting});
    for (const auto& setting : opts.config) p.argv.insert(p.argv.end(), {"-c", setting});
    const size_t sub = subcommandAt(args);
    p.argv.insert(p.argv.end(), args.begin(), args.begin() + static_cast<std::ptrdiff_t>(sub));
    if (sub < args.size()) {
        p.argv.push_back(args[sub]);
        if (std::find(std::begin(kDiffCommands), std::end(kDiffCommands), args[sub]) != std::end(kDiffCommands)) {
            p.argv.insert(p.argv.end(), {"--no-ext-diff", "--no-textconv"});
        }
        p.argv.insert(p.argv.end(), args.begin() + static_cast<std::ptrdiff_t>(sub) + 1, args.end());
    }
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

// The named drivers (filters, diff and merge drivers) that the repository's
// own configuration defines, each set to nothing. Configuration of the user
// and the system stays as it is: those programs are the user's own choice.
Result<std::vector<std::string>> driverSettings(const Context& ctx, const std::vector<std::string>& args,
                                                const GitOptions& opts) {
    if (opts.ownConfigOnly) return std::vector<std::string>{};  // a scratch repository of ours
    std::vector<std::string> list(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(subcommandAt(args)));
    list.insert(list.end(), {"config", "--list", "--show-scope", "-z"});
    GitOptions listing{.dir = opts.dir, .env = opts.env, .limit = opts.limit};
    auto run = runProcess(ctx, processOptions(list, listing, {}));
    if (!run) return std::move(run).error();
    if (!run->success()) return errorf("git config --list: {}: {}", run->statusText(), trimSpace(run->err));
    // Entries are "SCOPE\0KEY\nVALUE\0", or "SCOPE\0KEY\0" for a key without a value.
    std::vector<std::string> settings;
    const auto fields = split(run->out, '\0');
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string_view scope = fields[i];
        const std::string_view key = fields[i + 1].substr(0, fields[i + 1].find('\n'));
        if (scope != "local" && scope != "worktree") continue;
        if (auto neutral = neutralSetting(key)) settings.push_back(std::move(*neutral));
    }
    return settings;
}

}  // namespace

Result<std::string> git(const Context& ctx, const std::vector<std::string>& args, const GitOptions& opts) {
    const std::string name = "git " + join(args, " ");
    // The process runner kills the child's whole group when this context
    // ends, by the caller's cancel or by the limit.
    const Context limited = ctx.withTimeout(opts.limit);
    auto guard = driverSettings(limited, args, opts);
    if (!guard) return Error::wrap(name + ": ", std::move(guard).error());
    auto run = runProcess(limited, processOptions(args, opts, *guard));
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
