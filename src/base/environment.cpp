/*
 * Filters "NAME=value" entries by name. A session-socket name, a credential-looking name or a name
 * in the policy's hidden list removes the entry, unless passThrough names it. Removed name and
 * value pairs are returned alongside what is kept. The process-wide policy sits behind a mutex and
 * is copied out on each read, so filtering runs without the lock.
 */
#include "base/environment.hpp"

#include <algorithm>
#include <mutex>

#include "base/strings.hpp"

extern char** environ;

namespace kov::base {

namespace {

constexpr std::string_view kCredentialWords[] = {"token", "secret",      "password",    "passwd",    "api_key",
                                                 "apikey", "access_key", "private_key", "credential"};

std::mutex policyMu;
EnvironmentPolicy processPolicy;

bool named(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool isCredentialName(std::string_view name) {
    // Matching works on the lowercased name: "GITHUB_TOKEN" contains "token", "MY_KEY" ends in
    // "_key", "KEYBOARD" matches neither.
    const std::string lower = toLower(name);
    if (lower.ends_with("_key")) return true;
    return std::any_of(std::begin(kCredentialWords), std::end(kCredentialWords),
                       [&](std::string_view word) { return contains(lower, word); });
}

CleanedEnvironment cleanEnvironment(const std::vector<std::string>& from, const EnvironmentPolicy& policy) {
    CleanedEnvironment out;
    for (const auto& entry : from) {
        const size_t eq = entry.find('=');
        // An entry with no '=' takes the whole entry as its name and, when removed, an empty
        // value.
        const std::string_view name = std::string_view(entry).substr(0, eq);
        const bool socket = std::find(std::begin(kSessionSocketVariables), std::end(kSessionSocketVariables), name) !=
                            std::end(kSessionSocketVariables);
        // passThrough overrides every removal reason, the socket names included.
        const bool remove = (socket || isCredentialName(name) || named(policy.hidden, name)) &&
                            !named(policy.passThrough, name);
        if (!remove) {
            out.env.push_back(entry);
        } else {
            out.removed.emplace_back(std::string(name), eq == std::string::npos ? "" : entry.substr(eq + 1));
        }
    }
    return out;
}

CleanedEnvironment cleanEnvironment() {
    std::vector<std::string> from;
    // Reads the environment as it stands at the time of the call.
    for (char** e = environ; *e; ++e) from.emplace_back(*e);
    return cleanEnvironment(from, environmentPolicy());
}

void setEnvironmentPolicy(EnvironmentPolicy policy) {
    std::lock_guard lock(policyMu);
    processPolicy = std::move(policy);
}

EnvironmentPolicy environmentPolicy() {
    std::lock_guard lock(policyMu);
    return processPolicy;
}

}  // namespace kov::base
