#include "config/approval.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <type_traits>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "config/fields.hpp"

namespace kov::config {

namespace {

using base::Json;
using Settings = std::map<std::string, Json>;

// An approval record is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRecordBytes = 1 << 20;

template <bool Marked, class T>
void collectValue(const T& value, const std::string& key, Settings& out);

// The marked settings of a section; a marked section counts whole.
template <bool Marked, Section S>
void collect(const S& section, const std::string& prefix, Settings& out) {
    fields(section, [&](const char* name, const auto& value, auto... marks) {
        collectValue<Marked || needsApproval<decltype(marks)...>>(value, prefix + name, out);
    });
}

template <bool Marked, class T>
void collectValue(const T& value, const std::string& key, Settings& out) {
    if constexpr (Section<T>) {
        collect<Marked>(value, key + ".", out);
    } else if constexpr (std::is_same_v<T, std::vector<Provider>>) {
        // Providers are told apart by name, and only the first of a name is used.
        std::set<std::string> seen;
        for (const auto& p : value) {
            if (seen.insert(p.name).second) collect<Marked>(p, key + "." + p.name + ".", out);
        }
    } else if constexpr (Marked) {
        out[key] = Json(value);
    }
}

// Every marked setting of s back to its value in def. A list of sections
// carrying marks (the providers) goes back whole: its entries have no
// built-in counterpart to fall back to one by one.
template <Section S>
void reset(S& s, const S& def) {
    // Both walks visit the same fields in the same order.
    std::vector<const void*> defaults;
    fields(def, [&](const char*, const auto& value, auto...) { defaults.push_back(&value); });
    size_t i = 0;
    fields(s, [&](const char*, auto& value, auto... marks) {
        using T = std::remove_cvref_t<decltype(value)>;
        const T& d = *static_cast<const T*>(defaults[i++]);
        if constexpr (needsApproval<decltype(marks)...> || std::is_same_v<T, std::vector<Provider>>) {
            value = d;
        } else if constexpr (Section<T>) {
            reset(value, d);
        }
    });
}

Json toJson(const Settings& s) {
    Json o = Json::object();
    for (const auto& [k, v] : s) o[k] = v;
    return o;
}

// What a record is known by besides its root: SHA-256 of the settings it
// approves, as 64 lowercase hexadecimal digits.
std::string digest(const Settings& s) { return base::sha256Hex(toJson(s).dump()); }

// A path as a shell reads it back: bare when it holds only safe characters.
std::string shellWord(const std::string& s) {
    const bool bare = !s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                        "0123456789/._-+:@") == std::string::npos;
    if (bare) return s;
    return "'" + base::replaceAll(s, "'", "'\\''") + "'";
}

// The keys whose values differ between two sets of settings, either way.
std::vector<std::string> differing(const Settings& a, const Settings& b) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : a) {
        auto it = b.find(k);
        if (it == b.end() || it->second != v) keys.push_back(k);
    }
    for (const auto& [k, v] : b) {
        if (!a.contains(k)) keys.push_back(k);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

// The settings of the record for root, when there is a readable one.
std::optional<Settings> recorded(const std::string& root, const std::string& dir) {
    if (dir.empty()) return std::nullopt;
    auto text = base::readRegular(ApprovalPath(root, dir), kMaxRecordBytes);
    if (!text) return std::nullopt;
    const Json doc = Json::parse(*text, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    auto r = doc.find("root");
    auto s = doc.find("settings");
    if (r == doc.end() || !r->is_string() || *r != root || s == doc.end() || !s->is_object()) return std::nullopt;
    Settings out;
    for (auto it = s->begin(); it != s->end(); ++it) out[it.key()] = it.value();
    return out;
}

// Creates the directory (and missing parents) readable by its owner only.
Status makePrivateDir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
    if (errno != ENOENT) return base::osError("mkdir", dir, errno);
    const auto slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return base::osError("mkdir", dir, ENOENT);
    TRY(makePrivateDir(dir.substr(0, slash)));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::osError("mkdir", dir, errno);
    return {};
}

// Writes a new file beside path and renames it over, so that a reader sees
// the old record or the new one, never half of one.
Status replacePrivate(const std::string& path, const std::string& text) {
    std::string tmp = path + ".XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return base::osError("create", tmp, errno);
    Status written = base::writeFd(fd, text, tmp);
    if (written && ::fsync(fd) != 0) written = base::osError("sync", tmp, errno);
    ::close(fd);
    if (written && ::rename(tmp.c_str(), path.c_str()) != 0) written = base::osError("rename", path, errno);
    if (!written) ::unlink(tmp.c_str());
    return written;
}

}  // namespace

std::map<std::string, Json> ApprovedSettings(const Config& cfg) {
    Settings out;
    collect<false>(cfg, "", out);
    return out;
}

Config WithoutUnapproved(const Config& cfg) {
    Config c = cfg;
    reset(c, Default());
    return c;
}

std::string MachineDir(const std::string& xdgConfigHome, const std::string& home) {
    if (xdgConfigHome.starts_with("/")) return base::joinPath(xdgConfigHome, "kov-mcp");
    if (home.starts_with("/")) return base::joinPath(home, ".config/kov-mcp");
    return "";
}

std::string ApprovalPath(const std::string& root, const std::string& dir) {
    return base::joinPath(dir, "approved/" + base::sha256Hex(root) + ".json");
}

std::string Approval::Message(const std::string& root) const {
    if (approved) return "";
    return fmt::format(
        "settings of .kov/agent.yaml {} on this machine: {}; nothing goes to a model provider and the sandbox keeps "
        "its built-in protections until you review them with `kov-mcp init <host> --repo {}`",
        recorded ? "changed since you approved them" : "not approved", base::join(changed, ", "), shellWord(root));
}

Approval CheckApproval(const Config& cfg, const std::string& root, const std::string& dir) {
    const Settings now = ApprovedSettings(cfg);
    Approval a;
    const auto record = recorded(root, dir);
    a.recorded = record.has_value();
    if (record && *record == now) {
        a.approved = true;
        return a;
    }
    const Settings builtIn = ApprovedSettings(Default());
    if (now == builtIn) {
        a.approved = true;
        return a;
    }
    a.changed = differing(now, record ? *record : builtIn);
    return a;
}

Status Approve(const Config& cfg, const std::string& root, const std::string& dir) {
    if (dir.empty()) return Error("approve settings: no home directory to keep approvals in");
    const Settings settings = ApprovedSettings(cfg);
    Json doc = Json::object();
    doc["root"] = root;
    doc["digest"] = digest(settings);
    doc["settings"] = toJson(settings);
    const std::string path = ApprovalPath(root, dir);
    TRY(makePrivateDir(path.substr(0, path.find_last_of('/'))));
    return replacePrivate(path, base::writeJsonIndented(doc) + "\n");
}

Config Effective(const Config& cfg, const Approval& approval) {
    return approval.approved ? cfg : WithoutUnapproved(cfg);
}

base::EnvironmentPolicy EnvironmentPolicy(const Config& cfg, const Approval& approval) {
    base::EnvironmentPolicy policy = Effective(cfg, approval).EnvironmentPolicy();
    for (const auto& p : cfg.providers) {
        if (!p.key_env.empty()) policy.hidden.push_back(p.key_env);
    }
    return policy;
}

}  // namespace kov::config
