// The probes behind "this check can run here".
#include "cli/check_probe.hpp"

#include <algorithm>
#include <chrono>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "sandbox/sandbox.hpp"

namespace kov::cli {

namespace {

// A probe answers at once; a slow one (a toolchain manager fetching in the
// background) has not shown that the program runs.
constexpr auto kProbeTimeout = std::chrono::seconds(20);

std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isPython(const std::string& program) {
    const std::string name = baseName(program);
    if (name == "python" || name == "python3") return true;
    // python3.12
    return name.starts_with("python3.") && name.size() > 8 &&
           std::all_of(name.begin() + 8, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Programs that answer --version (go answers "version") without touching
// the project.
const std::vector<std::string> kVersionFlag = {"cargo", "npm", "pnpm", "yarn", "bun", "node", "deno",
                                               "npx",   "uv",  "ruff", "mvn",  "gradle"};

bool relative(const std::string& program) { return program.find('/') != std::string::npos && program[0] != '/'; }

}  // namespace

std::optional<Probe> probeFor(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    const std::string& program = argv[0];
    const bool local = relative(program);  // a file of the repository
    if (isPython(program)) {
        // python -m pytest: the module must import.
        for (size_t i = 1; i + 1 < argv.size(); ++i) {
            if (argv[i] == "-m") return Probe{{program, "-c", "import " + argv[i + 1]}, local, ""};
        }
        return Probe{{program, "--version"}, local, ""};
    }
    const std::string name = baseName(program);
    // npx --no-install TOOL: the tool must be installed in the project.
    if (name == "npx") {
        for (size_t i = 1; i < argv.size(); ++i) {
            if (argv[i].starts_with("-")) continue;
            return Probe{{program, "--no-install", argv[i], "--version"}, true, "node_modules/.bin/" + argv[i]};
        }
    }
    if (name == "go") return Probe{{program, "version"}, local, ""};
    if (std::find(kVersionFlag.begin(), kVersionFlag.end(), name) != kVersionFlag.end()) {
        return Probe{{program, "--version"}, local, ""};
    }
    return std::nullopt;
}

std::string shownCommand(const std::vector<std::string>& argv) {
    std::vector<std::string> words;
    for (const auto& a : argv) {
        const bool plain = !a.empty() && a.find_first_of(" \t\n'\"\\$`*?;&|<>()") == std::string::npos;
        words.push_back(plain ? a : base::quote(a));
    }
    return base::escapeControls(base::join(words, " "));
}

Tried runProbe(const std::string& root, const config::Config& cfg, const Probe& probe) {
    if (!probe.needs.empty() && !base::pathExists(base::joinPath(root, probe.needs))) {
        return {true, false, probe.needs + " is not there (are the dependencies installed?)"};
    }
    sandbox::Options opts;
    opts.Dir = root;
    opts.Argv = probe.argv;
    opts.Timeout = kProbeTimeout;
    opts.MemMB = cfg.sandbox.mem_mb;
    opts.Writable = cfg.sandbox.writable;
    opts.AllowUnsandboxed = cfg.sandbox.allow_unsandboxed;
    auto res = sandbox::Run(Context::background(), opts);

    std::optional<base::TempDir> empty;
    // Only a program found on the user's PATH may be asked plain: a path the
    // repository's configuration names never runs outside the sandbox.
    const bool onPath = !probe.argv.empty() && probe.argv[0].find('/') == std::string::npos;
    if (!res && is(res.error(), sandbox::ErrUnavailable) && !probe.repoCode && onPath) {
        // Nothing of the repository runs, so the program can be asked plain,
        // away from the repository's files.
        auto dir = base::TempDir::create("kov-probe-");
        if (!dir) return {false, false, dir.error().message()};
        empty.emplace(std::move(*dir));
        opts.Dir = empty->path();
        opts.AllowUnsandboxed = true;
        if (!probe.argv.empty() && isPython(probe.argv[0])) {
            // Isolated: no directory of the caller on the module path.
            opts.Argv.insert(opts.Argv.begin() + 1, "-I");
        }
        res = sandbox::Run(Context::background(), opts);
    }
    if (!res) {
        if (is(res.error(), sandbox::ErrUnavailable)) return {false, false, "not tried: " + res.error().message()};
        return {true, false, res.error().message()};
    }
    if (res->TimedOut) return {true, false, "no answer within 20 s"};
    if (res->ExitCode != 0) {
        std::string last = sandbox::lastLine(res->Output);
        if (last.empty()) last = "exit status " + std::to_string(res->ExitCode);
        return {true, false, base::escapeControls(base::trim(last))};
    }
    return {true, true, ""};
}

}  // namespace kov::cli
