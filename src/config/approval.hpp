// Trust is decided on this machine, not by the repository. The settings
// marked kNeedsApproval in fields.hpp (where code and keys go, consent, the
// sandbox's relaxations) take effect only when the user approved exactly
// their content for this repository. Approvals live outside the repository,
// in the user's configuration directory, one file per repository root
// holding the digest and the content that was approved.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "config/config.hpp"

namespace kov::config {

// The content of every marked setting by its key ("sandbox.writable",
// "providers.laminarity.base_url"), in key order. Of providers sharing a
// name only the first counts, as only the first is ever used.
std::map<std::string, base::Json> ApprovedSettings(const Config& cfg);

// cfg with every marked setting at its built-in value (and the providers
// list the built-in one): what a repository whose settings are not approved
// runs with.
Config WithoutUnapproved(const Config& cfg);

// The user's kov-mcp directory on this machine: $XDG_CONFIG_HOME/kov-mcp
// when that is an absolute path, else ~/.config/kov-mcp; empty when neither
// is known.
std::string MachineDir(const std::string& xdgConfigHome, const std::string& home);

struct Approval {
    bool approved = false;   // the marked settings take effect
    bool recorded = false;   // an approval for this repository exists (of other content when !approved)
    std::vector<std::string> changed;  // the keys not approved, against that approval or the built-in values

    // Why the settings do not take effect and how to review them; empty when approved.
    std::string Message(const std::string& root) const;
};

// Whether cfg's marked settings are approved for the repository at root:
// when they match the approval recorded in dir, or when they are the
// built-in values with no consent (nothing to approve: nothing leaves and no
// protection is off). A record that cannot be read counts as none.
Approval CheckApproval(const Config& cfg, const std::string& root, const std::string& dir);
// Records cfg's marked settings as approved for the repository at root.
Status Approve(const Config& cfg, const std::string& root, const std::string& dir);
// The path of the repository's approval record under dir.
std::string ApprovalPath(const std::string& root, const std::string& dir);

// cfg as a process may use it: whole when approved, else WithoutUnapproved.
Config Effective(const Config& cfg, const Approval& approval);
// What checks and git must not receive, and what they receive regardless:
// the effective configuration's policy, with the key variable of every
// provider the file names hidden too, approved or not.
base::EnvironmentPolicy EnvironmentPolicy(const Config& cfg, const Approval& approval);

}  // namespace kov::config
