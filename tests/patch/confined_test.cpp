/*
 * Tests the confined file helpers. checkRelPath decides which relative paths are allowed.
 * writeUnder, readStateUnder and removeUnder handle modes and missing files. No read, write,
 * remove or check may pass through a symbolic link. Every refusal is reported as ErrUnsafePath, so
 * callers can tell a confinement refusal apart from an ordinary I/O failure.
 */
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "patch/confined.hpp"
#include "support/testsupport.hpp"

namespace kov::patch {
namespace {

using testing::get;
using testing::modeOf;
using testing::put;

// Refused: empty, absolute, "..", doubled slashes, "." components, a trailing slash, an embedded
// NUL, and any ".git" or ".kov" component at any depth. Names that merely begin with or contain
// those strings ("..a", ".gitignore", ".kovrc") are allowed.
TEST(PatchConfined, RelativePathRules) {
    for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", ".", ".git/config",
                            "sub/.git/hooks/x", ".kov/agent.yaml", ".kov", "sub/.kov/prices.yaml", std::string("a\0b", 3)}) {
        auto st = checkRelPath(bad);
        EXPECT_FALSE(st.ok()) << bad;
        if (!st.ok()) {
            EXPECT_TRUE(base::is(st.error(), ErrUnsafePath));
        }
    }
    for (std::string good : {"a", "a/b/c.txt", ".gitignore", "x/.github/y", "..a", "a..b/c", ".kovrc", "docs/.kov.md"}) {
        EXPECT_TRUE(checkRelPath(good).ok()) << good;
    }
}

// A created file gets exactly the requested perm, and the directories created for it get 0755.
// Rewriting an existing file keeps its bits unless forceMode is set.
TEST(PatchConfined, WritesWithExactModes) {
    test::TempDir root;
    ASSERT_TRUE(writeUnder(root.path(), "d/e/new.sh", "x", {.perm = 0750}).ok());
    EXPECT_EQ(get(root.path(), "d/e/new.sh"), "x");
    EXPECT_EQ(modeOf(root / "d/e/new.sh"), 0750u);
    EXPECT_EQ(modeOf(root / "d/e"), 0755u);
    // An existing file keeps its bits unless they are forced.
    ASSERT_TRUE(writeUnder(root.path(), "d/e/new.sh", "yy", {.perm = 0600}).ok());
    EXPECT_EQ(get(root.path(), "d/e/new.sh"), "yy");
    EXPECT_EQ(modeOf(root / "d/e/new.sh"), 0750u);
    ASSERT_TRUE(writeUnder(root.path(), "d/e/new.sh", "z", {.perm = 0600, .forceMode = true}).ok());
    EXPECT_EQ(modeOf(root / "d/e/new.sh"), 0600u);

    auto state = readStateUnder(root.path(), "d/e/new.sh");
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->Exists);
    EXPECT_EQ(state->Content, "z");
    EXPECT_EQ(state->Mode & 0777, 0600u);
    // A missing path is not an error for readStateUnder: it returns ok with Exists false.
    state = readStateUnder(root.path(), "no/such/file");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->Exists);

    // Removal is idempotent. A second remove, or one whose parent directories do not exist, still
    // succeeds.
    ASSERT_TRUE(removeUnder(root.path(), "d/e/new.sh").ok());
    EXPECT_FALSE(base::pathExists(root / "d/e/new.sh"));
    EXPECT_TRUE(removeUnder(root.path(), "d/e/new.sh").ok());
    EXPECT_TRUE(removeUnder(root.path(), "x/y/z").ok());
}

// "dir" links to an outside directory and "file" links to an outside file. Every helper must
// refuse to follow either link, whether the link is the last component or an intermediate one.
TEST(PatchConfined, NoOperationGoesThroughALink) {
    test::TempDir outside;
    test::TempDir root;
    put(outside.path(), "f.txt", "keep\n");
    ASSERT_EQ(::symlink(outside.path().c_str(), (root / "dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "f.txt").c_str(), (root / "file").c_str()), 0);

    auto refused = [](const Status& st) { return !st.ok() && base::is(st.error(), ErrUnsafePath); };
    EXPECT_TRUE(refused(writeUnder(root.path(), "dir/f.txt", "owned")));
    EXPECT_TRUE(refused(writeUnder(root.path(), "dir/sub/new.txt", "owned")));
    EXPECT_TRUE(refused(writeUnder(root.path(), "file", "owned")));
    EXPECT_TRUE(refused(removeUnder(root.path(), "dir/f.txt")));
    EXPECT_TRUE(refused(symlinkUnder(root.path(), "dir/l", "/")));
    EXPECT_TRUE(refused(checkNoLinks(root.path(), "dir/f.txt")));
    EXPECT_TRUE(refused(checkNoLinks(root.path(), "file")));
    for (const char* rel : {"dir/f.txt", "file"}) {
        auto read = readUnder(root.path(), rel);
        EXPECT_TRUE(!read.ok() && base::is(read.error(), ErrUnsafePath)) << rel;
        auto state = readStateUnder(root.path(), rel);
        EXPECT_TRUE(!state.ok() && base::is(state.error(), ErrUnsafePath)) << rel;
    }
    // Components that do not exist cannot be links, so checkNoLinks accepts a path through missing
    // directories.
    EXPECT_TRUE(checkNoLinks(root.path(), "missing/dir/x").ok());

    EXPECT_EQ(get(outside.path(), "f.txt"), "keep\n");
    EXPECT_FALSE(base::pathExists(outside / "sub"));
    // Removing a link removes the link, never its target.
    ASSERT_TRUE(removeUnder(root.path(), "file").ok());
    EXPECT_FALSE(base::pathExists(root / "file"));
    EXPECT_EQ(get(outside.path(), "f.txt"), "keep\n");
}

}  // namespace
}  // namespace kov::patch
