/*
 * Tests the confined file operations, which work on a relative path under a root: checkRelPath's
 * rules, writing with exact permission bits, writing a FileState, and refusing to pass through a
 * symbolic link on read, write, removal or check. Each test uses fresh temporary directories, and
 * every refusal is matched by the ErrUnsafePath kind.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace kov::base {
namespace {

using test::modeOf;

// Reads with plain readFile, not the confined API, and turns any failure into <missing>, so
// comparisons need no status check.
std::string get(const std::string& root, const std::string& rel) {
    auto r = readFile(joinPath(root, rel));
    return r ? *r : std::string("<missing>");
}

TEST(BaseConfined, RelativePathRules) {
    // Rejected: empty, absolute, any .. component, empty or . components, a trailing slash, a .git
    // or .kov component at any depth, and an embedded NUL byte, which the three-byte string keeps.
    for (const std::string& bad : std::vector<std::string>{"", "/etc/passwd", "../x", "a/../../x", "a//b", "a/./b", "a/", ".", ".git/config",
                            "sub/.git/hooks/x", ".kov/agent.yaml", ".kov", "sub/.kov/prices.yaml", std::string("a\0b", 3)}) {
        auto st = checkRelPath(bad);
        EXPECT_FALSE(st.ok()) << bad;
        if (!st.ok()) {
            EXPECT_TRUE(is(st.error(), ErrUnsafePath));
        }
    }
    // Names that only contain dots, or start with .git or .kov without being exactly those
    // components, are accepted.
    for (std::string good : {"a", "a/b/c.txt", ".gitignore", "x/.github/y", "..a", "a..b/c", ".kovrc", "docs/.kov.md"}) {
        EXPECT_TRUE(checkRelPath(good).ok()) << good;
    }
}

TEST(BaseConfined, WritesWithExactModes) {
    test::TempDir root;
    ASSERT_TRUE(writeUnder(root.path(), "d/e/new.sh", "x", {.perm = 0750}).ok());
    EXPECT_EQ(get(root.path(), "d/e/new.sh"), "x");
    EXPECT_EQ(modeOf(root / "d/e/new.sh"), 0750u);
    // Missing parent directories are created with 0755.
    EXPECT_EQ(modeOf(root / "d/e"), 0755u);
    // An existing file keeps its bits unless they are forced.
    ASSERT_TRUE(writeUnder(root.path(), "d/e/new.sh", "yy", {.perm = 0600}).ok());
    EXPECT_EQ(get(root.path(), "d/e/new.sh"), "yy");
    // Without forceMode the existing 0750 stays although 0600 was asked; the next write with
    // forceMode applies it.
    EXPECT_EQ(modeOf(root / "d/e/new.sh"), 0750u);
    ASSERT_TRUE(writeUnder(root.path(), "d/e/new.sh", "z", {.perm = 0600, .forceMode = true}).ok());
    EXPECT_EQ(modeOf(root / "d/e/new.sh"), 0600u);

    auto state = readStateUnder(root.path(), "d/e/new.sh");
    ASSERT_TRUE(state.ok());
    EXPECT_TRUE(state->Exists);
    EXPECT_EQ(state->Content, "z");
    // Mode is masked because it may carry file-type bits, as the 0100600 states below do.
    EXPECT_EQ(state->Mode & 0777, 0600u);
    state = readStateUnder(root.path(), "no/such/file");
    ASSERT_TRUE(state.ok());
    EXPECT_FALSE(state->Exists);

    ASSERT_TRUE(removeUnder(root.path(), "d/e/new.sh").ok());
    EXPECT_FALSE(pathExists(root / "d/e/new.sh"));
    // Removing a file that is already gone, or one under missing directories, succeeds.
    EXPECT_TRUE(removeUnder(root.path(), "d/e/new.sh").ok());
    EXPECT_TRUE(removeUnder(root.path(), "x/y/z").ok());
}

// Writing a state puts the file into it whatever was there: content, the
// state's permission bits (0644 when it has none), or no file at all.
TEST(BaseConfined, WriteStateSetsContentAndMode) {
    struct Case {
        const char* name;
        bool existed;       // a 0755 file with other content was there before
        FileState state;
        bool wantFile;
        unsigned wantMode;  // when wantFile
    };
    const Case cases[] = {
        {"new file, mode of the state", false, {"x\n", true, 0100600}, true, 0600},
        {"new file, no mode", false, {"x\n", true, 0}, true, 0644},
        {"existing file takes the state's mode", true, {"x\n", true, 0100640}, true, 0640},
        {"existing file, no mode", true, {"x\n", true, 0}, true, 0644},
        {"existing file removed", true, {"", false, 0100644}, false, 0},
        {"missing file stays missing", false, {"", false, 0}, false, 0},
    };
    for (const auto& c : cases) {
        test::TempDir root;
        if (c.existed) {
            ASSERT_TRUE(writeUnder(root.path(), "d/f", "old\n", {.perm = 0755}).ok()) << c.name;
        }
        // Each case writes with sync off and then on, the second time over the first one's result,
        // so both writes must end in the same state.
        for (bool sync : {false, true}) {
            ASSERT_TRUE(writeStateUnder(root.path(), "d/f", c.state, sync).ok()) << c.name;
            EXPECT_EQ(pathExists(root / "d/f"), c.wantFile) << c.name;
            if (!c.wantFile) continue;
            EXPECT_EQ(get(root.path(), "d/f"), c.state.Content) << c.name;
            EXPECT_EQ(modeOf(root / "d/f"), c.wantMode) << c.name;
        }
    }
    test::TempDir outside, root;
    // dir links to a directory outside root; writing through it is refused whether the state asks
    // for a file or for none, and nothing appears outside.
    ASSERT_EQ(::symlink(outside.path().c_str(), (root / "dir").c_str()), 0);
    for (bool exists : {true, false}) {
        auto st = writeStateUnder(root.path(), "dir/f", {"owned\n", exists, 0644});
        EXPECT_TRUE(!st.ok() && is(st.error(), ErrUnsafePath));
    }
    EXPECT_FALSE(pathExists(outside / "f"));
}

TEST(BaseConfined, NoOperationGoesThroughALink) {
    test::TempDir outside;
    test::TempDir root;
    ASSERT_TRUE(writeFile(outside / "f.txt", "keep\n").ok());
    ASSERT_EQ(::symlink(outside.path().c_str(), (root / "dir").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "f.txt").c_str(), (root / "file").c_str()), 0);

    auto refused = [](const Status& st) { return !st.ok() && is(st.error(), ErrUnsafePath); };
    EXPECT_TRUE(refused(writeUnder(root.path(), "dir/f.txt", "owned")));
    EXPECT_TRUE(refused(writeUnder(root.path(), "dir/sub/new.txt", "owned")));
    EXPECT_TRUE(refused(writeUnder(root.path(), "file", "owned")));
    EXPECT_TRUE(refused(removeUnder(root.path(), "dir/f.txt")));
    EXPECT_TRUE(refused(checkNoLinks(root.path(), "dir/f.txt")));
    EXPECT_TRUE(refused(checkNoLinks(root.path(), "file")));
    for (const char* rel : {"dir/f.txt", "file"}) {
        auto read = readUnder(root.path(), rel);
        EXPECT_TRUE(!read.ok() && is(read.error(), ErrUnsafePath)) << rel;
        auto state = readStateUnder(root.path(), rel);
        EXPECT_TRUE(!state.ok() && is(state.error(), ErrUnsafePath)) << rel;
    }
    // A path whose parents do not exist passes through no link, so the check succeeds.
    EXPECT_TRUE(checkNoLinks(root.path(), "missing/dir/x").ok());

    EXPECT_EQ(get(outside.path(), "f.txt"), "keep\n");
    // The refused write under dir/sub created no directory in the link's target.
    EXPECT_FALSE(pathExists(outside / "sub"));
    // Removing a link removes the link, never its target.
    ASSERT_TRUE(removeUnder(root.path(), "file").ok());
    EXPECT_FALSE(pathExists(root / "file"));
    EXPECT_EQ(get(outside.path(), "f.txt"), "keep\n");
}

}  // namespace
}  // namespace kov::base
