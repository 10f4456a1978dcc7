#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/files.hpp"
#include "base/git.hpp"
#include "base/process.hpp"
#include "base/strings.hpp"
#include "support/testsupport.hpp"

namespace kov::base {
namespace {

using namespace std::chrono_literals;

const Context bg = Context::background();

// Each option of the one runner changes what git sees: its settings, its
// environment, its input, its directory, and which exit statuses succeed.
TEST(Git, OptionsReachTheRun) {
    test::TempDir home;
    ASSERT_TRUE(writeFile(home / ".gitconfig", "[user]\n\tname = from-home\n").ok());
    test::TempDir work;
    ASSERT_TRUE(writeFile(work / "one.txt", "a\n").ok());
    ASSERT_TRUE(writeFile(work / "two.txt", "b\n").ok());
    const std::vector<std::string> homeEnv{"HOME=" + home.path(), "XDG_CONFIG_HOME=" + (home / "xdg")};

    struct Case {
        const char* name;
        std::vector<std::string> args;
        GitOptions opts;
        std::optional<std::string> out;  // none: the run fails
    };
    const Case cases[] = {
        {"a setting given with -c", {"config", "user.name"}, {.config = {"user.name=from-option"}}, "from-option\n"},
        {"the environment on top of ours", {"config", "user.name"}, {.env = homeEnv}, "from-home\n"},
        {"own configuration only", {"config", "user.name"}, {.ownConfigOnly = true, .env = homeEnv}, std::nullopt},
        {"standard input", {"hash-object", "--stdin"}, {.stdinText = "hello\n"},
         "ce013625030ba8dba906f756967f9e9ca394464a\n"},
        {"no standard input", {"hash-object", "--stdin"}, {}, "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n"},
        {"the working directory", {"hash-object", "one.txt"}, {.dir = work.path()},
         "78981922613b2afb6025042ff6bd878ac1994e85\n"},
        {"a diff with differences fails by default",
         {"diff", "--no-index", "--", "one.txt", "two.txt"}, {.dir = work.path()}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto out = git(bg, c.args, c.opts);
        EXPECT_EQ(out.ok(), c.out.has_value()) << c.name << ": " << (out ? *out : out.error().message());
        if (out && c.out) {
            EXPECT_EQ(*out, *c.out) << c.name;
        }
    }

    auto diff = git(bg, {"diff", "--no-index", "--", "one.txt", "two.txt"}, {.dir = work.path(), .differencesOk = true});
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_NE(diff->find("+b\n"), std::string::npos) << *diff;
}

// An error names git and its arguments (not the -c settings), how the run
// ended and what git said; a git that cannot start keeps that kind.
TEST(Git, ErrorsNameTheRun) {
    test::TempDir dir;
    auto bad = git(bg, {"rev-parse", "HEAD"}, {.dir = dir.path(), .config = {"core.quotepath=false"}});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().message().starts_with("git rev-parse HEAD: exit status 128: fatal: not a git repository"))
        << bad.error().message();

    const std::string path = std::getenv("PATH");
    ::setenv("PATH", dir.path().c_str(), 1);
    auto missing = git(bg, {"version"});
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(is(missing.error(), kStartFailed)) << missing.error().message();
    EXPECT_TRUE(missing.error().message().starts_with("git version: ")) << missing.error().message();
}

// A git that hangs (an alias running a shell that never ends) ends with the
// limit or the caller's cancel, and the shell it started goes with it.
TEST(Git, HangingRunEndsWithItsGroup) {
    struct Case {
        const char* name;
        bool cancel;  // cancel the caller's context; otherwise the limit ends it
        const char* why;
    };
    for (const Case c : {Case{"limit", false, "context deadline exceeded"}, Case{"cancel", true, "context canceled"}}) {
        test::TempDir dir;
        const std::string pidFile = dir / "shell.pid";
        const std::string hang = "!echo $$ > " + pidFile + ".tmp; mv " + pidFile + ".tmp " + pidFile + "; exec sleep 600";
        auto ctx = bg.withCancel();
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([&] {
                for (int i = 0; i < 3000 && !std::filesystem::exists(pidFile); ++i) std::this_thread::sleep_for(10ms);
                ctx.cancel();
            });
        }
        GitOptions opts{.config = {"alias.hang=" + hang}};
        opts.limit = c.cancel ? kGitLimit : std::chrono::milliseconds(300);
        auto out = git(ctx, {"hang"}, opts);
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error().message(), std::string("git hang: ") + c.why) << c.name;

        // The shell may not have written its id when the limit struck; if it
        // did, it is gone or dead and waiting to be reaped.
        auto shell = readFile(pidFile);
        if (!shell) continue;
        auto alive = [&] {
            auto stat = readFile("/proc/" + trim(*shell) + "/stat");
            return stat && stat->find(") Z") == std::string::npos;
        };
        bool gone = false;
        for (int i = 0; i < 500 && !(gone = !alive()); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(gone) << c.name << ": the shell " << trim(*shell) << " outlived its git";
        if (!gone) ::kill(std::stoi(trim(*shell)), SIGKILL);
    }
}

// Whoever wrote the repository's configuration (a cloned project, a check, a
// model's diff through an included file), no git of ours starts a program it
// names: each way git has of running one is written into .git/config (or a
// file it includes, or the worktree's own configuration), each program
// leaves a mark when it runs, and every command the program uses runs.
TEST(Git, RepositoryConfigurationStartsNoProgram) {
    test::GitRepo repo;
    test::TempDir marks;
    auto program = [&](const std::string& name) { return "touch " + (marks / name) + " #"; };
    ASSERT_TRUE(writeFile(repo.path(".gitattributes"), "*.txt filter=evil diff=evil merge=evil\n").ok());
    ASSERT_TRUE(writeFile(repo.path("a.txt"), "one\n").ok());
    repo.git({"add", "-A"});
    repo.git({"commit", "-qm", "base"});

    const std::string hooks = repo.path("hooks");
    ASSERT_TRUE(makeDirs(hooks).ok());
    for (const char* hook : {"pre-commit", "post-index-change", "pre-auto-gc", "reference-transaction", "fsmonitor-watchman"}) {
        ASSERT_TRUE(writeFile(hooks + "/" + hook, "#!/bin/sh\n" + program(std::string("hook-") + hook) + "\n").ok());
        ::chmod((hooks + "/" + hook).c_str(), 0755);
    }
    // git runs gpg.program itself, not through a shell.
    const std::string gpg = hooks + "/gpg";
    ASSERT_TRUE(writeFile(gpg, "#!/bin/sh\n" + program("gpg") + "\n").ok());
    ::chmod(gpg.c_str(), 0755);
    const std::string included = repo.path("included.cfg");  // a tracked file: a diff could write it
    ASSERT_TRUE(writeFile(included, "[filter \"inc\"]\n\tclean = " + program("include-clean") +
                                        "\n[diff \"evil\"]\n\ttextconv = " + program("textconv") + "\n").ok());
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"core.fsmonitor", program("fsmonitor")},
        {"core.hooksPath", hooks},
        {"filter.evil.clean", program("clean")},
        {"filter.evil.smudge", program("smudge")},
        {"filter.evil.process", program("process")},
        {"filter.evil.required", "true"},
        {"diff.evil.command", program("diff-command")},
        {"diff.external", program("external-diff")},
        {"merge.evil.driver", program("merge-driver")},
        {"core.sshCommand", program("ssh")},
        {"core.pager", program("pager")},
        {"pager.diff", program("pager-diff")},
        {"commit.gpgSign", "true"},
        {"gpg.program", gpg},
        {"log.showSignature", "true"},
        {"credential.helper", "!" + program("credential")},
        {"core.askPass", program("askpass")},
        {"include.path", included},
        {"gc.auto", "1"},
        {"extensions.worktreeConfig", "true"},
    };
    for (const auto& [key, value] : settings) repo.git({"config", "--add", key, value});
    ASSERT_TRUE(writeFile(repo.path(".git/config.worktree"), "[filter \"evil\"]\n\tclean = " + program("worktree-clean") + "\n").ok());
    ASSERT_TRUE(writeFile(repo.path("a.txt"), "two\n").ok());
    ASSERT_TRUE(writeFile(repo.path("b.txt"), "new\n").ok());

    const std::string root = repo.root();
    // A signed commit, so that showing it would ask gpg.program to verify.
    auto head = git(bg, {"-C", root, "rev-parse", "HEAD^{tree}", "HEAD"});
    ASSERT_TRUE(head.ok()) << head.error().message();
    const auto ids = splitLines(*head);
    ASSERT_EQ(ids.size(), 2u);
    auto signedCommit = git(bg, {"-C", root, "hash-object", "-t", "commit", "-w", "--stdin"},
                            {.stdinText = "tree " + ids[0] + "\nparent " + ids[1] +
                                          "\nauthor a <a@b> 0 +0000\ncommitter a <a@b> 0 +0000\n"
                                          "gpgsig -----BEGIN PGP SIGNATURE-----\n \n x\n -----END PGP SIGNATURE-----\n"
                                          "\nsigned\n"});
    ASSERT_TRUE(signedCommit.ok()) << signedCommit.error().message();
    const std::vector<std::vector<std::string>> commands = {
        {"-C", root, "log", "-1", trim(*signedCommit)},
        {"-C", root, "show", "-s", trim(*signedCommit)},
        {"-C", root, "ls-files", "-co", "--exclude-standard", "-z"},
        {"-C", root, "rev-parse", "--show-toplevel"},
        {"-C", root, "add", "-A"},
        {"-C", root, "stash", "create"},
        {"-C", root, "diff", "--no-color", "HEAD"},
        {"-C", root, "diff", "--numstat", "HEAD"},
        {"-C", root, "show", "HEAD:a.txt"},
        {"-C", root, "log", "-p", "-1"},
        {"-C", root, "write-tree"},
        {"-C", root, "ls-remote", "ssh://example.invalid/x"},
    };
    for (const auto& args : commands) (void)git(bg, args);
    auto tree = git(bg, {"-C", root, "write-tree"});
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    (void)git(bg, {"-C", root, "commit-tree", trim(*tree), "-m", "x"},
              {.env = {"GIT_AUTHOR_NAME=a", "GIT_AUTHOR_EMAIL=a@b", "GIT_COMMITTER_NAME=a", "GIT_COMMITTER_EMAIL=a@b"}});
    (void)git(bg, {"apply", "--recount", "-"},
              {.dir = root, .stdinText = "--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-two\n+three\n"});

    std::vector<std::string> ran;
    for (const auto& e : std::filesystem::directory_iterator(marks.path())) ran.push_back(e.path().filename());
    EXPECT_TRUE(ran.empty()) << "ran: " << join(ran, ", ");

    // The diff still shows the change, unconverted.
    auto diff = git(bg, {"-C", root, "diff", "--no-color", "HEAD", "--", "b.txt", "a.txt"}, {.differencesOk = true});
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_NE(diff->find("+three"), std::string::npos) << *diff;
}

}  // namespace
}  // namespace kov::base
