/*
 * Tests runProcess, reached mostly through the sh helper that runs a script with sh -c. The tests
 * cover capture of stdout, stderr, stdin and exit status; merged and capped output; working
 * directory, environment and start errors; memory limits; cancellation and deadlines; descriptor
 * passing; and output sinks. Results come back as ProcessResult fields (out, err, exitCode,
 * signal, killed, outTruncated) plus statusText and success. Deadlines and cancellation come from
 * the Context passed in.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "support/testsupport.hpp"

namespace kov::base {
namespace {

using namespace std::chrono_literals;

// Overwrites any argv already in opts, so callers set only the other options.
Result<ProcessResult> sh(const Context& ctx, const std::string& script, ProcessOptions opts = {}) {
    opts.argv = {"sh", "-c", script};
    return runProcess(ctx, opts);
}

TEST(Process, CapturesStreamsExitCodeAndStdin) {
    ProcessOptions o;
    o.stdinText = std::string(200000, 'x');  // larger than a pipe buffer
    // wc -c prints a count only after reading the whole 200000 bytes of stdin, so the count proves
    // all of it arrived.
    auto r = sh(Context::background(), "wc -c; echo oops >&2; exit 3", o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(trim(r->out), "200000");
    EXPECT_EQ(r->err, "oops\n");
    EXPECT_EQ(r->exitCode, 3);
    // An ordinary exit is reported as "exit status N".
    EXPECT_EQ(r->statusText(), "exit status 3");
    EXPECT_FALSE(r->success());
}

TEST(Process, MergedOutputKeepsOrderAndCapDropsTheExcess) {
    ProcessOptions o;
    o.mergeOutput = true;
    auto r = sh(Context::background(), "echo one; echo two >&2; echo three", o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "one\ntwo\nthree\n");

    o.outputCap = 1000;
    // tr turns the 5000 NUL bytes into letters. The merged stream is capped at 1000 bytes, and the
    // excess is dropped.
    auto big = sh(Context::background(), "head -c 5000 /dev/zero | tr '\\0' a; echo done >&2", o);
    ASSERT_TRUE(big.ok());
    EXPECT_EQ(big->out.size(), 1000u);
    EXPECT_TRUE(big->outTruncated);
    EXPECT_EQ(big->exitCode, 0);  // the child never saw a write failure
}

TEST(Process, WorkingDirectoryEnvironmentAndStartFailures) {
    kov::test::TempDir dir;
    ProcessOptions o;
    o.dir = dir.path();
    o.env = {"KOV_PROBE=here", "PATH=/usr/bin:/bin"};
    auto r = sh(Context::background(), "pwd; echo $KOV_PROBE", o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, dir.path() + "\nhere\n");

    ProcessOptions missing;
    // A program not found on PATH fails to start. The error carries kStartFailed and a message
    // naming the program.
    missing.argv = {"kov-no-such-program"};
    auto m = runProcess(Context::background(), missing);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(is(m.error(), kStartFailed));
    EXPECT_EQ(m.error().message(), "exec: \"kov-no-such-program\": executable file not found in $PATH");

    ProcessOptions badDir;
    badDir.argv = {"true"};
    badDir.dir = dir.path() + "/absent";
    auto d = runProcess(Context::background(), badDir);
    ASSERT_FALSE(d.ok());
    // A bad working directory is reported as "chdir <path>: " followed by the system error text.
    EXPECT_EQ(d.error().message(), "chdir " + badDir.dir + ": No such file or directory");
}

TEST(Process, MemoryLimitHoldsTheChild) {
    ProcessOptions o;
    o.memLimitMB = 64;
    o.mergeOutput = true;
    // Reserving 512 MiB of address space fails under a 64 MiB limit.
    auto r = sh(Context::background(), "python3 -c 'bytearray(512 << 20)' 2>/dev/null; echo $?", o);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // echo $? prints python's exit status, and only the last two bytes are checked; status 1 means
    // the allocation failed under the limit.
    EXPECT_EQ(r->out.substr(r->out.size() - 2), "1\n");

    // The bad-directory case is repeated with the memory limit set, because that option takes the
    // other start path (forked rather than spawned).
    ProcessOptions badDir = o;
    badDir.argv = {"true"};
    badDir.dir = "/nonexistent-kov-dir";
    auto d = runProcess(Context::background(), badDir);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().message(), "chdir /nonexistent-kov-dir: No such file or directory");
}

TEST(Process, DeadlineKillsTheWholeProcessGroup) {
    kov::test::TempDir dir;
    std::string marker = dir / "grandchild-survived";
    // The grandchild would write the marker after the deadline if it survived.
    auto ctx = Context::background().withTimeout(200ms);
    // The background subshell is a grandchild. It only dies on time if the kill reaches the whole
    // process group, not just sh.
    auto r = sh(ctx, "(sleep 1; touch " + marker + ") & sleep 30");
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->killed);
    EXPECT_EQ(r->signal, SIGKILL);
    // This waits 1500 ms, past the grandchild's 1 s sleep, so a survivor would have created the
    // marker by now.
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(Process, CancelFromAnotherThreadStopsTheRun) {
    auto ctx = Context::background().withCancel();
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    auto r = sh(ctx, "sleep 30");
    t.join();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->killed);
    // A kill by signal is reported as "signal: killed" rather than as an exit status.
    EXPECT_EQ(r->statusText(), "signal: killed");
}

TEST(Process, GraceBoundsTheWaitForPipesHeldByDescendants) {
    ProcessOptions o;
    o.outputGrace = 100ms;
    // The background sleep keeps the pipe open for 30 s; the grace ends the
    // wait without killing anything.
    auto r = sh(Context::background(), "echo early; sleep 30 &", o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->out, "early\n");
    EXPECT_EQ(r->exitCode, 0);
    EXPECT_FALSE(r->killed);
}

TEST(Process, PassesOneDescriptorAsThreeOnBothStartPaths) {
    // The memory-limited child is forked, the other spawned; both must hand
    // the descriptor over as 3 and keep every other one closed.
    for (size_t memLimit : {size_t(0), size_t(512)}) {
        // The write end is passed to the child, and the read end stays here to check what came
        // through.
        auto pipe = makePipe();
        ASSERT_TRUE(pipe.ok());
        ProcessOptions o;
        o.passFd = pipe->write.get();
        o.memLimitMB = memLimit;
        // The listing is sorted numerically and joined with spaces so it can be compared as one
        // string.
        auto r = sh(Context::background(), "printf ready >&3; ls /proc/self/fd | sort -n | tr '\\n' ' '", o);
        ASSERT_TRUE(r.ok()) << r.error().message();
        // Closing this process's copy of the write end means the read sees end of file instead of
        // blocking if the child wrote nothing.
        pipe->write.reset();
        char buf[16] = {};
        // 5 is the length of "ready".
        EXPECT_EQ(::read(pipe->read.get(), buf, sizeof buf), 5) << "memLimit " << memLimit;
        EXPECT_EQ(std::string(buf), "ready");
        // 0-2, the passed 3, and the descriptor ls opens for the listing.
        EXPECT_EQ(r->out, "0 1 2 3 4 ") << "memLimit " << memLimit;
    }
}

TEST(Process, OutputGoesToTheSinkWhenOneIsGiven) {
    std::string seen;
    ProcessOptions o;
    o.mergeOutput = true;
    // Once a sink is given, output chunks reach it and are not also gathered into out.
    o.onOutput = [&](std::string_view chunk) { seen += chunk; };
    auto r = sh(Context::background(), "echo one; echo two >&2", o);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(seen, "one\ntwo\n");
    EXPECT_EQ(r->out, "");
}

// A child that must not outlive us goes even when we are killed outright
// (SIGKILL gives no chance to kill its group).
TEST(Process, ChildMarkedToDieWithItsParentGoesWhenTheParentIsKilled) {
    kov::test::TempDir dir;
    const std::string pidFile = dir / "child.pid";
    // The forked copy plays the parent, so the test can SIGKILL it without killing the test
    // process. That copy blocks in runProcess until it is killed.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ProcessOptions o;
        o.dieWithParent = true;
        // The pid is written to a temporary file and then renamed, so the polling below never
        // reads a half-written file. exec makes sleep keep the pid that $$ printed.
        auto r = sh(Context::background(), "echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile +
                                               "; exec sleep 600", o);
        ::_exit(r.ok() ? 0 : 1);
    }
    // This polls for up to 1000 × 10 ms, which is 10 s.
    for (int i = 0; i < 1000 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists(pidFile));
    ::kill(parent, SIGKILL);
    int status = 0;
    ::waitpid(parent, &status, 0);
    // The pid file is read before the liveness check. waitpid has already reaped the killed
    // parent.
    const std::string child = trim(*readFile(pidFile));
    // Gone, or dead and waiting for whoever adopted it to reap it.
    auto alive = [&] {
        // In /proc/<pid>/stat the state letter follows the closing parenthesis of the command
        // name, so ") Z" marks a zombie. An unreadable file means the process is gone.
        auto stat = readFile("/proc/" + child + "/stat");
        return stat && stat->find(") Z") == std::string::npos;
    };
    bool gone = false;
    // This polls for up to 500 × 10 ms, which is 5 s, and stops as soon as the child is gone or a
    // zombie.
    for (int i = 0; i < 500 && !(gone = !alive()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone) << "the child " << child << " outlived its parent";
    // A surviving child is killed here so that it does not linger after the test.
    if (!gone) ::kill(std::stoi(child), SIGKILL);
}

}  // namespace
}  // namespace kov::base
