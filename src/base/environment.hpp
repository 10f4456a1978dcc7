// The environment that checks and git get: the server's own, minus what
// would let a repository's code act as the user elsewhere (provider keys,
// credential-named variables, agent, bus and display sockets).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::base {

// Names that point at a live agent, bus or display of the user's session.
inline constexpr std::string_view kSessionSocketVariables[] = {
    "SSH_AUTH_SOCK", "GPG_AGENT_INFO",  "DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS",
    "DISPLAY",       "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",          "XAUTHORITY",
    "KRB5CCNAME",
};

// Whether a variable's name says it carries a credential: TOKEN, SECRET,
// PASSWORD, PASSWD, API_KEY, APIKEY, ACCESS_KEY, PRIVATE_KEY or CREDENTIAL
// anywhere in it, or a name ending in _KEY, in any case.
bool isCredentialName(std::string_view name);

struct EnvironmentPolicy {
    std::vector<std::string> hidden{};       // further names to remove (the providers' key variables)
    std::vector<std::string> passThrough{};  // names kept whatever the rules say (the user's setting)
};

struct CleanedEnvironment {
    std::vector<std::string> env;                              // "NAME=value", in the source's order
    std::vector<std::pair<std::string, std::string>> removed;  // name and value of each removed entry
};

// The entries of from ("NAME=value") without the session sockets, the
// credential-named variables and policy.hidden, except those named in
// policy.passThrough.
CleanedEnvironment cleanEnvironment(const std::vector<std::string>& from, const EnvironmentPolicy& policy);

// The same for this process's environment under the policy set for the
// process (setEnvironmentPolicy), as every git and every check receives it.
CleanedEnvironment cleanEnvironment();

// Set once the configuration is known; until then only the name rules apply.
void setEnvironmentPolicy(EnvironmentPolicy policy);
EnvironmentPolicy environmentPolicy();

}  // namespace kov::base
