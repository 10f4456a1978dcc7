// doctor's status lines and the probes that fill them.
#pragma once

#include <ostream>
#include <string>

#include "base/strings.hpp"
#include "cli/cli.hpp"
#include "config/config.hpp"

namespace kov::cli {

// Writes "ok  " or "FAIL", a space and the message, one line per item.
// Messages carry outside text (paths, names, error texts from servers), so
// control characters are shown, never sent to the terminal.
struct Lines {
    std::ostream& out;
    bool failed = false;

    void add(bool ok, const std::string& message) {
        out << (ok ? "ok  " : "FAIL") << " " << base::escapeControls(message) << "\n";
        failed = failed || !ok;
    }
};

// The key override of the command environment, else the provider's variable.
inline std::string providerKey(const config::Provider& p, const Env& env) {
    return env.APIKey.empty() ? env.getenv(p.key_env) : env.APIKey;
}

std::string trimSlash(std::string url);

void sandboxLine(Lines& lines, const std::string& root, const config::Config& cfg);
// One line per protection of the checks, whether it holds here; then what
// copies read through and what the sandbox does not cover.
void protectionLines(Lines& lines, const std::string& root, const config::Config& cfg);
void diskLine(Lines& lines, const std::string& root);
void liveLine(Lines& lines, const config::Config& cfg, const Env& env);
// One line per host entry that starts kov-mcp (doctor_hosts.cpp).
void hostLines(Lines& lines, const std::string& root, const Env& env);

}  // namespace kov::cli
