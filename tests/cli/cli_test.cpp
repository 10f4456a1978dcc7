#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "app/root.hpp"
#include "base/files.hpp"
#include "cli/cli.hpp"
#include "cli/tabwriter.hpp"
#include "support/testsupport.hpp"

namespace kov::cli {
namespace {

TEST(Parse, SplitsValueFlagsBooleanFlagsAndPositionals) {
    struct Case {
        std::vector<std::string> args;
        Values values;
        Flags flags;
        Args positional;
    } cases[] = {
        {{"--repo", "--json"}, {{"--repo", "--json"}}, {}, {}},  // the value may look like a flag
        {{"add", "--task=t_1", "--in", "5"}, {{"--task", "t_1"}, {"--in", "5"}}, {}, {"add"}},
        {{"--repo=/r=s", "--yes=no"}, {{"--repo", "/r=s"}}, {"--yes=no"}, {}},  // only value flags split
        {{"--repo=", "x"}, {{"--repo", ""}}, {}, {"x"}},
        {{"--repo", "/r", "t_1", "--recheck", "pass"}, {{"--repo", "/r"}}, {"--recheck"}, {"t_1", "pass"}},
        {{"-x", "--", "--task", "a", "--task=b"}, {{"--task", "b"}}, {"--"}, {"-x"}},  // last value wins
    };
    for (const auto& c : cases) {
        auto o = parse(c.args);
        ASSERT_TRUE(o.ok()) << c.args[0];
        EXPECT_EQ(o->values, c.values);
        EXPECT_EQ(o->flags, c.flags);
        EXPECT_EQ(o->args, c.positional);
    }
    // A value flag at the end has no value: the command would otherwise run
    // on a default, the current directory for --repo.
    for (const auto& args : std::vector<std::vector<std::string>>{{"--repo"}, {"t_1", "pass", "--repo"}, {"--task"}}) {
        auto o = parse(args);
        ASSERT_FALSE(o.ok());
        EXPECT_EQ(o.error().message(), args.back() + " needs a value");
    }
}

TEST(Run, UsageVersionAndUnknownCommands) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;
        bool usage;
    } cases[] = {
        {{}, 2, "", true},
        {{"help"}, 2, "", true},
        {{"-h"}, 2, "", true},
        {{"Tasks"}, 2, "", true},
        {{"--version"}, 0, "v0.2.0\n", false},
        {{"version", "--repo", "x", "extra"}, 0, "v0.2.0\n", false},
        {{"tasks", "--repo", "/nonexistent-kov-dir", "--version"}, 1, "", false},  // a command word only first
        {{"tasks", "--repo"}, 2, "", true},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        Env env;
        env.Stdout = &out;
        env.Stderr = &err;
        EXPECT_EQ(cli::Run(c.args, env), c.status);
        EXPECT_EQ(out.str(), c.out);
        if (c.usage) {
            EXPECT_NE(err.str().find("usage:\n  kov-mcp serve [--repo DIR]\n"), std::string::npos);
            EXPECT_TRUE(err.str().ends_with("  kov-mcp --version\n"));
        }
    }
}

// --repo=DIR names the repository as --repo DIR does; a trailing --repo is a
// usage error, and neither creates .kov in the current directory.
TEST(Run, RepoFlagWithEqualsSignOrWithoutValue) {
    test::GitRepo repo, cwd;
    std::ostringstream out, err;
    Env env;
    env.Stdout = &out;
    env.Stderr = &err;
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(cwd.root().c_str()), 0);
    const int withEquals = cli::Run({"observe", "t_1", "pass", "--repo=" + repo.root()}, env);
    const std::string equalsErr = err.str();
    err.str("");
    const int trailing = cli::Run({"observe", "t_1", "pass", "--repo"}, env);
    ASSERT_EQ(::chdir(old), 0);

    EXPECT_EQ(withEquals, 1);
    EXPECT_EQ(equalsErr, "kov-mcp: unknown task t_1\n");
    EXPECT_TRUE(base::pathExists(repo.path(".kov/agent.db")));
    EXPECT_EQ(trailing, 2);
    EXPECT_EQ(err.str().rfind("kov-mcp: --repo needs a value\nusage:\n", 0), 0u) << err.str();
    EXPECT_FALSE(base::pathExists(cwd.path(".kov")));
}

TEST(RepoRoot, TopLevelFromSubdirectoryPlainDirectoryAndMissingPath) {
    test::GitRepo repo;
    repo.write("a/b/file.txt", "x");
    auto fromSub = app::RepoRoot(repo.path("a/b"));
    ASSERT_TRUE(fromSub.ok()) << fromSub.error().message();
    EXPECT_EQ(*fromSub, repo.root());

    test::TempDir plain;
    ASSERT_TRUE(base::makeDirs(plain / "real").ok());
    ASSERT_EQ(::symlink((plain / "real").c_str(), (plain / "link").c_str()), 0);
    auto viaLink = app::RepoRoot(plain / "link");
    ASSERT_TRUE(viaLink.ok());
    EXPECT_EQ(*viaLink, plain / "real");  // links resolved, not a repository: its own root

    auto missing = app::RepoRoot(plain / "gone");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "lstat " + (plain / "gone") + ": no such file or directory");
}

TEST(TabWriter, PadsEveryColumnButTheLastToItsWidestCell) {
    std::ostringstream out;
    TabWriter w(out, 0, 2, ' ');
    w.write("A\tBB\tlast\n");
    w.write("ccc\t\tx\n");
    w.write("é\td\ty\n");
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(out.str(),
              "A    BB  last\n"
              "ccc      x\n"
              "é    d   y\n");
}

}  // namespace
}  // namespace kov::cli
