// The one place a check process starts: a whitelisted argument vector run in
// a directory with a wall-clock limit, a memory limit and one capture of
// everything it prints.
//
// Isolated ("linux-namespaces") with bubblewrap, the same for a check in the
// user's tree and in a work copy (bound at the repository's own path, so
// every cache keyed by path hits as it does in place):
//   - no network (a namespace of its own: the host's loopback and every
//     abstract Unix socket are out of reach) and no host socket file
//     visible: /run, /tmp, /var/tmp, /dev/shm and the home directories are
//     private, only the toolchains' own directories of home shown read-only;
//   - the root file system read-only but for the tree and the directories
//     the user listed; .git (and what a .git file points to) and .kov
//     read-only on top of them;
//   - caches that later builds trust (~/.cache, cargo's registry, npm's
//     cache...) and a copy's build products (target/, node_modules/...)
//     read through a private writable layer discarded with the run;
//   - every capability dropped, root included, and no new privileges;
//   - an environment without keys, credential-named variables, agent, bus
//     and display sockets (bubblewrap itself starts with it);
//   - a fresh /dev, /proc and PID namespace, so that every process the check
//     started dies with it.
// Where a layer cannot be set up the run fails as unavailable; plain
// ("unsandboxed") runs happen only where the user's configuration allows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::sandbox {

// Isolation cannot be had here; tested by identity, never by text.
inline constexpr ErrorKind ErrUnavailable{"sandbox unavailable"};

inline constexpr std::string_view kIsolatedMode = "linux-namespaces";
inline constexpr std::string_view kPlainMode = "unsandboxed";

// The most output one run keeps; the rest is dropped as it arrives.
inline constexpr size_t kOutputCap = 33554432;
inline constexpr std::string_view kTruncatedMarker = "\n[output truncated by kov-mcp]\n";
inline constexpr std::chrono::seconds kDefaultTimeout{300};
inline constexpr int64_t kDefaultMemMB = 4096;
// How long the output stream may stay open after the process ended.
inline constexpr std::chrono::seconds kOutputGrace{2};

// Directories of a repository that hold build products or dependencies,
// ignored by git and so not copied: a copy reads them through from the
// user's tree. Products are rebuilt where no private layer can be had;
// dependencies are then shown read-only.
inline constexpr std::string_view kProductDirs[] = {"target", "build", ".gradle", "__pycache__", ".pytest_cache"};
inline constexpr std::string_view kDependencyDirs[] = {"node_modules", ".venv"};

// What a copy reads through instead of copying: the configured link
// directories, then the runners' known dependency and product directories.
std::vector<std::string> ReadThroughCandidates(const std::vector<std::string>& linkDirs);

struct Options {
    std::string Dir;                    // the repository's root, where the check runs
    std::vector<std::string> Argv;      // from the check whitelist, never from the host's text
    std::chrono::nanoseconds Timeout{};  // 0 or less: 300 s
    int64_t MemMB = 0;                  // 0 or less: 4096
    std::vector<std::string> Writable;  // further writable directories (relative ones under Dir)
    std::vector<std::string> Env;       // "NAME=value"; empty: base::cleanEnvironment()
    bool AllowUnsandboxed = false;      // run plain where isolation is unavailable
    // A work copy: the directory shown at Dir instead of Dir itself; empty:
    // the check runs in the user's tree.
    std::string Source;
    // Directories relative to Dir, missing from Source, shown from the
    // user's tree through a private writable layer.
    std::vector<std::string> ReadThrough;
};

struct Result {
    std::string Output;  // stdout and stderr in order of arrival, capped, marker appended
    int ExitCode = 0;    // -1 after a time-out or a kill by a signal
    bool TimedOut = false;
    std::chrono::nanoseconds Duration{};
    std::string Mode;    // kIsolatedMode or kPlainMode
};

// Runs the check to its end. Errors: an empty argv, isolation unavailable
// (ErrUnavailable) without AllowUnsandboxed, a program or directory that is
// not there. A non-zero exit or a time-out is a Result, not an error.
kov::Result<Result> Run(const Context& ctx, Options opts);

// Removes the private directories of runs whose kov-mcp was killed (their
// /tmp and layers), and returns how many went; a live run's stays.
size_t SweepRunDirs();

// The directories of the host an isolated check may write, in order of first
// appearance: dir, then extra. Links are resolved; missing paths are
// dropped; each directory appears once. The temporary directories and the
// caches are private to the run, not among them.
std::vector<std::string> WritableDirs(const std::string& dir, const std::vector<std::string>& extra);

// Whether the kernel lets the sandbox mount the private writable layers
// (overlays in a user namespace). Probed once per process; where it does
// not, copies show build products not at all (products) or read-only
// (dependencies) and caches read-only.
bool LayersWork();

// The last line of text after its trailing newlines are removed.
std::string lastLine(std::string_view text);

// One protection of isolated runs and whether it held on this machine.
struct Protection {
    std::string What;
    bool Holds = false;
    std::string Detail;  // what gave way, when it did not hold
};

// Runs one probe check in dir (the repository) that tries what a hostile
// check would, and reports each protection.
std::vector<Protection> Protections(const Context& ctx, const std::string& dir, int64_t memMB);

// How an isolated run holds the check to MemMB, in words for doctor.
std::string MemoryLimitText();

}  // namespace kov::sandbox
