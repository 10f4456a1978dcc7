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

std::string codexConfigPath(const Env& env) {
    // Codex reads $CODEX_HOME/config.toml when that is set.
    if (std::string home = env.getenv("CODEX_HOME"); !home.empty()) return base::joinPath(home, "config.toml");
    if (env.Home.empty()) return "";
    return base::joinPath(env.Home, ".codex/config.toml");
}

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
    std::vector<std::string> rules;
    for (const auto& t : tools) rules.push_back("mcp__kov__" + t);
    return addToJSONList(TRY(insideRepo(root, kClaudeSettings)), kAllowList, rules);
}

}  // namespace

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
        const std::string unsetAs = client == "claude-code" ? ":-" : "";
        for (const auto& k : keys) environment[k] = "${" + k + unsetAs + "}";
        entry = {{"type", "stdio"}, {"command", env.Exe}, {"args", args}, {"env", environment}};
        rel = client == "openclaw" ? ".openclaw/mcp.json" : ".mcp.json";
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
    if (ask(env, "   Write it?", yes)) TRY(UpsertBlock(instructionPath, instructionBody()));

    // Codex reads a tool's settings only under a server it knows.
    if (merged) TRY(approvalStep(client, root, env, yes));

    out << "Done. Run `kov-mcp doctor` next.\n";
    return {};
}

}  // namespace kov::cli
