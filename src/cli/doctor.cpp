// doctor: configuration, its approval on this machine, consent, providers,
// check programs (each asked whether it runs), git, the sandbox, disk space,
// the hosts' entries and session logs, prices and the size of what the
// host's model reads of ours, in that order; one line each.
#include <sys/stat.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "cli/check_probe.hpp"
#include "cli/doctor.hpp"
#include "cli/doctor_lines.hpp"
#include "config/approval.hpp"
#include "prices/prices.hpp"

namespace kov::cli {

namespace {

constexpr const char* kApprovedLine =
    "providers, consent and sandbox settings approved on this machine (or built in)";

bool isDir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void providerLines(Lines& lines, const config::Config& cfg, const Env& env) {
    std::vector<std::string> names = {cfg.coder.provider};
    if (cfg.gate.provider != cfg.coder.provider) names.push_back(cfg.gate.provider);
    for (const auto& name : names) {
        const auto p = cfg.provider(name);
        if (!p) {
            lines.add(false, fmt::format("provider {} (coder.provider or gate.provider) is not listed under providers: "
                                         "set both to {}",
                                         base::quote(name), "laminarity"));
            continue;
        }
        const std::string key = providerKey(*p, env);
        if (!key.empty()) {
            lines.add(true, fmt::format("{} is set for provider {} (value not shown)", p->key_env, p->name));
        } else {
            lines.add(false, fmt::format("{} is not set for provider {}: {}", p->key_env, p->name, p->KeyFix()));
        }
        const std::string base = trimSlash(env.BaseURL.empty() ? p->base_url : env.BaseURL);
        // Without a key nothing is sent.
        const int status = key.empty() ? 0 : modelsStatus(base, key);
        if (status == 401) {
            lines.add(false, fmt::format("{} reachable: GET {}/v1/models: {}", p->Title(), base, p->RejectedKeyMessage()));
        } else {
            lines.add(status == 200, fmt::format("{} reachable: GET {}/v1/models", p->Title(), base));
        }
    }
    if (const auto gate = cfg.provider(cfg.gate.provider)) {
        lines.add(gate->logprobs, fmt::format("transistor provider {} returns logprobs", gate->name));
    }
}

void checkLines(Lines& lines, const std::string& root, const config::Config& cfg) {
    for (const auto& [name, check] : cfg.checks) {
        if (check.argv.empty()) {
            lines.add(false, fmt::format("check {}: no command (argv is empty)", name));
            continue;
        }
        const std::string& program = check.argv.front();
        // A relative path such as ./gradlew names a file of the repository.
        const bool relative = program.find('/') != std::string::npos && program.front() != '/';
        const bool found = base::lookPath(relative ? base::joinPath(root, program) : program).ok();
        const std::string line = fmt::format("check {}: {} in PATH", name, program);
        const auto probe = found ? probeFor(check.argv) : std::nullopt;
        if (!probe) {
            lines.add(found, line);
            continue;
        }
        // Found is not enough: an interpreter without its test module, a
        // package manager that cannot start, fail every run of the check.
        const Tried tried = runProbe(root, cfg, *probe);
        const std::string shown = shownCommand(probe->argv);
        if (tried.ok) lines.add(true, fmt::format("{}, {} runs", line, shown));
        else if (!tried.ran) lines.add(true, fmt::format("{} ({} {})", line, shown, tried.detail));
        else lines.add(false, fmt::format("{}, but {} fails: {}", line, shown, tried.detail));
    }
}

}  // namespace

Result<bool> doctor(const Values& values, const Flags& flags, const Args&, Env& env) {
    const std::string root = TRY(repo(values));
    Lines lines{*env.Stdout};

    const std::string path = config::Path(root);
    lines.add(base::pathExists(path), "config " + path);
    auto loaded = config::Load(root);
    if (!loaded) {
        lines.add(false, "config parse: " + loaded.error().message());
        return true;
    }
    // Settings this machine has not approved do not count: no key is sent to
    // the hosts they name, and the sandbox line sees the built-in protections.
    const config::Approval approval = config::CheckApproval(*loaded, root, machineDir(env));
    lines.add(approval.approved, approval.approved ? std::string(kApprovedLine) : approval.Message(root));
    const config::Config cfg = config::Effective(*loaded, approval);
    base::setEnvironmentPolicy(config::EnvironmentPolicy(*loaded, approval));
    lines.add(cfg.Consented(root), "consent to send code to Gonka (consent.gonka and consent.repos)");
    if (approval.approved) providerLines(lines, cfg, env);
    checkLines(lines, root, cfg);
    lines.add(base::lookPath("git").ok(), "git in PATH");
    sandboxLine(lines, root, cfg);
    protectionLines(lines, root, cfg);
    diskLine(lines, root);
    hostLines(lines, root, env);
    lines.add(!env.Home.empty() && (isDir(base::joinPath(env.Home, ".claude/projects")) ||
                                    isDir(base::joinPath(env.Home, ".codex/sessions"))),
              "host journal source (~/.claude/projects or ~/.codex/sessions)");
    auto table = prices::Load(root);
    lines.add(table && table->verified, std::string("prices verified in .kov/prices.yaml (verified: true)") +
                                            (table ? "" : ": " + table.error().message()));
    const int64_t tokens = ToolsTokens(cfg);
    lines.add(tokens <= kToolsTokensLimit, fmt::format("tool descriptions {} tokens (limit {})", tokens, kToolsTokensLimit));
    if (flags.contains("--live") && approval.approved) liveLine(lines, cfg, env);
    return lines.failed;
}

Status doctorCommand(const Values& values, const Flags& flags, const Args& args, Env& env) {
    const bool failed = TRY(doctor(values, flags, args, env));
    if (failed) return Error("doctor found problems", &kProblemsFound);
    return {};
}

}  // namespace kov::cli
