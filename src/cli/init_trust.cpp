// What init asks this machine to trust: where code and keys go, and how far
// the sandbox is relaxed. The repository's file names these settings; only
// the user's answer here (or --consent-gonka) makes them take effect.
#include <algorithm>

#include "base/strings.hpp"
#include "cli/init.hpp"
#include "config/approval.hpp"
#include "gonka/http.hpp"

namespace kov::cli {

namespace {

// The settings that say where requests go; every other marked setting
// relaxes the sandbox (or is the consent, asked for on its own).
bool aboutProviders(const std::string& key) {
    return key.starts_with("providers.") || key.starts_with("consent.") || key == "coder.provider" ||
           key == "gate.provider";
}

std::string origin(const std::string& url) {
    auto o = gonka::Origin(url);
    return o ? *o : "an address that cannot be read (" + base::quote(url) + ")";
}

// "laminarity (Laminarity Relay) at https://relay.laminarity.ai, key from
// LAMINARITY_API_KEY", and a word when a built-in name points elsewhere.
std::string providerText(const config::Config& cfg, const std::string& name) {
    const auto p = cfg.provider(name);
    if (!p) return name + ", which is not listed under providers (nothing is sent)";
    std::string text = p->name;
    if (p->Title() != p->name) text += " (" + p->Title() + ")";
    const std::string at = origin(p->base_url);
    text += " at " + at + ", key from " + (p->key_env.empty() ? "no variable" : p->key_env);
    for (const auto& builtIn : config::DefaultProviders()) {
        if (builtIn.name != p->name) continue;
        const std::string own = origin(builtIn.base_url);
        if (own != at) text += "; NOT " + builtIn.Title() + "'s own address " + own;
    }
    return base::escapeControls(text);
}

}  // namespace

std::string displayName(const config::Config& cfg) {
    const auto p = cfg.provider(cfg.coder.provider);
    if (!p) return base::escapeControls(cfg.coder.provider);
    return base::escapeControls(p->Title() + " at " + origin(p->base_url));
}

std::string trustLines(const config::Config& cfg, const std::string& dir) {
    std::string out = "   This machine decides these, not the repository (kept in " +
                      base::escapeControls(dir.empty() ? "no directory: HOME is not set" : dir) + "):\n";
    if (cfg.gate.provider == cfg.coder.provider) {
        out += "   - coder and gate: provider " + providerText(cfg, cfg.coder.provider) + "\n";
    } else {
        out += "   - coder: provider " + providerText(cfg, cfg.coder.provider) + "\n";
        out += "   - gate: provider " + providerText(cfg, cfg.gate.provider) + "\n";
    }
    const auto now = config::ApprovedSettings(cfg);
    const auto builtIn = config::ApprovedSettings(config::Default());
    std::vector<std::string> relaxed;
    for (const auto& [key, value] : now) {
        if (aboutProviders(key)) continue;
        auto it = builtIn.find(key);
        if (it == builtIn.end() || it->second != value) relaxed.push_back(key + " " + value.dump());
    }
    out += relaxed.empty() ? "   - sandbox: the built-in protections\n"
                           : "   - sandbox relaxed: " + base::escapeControls(base::join(relaxed, "; ")) + "\n";
    return out;
}

Result<config::Approval> trustStep(const config::Config& cfg, const std::string& root, Env& env,
                               const Flags& flags, bool consented, bool created) {
    std::ostream& out = *env.Stdout;
    const std::string dir = machineDir(env);
    config::Approval now = config::CheckApproval(cfg, root, dir);
    bool approve = consented || created;
    if (!approve && now.approved) return now;
    if (!approve) {
        if (flags.contains("--yes")) {
            out << "   --yes does not approve settings that came with the repository; rerun with --consent-gonka or "
                   "answer the question without --yes.\n";
        } else {
            approve = ask(env, "   Approve the settings above for this repository on this machine?", false);
        }
    }
    if (!approve) {
        out << "   Not approved: " << base::escapeControls(now.Message(root)) << "\n";
        return now;
    }
    TRY(config::Approve(cfg, root, dir));
    out << "   Approved for this repository on this machine.\n";
    return config::CheckApproval(cfg, root, dir);
}

}  // namespace kov::cli
