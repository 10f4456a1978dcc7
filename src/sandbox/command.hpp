// The parts of a run: preparing the command for a mode, executing it, and the
// capped sink both output streams share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/process.hpp"
#include "sandbox/sandbox.hpp"

namespace kov::sandbox {

// Keeps the first kOutputCap bytes; a write never fails, so the check runs to
// its end while the excess is dropped.
struct cappedBuffer {
    std::string buf;
    bool truncated = false;
    size_t Write(std::string_view bytes);
};

struct Command {
    base::ProcessOptions Process;
    std::string Mode;
    // Isolated mode: the launcher inside the sandbox writes one byte here
    // right before it starts the check, so a run that ends without that byte
    // never got past setting up the isolation.
    std::shared_ptr<base::Pipe> Ready;
};

kov::Result<Command> isolatedCommand(const Options& opts, const std::vector<std::string>& writable);
Command plainCommand(const Options& opts);
kov::Result<Result> execute(const Context& ctx, Command cmd);

// The bubblewrap arguments for the options, before the launcher; exposed so
// tests can see what the isolation asks for.
std::vector<std::string> bwrapArgs(const std::string& bwrap, const Options& opts,
                                   const std::vector<std::string>& writable);

}  // namespace kov::sandbox
