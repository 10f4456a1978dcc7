// Child processes without a shell.
//
// Every child runs in its own process group, so cancellation or a deadline
// kills the whole group (test runners fork workers). Pipes are close-on-exec
// and the child closes every descriptor above 2 before exec, so no stray
// descriptor leaks into it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::base {

// The process could not be started (program not found, directory missing).
inline constexpr ErrorKind kStartFailed{"process start failed"};

struct ProcessOptions {
    std::vector<std::string> argv;                // argv[0] looked up on PATH unless it holds a '/'
    std::string dir;                              // working directory; empty: the current one
    std::vector<std::string> env;                 // "NAME=value"; empty: inherit
    std::optional<std::string> stdinText;         // none: /dev/null
    bool mergeOutput = false;                     // standard error into the standard output capture
    size_t outputCap = 0;                         // most bytes kept per capture; 0: unlimited
    // Receives the captured output as it arrives instead of out and err
    // (which then stay empty); outputCap does not apply.
    std::function<void(std::string_view)> onOutput;
    // Data-segment limit of the child (RLIMIT_DATA: heap and private writable
    // mappings), 0: none. Unlike an address-space limit it does not count the
    // address space that runtimes only reserve (V8's WebAssembly cages, Go's
    // arenas), so node and go start under it while real allocations fail.
    size_t memLimitMB = 0;
    // A descriptor handed to the child as descriptor 3 (open across exec);
    // -1: none. The caller keeps and closes its own copy.
    int passFd = -1;
    // The child is killed when the thread that started it ends, our process
    // included, even by SIGKILL, which leaves no chance to kill its group.
    bool dieWithParent = false;
    // After the child exits, how long to keep reading pipes that descendants
    // still hold open; none: until they close.
    std::optional<std::chrono::milliseconds> outputGrace;
};

struct ProcessResult {
    std::string out;             // standard output (and standard error when merged)
    std::string err;             // standard error when not merged
    bool outTruncated = false;   // the cap dropped bytes of out
    bool errTruncated = false;
    int exitCode = -1;           // -1 when killed by a signal
    int signal = 0;              // the terminating signal, 0 for a normal exit
    bool killed = false;         // we killed it because the context ended
    std::chrono::nanoseconds duration{};

    bool success() const { return exitCode == 0 && signal == 0; }
    // "exit status 3" or "signal: killed", in the way error texts show it.
    std::string statusText() const;
};

// Runs the process to its end. The error is only for a process that could not
// start; a non-zero exit or a kill by the context is reported in the result.
Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts);

// The absolute path of a program found on PATH, as exec would find it.
Result<std::string> lookPath(const std::string& name);

}  // namespace kov::base
