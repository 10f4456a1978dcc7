// The parts of a run: preparing the command for a mode, executing it, and the
// capped sink both output streams share.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "sandbox/layout.hpp"
#include "sandbox/sandbox.hpp"

namespace kov::sandbox {

// Keeps the first kOutputCap bytes; a write never fails, so the check runs to
// its end while the excess is dropped.
struct cappedBuffer {
    std::string buf;
    bool truncated = false;
    size_t Write(std::string_view bytes);
};

// The run's private directory on the host: its /tmp and the layers'
// writes. Removed with the last command that holds it; the work areas the
// kernel made unreadable are opened first.
class RunDir {
public:
    // Takes over dir, held by owner, and makes its tmp/ and the write areas
    // of the layers, each holding an empty file over every file its lower
    // withholds.
    static kov::Result<std::shared_ptr<RunDir>> make(std::string dir, base::UniqueFd owner,
                                                     const std::vector<Layer>& layers);
    ~RunDir();
    const std::string& path() const { return dir_; }

private:
    RunDir(std::string dir, base::UniqueFd owner, size_t layers)
        : dir_(std::move(dir)), owner_(std::move(owner)), layers_(layers) {}
    std::string dir_;
    base::UniqueFd owner_;  // held while the run lasts: a sweep leaves the directory alone
    size_t layers_;
};

struct Command {
    base::ProcessOptions Process;
    std::string Mode;
    // Isolated mode: the launcher inside the sandbox writes one byte here
    // right before it starts the check, so a run that ends without that byte
    // never got past setting up the isolation.
    std::shared_ptr<base::Pipe> Ready;
    std::shared_ptr<RunDir> Run;
};

// The programs an isolated run needs, found on PATH.
struct Tools {
    std::string bwrap, setpriv, mount;
};
kov::Result<Tools> findTools();

kov::Result<Command> isolatedCommand(const Options& opts, const std::vector<std::string>& writable);
Command plainCommand(const Options& opts);
kov::Result<Result> execute(const Context& ctx, Command cmd);

// The bubblewrap command line for the options and the layout; exposed so
// tests can see what the isolation asks for.
std::vector<std::string> bwrapArgs(const Tools& tools, const Options& opts, const Layout& layout);

}  // namespace kov::sandbox
