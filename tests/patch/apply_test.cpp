/*
 * Tests the patch engine end to end: applying a diff to a directory, building a canonical diff
 * from two state maps, checking and applying a diff to in-memory states, and how git failures are
 * reported. applyIn parses the diff and then hands both the raw text and the parsed patches to
 * ApplyInDir, which returns the name of the method that succeeded: "git", or "content" when git
 * refused and the line matcher took over. A failure in any file leaves every file untouched. Paths
 * reached through links, climbing out with "..", or entering ".git" are refused with
 * ErrUnsafePath. Canonical's output must be accepted by Parse, CheckApplies and ApplyToStates
 * alike, and every scratch tree those calls create must be gone afterwards, whether the call
 * succeeded or failed.
 */
#include <gtest/gtest.h>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/strings.hpp"
#include "helpers.hpp"
#include "patch/apply.hpp"
#include "support/testsupport.hpp"

namespace kov::patch {
namespace {

using testing::entriesIn;
using testing::get;
using testing::modeOf;
using testing::put;

// One background context, shared by every call in this file.
const Context bg = Context::background();

// Parsing comes first, so a diff that Parse refuses is returned as its error and the directory is
// never touched.
Result<std::string> applyIn(const std::string& dir, const std::string& diff) {
    auto patches = Parse(diff);
    if (!patches) return std::move(patches).error();
    return ApplyInDir(bg, dir, diff, *patches);
}

// The header claims 7 old and 9 new lines, but the body has 3 of each. The miscounted diff is
// still applied by git, and the result is reported as "git".
TEST(PatchApplyInDir, GitTakesADiffWithWrongCounts) {
    test::TempDir dir;
    put(dir.path(), "src/a.txt", "one\ntwo\nthree\n");
    auto method = applyIn(dir.path(), "--- a/src/a.txt\n+++ b/src/a.txt\n@@ -1,7 +1,9 @@\n one\n-two\n+TWO\n three\n");
    ASSERT_TRUE(method.ok()) << method.error().message();
    EXPECT_EQ(*method, "git");
    EXPECT_EQ(get(dir.path(), "src/a.txt"), "one\nTWO\nthree\n");
}

// The file's context lines carry trailing blanks ("keep  ", "end\t") and the hunk's lines do not.
// Git refuses the hunk, so the content fallback applies it, and the fallback writes back the
// file's own context lines unchanged.
TEST(PatchApplyInDir, TrailingBlankContextFallsBackToContent) {
    test::TempDir dir;
    put(dir.path(), "a.txt", "keep  \nold\nend\t\n");
    auto method = applyIn(dir.path(), "--- a/a.txt\n+++ b/a.txt\n@@ -1,3 +1,3 @@\n keep\n-old\n+new\n end\n");
    ASSERT_TRUE(method.ok()) << method.error().message();
    EXPECT_EQ(*method, "content");
    EXPECT_EQ(get(dir.path(), "a.txt"), "keep  \nnew\nend\t\n");
}

// One diff modifies a file, creates one in directories that do not exist yet, deletes one, and
// pairs different old and new paths. The leading "#!/bin/sh  " with trailing blanks pushes all
// four onto the content path. The modified script keeps 0755, and the created file gets 0644.
TEST(PatchApplyInDir, ContentFallbackCreatesDeletesAndKeepsModes) {
    test::TempDir dir;
    put(dir.path(), "run.sh", "#!/bin/sh  \necho hi\n", 0755);
    put(dir.path(), "gone.txt", "bye\n");
    put(dir.path(), "old.txt", "same\n");
    // The trailing-blank context makes git refuse the whole diff.
    const std::string diff =
        "--- a/run.sh\n+++ b/run.sh\n@@ -1,2 +1,2 @@\n #!/bin/sh\n-echo hi\n+echo ho\n"
        "--- /dev/null\n+++ b/sub/dir/new.txt\n@@ -0,0 +1 @@\n+fresh\n"
        "--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n"
        "--- a/old.txt\n+++ b/copy.txt\n@@ -1 +1 @@\n-same\n+changed\n";
    auto method = applyIn(dir.path(), diff);
    ASSERT_TRUE(method.ok()) << method.error().message();
    EXPECT_EQ(*method, "content");
    EXPECT_EQ(get(dir.path(), "run.sh"), "#!/bin/sh  \necho ho\n");
    EXPECT_EQ(modeOf(dir / "run.sh"), 0755u);
    EXPECT_EQ(get(dir.path(), "sub/dir/new.txt"), "fresh\n");
    EXPECT_EQ(modeOf(dir / "sub/dir/new.txt"), 0644u);
    EXPECT_FALSE(base::pathExists(dir / "gone.txt"));
    // Different old and new paths read the old file and write the new one.
    EXPECT_EQ(get(dir.path(), "old.txt"), "same\n");
    EXPECT_EQ(get(dir.path(), "copy.txt"), "changed\n");
}

// a.txt would apply by content, but b.txt's hunk matches nothing, so neither file changes. The
// error is prefixed with the failing path, and hunks are counted from 1.
TEST(PatchApplyInDir, AllOrNothing) {
    test::TempDir dir;
    put(dir.path(), "a.txt", "a  \nb\n");
    put(dir.path(), "b.txt", "x\n");
    const std::string diff =
        "--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n"
        "--- a/b.txt\n+++ b/b.txt\n@@ -1 +1 @@\n-nothere\n+y\n";
    auto method = applyIn(dir.path(), diff);
    ASSERT_FALSE(method.ok());
    EXPECT_EQ(method.error().message(), "b.txt: hunk 1 does not match the file content");
    EXPECT_EQ(get(dir.path(), "a.txt"), "a  \nb\n");
    EXPECT_EQ(get(dir.path(), "b.txt"), "x\n");

    // A missing target fails with an open error that still matches kNotExist, so callers can test
    // the error kind instead of parsing the text.
    method = applyIn(dir.path(), "--- a/missing.txt\n+++ b/missing.txt\n@@ -1 +1 @@\n-a\n+b\n");
    ASSERT_FALSE(method.ok());
    EXPECT_TRUE(method.error().message().starts_with("missing.txt: open ")) << method.error().message();
    EXPECT_TRUE(base::is(method.error(), base::kNotExist));
}

// Links in the tree (a linked dependency directory, a link to a file outside)
// and paths that climb out never make a write land outside the tree.
TEST(PatchApplyInDir, NeverWritesOutsideTheTree) {
    // The outside file has a trailing blank on "secret", so a hunk that reaches it through a link
    // would make git refuse and fall through to the content path. The test therefore covers the
    // fallback's confinement as well.
    test::TempDir outside;
    test::TempDir dir;
    put(outside.path(), "f.txt", "secret  \nline\n");
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir / "linked").c_str()), 0);
    ASSERT_EQ(::symlink((outside / "f.txt").c_str(), (dir / "link.txt").c_str()), 0);
    const std::vector<std::string> diffs = {
        "--- a/linked/f.txt\n+++ b/linked/f.txt\n@@ -1,2 +1,2 @@\n secret\n-line\n+owned\n",
        "--- /dev/null\n+++ b/linked/new.txt\n@@ -0,0 +1 @@\n+owned\n",
        "--- a/linked/f.txt\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-secret\n-line\n",
        "--- a/link.txt\n+++ b/link.txt\n@@ -1,2 +1,2 @@\n secret\n-line\n+owned\n",
        "--- /dev/null\n+++ b/../escape.txt\n@@ -0,0 +1 @@\n+owned\n",
        "--- /dev/null\n+++ b/.git/hooks/pre-commit\n@@ -0,0 +1 @@\n+owned\n",
    };
    // Each diff has to fail with ErrUnsafePath specifically. Failing for any other reason would
    // not show that the path check fired.
    for (const auto& diff : diffs) {
        auto method = applyIn(dir.path(), diff);
        EXPECT_FALSE(method.ok()) << diff;
        if (!method.ok()) {
            EXPECT_TRUE(base::is(method.error(), base::ErrUnsafePath)) << method.error().message();
        }
    }
    // An absolute header path loses its first component like any other, so
    // git writes it inside the tree.
    (void)applyIn(dir.path(), "--- /dev/null\n+++ " + outside.path() + "/abs.txt\n@@ -0,0 +1 @@\n+inside\n");
    // The outside directory must still hold only f.txt, unchanged, so the absolute-path diff above
    // created nothing there.
    EXPECT_EQ(get(outside.path(), "f.txt"), "secret  \nline\n");
    EXPECT_EQ(entriesIn(outside.path()), 1u);
    EXPECT_FALSE(base::pathExists(dir / "../escape.txt"));
    EXPECT_FALSE(base::pathExists(dir / ".git"));
}

// Each StateMap entry is {content, exists, mode}, keyed by relative path. new.txt is recorded as
// absent, so the diff has to create it.
base::StateMap sampleBefore() {
    base::StateMap before;
    before["a.txt"] = {"1\n2\n3\n", true, 0100644};
    before["bin/run.sh"] = {"#!/bin/sh\necho hi\n", true, 0100755};
    before["gone.txt"] = {"bye\n", true, 0100644};
    before["untouched.txt"] = {"same\n", true, 0100644};
    before["new.txt"] = {"", false, 0};
    return before;
}

// gone.txt becomes absent (deleted), and new.txt appears. untouched.txt has no entry at all, so it
// must not show up in the diff.
base::StateMap sampleAfter() {
    base::StateMap after;
    after["a.txt"] = {"1\nTWO\n3\n", true, 0100644};
    after["bin/run.sh"] = {"#!/bin/sh\necho ho\n", true, 0100755};
    after["gone.txt"] = {"", false, 0100644};
    after["new.txt"] = {"fresh\n", true, 0};
    return after;
}

// Four paths change (a.txt, bin/run.sh, gone.txt, new.txt), so Parse yields 4 file patches.
// untouched.txt appears only in before and produces nothing.
TEST(PatchCanonical, RoundTripsThroughCheckAndApplyToStates) {
    const base::StateMap before = sampleBefore();
    const base::StateMap after = sampleAfter();
    auto diff = Canonical(bg, before, after);
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_NE(diff->find("--- a/a.txt\n+++ b/a.txt\n"), std::string::npos) << *diff;
    EXPECT_NE(diff->find("--- /dev/null\n+++ b/new.txt\n"), std::string::npos) << *diff;
    EXPECT_NE(diff->find("--- a/gone.txt\n+++ /dev/null\n"), std::string::npos) << *diff;
    EXPECT_EQ(diff->find("untouched"), std::string::npos);
    EXPECT_EQ(diff->find("old mode"), std::string::npos) << "modes are not part of the change";

    // What the engine stores must parse without refusal.
    auto parsed = Parse(*diff);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    EXPECT_EQ(parsed->size(), 4u);

    ASSERT_TRUE(CheckApplies(bg, before, *diff).ok());
    auto applied = ApplyToStates(bg, before, *diff);
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    // ApplyToStates reports every input path, the unchanged untouched.txt included, so the result
    // has the 5 entries of before.
    EXPECT_EQ(applied->size(), before.size());
    EXPECT_EQ(applied->at("a.txt").Content, "1\nTWO\n3\n");
    EXPECT_EQ(applied->at("bin/run.sh").Content, "#!/bin/sh\necho ho\n");
    EXPECT_EQ(applied->at("bin/run.sh").Mode, 0100755u);
    EXPECT_FALSE(applied->at("gone.txt").Exists);
    EXPECT_EQ(applied->at("gone.txt").Content, "");
    EXPECT_TRUE(applied->at("new.txt").Exists);
    EXPECT_EQ(applied->at("new.txt").Content, "fresh\n");
    EXPECT_EQ(applied->at("untouched.txt").Content, "same\n");
}

// The only entries in after are an identical a.txt and a still-absent new.txt. Paths missing from
// after are not treated as deletions, so nothing changed and ErrNoChange is returned.
TEST(PatchCanonical, NoChange) {
    const base::StateMap before = sampleBefore();
    base::StateMap after;
    after["a.txt"] = before.at("a.txt");
    after["new.txt"] = {"", false, 0};
    auto diff = Canonical(bg, before, after);
    ASSERT_FALSE(diff.ok());
    EXPECT_TRUE(base::is(diff.error(), ErrNoChange));
    EXPECT_EQ(diff.error().message(), "the patch changes nothing");
}

// a.txt is missing from after, yet no deletion is produced, because only the paths in after are
// compared. The exact text shows the git-style header, the index line and the file mode.
TEST(PatchCanonical, OnlyAfterPathsAppear) {
    base::StateMap before;
    before["a.txt"] = {"a\n", true, 0644};
    before["b.txt"] = {"b\n", true, 0644};
    base::StateMap after;
    after["b.txt"] = {"B\n", true, 0644};
    auto diff = Canonical(bg, before, after);
    ASSERT_TRUE(diff.ok());
    EXPECT_EQ(*diff, "diff --git a/b.txt b/b.txt\nindex 6178079..223b783 100644\n--- a/b.txt\n+++ b/b.txt\n"
                     "@@ -1 +1 @@\n-b\n+B\n");
}

// HOME points at a temporary directory whose .gitconfig excludes *.gen. HOME is restored right
// after Canonical and before any assertion, so a failing assertion cannot leave it changed for
// later tests.
TEST(PatchCanonical, TheUsersGitConfigurationDoesNotShapeTheDiff) {
    // A global excludes file that ignores *.gen would drop the new file from
    // the scratch repository's "add -A".
    test::TempDir home;
    ASSERT_TRUE(base::writeFile(home / ".gitconfig", "[core]\n\texcludesFile = " + (home / "ignore") + "\n").ok());
    ASSERT_TRUE(base::writeFile(home / "ignore", "*.gen\n").ok());
    const char* oldHome = std::getenv("HOME");
    const std::string saved = oldHome ? oldHome : "";
    ::setenv("HOME", home.path().c_str(), 1);
    base::StateMap before;
    before["out.gen"] = {"", false, 0};
    base::StateMap after;
    after["out.gen"] = {"generated\n", true, 0644};
    // With the user's excludes file in effect, "add -A" would skip out.gen, and the created file
    // would be missing from the diff.
    auto diff = Canonical(bg, before, after);
    ::setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(diff.ok()) << diff.error().message();
    EXPECT_NE(diff->find("+++ b/out.gen"), std::string::npos) << *diff;
}

TEST(PatchCheckApplies, RefusesStatesThatMovedOn) {
    auto diff = Canonical(bg, sampleBefore(), sampleAfter());
    ASSERT_TRUE(diff.ok());
    base::StateMap moved = sampleBefore();
    moved["a.txt"].Content = "1\n2 edited\n3\n";
    auto st = CheckApplies(bg, moved, *diff);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("git apply --check --whitespace=nowarn -: exit status 1: error: patch failed: a.txt:1"))
        << st.error().message();
    auto applied = ApplyToStates(bg, moved, *diff);
    ASSERT_FALSE(applied.ok());
    EXPECT_TRUE(applied.error().message().starts_with("git apply --recount --whitespace=nowarn -: ")) << applied.error().message();
}

// The diff also creates other.txt, which is not an input path, so the result holds only a.txt.
// a.txt keeps its 0100600 mode, because the diff sets no mode.
TEST(PatchApplyToStates, ReportsOnlyInputPaths) {
    base::StateMap states;
    states["a.txt"] = {"x\n", true, 0100600};
    auto applied = ApplyToStates(bg, states,
                                 "diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-x\n+y\n"
                                 "diff --git a/other.txt b/other.txt\nnew file mode 100644\n--- /dev/null\n+++ b/other.txt\n"
                                 "@@ -0,0 +1 @@\n+z\n");
    ASSERT_TRUE(applied.ok()) << applied.error().message();
    ASSERT_EQ(applied->size(), 1u);
    EXPECT_EQ(applied->at("a.txt").Content, "y\n");
    EXPECT_EQ(applied->at("a.txt").Mode, 0100600u);
}

TEST(PatchScratchTrees, AreRemovedOnEveryWayOut) {
    test::TempDir tmp;
    // ScopedTmpDir points at tmp for the rest of the test. Each of the three entry points is run
    // once to succeed and once to fail, and Canonical is also run on the unsafe path "../x".
    // Afterwards tmp must be empty.
    testing::ScopedTmpDir scoped(tmp.path());
    const base::StateMap before = sampleBefore();
    auto diff = Canonical(bg, before, sampleAfter());
    ASSERT_TRUE(diff.ok());
    EXPECT_FALSE(Canonical(bg, before, before).ok());
    EXPECT_TRUE(CheckApplies(bg, before, *diff).ok());
    EXPECT_FALSE(CheckApplies(bg, sampleAfter(), *diff).ok());
    EXPECT_TRUE(ApplyToStates(bg, before, *diff).ok());
    EXPECT_FALSE(ApplyToStates(bg, sampleAfter(), *diff).ok());
    base::StateMap bad;
    bad["../x"] = {"x", true, 0644};
    EXPECT_FALSE(Canonical(bg, bad, bad).ok());
    EXPECT_EQ(entriesIn(tmp.path()), 0u);
}

// git() errors carry the arguments, the exit status (128 here) and git's message. gitApply with
// true runs the "--check" form, as its error prefix shows.
TEST(PatchGit, ErrorsNameTheCommand) {
    test::TempDir dir;
    auto out = git(bg, dir.path(), {"rev-parse", "HEAD"});
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().message().starts_with("git rev-parse HEAD: exit status 128: fatal: not a git repository"))
        << out.error().message();
    auto st = gitApply(bg, dir.path(), "not a diff\n", true);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("git apply --check --whitespace=nowarn -: exit status 128: ")) << st.error().message();
}

}  // namespace
}  // namespace kov::patch
