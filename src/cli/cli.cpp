/*
 * Dispatches the command line. Run answers the version or prints usage, looks the command word up
 * in a static table, and splits the remaining words with parse into value flags, bare flags and
 * positional arguments. It then calls the command with an Env, which processEnv builds from this
 * process. Exit status is 0 on success, 2 on a usage or parse error, and 1 when the command fails.
 */
#include "cli/cli.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <iostream>

#include "app/root.hpp"
#include "base/files.hpp"
#include "config/approval.hpp"
#include "cli/doctor.hpp"
#include "cli/init.hpp"

namespace kov::cli {

namespace {

// Flags that take a value. Any other word starting with "--" is a bare flag, so a flag left out of
// this list would have its value read as a positional argument.
constexpr std::array<const char*, 9> kValueFlags = {"--repo",  "--task", "--in",       "--out",    "--cache-read",
                                                    "--model", "--seed", "--requests", "--journal"};

constexpr const char* kUsage =
    "usage:\n"
    "  kov-mcp serve [--repo DIR]\n"
    "  kov-mcp init <claude-code|codex|opencode|openclaw> [--repo DIR] [--yes] [--consent-gonka]\n"
    "  kov-mcp doctor [--repo DIR] [--live]\n"
    "  kov-mcp meter [--repo DIR] [--task ID]\n"
    "  kov-mcp meter add --task ID --in N --out N [--cache-read N] [--model M]\n"
    "  kov-mcp observe <task_id> pass|fail|exclude [--recheck] [--repo DIR]\n"
    "  kov-mcp report [--repo DIR] [--json]\n"
    "  kov-mcp tasks [--repo DIR]\n"
    "  kov-mcp simulate SCENARIO.yaml [--seed N] [--requests N] [--out FILE.jsonl] [--journal FILE] [--json]\n"
    "  kov-mcp --version\n";

bool isValueFlag(const std::string& a) {
    for (const char* f : kValueFlags) {
        if (a == f) return true;
    }
    return false;
}

// The command table. Commands join it as they are built.
const std::map<std::string, Command>& commands() {
    // Built once, on the first call, and shared by every later lookup.
    static const std::map<std::string, Command> table = {
        {"serve", serve},
        {"init", initRepo},
        {"doctor", doctorCommand},
        {"meter", meter},
        {"observe", observe},
        {"report", report},
        {"tasks", tasks},
        {"simulate", simulateCommand},
    };
    return table;
}

std::string homeDir() {
    // A non-empty HOME wins; otherwise the password database entry for this user is used; the
    // result is empty when both fail, which doctor's host-journal line treats as having no home.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "";
}

std::string executablePath(const std::string& argv0) {
    char buf[PATH_MAX];
    // readlink writes no terminating NUL, so only the returned length is used; where /proc is not
    // available, argv0 is returned as given.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) return std::string(buf, static_cast<size_t>(n));
    return argv0;
}

}  // namespace

std::string Env::getenv(const std::string& name) const {
    if (Getenv) return Getenv(name);
    const char* v = std::getenv(name.c_str());
    return v ? v : "";
}

Env processEnv(const std::string& argv0) {
    Env env;
    env.Stdin = &std::cin;
    env.Stdout = &std::cout;
    env.Stderr = &std::cerr;
    env.Home = homeDir();
    env.Exe = executablePath(argv0);
    env.InTerminal = ::isatty(STDIN_FILENO) == 1;
    return env;
}

Result<Opts> parse(const std::vector<std::string>& args) {
    Opts o;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const size_t eq = a.find('=');
        if (isValueFlag(a)) {
            // Without its value the command would run on a default, such as
            // the current directory for --repo.
            if (i + 1 == args.size()) return errorf("{} needs a value", a);
            // A repeated value flag keeps its last value.
            o.values[a] = args[++i];
        } else if (eq != std::string::npos && isValueFlag(a.substr(0, eq))) {
            // The split is at the first equals sign, so "--repo=a=b" gives --repo the value "a=b";
            // "--x=y" whose name is not a value flag is kept whole as a bare flag by the next
            // branch.
            o.values[a.substr(0, eq)] = a.substr(eq + 1);
        } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
            // Unknown flags are not rejected here; each command decides what its flags mean.
            o.flags.insert(a);
        } else {
            o.args.push_back(a);
        }
    }
    return o;
}

std::string machineDir(const Env& env) { return config::MachineDir(env.getenv("XDG_CONFIG_HOME"), env.Home); }

Result<std::string> repo(const Values& values) {
    auto it = values.find("--repo");
    // An empty value, as from "--repo=", also means the current directory.
    std::string dir = (it == values.end() || it->second.empty()) ? "." : it->second;
    return app::RepoRoot(dir);
}

Result<std::unique_ptr<journal::DB>> openJournal(const std::string& root, journal::DB::Access access) {
    // Only read-write access creates the .kov directory; opening read-only leaves the repository
    // unchanged.
    if (access == journal::DB::Access::ReadWrite) TRY(base::makeIgnoredDir(base::joinPath(root, ".kov")));
    return journal::DB::Open(base::joinPath(root, ".kov/agent.db"), access);
}

int Run(const std::vector<std::string>& args, Env env) {
    // Prompts read In, which defaults to the same buffered Stdin stream.
    if (!env.In) env.In = env.Stdin;
    if (args.empty()) {
        *env.Stderr << kUsage;
        return 2;
    }
    const std::string& word = args.front();
    // Checked before the table, so the version needs no command entry and any later words are
    // ignored.
    if (word == "version" || word == "--version") {
        *env.Stdout << env.Version << "\n";
        return 0;
    }
    const auto& table = commands();
    auto it = table.find(word);
    if (it == table.end()) {
        *env.Stderr << kUsage;
        return 2;
    }
    auto o = parse(std::vector<std::string>(args.begin() + 1, args.end()));
    if (!o) {
        *env.Stderr << "kov-mcp: " << o.error().message() << "\n" << kUsage;
        return 2;
    }
    Status s = it->second(o->values, o->flags, o->args, env);
    // The command's output is flushed before any error line goes to Stderr.
    env.Stdout->flush();
    // doctor's lines have said what is wrong.
    if (!s && is(s.error(), kProblemsFound)) return 1;
    if (!s) {
        *env.Stderr << "kov-mcp: " << s.error().message() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace kov::cli
