// doctor's host lines: the entries init writes into the hosts' own
// configuration, read back the way each host reads its file, and judged by
// what the host would start: a program that is there, for this repository.
#include <unistd.h>

#include <algorithm>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "cli/doctor_lines.hpp"
#include "cli/init.hpp"

namespace kov::cli {

namespace {

// One host's entry for kov, as far as it could be read.
struct HostEntry {
    HostEntry(std::string h, std::string f, bool l = false) : host(std::move(h)), file(std::move(f)), local(l) {}

    std::string host;
    std::string file;
    bool local;          // a file of the repository, which the host reads only here
    std::string error;   // the file could not be read
    std::vector<std::string> argv;
    std::string cwd;     // the directory the host starts it in, when the entry names one
    bool disabled = false;
};

std::vector<std::string> strings(const base::Json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& v : list) out.push_back(v.is_string() ? v.get<std::string>() : v.dump());
    return out;
}

// A JSON host file's entry; nothing when the file or the entry is missing.
std::optional<HostEntry> jsonEntry(HostEntry e, const std::vector<std::string>& keys, Dialect dialect) {
    if (e.file.empty() || !base::pathExists(e.file)) return std::nullopt;
    auto value = readJSONAt(e.file, keys, dialect);
    if (!value) {
        e.error = value.error().message();
        return e;
    }
    if (!*value) return std::nullopt;
    const base::Json& v = **value;
    if (!v.is_object()) {
        e.error = e.file + ": " + base::join(keys, ".") + " is not an object";
        return e;
    }
    if (v.contains("command") && v["command"].is_array()) {  // OpenCode: the command as a list
        e.argv = strings(v["command"]);
    } else if (v.contains("command") && v["command"].is_string()) {
        e.argv = {v["command"].get<std::string>()};
        const auto args = strings(v.value("args", base::Json::array()));
        e.argv.insert(e.argv.end(), args.begin(), args.end());
    }
    for (const char* key : {"cwd", "workingDirectory"}) {
        if (e.cwd.empty() && v.contains(key) && v[key].is_string()) e.cwd = v[key].get<std::string>();
    }
    e.disabled = v.contains("enabled") && v["enabled"] == false;
    return e;
}

std::optional<HostEntry> codexEntry(const Env& env) {
    HostEntry e("codex", codexConfigPath(env));
    if (e.file.empty() || !base::pathExists(e.file)) return std::nullopt;
    auto text = readOrEmpty(e.file);
    if (!text) {
        e.error = text.error().message();
        return e;
    }
    try {
        const toml::table doc = toml::parse(*text, e.file);
        const auto kov = doc["mcp_servers"]["kov"];
        if (!kov) return std::nullopt;
        if (const auto command = kov["command"].value<std::string>()) e.argv = {*command};
        if (const auto* args = kov["args"].as_array()) {
            for (const auto& a : *args) e.argv.push_back(a.value_or(std::string()));
        }
        if (const auto cwd = kov["cwd"].value<std::string>()) e.cwd = *cwd;
        e.disabled = kov["enabled"].value_or(true) == false;
    } catch (const toml::parse_error& err) {
        e.error = e.file + " is not valid TOML: " + std::string(err.description());
    }
    return e;
}

// The repository a started server works on: --repo's value (relative to the
// directory it starts in), else that directory; empty for --require-init,
// which serves whichever set-up repository the host's session is in.
std::string servedRepo(const HostEntry& e, const std::string& startDir) {
    for (size_t i = 1; i < e.argv.size(); ++i) {
        if (e.argv[i] == "--require-init") return "";
        if (e.argv[i] == "--repo" && i + 1 < e.argv.size()) {
            const std::string& r = e.argv[i + 1];
            return base::cleanPath(r.starts_with("/") ? r : base::joinPath(startDir, r));
        }
        if (e.argv[i].starts_with("--repo=")) {
            const std::string r = e.argv[i].substr(7);
            return base::cleanPath(r.starts_with("/") ? r : base::joinPath(startDir, r));
        }
    }
    return startDir;
}

bool sameDir(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    auto ra = base::resolveLinks(a), rb = base::resolveLinks(b);
    return ra && rb ? *ra == *rb : base::cleanPath(a) == base::cleanPath(b);
}

// The host runs the command as exec would find it.
bool executable(const std::string& program) {
    if (program.find('/') == std::string::npos) return base::lookPath(program).ok();
    return ::access(program.c_str(), X_OK) == 0;
}

}  // namespace

void hostLines(Lines& lines, const std::string& root, const Env& env) {
    std::vector<HostEntry> entries;
    auto local = [&](const char* host, const char* rel) {
        auto path = insideRepo(root, rel);
        return HostEntry(host, path ? *path : "", true);
    };
    if (auto e = jsonEntry(local("claude-code", ".mcp.json"), {"mcpServers", "kov"}, Dialect::Json)) {
        entries.push_back(*e);
    }
    if (auto e = codexEntry(env)) entries.push_back(*e);
    if (auto e = jsonEntry(local("opencode", "opencode.json"), {"mcp", "kov"}, Dialect::Jsonc)) entries.push_back(*e);
    if (auto e = jsonEntry(HostEntry("openclaw", openclawConfigPath(env)), kOpenclawEntry, Dialect::Json5)) {
        entries.push_back(*e);
    }
    if (entries.empty()) {
        lines.add(false,
                  "host entry: no host's configuration starts kov-mcp (run kov-mcp init "
                  "<claude-code|codex|opencode|openclaw>)");
        return;
    }

    struct Judged {
        bool ok;
        bool here;  // about this repository
        std::string message;
    };
    std::vector<Judged> judged;
    for (const HostEntry& e : entries) {
        const std::string head = "host " + e.host + ": ";
        if (!e.error.empty()) {
            judged.push_back({false, true, head + e.error});
            continue;
        }
        // A repository file is read by the host in the repository, and a
        // server without a directory of its own starts there too.
        const std::string startDir = !e.cwd.empty() ? e.cwd : e.local ? root : "";
        const std::string served = servedRepo(e, startDir);
        const bool anyRepository = e.argv.size() > 1 && served.empty() && startDir.empty();
        const bool here = anyRepository ? base::pathExists(config::Path(root)) : sameDir(served, root);
        const std::string where = "kov in " + e.file;
        if (e.argv.empty()) {
            judged.push_back({false, here, head + where + " has no command"});
        } else if (!executable(e.argv[0])) {
            const std::string what = " starts " + e.argv[0] + ", which is not an executable file";
            judged.push_back({false, here, head + where + what});
        } else if (e.disabled) {
            judged.push_back({false, here, head + where + " is disabled (enabled: false)"});
        } else if (!here) {
            const std::string what = served.empty() ? "a directory it does not name" : served;
            judged.push_back({false, false,
                              head + where + " starts kov-mcp for " + what +
                                  ", not this repository: run kov-mcp init " + e.host + " here"});
        } else {
            judged.push_back({true, true,
                              head + where + " starts kov-mcp " + (anyRepository ? "in each session's repository"
                                                                                 : "for this repository")});
        }
    }
    // An entry for another repository (Codex and OpenClaw keep one for all of
    // them) is the problem only when no host starts kov-mcp here.
    const bool servedHere = std::any_of(judged.begin(), judged.end(), [](const Judged& j) { return j.here; });
    for (const Judged& j : judged) {
        if (j.here || !servedHere) lines.add(j.ok, j.message);
    }
}

}  // namespace kov::cli
