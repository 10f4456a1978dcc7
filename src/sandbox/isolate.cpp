// Preparing a check command: isolated under bubblewrap, or plain.
#include <fcntl.h>

#include "base/strings.hpp"
#include "sandbox/command.hpp"

namespace kov::sandbox {

namespace {

using namespace std::chrono_literals;

// Runs inside the sandbox: tells the parent that the isolation stands, lets go
// of that descriptor so the check cannot hold it, and becomes the check. The
// arguments arrive as "$@", never as shell text.
constexpr const char* kLauncher = "printf x >&3 && exec 3>&- && exec \"$@\"";

// Whether the user's systemd hands us a memory controller: a transient scope
// with MemoryMax set must show that very limit in its own cgroup. Probed once
// per process; where it holds, the whole process tree of a check shares one
// limit instead of each process having its own.
bool cgroupScopeWorks() {
    static const bool works = [] {
        auto systemdRun = base::lookPath("systemd-run");
        if (!systemdRun) return false;
        base::ProcessOptions probe;
        probe.argv = {*systemdRun, "--user", "--scope", "--quiet", "--collect", "-p", "MemoryMax=64M", "--", "/bin/sh",
                      "-c", "cat \"/sys/fs/cgroup$(sed -n 's/^0:://p' /proc/self/cgroup)/memory.max\""};
        auto r = base::runProcess(Context::background().withTimeout(5s), probe);
        return r.ok() && r->success() && base::trim(r->out) == "67108864";
    }();
    return works;
}

std::vector<std::string> cgroupScopePrefix(int64_t memMB) {
    auto systemdRun = base::lookPath("systemd-run");
    return {*systemdRun, "--user", "--scope", "--quiet", "--collect",
            "-p", "MemoryMax=" + std::to_string(memMB) + "M", "-p", "MemorySwapMax=0", "--"};
}

}  // namespace

std::vector<std::string> bwrapArgs(const std::string& bwrap, const Options& opts,
                                   const std::vector<std::string>& writable) {
    std::vector<std::string> args = {
        bwrap,
        "--die-with-parent",  // kov-mcp gone: the sandbox goes
        "--new-session",      // no controlling terminal to inject keystrokes into
        "--unshare-all",      // network, PID, IPC, UTS, cgroup and (where needed) user namespaces
        "--ro-bind", "/", "/",
        "--dev", "/dev",
        "--proc", "/proc",
    };
    for (const auto& dir : writable) {
        args.insert(args.end(), {"--bind", dir, dir});
    }
    args.insert(args.end(), {"--chdir", opts.Dir, "--", "/bin/sh", "-c", kLauncher, "sh"});
    args.insert(args.end(), opts.Argv.begin(), opts.Argv.end());
    return args;
}

kov::Result<Command> isolatedCommand(const Options& opts, const std::vector<std::string>& writable) {
    auto bwrap = base::lookPath("bwrap");
    if (!bwrap) {
        return Error::join(Error("sandbox unavailable", &ErrUnavailable),
                           Error("bubblewrap (bwrap) is not on PATH; install bubblewrap or set "
                                 "sandbox.allow_unsandboxed"));
    }
    auto ready = TRY(base::makePipe());
    ::fcntl(ready.read.get(), F_SETFL, O_NONBLOCK);

    Command cmd;
    cmd.Mode = std::string(kIsolatedMode);
    cmd.Ready = std::make_shared<base::Pipe>(std::move(ready));
    cmd.Process.argv = bwrapArgs(*bwrap, opts, writable);
    if (cgroupScopeWorks()) {
        auto prefix = cgroupScopePrefix(opts.MemMB);
        cmd.Process.argv.insert(cmd.Process.argv.begin(), prefix.begin(), prefix.end());
    } else {
        cmd.Process.memLimitMB = static_cast<size_t>(opts.MemMB);
    }
    cmd.Process.env = opts.Env;
    return cmd;
}

Command plainCommand(const Options& opts) {
    Command cmd;
    cmd.Mode = std::string(kPlainMode);
    cmd.Process.argv = opts.Argv;
    cmd.Process.dir = opts.Dir;
    cmd.Process.env = opts.Env;
    return cmd;
}

std::string MemoryLimitText() {
    if (cgroupScopeWorks()) return "cgroup v2 memory.max for the whole check (systemd user scope)";
    return "RLIMIT_DATA for each process of the check";
}

}  // namespace kov::sandbox
