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

// posix_spawn starts the child without copying our page tables (glibc uses a
// vfork-style clone), which matters for a server that runs git several times
// per call. It cannot set a resource limit, so a memory-limited child takes
// the fork path.
Result<pid_t> spawnChild(const std::string& path, char* const* argv, char* const* envp, const std::string& dir,
                         int in, int out, int err, int pass) {
    if (!dir.empty()) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return Error("chdir " + dir + ": " + std::strerror(errno), &kStartFailed);
        if (!S_ISDIR(st.st_mode)) return Error("chdir " + dir + ": " + std::strerror(ENOTDIR), &kStartFailed);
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
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    // dup2 onto itself clears close-on-exec in the child.
    if (pass >= 0) posix_spawn_file_actions_adddup2(&actions, pass, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, pass >= 0 ? 4 : 3);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return Error("fork/exec " + path + ": " + std::strerror(rc), &kStartFailed);
    return pid;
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
    // A relative path such as ./gradlew names a file of the working directory.
    const std::string& program = opts.argv[0];
    const bool relativePath = program.find('/') != std::string::npos && program.front() != '/';
    std::string path = TRY(lookPath(relativePath && !opts.dir.empty() ? opts.dir + "/" + program : program));

    std::vector<char*> argv;
    for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (!opts.env.empty()) {
        for (const auto& e : opts.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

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
    // The cancel callback may outlive this frame, so it owns the wake pipe.
    auto wake = std::make_shared<Pipe>(TRY(makePipe()));
    setNonBlocking(wake->write.get());
    setNonBlocking(wake->read.get());

    const int childIn = opts.stdinText ? in.read.get() : devNull.get();
    const int childErr = opts.mergeOutput ? out.write.get() : err.write.get();
    char* const* childEnv = envp.empty() ? environ : envp.data();
    const auto start = SteadyClock::now();
    pid_t pid = -1;
    // posix_spawn can set neither a resource limit nor a death signal; those
    // children take the fork path.
    if (opts.memLimitMB == 0 && !opts.dieWithParent) {
        pid = TRY(spawnChild(path, argv.data(), childEnv, opts.dir, childIn, out.write.get(), childErr, opts.passFd));
    } else {
        Pipe report = TRY(makePipe());
        const pid_t self = ::getpid();
        pid = ::fork();
        if (pid < 0) return Error(std::string("fork: ") + std::strerror(errno), &kStartFailed);
        if (pid == 0) {
            runChild(path.c_str(), argv.data(), childEnv, opts.dir.empty() ? nullptr : opts.dir.c_str(), childIn,
                     out.write.get(), childErr, opts.passFd, report.write.get(), opts.memLimitMB,
                     opts.dieWithParent ? self : 0);
        }
        report.write.reset();
        ChildFailure failure{};
        ssize_t got;
        do {
            got = ::read(report.read.get(), &failure, sizeof failure);
        } while (got < 0 && errno == EINTR);
        if (got == static_cast<ssize_t>(sizeof failure)) {
            int status;
            ::waitpid(pid, &status, 0);
            std::string what = failure.stage == 0 ? "chdir " + opts.dir : "fork/exec " + path;
            return Error(what + ": " + std::strerror(failure.err), &kStartFailed);
        }
    }
    ::setpgid(pid, pid);
    out.write.reset();
    err.write.reset();
    in.read.reset();

    auto reg = ctx.onCancel([wake] {
        char b = 1;
        ssize_t ignored = ::write(wake->write.get(), &b, 1);
        (void)ignored;
    });

    ProcessResult res;
    UniqueFd pidfd(pidfdOpen(pid));
    bool exited = false;
    SteadyTime exitTime{};
    size_t stdinOffset = 0;
    if (in.write) setNonBlocking(in.write.get());
    if (opts.stdinText && opts.stdinText->empty()) in.write.reset();

    auto reap = [&](int flags) {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid, &status, flags);
        } while (r < 0 && errno == EINTR);
        if (r != pid) return;
        exited = true;
        exitTime = SteadyClock::now();
        res.duration = exitTime - start;
        if (WIFEXITED(status)) {
            res.exitCode = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            res.exitCode = -1;
            res.signal = WTERMSIG(status);
        }
    };
    // Descendants may hold the pipes after the child itself exited, so the
    // group is killed even then.
    auto killGroup = [&] {
        if (res.killed) return;
        ::kill(-pid, SIGKILL);
        if (!exited) ::kill(pid, SIGKILL);
        res.killed = true;
    };

    std::vector<char> chunk(kReadChunk);
    while (true) {
        if (exited && !out.read && !err.read) break;
        const auto now = SteadyClock::now();
        std::optional<SteadyTime> until;
        auto earliest = [&](SteadyTime t) {
            if (!until || t < *until) until = t;
        };
        if (!res.killed && !exited) {
            if (auto dl = ctx.deadline()) earliest(*dl);
            if (!pidfd) earliest(now + kPollWithoutPidfd);
        }
        if (exited) {
            auto grace = opts.outputGrace;
            if (res.killed && (!grace || *grace > kKilledGrace)) grace = kKilledGrace;
            if (grace) {
                if (now >= exitTime + *grace) break;
                earliest(exitTime + *grace);
            }
        } else if (res.killed) {
            earliest(now + kPollWithoutPidfd);
        }

        std::vector<pollfd> fds;
        auto watch = [&](const UniqueFd& f, short events) {
            if (f) fds.push_back({f.get(), events, 0});
        };
        watch(out.read, POLLIN);
        watch(err.read, POLLIN);
        watch(in.write, POLLOUT);
        watch(wake->read, POLLIN);
        if (!exited) watch(pidfd, POLLIN);
        int timeoutMs = -1;
        if (until) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
            timeoutMs = static_cast<int>(std::clamp<long long>(ms, 0, 1 << 30));
        }
        int n = ::poll(fds.data(), fds.size(), timeoutMs);
        if (n < 0 && errno != EINTR) break;

        if (ctx.done()) killGroup();
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == wake->read.get()) {
                char drain[16];
                while (::read(wake->read.get(), drain, sizeof drain) > 0) {}
                wake->read.reset();
                killGroup();
            } else if (p.fd == out.read.get() || p.fd == err.read.get()) {
                bool isOut = p.fd == out.read.get();
                ssize_t r = ::read(p.fd, chunk.data(), chunk.size());
                if (r > 0 && opts.onOutput) {
                    opts.onOutput(std::string_view(chunk.data(), static_cast<size_t>(r)));
                } else if (r > 0) {
                    if (isOut) appendCapped(res.out, res.outTruncated, chunk.data(), r, opts.outputCap);
                    else appendCapped(res.err, res.errTruncated, chunk.data(), r, opts.outputCap);
                } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
                    (isOut ? out.read : err.read).reset();
                }
            } else if (p.fd == in.write.get()) {
                const std::string& text = *opts.stdinText;
                ssize_t w = ::write(p.fd, text.data() + stdinOffset, text.size() - stdinOffset);
                if (w > 0) stdinOffset += static_cast<size_t>(w);
                if ((w < 0 && errno != EINTR && errno != EAGAIN) || stdinOffset >= text.size()) in.write.reset();
            } else if (p.fd == pidfd.get()) {
                reap(0);
            }
        }
        if (!exited && !pidfd) reap(WNOHANG);
        if (!exited && res.killed) reap(WNOHANG);
    }
    if (!exited) reap(0);
    return res;
}

}  // namespace kov::base
