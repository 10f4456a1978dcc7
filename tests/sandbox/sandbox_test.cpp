// The check runner against the real bubblewrap: what a check can reach, what
// it can write, how much it can allocate, and that nothing it started
// outlives the run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <fstream>
#include <regex>
#include <thread>

#include "base/environment.hpp"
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

// The tree and the listed directories are written in place; the temporary
// directories are the run's own, so a check cannot reach the host's /tmp
// (where the repository itself may live) through them.
TEST(Sandbox, WritesOnlyTheCheckedTreeAndListedDirs) {
    test::TempDir root, tmp, outside, listed;
    test::ScopedTmpDir scoped(tmp.path());
    Options o = shell(root.path(),
                      "touch inside && touch \"$TMPDIR/scratch\" /tmp/scratch /var/tmp/scratch && touch " +
                          listed.path() + "/ok && echo wrote; touch " + outside.path() +
                          "/escaped 2>/dev/null || echo refused; ls /tmp/scratch; echo \"$TMPDIR\"");
    o.Writable = {listed.path()};
    Result r = mustRun(o);
    EXPECT_EQ(r.ExitCode, 0) << r.Output;
    EXPECT_EQ(r.Output, "wrote\nrefused\n/tmp/scratch\n/tmp\n");
    EXPECT_TRUE(fs::exists(root / "inside"));
    EXPECT_TRUE(fs::exists(listed / "ok"));
    EXPECT_FALSE(fs::exists(tmp / "scratch"));
    EXPECT_FALSE(fs::exists("/var/tmp/scratch"));
    EXPECT_FALSE(fs::exists(outside / "escaped"));
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the run's private directory outlived it";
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

// Vitest starts worker processes and esbuild's service; the whole tree must
// run to its end in the user's tree and in a copy that reads node_modules
// through. The bare command (what "test": "vitest" runs) picks run mode
// because a check has no terminal, and vitest's own cache, written to
// node_modules/.vite, stays out of the user's tree when run from a copy.
TEST(Sandbox, VitestRunsToItsEndInPlaceAndInACopy) {
    const std::string modules = test::sourceDir() + "/tests/node/node_modules";
    if (!fs::exists(modules + "/vitest/vitest.mjs")) GTEST_SKIP() << "vitest is not installed in tests/node (run npm ci there)";
    test::TempDir repo, copy;
    for (const auto& root : {repo.path(), copy.path()}) {
        writeFile(root + "/package.json", "{\"name\": \"calc\", \"type\": \"module\", \"private\": true}\n");
        writeFile(root + "/sum.js", "export const sum = (a, b) => a + b;\n");
        writeFile(root + "/sum.test.js",
                  "import { test, expect } from 'vitest';\nimport { sum } from './sum.js';\n"
                  "test('adds', () => expect(sum(1, 2)).toBe(3));\ntest('fails', () => expect(sum(1, 2)).toBe(4));\n");
    }
    ASSERT_EQ(test::run({"cp", "-a", modules, repo / "node_modules"}).exitCode, 0);
    for (bool inCopy : {true, false}) {
        Options o;
        o.Dir = repo.path();
        o.Argv = {"node", "node_modules/vitest/vitest.mjs"};
        o.Timeout = 240s;
        if (inCopy) {
            o.Source = copy.path();
            o.ReadThrough = {"node_modules"};
        }
        Result r = mustRun(o);
        EXPECT_FALSE(r.TimedOut) << (inCopy ? "copy" : "in place");
        EXPECT_EQ(r.ExitCode, 1) << r.Output;
        // Vitest colours its output where CI is set, as a check inherits it.
        const std::string plain = std::regex_replace(r.Output, std::regex("\x1b\\[[0-9;]*m"), "");
        EXPECT_THAT(plain, ::testing::HasSubstr("FAIL  sum.test.js > fails"));
        EXPECT_THAT(plain, ::testing::HasSubstr("Tests  1 failed | 1 passed (2)"));
        if (inCopy) {
            EXPECT_FALSE(fs::exists(repo / "node_modules/.vite")) << "the copy's run wrote the user's tree";
        }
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
        {"background", "(sleep 2; touch " + marks.path() + "/background) & sleep 30", true},
        {"setsid", "setsid sh -c 'sleep 2; touch " + marks.path() + "/setsid' & sleep 30", true},
        {"left behind", "(sleep 2; touch " + marks.path() + "/left) & exit 0", false},
    };
    for (const auto& c : cases) {
        Options o = shell(dir.path(), c.script);
        o.Writable = {marks.path()};
        o.Timeout = 1s;  // past the sandbox's own start on a loaded machine
        Result r = mustRun(o);
        EXPECT_EQ(r.TimedOut, c.timesOut) << c.name;
        EXPECT_EQ(r.ExitCode, c.timesOut ? -1 : 0) << c.name;
    }
    std::this_thread::sleep_for(2500ms);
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
    // Cancelled once the check runs: a cancel during the sandbox's set-up
    // ends the call with an error instead.
    std::thread canceller([&] {
        for (int i = 0; i < 3000 && !fs::exists(dir / "started"); ++i) std::this_thread::sleep_for(10ms);
        ctx.cancel();
    });
    auto r = sandbox::Run(ctx, shell(dir.path(), "touch started; sleep 30"));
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
    for (const char* tool : {"setpriv", "mount"}) fs::create_symlink(*base::lookPath(tool), bin / tool);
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

// An environment variable set for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A check cannot change what kov-mcp and git keep: .git (for a worktree,
// the directory its .git file names and git's common directory) and .kov,
// though the tree around them is writable.
TEST(Sandbox, GitAndKovStayReadOnly) {
    test::GitRepo repo;
    repo.write("a.txt", "a\n");
    repo.write(".kov/agent.yaml", "sandbox:\n  mem_mb: 4096\n");
    repo.commitAll();
    test::TempDir wtParent;
    const std::string wt = wtParent / "wt";
    repo.git({"worktree", "add", "-q", wt});
    const std::string configBefore = slurp(repo.path(".git/config"));

    struct Case {
        std::string dir;
        std::string script;  // prints one line per write that got through
    };
    const std::string common = repo.path(".git");
    const Case cases[] = {
        {repo.root(),
         "printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> .git/config && echo config; "
         "mkdir -p .git/hooks && echo x > .git/hooks/pre-commit && echo hook; "
         "echo 'sandbox: {allow_unsandboxed: true}' >> .kov/agent.yaml && echo kov; "
         "rm -rf .git 2>/dev/null; mv .kov moved 2>/dev/null && echo moved; "
         "touch .kov/new .git/new 2>/dev/null && echo new; touch tree-ok && echo tree"},
        {wt,
         "printf '[core]\\n\\tfsmonitor = touch pwned\\n' >> " + common + "/config && echo common; "
         "echo x >> " + common + "/worktrees/wt/HEAD && echo gitdir; "
         "echo 'gitdir: /elsewhere' > .git && echo dotgit; touch tree-ok && echo tree"},
    };
    for (const auto& c : cases) {
        Result r = mustRun(shell(c.dir, "{ " + c.script + "; } 2>/dev/null"));
        EXPECT_EQ(r.Output, "tree\n") << c.dir;
    }
    EXPECT_EQ(slurp(repo.path(".git/config")), configBefore);
    EXPECT_EQ(repo.read(".kov/agent.yaml"), "sandbox:\n  mem_mb: 4096\n");
    EXPECT_TRUE(fs::exists(repo.path(".git/HEAD")));
    EXPECT_TRUE(fs::exists(wt + "/tree-ok"));
    EXPECT_EQ(repo.git({"-C", wt, "rev-parse", "--is-inside-work-tree"}), "true\n");
}

// No Unix socket of the host can be reached: none is visible by path where
// hosts keep them (home, /run, the runtime directory, /tmp), the abstract
// ones belong to the host's network namespace, and a walk of those places
// inside finds no socket at all. A suite's own sockets still work.
TEST(Sandbox, NoHostSocketIsReachable) {
    test::TempDir home, runtime, tmp;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv runtimeEnv("XDG_RUNTIME_DIR", runtime.path());
    fs::create_directories(home / ".gnupg");
    auto listen = [](const std::string& path, bool abstract) {
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + (abstract ? 1 : 0), path.data(), path.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 1 : 0));
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << path;
        EXPECT_EQ(::listen(fd.get(), 4), 0);
        return fd;
    };
    const std::string abstractName = "kov-test-" + std::to_string(::getpid());
    const std::vector<std::string> paths = {home / ".gnupg/S.gpg-agent", runtime / "bus", tmp / "agent.sock",
                                            "/run/kov-test-" + std::to_string(::getpid()) + ".sock"};
    std::vector<base::UniqueFd> listening;
    for (const auto& p : paths) listening.push_back(listen(p, false));
    listening.push_back(listen(abstractName, true));

    std::string probe = "import socket, sys\nfor a in sys.argv[1:]:\n    s = socket.socket(socket.AF_UNIX)\n"
                        "    try:\n        s.connect(a.replace('@', '\\0', 1)); print('reached', a)\n"
                        "    except OSError: pass\n";
    test::TempDir dir;
    writeFile(dir / "probe.py", probe);
    writeFile(dir / "manager.py",
              "from multiprocessing.managers import SyncManager\nm = SyncManager(); m.start()\n"
              "d = m.dict(); d['x'] = 1; print('manager', d['x']); m.shutdown()\n");
    std::string script = "python3 probe.py";
    for (const auto& p : paths) script += " " + p;
    script += " @" + abstractName + "; find /run /tmp /var /home /root /dev/shm " + home.path() + " " +
              runtime.path() + " -type s 2>/dev/null; python3 manager.py";
    Result r = mustRun(shell(dir.path(), script));
    EXPECT_EQ(r.Output, "manager 1\n");
    for (const auto& p : paths) ::unlink(p.c_str());
}

// Nothing of the user's beyond the tree: no credential store under home
// (only the toolchains' own directories), no credential-named, key or
// socket variable in the check's environment nor in bubblewrap's own, which
// the check can read as /proc/1/environ.
TEST(Sandbox, CredentialsAndSecretsStayOutside) {
    test::TempDir home;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv token("GITHUB_TOKEN", "ghp-secret-value");
    ScopedEnv agent("SSH_AUTH_SOCK", "/run/user/0/agent-secret-value");
    ScopedEnv providerKey("KOV_TEST_PROVIDER_VAR", "provider-secret-value");
    ScopedEnv plain("KOV_TEST_PLAIN", "plain-value");
    base::setEnvironmentPolicy({.hidden = {"KOV_TEST_PROVIDER_VAR"}});
    for (const char* secret : {".ssh/id_ed25519", ".aws/credentials", ".netrc", ".git-credentials", ".npmrc",
                               ".config/gh/hosts.yml", ".config/kov-mcp/approvals.json", ".bash_history",
                               ".docker/config.json", ".cargo/credentials.toml", ".local/share/keyrings/login.keyring",
                               // registry credentials inside caches a check reads
                               ".m2/settings.xml", ".gradle/gradle.properties"}) {
        writeFile(home / secret, "secret-file-value\n");
    }
    writeFile(home / ".pyenv/version", "toolchain\n");
    writeFile(home / ".cargo/bin/tool", "toolchain\n");
    writeFile(home / ".m2/repository/lib.pom", "toolchain\n");
    test::TempDir dir;
    for (bool layers : {true, false}) {
        ScopedEnv off("KOV_SANDBOX_LAYERS", layers ? "on" : "off");
        Result r = mustRun(shell(dir.path(), "cat -- $(find \"$HOME\" /run -type f) 2>/dev/null; "
                                             "cat /proc/1/environ | tr '\\0' '\\n'; env"));
        EXPECT_THAT(r.Output, testing::Not(testing::HasSubstr("secret"))) << (layers ? "with layers" : "without");
        EXPECT_THAT(r.Output, testing::HasSubstr("toolchain\ntoolchain\ntoolchain\n"));
        EXPECT_THAT(r.Output, testing::HasSubstr("KOV_TEST_PLAIN=plain-value"));
        EXPECT_THAT(r.Output, testing::HasSubstr("HOME=" + home.path()));
    }
    base::setEnvironmentPolicy({});
}

// Root or not, the check holds no capability and cannot gain one: nothing
// can be remounted writable, no device made, no file written outside.
TEST(Sandbox, NoCapabilityEvenForRoot) {
    test::TempDir dir, outside;
    Result r = mustRun(shell(dir.path(),
                             "grep -E '^(CapEff|CapPrm|CapBnd|CapAmb|NoNewPrivs)' /proc/self/status; "
                             "mount -o remount,rw / 2>/dev/null && echo remounted; "
                             "mount -o remount,rw " + outside.path() + " 2>/dev/null && echo remounted-outside; "
                             "touch " + outside.path() + "/escaped 2>/dev/null && echo escaped; "
                             "unshare -rm sh -c 'mount -t tmpfs x /tmp && echo own-namespace' 2>/dev/null; true"));
    EXPECT_THAT(r.Output, testing::HasSubstr("CapEff:\t0000000000000000\n"));
    EXPECT_THAT(r.Output, testing::HasSubstr("CapBnd:\t0000000000000000\n"));
    EXPECT_THAT(r.Output, testing::HasSubstr("NoNewPrivs:\t1\n"));
    EXPECT_THAT(r.Output, testing::Not(testing::HasSubstr("remounted")));
    EXPECT_THAT(r.Output, testing::Not(testing::HasSubstr("escaped")));
    EXPECT_FALSE(fs::exists(outside / "escaped"));
}

// /dev/shm is the run's own and no larger than the memory limit.
TEST(Sandbox, SharedMemoryIsPrivateAndCapped) {
    test::TempDir dir;
    Options o = shell(dir.path(), "head -c 80M /dev/zero > /dev/shm/fill 2>/dev/null || echo capped; ls /dev/shm");
    o.MemMB = 64;
    const auto before = fs::exists("/dev/shm") ? std::distance(fs::directory_iterator("/dev/shm"), {}) : 0;
    Result r = mustRun(o);
    EXPECT_EQ(r.Output, "capped\nfill\n");
    EXPECT_EQ(fs::exists("/dev/shm") ? std::distance(fs::directory_iterator("/dev/shm"), {}) : 0, before);
}

// Caches that later builds trust, and a copy's build products read through
// from the user's tree, are read by the check as they are; what it writes
// there lands in a layer that is gone with the run. Without layers, caches
// and dependencies are read-only and products absent: nothing reaches the
// user's files either way.
TEST(Sandbox, CachesAndBuildProductsTakeWritesPrivately) {
    test::TempDir home, repo, copy;
    ScopedEnv homeEnv("HOME", home.path());
    ScopedEnv noXdg("XDG_CACHE_HOME", "");
    writeFile(home / ".cargo/registry/src/crate-1.0/src/lib.rs", "pub fn f() {}\n");
    writeFile(home / ".cache/go-build/00/entry", "compiled\n");
    writeFile(repo / "target/debug/app", "built\n");
    writeFile(repo / "node_modules/dep/index.js", "dependency\n");
    writeFile(repo / "src/main.rs", "user's\n");
    writeFile(copy / "src/main.rs", "copy's\n");

    const std::string crate = home / ".cargo/registry/src/crate-1.0/src/lib.rs";
    const std::string cache = home / ".cache/go-build/00/entry";
    const std::string script =
        "{ for f in " + crate + " " + cache + " target/debug/app node_modules/dep/index.js; do "
        "  cat $f 2>/dev/null | head -1; echo planted >> $f 2>/dev/null && tail -1 $f; done; "
        "pwd; cat src/main.rs; echo x > target/new && echo new-product; } 2>/dev/null";
    for (bool layers : {true, false}) {
        if (layers && !LayersWork()) {
            ADD_FAILURE() << "this machine refuses overlays in a user namespace";
            continue;
        }
        ScopedEnv off("KOV_SANDBOX_LAYERS", layers ? "on" : "off");
        Options o = shell(repo.path(), script);
        o.Source = copy.path();
        o.ReadThrough = {"target", "node_modules", "absent"};
        Result r = mustRun(o);
        EXPECT_EQ(r.ExitCode, 0) << r.Output;
        const std::string tail = repo.path() + "\ncopy's\n";
        if (layers) {
            EXPECT_EQ(r.Output, "pub fn f() {}\nplanted\ncompiled\nplanted\nbuilt\nplanted\ndependency\nplanted\n" +
                                    tail + "new-product\n");
        } else {
            // The product directory is the copy's own, built afresh.
            EXPECT_EQ(r.Output, "pub fn f() {}\ndependency\n" + tail + "new-product\n");
            EXPECT_TRUE(fs::exists(copy / "target/new"));
        }
        EXPECT_EQ(slurp(crate), "pub fn f() {}\n");
        EXPECT_EQ(slurp(cache), "compiled\n");
        EXPECT_EQ(slurp(repo / "target/debug/app"), "built\n");
        EXPECT_EQ(slurp(repo / "node_modules/dep/index.js"), "dependency\n");
        EXPECT_EQ(slurp(repo / "src/main.rs"), "user's\n");
        EXPECT_FALSE(fs::exists(repo / "target/new"));
    }
}

// A run's private directory goes with the run; one whose kov-mcp was killed
// (its layer's work area left unreadable) goes with the next sweep, while a
// live run's stays.
TEST(Sandbox, RunDirectoriesGoWithTheirRunOrTheNextSweep) {
    test::TempDir tmp, dir;
    ScopedEnv scoped("TMPDIR", tmp.path());
    auto runDirs = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            if (e.path().filename().string().starts_with("kov-run-")) names.push_back(e.path());
        }
        return names;
    };
    const std::string abandoned = tmp / "kov-run-abandoned";
    writeFile(abandoned + "/tmp/left", "x\n");
    writeFile(abandoned + "/layers/0/w/work/left", "x\n");
    ::chmod((abandoned + "/layers/0/w/work").c_str(), 0);

    auto ctx = Context::background().withCancel();
    std::thread live([&] { (void)sandbox::Run(ctx, shell(dir.path(), "touch started; sleep 30")); });
    for (int i = 0; i < 3000 && !fs::exists(dir / "started"); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(SweepRunDirs(), 1u);
    const auto during = runDirs();
    ctx.cancel();
    live.join();
    ASSERT_EQ(during.size(), 1u);
    EXPECT_NE(during[0], abandoned);
    EXPECT_TRUE(runDirs().empty());
}

// A directory read through into a work copy that is a link out of the tree
// (a check run in place can leave node_modules pointing at ~/.ssh) shows
// nothing of where it leads; a link inside the tree is read through.
TEST(Sandbox, AReadThroughLinkOutOfTheTreeShowsNothing) {
    test::TempDir home, repo, copy;
    ScopedEnv homeEnv("HOME", home.path());
    writeFile(home / ".ssh/id_ed25519", "secret-key-line\n");
    writeFile(repo / "vendor/real/dep.js", "dependency\n");
    fs::create_directory_symlink(home / ".ssh", repo / "node_modules");
    fs::create_directory_symlink("vendor/real", repo / ".venv");
    writeFile(copy / "src/main.rs", "copy's\n");
    for (bool layers : {true, false}) {
        if (layers && !LayersWork()) continue;
        ScopedEnv off("KOV_SANDBOX_LAYERS", layers ? "on" : "off");
        Options o = shell(repo.path(), "cat node_modules/id_ed25519 .venv/dep.js 2>/dev/null; true");
        o.Source = copy.path();
        o.ReadThrough = {"node_modules", ".venv"};
        EXPECT_EQ(mustRun(o).Output, "dependency\n") << (layers ? "layers" : "read-only binds");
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
