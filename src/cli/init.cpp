// init: prepares a repository for one host agent. Every write is announced
// and, without --yes, confirmed; consent to send code to Gonka is given only
// by --consent-gonka or an answer typed at the terminal.
#include <algorithm>
#include <array>

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/init.hpp"

namespace kov::cli {

namespace {

constexpr std::array<const char*, 4> kClients = {"claude-code", "codex", "opencode", "openclaw"};
// Claude Code's project settings, where its tool permissions live.
constexpr const char* kClaudeSettings = ".claude/settings.json";
const std::vector<std::string> kAllowList = {"permissions", "allow"};

constexpr const char* kConsentText =
    "What kov-mcp sends to Gonka models through {} if you agree:\n"
    "  - kov_delegate: the task text, the full content of the listed files, the check name; on a retry the "
    "previous\n"
    "    diff and the compressed check output; to the transistor the task and the diff; to the routing transistor "
    "the\n"
    "    task and the files (up to 4000 tokens).\n"
    "  - kov_check and the background transistor: the task title and the task diff.\n"
    "  - Never: files matching secret masks (.env*, *.pem, *.key, secrets/**, credentials*) or text that looks like "
    "a key.";

// Tools that change no file of the user's (kov_check may ask the gate model
// about the task diff, with consent), and those that do.
const std::vector<std::string> kQuietTools = {"kov_task", "kov_check"};
const std::vector<std::string> kAskingTools = {"kov_delegate", "kov_undo"};

std::string codexTable(const std::string& exe, const std::vector<std::string>& keys) {
    std::vector<std::string> quoted;
    for (const auto& k : keys) quoted.push_back(tomlString(k));
    return fmt::format(
        "[mcp_servers.kov]\ncommand = {}\nargs = [\"serve\", \"{}\"]\nenv_vars = [{}]\nstartup_timeout_sec = 20\n"
        "tool_timeout_sec = 180\n",
        tomlString(exe), kRequireInitFlag, base::join(quoted, ", "));
}

std::string codexToolTable(const std::string& tool) {
    return fmt::format("[mcp_servers.kov.tools.{}]\napproval_mode = \"approve\"\n", tool);
}

// OpenClaw's own files: owner-only, as OpenClaw writes them (its
// configuration holds gateway tokens and channel credentials).
constexpr FileModes kOpenclawModes{0600, 0700};
// What OpenClaw gives a server to start and to answer, as for Codex.
constexpr int kOpenclawConnectMs = 20000;
constexpr int kOpenclawRequestMs = 180000;

// A leading ~ as OpenClaw expands it in its path variables.
std::string expandHome(const std::string& path, const std::string& home) {
    if (path == "~") return home;
    if (path.starts_with("~/") && !home.empty()) return base::joinPath(home, path.substr(2));
    return path;
}

// A profile name `openclaw --profile` accepts.
bool openclawProfile(std::string_view name) {
    if (name.empty() || name.size() > 64 || base::toLower(name) == "default") return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    return alnum(name.front()) &&
           std::all_of(name.begin(), name.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// The JSON entry as the user sees it: indented by three spaces.
std::string shownJSON(const base::Json& entry) {
    return "   " + base::replaceAll(base::writeJsonIndented(entry), "\n", "\n   ");
}

std::string lastPathElement(const std::string& path) {
    const std::string clean = base::cleanPath(path);
    const auto slash = clean.find_last_of('/');
    return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

void recordConsent(config::Config& cfg, const std::string& root) {
    cfg.consent.gonka = true;
    if (std::find(cfg.consent.repos.begin(), cfg.consent.repos.end(), root) == cfg.consent.repos.end()) {
        cfg.consent.repos.push_back(root);
    }
}

// Step 1: the base files, or a word on the settings that exist.
Status baseStep(config::Config& cfg, const std::string& root, Env& env, bool yes) {
    std::ostream& out = *env.Stdout;
    if (base::pathExists(config::Path(root))) {
        out << "1. .kov/agent.yaml exists; kept as is (provider " << base::escapeControls(cfg.coder.provider);
        if (cfg.gate.provider != cfg.coder.provider) out << ", " << base::escapeControls(cfg.gate.provider);
        out << ").\n";
        return {};
    }
    const Detected detected = DetectChecks(root, cfg);
    cfg.checks = detected.checks;
    cfg.user = base::toLower(lastPathElement(env.Home));
    const ProviderChoice choice = chooseProvider(cfg, env);
    cfg.coder.provider = choice.name;
    cfg.gate.provider = choice.name;
    out << "1. .kov/agent.yaml with checks: " << base::join(cfg.CheckNames(), ", ") << "; user label "
        << base::escapeControls(base::quote(cfg.user)) << " (edit `user` to tell people apart in the report)\n";
    for (const auto& line : detected.leftOut) out << "   Not proposed: " << line << "\n";
    out << "   Provider: " << choice.name << choice.explanation << "\n";
    if (ask(env, "   Write it, .kov/prices.yaml and add .kov/ to .gitignore?", yes)) TRY(writeBase(root, cfg));
    return {};
}

// Step 2: what leaves the machine and where to, what the sandbox allows,
// and the user's answer. Whether consent was given now.
bool consentStep(config::Config& cfg, const std::string& root, Env& env, const Flags& flags) {
    std::ostream& out = *env.Stdout;
    out << "2. " << fmt::format(kConsentText, displayName(cfg)) << "\n";
    out << trustLines(cfg, machineDir(env));
    if (flags.contains("--consent-gonka")) {
        recordConsent(cfg, root);
        out << "   Consent given by --consent-gonka.\n";
        return true;
    }
    if (flags.contains("--yes")) {
        out << "   --yes does not give consent; rerun with --consent-gonka or answer the question without --yes.\n";
        return false;
    }
    if (!ask(env, "   Allow sending code of this repository to Gonka?", false)) return false;
    recordConsent(cfg, root);
    return true;
}

// Step 5: the host asks before every call of a tool; the two that change
// nothing of the user's may run without asking, the other two only when the
// user says so at the terminal.
Status approvalStep(const std::string& client, const std::string& root, Env& env, bool yes) {
    std::ostream& out = *env.Stdout;
    std::string file;
    if (client == "claude-code") file = base::joinPath(root, kClaudeSettings);
    else if (client == "codex") file = codexConfigPath(env);
    else if (client == "openclaw") file = openclawConfigPath(env);
    else return {};
    out << "5. Tool approval in " << base::escapeControls(file)
        << ": let the host run kov_task and kov_check without asking each time\n"
           "   (they change none of your files; with your consent kov_check may ask the gate model about the task\n"
           "   diff).\n";
    if (!ask(env, "   Allow them?", yes)) return {};
    std::vector<std::string> tools = kQuietTools;
    out << "   kov_delegate and kov_undo change your files; the host keeps asking before each call of them.\n";
    if (ask(env, "   Let it run kov_delegate and kov_undo without asking too?", false)) {
        tools.insert(tools.end(), kAskingTools.begin(), kAskingTools.end());
    }
    if (client == "codex") {
        for (const auto& t : tools) TRY(upsertTOMLTable(file, "mcp_servers.kov.tools." + t, codexToolTable(t)));
        return {};
    }
    if (client == "openclaw") {
        // OpenClaw sets approval per server. "auto" reads the tools'
        // annotations: kov_task and kov_check say they change nothing and
        // reach nothing, so they run; kov_delegate and kov_undo are asked.
        const bool all = tools.size() > kQuietTools.size();
        const std::string mode = all ? "approve" : "auto";
        std::vector<std::string> keys = kOpenclawEntry;
        keys.insert(keys.end(), {"codex", "defaultToolsApprovalMode"});
        TRY(mergeJSON(file, keys, base::Json(mode), Dialect::Json5, kOpenclawModes));
        out << "   Set codex.defaultToolsApprovalMode \"" << mode << "\" on kov's entry: OpenClaw asks before "
            << (all ? "none of the four." : "kov_delegate and kov_undo only.") << "\n";
        return {};
    }
    std::vector<std::string> rules;
    for (const auto& t : tools) rules.push_back("mcp__kov__" + t);
    return addToJSONList(TRY(insideRepo(root, kClaudeSettings)), kAllowList, rules);
}

}  // namespace

std::string codexConfigPath(const Env& env) {
    // Codex reads $CODEX_HOME/config.toml when that is set.
    if (std::string home = env.getenv("CODEX_HOME"); !home.empty()) return base::joinPath(home, "config.toml");
    if (env.Home.empty()) return "";
    return base::joinPath(env.Home, ".codex/config.toml");
}

std::string openclawConfigPath(const Env& env) {
    std::string home = base::trim(env.getenv("OPENCLAW_HOME"));
    home = home.empty() ? env.Home : expandHome(home, env.Home);
    if (const std::string file = base::trim(env.getenv("OPENCLAW_CONFIG_PATH")); !file.empty()) {
        return expandHome(file, home);
    }
    if (const std::string dir = base::trim(env.getenv("OPENCLAW_STATE_DIR")); !dir.empty()) {
        return base::joinPath(expandHome(dir, home), "openclaw.json");
    }
    if (home.empty()) return "";
    if (const std::string profile = base::trim(env.getenv("OPENCLAW_PROFILE")); openclawProfile(profile)) {
        return base::joinPath(home, ".openclaw-" + profile + "/openclaw.json");
    }
    // Installs from before the rename keep their state in ~/.clawdbot,
    // which OpenClaw goes on reading while ~/.openclaw does not exist.
    std::string dir = base::joinPath(home, ".openclaw");
    if (!base::pathExists(dir) && base::pathExists(base::joinPath(home, ".clawdbot"))) {
        dir = base::joinPath(home, ".clawdbot");
    }
    const std::string current = base::joinPath(dir, "openclaw.json"), legacy = base::joinPath(dir, "clawdbot.json");
    return !base::pathExists(current) && base::pathExists(legacy) ? legacy : current;
}

ProviderChoice chooseProvider(const config::Config& cfg, const Env& env) {
    if (!env.getenv("LAMINARITY_API_KEY").empty()) return {"laminarity", ", because LAMINARITY_API_KEY is set."};
    if (!env.getenv("OPENBROKER_API_KEY").empty()) {
        return {"openbroker", ", because OPENBROKER_API_KEY is set and LAMINARITY_API_KEY is not."};
    }
    const config::Provider p = cfg.provider("laminarity").value_or(config::Provider{});
    return {"laminarity", ". LAMINARITY_API_KEY is not set yet: " + p.KeyFix() + "."};
}

std::vector<std::string> keyEnvs(const config::Config& cfg) {
    std::vector<std::string> names;
    for (const auto& name : {cfg.coder.provider, cfg.gate.provider}) {
        auto p = cfg.provider(name);
        if (!p || p->key_env.empty()) continue;
        if (std::find(names.begin(), names.end(), p->key_env) == names.end()) names.push_back(p->key_env);
    }
    return names;
}

ClientConfig clientConfig(const std::string& client, const std::string& root, const std::vector<std::string>& keys,
                          const Env& env) {
    if (client == "codex") {
        const std::string path = codexConfigPath(env);
        const std::string table = codexTable(env.Exe, keys);
        auto check = [path, table]() -> Status {
            if (path.empty()) return errorf("no home directory: cannot find Codex's config.toml");
            TRY(withTOMLTable(path, "mcp_servers.kov", table));
            return {};
        };
        return {path, table, [path, table]() { return upsertTOMLTable(path, "mcp_servers.kov", table); }, check};
    }
    const std::vector<std::string> args = {"serve", "--repo", root};
    if (client == "openclaw") {
        // OpenClaw keeps one list of servers for all its agents and starts
        // each in its own directory, not in the agent's workspace; so the
        // entry names this repository, and the next init elsewhere moves it.
        // OpenClaw fills in ${NAME} from its own environment and passes a
        // server nothing else of it.
        const std::string path = openclawConfigPath(env);
        nlohmann::json environment = nlohmann::json::object();
        for (const auto& k : keys) environment[k] = "${" + k + "}";
        const base::Json value(nlohmann::json{{"command", env.Exe},
                                              {"args", args},
                                              {"cwd", root},
                                              {"env", environment},
                                              {"connectionTimeoutMs", kOpenclawConnectMs},
                                              {"requestTimeoutMs", kOpenclawRequestMs}});
        auto check = [path]() -> Status {
            if (path.empty()) return errorf("no home directory: cannot find OpenClaw's openclaw.json");
            return checkJSONFile(path, Dialect::Json5);
        };
        return {path, shownJSON(value),
                [path, value]() { return mergeJSON(path, kOpenclawEntry, value, Dialect::Json5, kOpenclawModes); },
                check};
    }
    nlohmann::json entry;  // sorted keys, as shown and as written
    std::string rel;
    std::vector<std::string> keyPath;
    if (client == "opencode") {
        nlohmann::json command = nlohmann::json::array({env.Exe});
        for (const auto& a : args) command.push_back(a);
        nlohmann::json environment = nlohmann::json::object();
        for (const auto& k : keys) environment[k] = "{env:" + k + "}";
        entry = {{"type", "local"}, {"command", command}, {"enabled", true}, {"environment", environment}};
        rel = "opencode.json";
        keyPath = {"mcp", "kov"};
    } else {
        nlohmann::json environment = nlohmann::json::object();
        // Claude Code hands an unset variable's "${NAME}" to the server as it
        // stands, which would look like a key; "${NAME:-}" gives it empty.
        for (const auto& k : keys) environment[k] = "${" + k + ":-}";
        entry = {{"type", "stdio"}, {"command", env.Exe}, {"args", args}, {"env", environment}};
        rel = ".mcp.json";
        keyPath = {"mcpServers", "kov"};
    }
    const base::Json value(entry);
    // OpenCode reads its file as JSONC: comments and trailing commas.
    const Dialect dialect = client == "opencode" ? Dialect::Jsonc : Dialect::Json;
    return {base::joinPath(root, rel), shownJSON(value),
            [root, rel, keyPath, value, dialect]() -> Status {
                return mergeJSON(TRY(insideRepo(root, rel)), keyPath, value, dialect);
            },
            [root, rel, dialect]() -> Status { return checkJSONFile(TRY(insideRepo(root, rel)), dialect); }};
}

Status initRepo(const Values& values, const Flags& flags, const Args& args, Env& env) {
    if (args.size() != 1) return errorf("usage: kov-mcp init <claude-code|codex|opencode|openclaw>");
    const std::string& client = args.front();
    if (std::find(kClients.begin(), kClients.end(), client) == kClients.end()) {
        return errorf("unknown client {}", base::escapeControls(base::quote(client)));
    }
    const std::string root = TRY(repo(values));
    config::Config cfg = TRY(config::Load(root));
    // The checks' programs are asked in the environment the checks will get.
    base::setEnvironmentPolicy(cfg.EnvironmentPolicy());
    const bool yes = flags.contains("--yes");
    std::ostream& out = *env.Stdout;
    const std::string instructions = client == "claude-code" ? "CLAUDE.md" : "AGENTS.md";

    // A host file that cannot be edited stops init before it writes anything.
    TRY(clientConfig(client, root, {}, env).check());
    const std::string instructionPath = TRY(insideRepo(root, instructions));
    if (client == "claude-code") TRY(checkJSONList(TRY(insideRepo(root, kClaudeSettings)), kAllowList));

    // Consent in a file this machine never approved counts for nothing: a
    // cloned repository's consent block is not the user's.
    const bool created = !base::pathExists(config::Path(root));
    if (!config::CheckApproval(cfg, root, machineDir(env)).approved) cfg.consent = {};

    TRY(baseStep(cfg, root, env, yes));
    const bool consented = consentStep(cfg, root, env, flags);
    TRY(cfg.Save(root));
    const config::Approval approval = TRY(trustStep(cfg, root, env, flags, consented, created));

    // The host hands the server only the key variables this machine approved.
    const ClientConfig cc = clientConfig(client, root, keyEnvs(config::Effective(cfg, approval)), env);
    out << "3. Client config " << base::escapeControls(cc.path) << ":\n" << cc.shown << "\n";
    const bool merged = ask(env, "   Merge it?", yes);
    if (merged) TRY(cc.merge());

    out << "4. Instruction block for the host in " << instructions << ".\n";
    if (client == "openclaw") {
        out << "   OpenClaw's agent reads it when it works in this repository (its workspace, or "
               "agents.defaults.cwd).\n";
    }
    if (ask(env, "   Write it?", yes)) TRY(UpsertBlock(instructionPath, instructionBody()));

    // Codex reads a tool's settings only under a server it knows.
    if (merged) TRY(approvalStep(client, root, env, yes));

    out << "Done. Run `kov-mcp doctor` next.\n";
    return {};
}

}  // namespace kov::cli
