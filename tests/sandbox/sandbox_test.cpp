// The check runner against the real bubblewrap: what a check can reach, what
// it can write, how much it can allocate, and that nothing it started
// outlives the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.hpp"
#include "sandbox/command.hpp"
#include "sandbox/sandbox.hpp"
#include "support/testsupport.hpp"

namespace kov::sandbox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Options shell(const std::string& dir, const std::string& script) {
    Options o;
    o.Dir = dir;
    o.Argv = {"sh", "-c", script};
    o.Timeout = 60s;
    return o;
}

Result mustRun(const Options& o) {
    auto r = sandbox::Run(Context::background(), o);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Result{};
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
}

// A listening TCP socket on 127.0.0.1 of the host.
struct Listener {
    base::UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;
    Listener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        EXPECT_EQ(::listen(fd.get(), 8), 0);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
};

// PATH pointed elsewhere for the life of the object.
class ScopedPath {
public:
    explicit ScopedPath(const std::string& path) : old_(std::getenv("PATH")) { ::setenv("PATH", path.c_str(), 1); }
    ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

private:
    std::string old_;
};

TEST(Sandbox, IsolatedCheckReachesNoNetworkNotEvenTheHostLoopback) {
    test::TempDir dir;
    Listener host;
    const std::string connect = "python3 -c 'import socket; socket.create_connection((\"127.0.0.1\", " +
                                std::to_string(host.port) + "), timeout=3)' 2>&1; echo rc=$?";
    Result isolated = mustRun(shell(dir.path(), connect));
    EXPECT_EQ(isolated.Mode, kIsolatedMode);
    EXPECT_THAT(isolated.Output, testing::Not(testing::HasSubstr("rc=0")));

    // The same connection from a plain run works, so the isolation is what stops it.
    auto plain = execute(Context::background(), plainCommand(shell(dir.path(), connect)));
    ASSERT_TRUE(plain.ok());
    EXPECT_THAT(plain->Output, testing::HasSubstr("rc=0"));
}

TEST(Sandbox, WritesOnlyTheCheckedTreeTheTemporaryDirectoryAndListedDirs) {
    test::TempDir root, tmp, outside, listed;
    test::ScopedTmpDir scoped(tmp.path());
    Options o = shell(root.path(),
                      "touch inside && touch \"$TMPDIR/scratch\" && touch " + listed.path() + "/ok && echo wrote; "
                      "touch " + outside.path() + "/escaped 2>/dev/null || echo refused");
    o.Writable = {listed.path()};
    Result r = mustRun(o);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(r.Output, "wrote\nrefused\n");
    EXPECT_TRUE(fs::exists(root / "inside"));
    EXPECT_TRUE(fs::exists(tmp / "scratch"));
    EXPECT_TRUE(fs::exists(listed / "ok"));
    EXPECT_FALSE(fs::exists(outside / "escaped"));
}

TEST(Sandbox, AllocationBeyondTheLimitFailsWhileRuntimesStartUnderTheDefault) {
    test::TempDir dir;
    Options big = shell(dir.path(), "python3 -c 'bytearray(600 << 20); print(\"allocated\")'");
    big.MemMB = 256;
    Result r = mustRun(big);
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_THAT(r.Output, testing::HasSubstr("MemoryError"));

    // node reserves WebAssembly cages and go its arenas up front; both must
    // start under the default limit and allocate what they really use.
    Options node = shell(dir.path(), "node -e 'new WebAssembly.Memory({initial: 1}); "
                                     "console.log(Buffer.alloc(256 << 20).length)'");
    Result n = mustRun(node);
    EXPECT_EQ(n.ExitCode, 0) << n.Output;
    EXPECT_EQ(n.Output, std::to_string(256 << 20) + "\n");
}

TEST(Sandbox, RealTestRunnersPassUnderTheDefaultLimit) {
    test::TempDir dir;
    writeFile(dir / "go.mod", "module example.com/calc\n\ngo 1.19\n");
    writeFile(dir / "calc.go", "package calc\n\nfunc Add(a, b int) int { return a + b }\n");
    writeFile(dir / "calc_test.go",
              "package calc\n\nimport \"testing\"\n\nfunc TestAdd(t *testing.T) {\n"
              "\tif Add(2, 3) != 5 {\n\t\tt.Fatal(\"wrong\")\n\t}\n}\n");
    writeFile(dir / "test_calc.py", "def test_add():\n    assert 2 + 3 == 5\n");
    writeFile(dir / "calc.test.mjs",
              "import test from 'node:test';\nimport assert from 'node:assert';\n"
              "test('adds', () => assert.equal(2 + 3, 5));\n");
    const std::vector<std::vector<std::string>> checks = {
        {"go", "test", "./..."},
        {"pytest", "-q", "-p", "no:cacheprovider", "test_calc.py"},
        {"node", "--test", "calc.test.mjs"},
    };
    for (const auto& argv : checks) {
        Options o;
        o.Dir = dir.path();
        o.Argv = argv;
        o.Timeout = 120s;
        Result r = mustRun(o);
        EXPECT_EQ(r.Mode, kIsolatedMode);
        EXPECT_EQ(r.ExitCode, 0) << argv[0] << ":\n" << r.Output;
    }
}

TEST(Sandbox, NothingTheCheckStartedOutlivesTheRun) {
    test::TempDir dir, marks;
    struct Case {
        std::string name;
        std::string script;
        bool timesOut;
    };
    // A background grandchild, one that left the process group with setsid,
    // and one left behind by a check that exited on its own.
    const std::vector<Case> cases = {
        {"background", "(sleep 1; touch " + marks.path() + "/background) & sleep 30", true},
        {"setsid", "setsid sh -c 'sleep 1; touch " + marks.path() + "/setsid' & sleep 30", true},
        {"left behind", "(sleep 1; touch " + marks.path() + "/left) & exit 0", false},
    };
    for (const auto& c : cases) {
        Options o = shell(dir.path(), c.script);
        o.Writable = {marks.path()};
        o.Timeout = 300ms;
        Result r = mustRun(o);
        EXPECT_EQ(r.TimedOut, c.timesOut) << c.name;
        EXPECT_EQ(r.ExitCode, c.timesOut ? -1 : 0) << c.name;
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(fs::is_empty(marks.path())) << "a process outlived its check";
}

TEST(Sandbox, OutputIsCappedAtThirtyTwoMebibytes) {
    test::TempDir dir;
    for (size_t size : {kOutputCap, kOutputCap + 1}) {
        Result r = mustRun(shell(dir.path(), "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' x"));
        ASSERT_EQ(r.ExitCode, 0);
        if (size == kOutputCap) {
            EXPECT_EQ(r.Output.size(), kOutputCap);
            EXPECT_EQ(r.Output.find('\n'), std::string::npos);
        } else {
            EXPECT_EQ(r.Output.size(), kOutputCap + kTruncatedMarker.size());
            EXPECT_TRUE(std::string_view(r.Output).ends_with(kTruncatedMarker));
        }
    }
}

TEST(Sandbox, ExitCodesAndStartFailures) {
    test::TempDir dir;
    Result r = mustRun(shell(dir.path(), "echo out; echo err >&2; exit 3"));
    EXPECT_EQ(r.ExitCode, 3);
    EXPECT_EQ(r.Output, "out\nerr\n");
    EXPECT_FALSE(r.TimedOut);

    Options noArgv;
    noArgv.Dir = dir.path();
    auto empty = sandbox::Run(Context::background(), noArgv);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "sandbox: empty argv");

    Options missing;
    missing.Dir = dir.path();
    missing.Argv = {"kov-no-such-check"};
    auto m = sandbox::Run(Context::background(), missing);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(base::is(m.error(), base::kStartFailed));
    EXPECT_FALSE(base::is(m.error(), ErrUnavailable));

    // A directory that vanished is the caller's error, not a broken sandbox.
    auto gone = sandbox::Run(Context::background(), shell(dir / "vanished", "true"));
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().message(), "chdir " + dir.path() + "/vanished: No such file or directory");
    EXPECT_FALSE(base::is(gone.error(), ErrUnavailable));

    // A relative program path names a file of the checked tree.
    writeFile(dir / "gradlew", "#!/bin/sh\necho wrapper ran\n");
    ::chmod((dir / "gradlew").c_str(), 0755);
    Options wrapper;
    wrapper.Dir = dir.path();
    wrapper.Argv = {"./gradlew"};
    EXPECT_EQ(mustRun(wrapper).Output, "wrapper ran\n");
}

TEST(Sandbox, CancellationKillsTheCheckWithoutCallingItATimeOut) {
    test::TempDir dir;
    auto ctx = Context::background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
    });
    auto r = sandbox::Run(ctx, shell(dir.path(), "sleep 30"));
    canceller.join();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(r->TimedOut);
    EXPECT_EQ(r->ExitCode, -1);
}

TEST(Sandbox, MissingOrBrokenBubblewrapIsUnavailableAndAllowUnsandboxedRunsPlain) {
    test::TempDir dir, bin;
    // An empty PATH has no bwrap; a bwrap that cannot create namespaces
    // fails its set-up the way it does where user namespaces are off.
    writeFile(bin / "bwrap",
              "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace, likely because the kernel does not "
              "allow non-privileged user namespaces.' >&2\nexit 1\n");
    ::chmod((bin / "bwrap").c_str(), 0755);
    for (const std::string& path : {dir.path() + "/empty", bin.path()}) {
        ScopedPath scoped(path);
        Options o;
        o.Dir = dir.path();
        o.Argv = {"/bin/sh", "-c", "echo ran plain"};
        auto refused = sandbox::Run(Context::background(), o);
        ASSERT_FALSE(refused.ok()) << path;
        EXPECT_TRUE(base::is(refused.error(), ErrUnavailable)) << refused.error().message();
        EXPECT_THAT(refused.error().message(), testing::StartsWith("sandbox unavailable\n"));

        o.AllowUnsandboxed = true;
        auto plain = sandbox::Run(Context::background(), o);
        ASSERT_TRUE(plain.ok()) << plain.error().message();
        EXPECT_EQ(plain->Mode, kPlainMode);
        EXPECT_EQ(plain->Output, "ran plain\n");
    }
    ScopedPath scoped(bin.path());
    Options o;
    o.Dir = dir.path();
    o.Argv = {"/bin/true"};
    auto setup = sandbox::Run(Context::background(), o);
    ASSERT_FALSE(setup.ok());
    EXPECT_EQ(setup.error().message(),
              "sandbox unavailable\nsandbox setup: bwrap: No permissions to creating new namespace, likely because "
              "the kernel does not allow non-privileged user namespaces.");
}

TEST(Sandbox, WritableDirsResolveLinksDropMissingAndRepeatNothing) {
    test::TempDir root, tmp, links;
    test::ScopedTmpDir scoped(tmp.path());
    fs::create_directory(root / "cache");
    fs::create_directory_symlink(tmp.path(), links / "tmp-link");
    auto dirs = WritableDirs(root.path(), {root.path(), links / "tmp-link", root / "absent", "cache", ""});
    const std::string realRoot = fs::canonical(root.path());
    ASSERT_GE(dirs.size(), 3u);
    EXPECT_EQ(dirs[0], realRoot);
    EXPECT_EQ(dirs[1], fs::canonical(tmp.path()).string());
    EXPECT_EQ(dirs.back(), realRoot + "/cache");
    for (size_t i = 0; i < dirs.size(); ++i) {
        for (size_t j = i + 1; j < dirs.size(); ++j) EXPECT_NE(dirs[i], dirs[j]);
        EXPECT_NE(dirs[i], realRoot + "/absent");
    }
}

TEST(Sandbox, LastLineAndCappedBuffer) {
    EXPECT_EQ(lastLine("a\nb\n\n\n"), "b");
    EXPECT_EQ(lastLine("whole text"), "whole text");
    EXPECT_EQ(lastLine(""), "");

    cappedBuffer buf;
    EXPECT_EQ(buf.Write(std::string(kOutputCap - 1, 'x')), kOutputCap - 1);
    EXPECT_EQ(buf.Write("abc"), 3u);  // reported whole, kept in part
    EXPECT_TRUE(buf.truncated);
    EXPECT_EQ(buf.buf.size(), kOutputCap);
    EXPECT_EQ(buf.buf.back(), 'a');
}

}  // namespace
}  // namespace kov::sandbox
