// Whether a check's program runs here: a short, harmless command that the
// check's own program answers (the interpreter importing its test module,
// the package manager telling its version), run the way the check would run.
// init proposes only checks whose probe passed; doctor runs the probe of
// every configured check.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace kov::cli {

struct Probe {
    std::vector<std::string> argv;
    // It runs a program or module of the repository (a virtual
    // environment's interpreter, a tool under node_modules): only ever in
    // the repository under the check's own isolation.
    bool repoCode = false;
    // A file of the repository the program needs (npx --no-install runs
    // node_modules/.bin/TOOL); without it the probe fails before running,
    // since npx would otherwise wait on the network it does not have.
    std::string needs;
};

// The probe of a check's argument vector; nothing for a program we know no
// harmless question to ask.
std::optional<Probe> probeFor(const std::vector<std::string>& argv);

struct Tried {
    bool ran = false;     // false: the probe could not be run here (see detail)
    bool ok = false;      // it ran and exited with 0
    std::string detail;   // why not: the last line of its output or the error
};

// Runs the probe in the repository as the check would run (sandboxed, or
// plain where the configuration allows it). Where isolation cannot be had
// and the configuration does not allow running without it, a probe that
// runs no code of the repository runs plain in an empty directory instead.
Tried runProbe(const std::string& root, const config::Config& cfg, const Probe& probe);

// The probe as a person would type it.
std::string shownCommand(const std::vector<std::string>& argv);

}  // namespace kov::cli
