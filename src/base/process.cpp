#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <mutex>

#include "base/fd.hpp"
#include "base/strings.hpp"

extern char** environ;

namespace kov::base {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr auto kKilledGrace = std::chrono::seconds(2);
constexpr auto kPollWithoutPidfd = std::chrono::milliseconds(20);

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What the child tells the parent when it cannot exec: a stage and errno.
struct ChildFailure {
    int stage;  // 0 chdir, 1 exec
    int err;
};

[[noreturn]] void childFail(int fd, int stage) {
    ChildFailure f{stage, errno};
    ssize_t ignored = ::write(fd, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void runChild(const char* path, char* const* argv, char* const* envp, const char* dir,
                           int in, int out, int err, int pass, int report, size_t memLimitMB, pid_t dieWith) {
    ::setpgid(0, 0);
    if (dieWith > 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have gone before the request took hold.
        if (::getppid() != dieWith) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    if (dir && ::chdir(dir) != 0) childFail(report, 0);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) childFail(report, 1);
    if (pass >= 0) {
        // The report pipe must not sit where the passed descriptor goes.
        if (report == 3) report = ::fcntl(report, F_DUPFD_CLOEXEC, 4);
        if (report < 0) ::_exit(127);
        if (pass == 3) {
            ::fcntl(3, F_SETFD, 0);
        } else if (::dup2(pass, 3) < 0) {
            childFail(report, 1);
        }
    }
    if (memLimitMB > 0) {
        rlimit lim{};
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(memLimitMB) * 1024 * 1024;
        ::setrlimit(RLIMIT_DATA, &lim);
    }
    // Close every inherited descriptor but the passed one and the report pipe
    // (close-on-exec).
    const unsigned firstClosed = pass >= 0 ? 4u : 3u;
    if (report > static_cast<int>(firstClosed)) {
        ::syscall(SYS_close_range, firstClosed, static_cast<unsigned>(report - 1), 0u);
    }
    ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
    ::execve(path, argv, envp);
    childFail(report, 1);
}

// What both ways of starting a child take: the resolved program, its
// null-terminated argument and environment vectors, and the descriptors it
// gets as 0, 1, 2 and (pass, when not -1) 3.
struct Launch {
    std::string path;
    std::vector<char*> argv;
    char* const* envp = nullptr;
    std::string dir;
    int in = -1, out = -1, err = -1, pass = -1;
};

// posix_spawn starts the child without copying our page tables (glibc uses a
// vfork-style clone), which matters for a server that runs git several times
// per call.
Result<pid_t> spawnChild(const Launch& l) {
    if (!l.dir.empty()) {
        struct stat st {};
        if (::stat(l.dir.c_str(), &st) != 0) return Error("chdir " + l.dir + ": " + std::strerror(errno), &kStartFailed);
        if (!S_ISDIR(st.st_mode)) return Error("chdir " + l.dir + ": " + std::strerror(ENOTDIR), &kStartFailed);
    }
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (!l.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, l.dir.c_str());
    posix_spawn_file_actions_adddup2(&actions, l.in, 0);
    posix_spawn_file_actions_adddup2(&actions, l.out, 1);
    posix_spawn_file_actions_adddup2(&actions, l.err, 2);
    // dup2 onto itself clears close-on-exec in the child.
    if (l.pass >= 0) posix_spawn_file_actions_adddup2(&actions, l.pass, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, l.pass >= 0 ? 4 : 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, l.path.c_str(), &actions, &attr, l.argv.data(), l.envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error("fork/exec " + l.path + ": " + std::strerror(rc), &kStartFailed);
    return pid;
}

// fork and exec, for what posix_spawn cannot do: a resource limit and a
// death signal. A child that fails before exec says why through a pipe.
Result<pid_t> forkChild(const Launch& l, size_t memLimitMB, bool dieWithParent) {
    Pipe report = TRY(makePipe());
    const pid_t self = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno), &kStartFailed);
    if (pid == 0) {
        runChild(l.path.c_str(), l.argv.data(), l.envp, l.dir.empty() ? nullptr : l.dir.c_str(), l.in, l.out, l.err,
                 l.pass, report.write.get(), memLimitMB, dieWithParent ? self : 0);
    }
    report.write.reset();
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(report.read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got != static_cast<ssize_t>(sizeof failure)) return pid;  // exec closed the pipe
    int status;
    ::waitpid(pid, &status, 0);
    std::string what = failure.stage == 0 ? "chdir " + l.dir : "fork/exec " + l.path;
    return Error(what + ": " + std::strerror(failure.err), &kStartFailed);
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
#else
    (void)pid;
    return -1;
#endif
}

void appendCapped(std::string& buf, bool& truncated, const char* data, size_t n, size_t cap) {
    if (cap == 0 || buf.size() + n <= cap) {
        buf.append(data, n);
        return;
    }
    if (buf.size() < cap) buf.append(data, cap - buf.size());
    truncated = true;
}

// A started child in its own process group, and our ends of its pipes.
struct Child {
    pid_t pid = -1;
    SteadyTime start{};
    UniqueFd out, err;  // its output; err unset when merged into out
    UniqueFd in;        // its input, non-blocking; unset when none or all written
    UniqueFd pidfd;     // readable once it exits; unset where the kernel has none
};

// Starts the child with its pipes; the child's ends are closed here.
Result<Child> spawn(const ProcessOptions& opts) {
    // A relative path such as ./gradlew names a file of the working directory.
    const std::string& program = opts.argv[0];
    const bool relativePath = program.find('/') != std::string::npos && program.front() != '/';
    Launch l;
    l.path = TRY(lookPath(relativePath && !opts.dir.empty() ? opts.dir + "/" + program : program));
    for (const auto& a : opts.argv) l.argv.push_back(const_cast<char*>(a.c_str()));
    l.argv.push_back(nullptr);
    std::vector<char*> envp;
    if (!opts.env.empty()) {
        for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    l.envp = envp.empty() ? environ : envp.data();
    l.dir = opts.dir;

    Pipe out = TRY(makePipe());
    Pipe err;
    if (!opts.mergeOutput) err = TRY(makePipe());
    Pipe in;
    UniqueFd devNull;
    if (opts.stdinText) {
        in = TRY(makePipe());
    } else {
        devNull = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!devNull) return errorf("open /dev/null: {}", std::strerror(errno));
    }
    l.in = opts.stdinText ? in.read.get() : devNull.get();
    l.out = out.write.get();
    l.err = opts.mergeOutput ? out.write.get() : err.write.get();
    l.pass = opts.passFd;

    Child child;
    child.start = SteadyClock::now();
    const bool plain = opts.memLimitMB == 0 && !opts.dieWithParent;
    child.pid = TRY(plain ? spawnChild(l) : forkChild(l, opts.memLimitMB, opts.dieWithParent));
    ::setpgid(child.pid, child.pid);
    child.out = std::move(out.read);
    child.err = std::move(err.read);
    // An empty input is written at once: the child reads its end.
    if (opts.stdinText && !opts.stdinText->empty()) {
        child.in = std::move(in.write);
        setNonBlocking(child.in.get());
    }
    child.pidfd = UniqueFd(pidfdOpen(child.pid));
    return child;
}

// A running child while its pipes are pumped, and what is known of its end.
struct Pumping {
    const Context& ctx;
    const ProcessOptions& opts;
    Child& child;
    ProcessResult& res;
    bool exited = false;
    SteadyTime exitTime{};
    size_t inputWritten = 0;
};

// Collects the child's exit status; with WNOHANG only when it has exited.
void reap(Pumping& p, int flags) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(p.child.pid, &status, flags);
    } while (r < 0 && errno == EINTR);
    if (r != p.child.pid) return;
    p.exited = true;
    p.exitTime = SteadyClock::now();
    p.res.duration = p.exitTime - p.child.start;
    if (WIFEXITED(status)) {
        p.res.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        p.res.exitCode = -1;
        p.res.signal = WTERMSIG(status);
    }
}

// Descendants may hold the pipes after the child itself exited, so the
// group is killed even then.
void killGroup(Pumping& p) {
    if (p.res.killed) return;
    ::kill(-p.child.pid, SIGKILL);
    if (!p.exited) ::kill(p.child.pid, SIGKILL);
    p.res.killed = true;
}

// How long output is still read after the child exited; none: until the
// pipes close. A killed group gets at most kKilledGrace.
std::optional<std::chrono::milliseconds> outputGrace(const Pumping& p) {
    auto grace = p.opts.outputGrace;
    if (p.res.killed && (!grace || *grace > kKilledGrace)) grace = kKilledGrace;
    return grace;
}

// Whether the pump is over: the child exited and its output closed or the
// grace after its exit passed.
bool finished(const Pumping& p, SteadyTime now) {
    if (!p.exited) return false;
    if (!p.child.out && !p.child.err) return true;
    auto grace = outputGrace(p);
    return grace && now >= p.exitTime + *grace;
}

// When the next poll must return even if no descriptor is ready; none: only
// when one is.
std::optional<SteadyTime> wakeAt(const Pumping& p, SteadyTime now) {
    std::optional<SteadyTime> until;
    auto earliest = [&](SteadyTime t) {
        if (!until || t < *until) until = t;
    };
    if (p.exited) {
        if (auto grace = outputGrace(p)) earliest(p.exitTime + *grace);
    } else if (p.res.killed || !p.child.pidfd) {
        // Waiting for the exit without a pidfd, or for a killed child.
        earliest(now + kPollWithoutPidfd);
    }
    if (!p.exited && !p.res.killed) {
        if (auto dl = p.ctx.deadline()) earliest(*dl);
    }
    return until;
}

void readOutput(Pumping& p, UniqueFd& fd, std::vector<char>& chunk) {
    const bool isOut = &fd == &p.child.out;
    const ssize_t r = ::read(fd.get(), chunk.data(), chunk.size());
    if (r > 0) {
        const auto n = static_cast<size_t>(r);
        if (p.opts.onOutput) p.opts.onOutput(std::string_view(chunk.data(), n));
        else if (isOut) appendCapped(p.res.out, p.res.outTruncated, chunk.data(), n, p.opts.outputCap);
        else appendCapped(p.res.err, p.res.errTruncated, chunk.data(), n, p.opts.outputCap);
    } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
    }
}

void writeInput(Pumping& p) {
    const std::string& text = *p.opts.stdinText;
    const ssize_t w = ::write(p.child.in.get(), text.data() + p.inputWritten, text.size() - p.inputWritten);
    if (w > 0) p.inputWritten += static_cast<size_t>(w);
    if ((w < 0 && errno != EINTR && errno != EAGAIN) || p.inputWritten >= text.size()) p.child.in.reset();
}

// Feeds the child's input and reads its output until the pump is over,
// killing its group when the context ends (wake turns readable on a cancel),
// then collects its exit status.
void pump(Pumping& p, UniqueFd& wake) {
    std::vector<char> chunk(kReadChunk);
    while (true) {
        const auto now = SteadyClock::now();
        if (finished(p, now)) break;
        std::vector<pollfd> fds;
        auto watch = [&](const UniqueFd& f, short events) {
            if (f) fds.push_back({f.get(), events, 0});
        };
        watch(p.child.out, POLLIN);
        watch(p.child.err, POLLIN);
        watch(p.child.in, POLLOUT);
        watch(wake, POLLIN);
        if (!p.exited) watch(p.child.pidfd, POLLIN);
        int timeoutMs = -1;
        if (auto until = wakeAt(p, now)) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
        }
        if (::poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) break;

        if (p.ctx.done()) killGroup(p);
        for (const auto& f : fds) {
            if (f.revents == 0) continue;
            if (f.fd == wake.get()) {
                wake.reset();
                killGroup(p);
            } else if (f.fd == p.child.out.get()) {
                readOutput(p, p.child.out, chunk);
            } else if (f.fd == p.child.err.get()) {
                readOutput(p, p.child.err, chunk);
            } else if (f.fd == p.child.in.get()) {
                writeInput(p);
            } else if (f.fd == p.child.pidfd.get()) {
                reap(p, 0);
            }
        }
        if (!p.exited && (!p.child.pidfd || p.res.killed)) reap(p, WNOHANG);
    }
    if (!p.exited) reap(p, 0);
}

}  // namespace

std::string ProcessResult::statusText() const {
    if (signal != 0) {
        if (signal == SIGKILL) return "signal: killed";
        const char* name = ::strsignal(signal);
        return std::string("signal: ") + (name ? toLower(name) : std::to_string(signal));
    }
    return "exit status " + std::to_string(exitCode);
}

Result<std::string> lookPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return Error("exec: \"" + name + "\": " + std::strerror(errno), &kStartFailed);
    }
    const char* path = std::getenv("PATH");
    for (const auto& dir : split(path ? path : "/usr/local/bin:/usr/bin:/bin", ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return Error("exec: \"" + name + "\": executable file not found in $PATH", &kStartFailed);
}

Result<ProcessResult> runProcess(const Context& ctx, const ProcessOptions& opts) {
    static std::once_flag ignorePipeSignal;
    // Writing to a child that closed its input must fail with EPIPE, not end us.
    std::call_once(ignorePipeSignal, [] { ::signal(SIGPIPE, SIG_IGN); });

    if (opts.argv.empty()) return Error("exec: no command", &kStartFailed);
    TRY(ctx.check());
    // The cancel callback may outlive this call, so it owns the wake pipe.
    auto wake = std::make_shared<Pipe>(TRY(makePipe(O_NONBLOCK)));
    Child child = TRY(spawn(opts));
    auto reg = ctx.onCancel([wake] {
        char b = 1;
        ssize_t ignored = ::write(wake->write.get(), &b, 1);
        (void)ignored;
    });
    ProcessResult res;
    Pumping p{ctx, opts, child, res};
    pump(p, wake->read);
    return res;
}

}  // namespace kov::base
