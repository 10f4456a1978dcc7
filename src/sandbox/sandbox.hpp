// The one place a check process starts: a whitelisted argument vector run in
// a directory with a wall-clock limit, a memory limit and one capture of
// everything it prints.
//
// Isolated ("linux-namespaces") with bubblewrap: no network (a namespace of
// its own, so even the host's loopback is out of reach), the root file system
// read-only but for the directories WritableDirs lists, a fresh /dev, /proc
// and PID namespace, so that every process the check started dies with it.
// Plain ("unsandboxed") only where the configuration allows it.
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

struct Options {
    std::string Dir;                    // working directory
    std::vector<std::string> Argv;      // from the check whitelist, never from the host's text
    std::chrono::nanoseconds Timeout{};  // 0 or less: 300 s
    int64_t MemMB = 0;                  // 0 or less: 4096
    std::vector<std::string> Writable;  // further writable directories (relative ones under Dir)
    std::vector<std::string> Env;       // "NAME=value"; empty: inherit
    bool AllowUnsandboxed = false;      // run plain where isolation is unavailable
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

// The directories an isolated check may write, in order of first
// appearance: dir, the temporary directory, the user cache directory, the
// package caches under the home directory, then extra. Links are resolved;
// missing paths are dropped; each directory appears once.
std::vector<std::string> WritableDirs(const std::string& dir, const std::vector<std::string>& extra);

// The last line of text after its trailing newlines are removed.
std::string lastLine(std::string_view text);

// How an isolated run holds the check to MemMB, in words for doctor.
std::string MemoryLimitText();

}  // namespace kov::sandbox
