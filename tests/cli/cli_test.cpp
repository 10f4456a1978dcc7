#include <gtest/gtest.h>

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
        {{"--repo"}, {}, {"--repo"}, {}},                                    // a value flag last is boolean
        {{"--repo", "--json"}, {{"--repo", "--json"}}, {}, {}},              // the value may look like a flag
        {{"add", "--task=t_1", "--in", "5"}, {{"--in", "5"}}, {"--task=t_1"}, {"add"}},
        {{"--repo", "/r", "t_1", "--recheck", "pass"}, {{"--repo", "/r"}}, {"--recheck"}, {"t_1", "pass"}},
        {{"-x", "--", "--task", "a", "--task", "b"}, {{"--task", "b"}}, {"--"}, {"-x"}},  // last value wins
    };
    for (const auto& c : cases) {
        Opts o = parse(c.args);
        EXPECT_EQ(o.values, c.values);
        EXPECT_EQ(o.flags, c.flags);
        EXPECT_EQ(o.args, c.positional);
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
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        Env env;
        env.Stdout = &out;
        env.Stderr = &err;
        EXPECT_EQ(cli::Run(c.args, env), c.status);
        EXPECT_EQ(out.str(), c.out);
        if (c.usage) {
            EXPECT_EQ(err.str().rfind("usage:\n  kov-mcp serve [--repo DIR]\n", 0), 0u);
            EXPECT_TRUE(err.str().ends_with("  kov-mcp --version\n"));
        }
    }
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
