// Running a check: defaults, the mode, the capture and how the run ended.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.hpp"
#include "sandbox/command.hpp"

namespace kov::sandbox {

namespace {

// A directory or program that is not there is the caller's error, found
// before bubblewrap could mistake it for a failure of its own set-up.
Status checkStartable(const Options& opts) {
    struct stat st {};
    if (::stat(opts.Dir.c_str(), &st) != 0) {
        return Error("chdir " + opts.Dir + ": " + std::strerror(errno), &base::kStartFailed);
    }
    if (!S_ISDIR(st.st_mode)) return Error("chdir " + opts.Dir + ": " + std::strerror(ENOTDIR), &base::kStartFailed);
    const std::string& program = opts.Argv.front();
    const bool relativePath = program.find('/') != std::string::npos && program.front() != '/';
    TRY(base::lookPath(relativePath ? opts.Dir + "/" + program : program));
    return {};
}

}  // namespace

size_t cappedBuffer::Write(std::string_view bytes) {
    const size_t room = kOutputCap - buf.size();
    if (room >= bytes.size()) {
        buf.append(bytes);
    } else {
        buf.append(bytes.substr(0, room));
        truncated = true;
    }
    return bytes.size();
}

std::string lastLine(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    auto nl = text.rfind('\n');
    return std::string(nl == std::string_view::npos ? text : text.substr(nl + 1));
}

kov::Result<Result> execute(const Context& ctx, Command cmd) {
    cappedBuffer out;
    cmd.Process.mergeOutput = true;
    cmd.Process.onOutput = [&out](std::string_view bytes) { out.Write(bytes); };
    cmd.Process.outputGrace = kOutputGrace;
    if (cmd.Ready) cmd.Process.passFd = cmd.Ready->write.get();

    auto run = base::runProcess(ctx, cmd.Process);
    if (cmd.Ready) cmd.Ready->write.reset();
    if (!run) return std::move(run).error();

    Result res;
    res.Mode = cmd.Mode;
    res.Duration = run->duration;
    res.Output = std::move(out.buf);
    if (out.truncated) res.Output += kTruncatedMarker;
    if (run->killed && ctx.deadlineExceeded()) {
        res.ExitCode = -1;
        res.TimedOut = true;
        return res;
    }
    res.ExitCode = run->exitCode;

    char byte = 0;
    const bool started = !cmd.Ready || ::read(cmd.Ready->read.get(), &byte, 1) == 1;
    if (!started && !run->killed) {
        // bubblewrap ended before the launcher ran: the namespaces, mounts or
        // the launcher itself could not be set up. Reported the way a failed
        // set-up reports itself: exit 125 and a "sandbox setup:" line.
        std::string why = "sandbox setup: " + lastLine(res.Output);
        if (!res.Output.empty() && res.Output.back() != '\n') res.Output += '\n';
        res.Output += why + "\n";
        res.ExitCode = 125;
    }
    if (res.ExitCode == 125 && res.Mode == kIsolatedMode && !started &&
        res.Output.find("sandbox setup:") != std::string::npos) {
        return Error::join(Error("sandbox unavailable", &ErrUnavailable), Error(lastLine(res.Output)));
    }
    return res;
}

kov::Result<Result> Run(const Context& ctx, Options opts) {
    if (opts.Timeout <= std::chrono::nanoseconds::zero()) opts.Timeout = kDefaultTimeout;
    if (opts.MemMB <= 0) opts.MemMB = kDefaultMemMB;
    if (opts.Argv.empty()) return Error("sandbox: empty argv");
    TRY(checkStartable(opts));

    const auto writable = WritableDirs(opts.Dir, opts.Writable);
    const Context runCtx = ctx.withTimeout(opts.Timeout);
    struct Release {
        Context c;
        ~Release() { c.cancel(); }
    } release{runCtx};

    auto isolated = isolatedCommand(opts, writable);
    if (!isolated) {
        if (!opts.AllowUnsandboxed) return std::move(isolated).error();
        return execute(runCtx, plainCommand(opts));
    }
    auto res = execute(runCtx, std::move(*isolated));
    // A set-up that failed started nothing, so the check may still run plain.
    if (!res && opts.AllowUnsandboxed && base::is(res.error(), ErrUnavailable)) {
        return execute(runCtx, plainCommand(opts));
    }
    return res;
}

}  // namespace kov::sandbox
