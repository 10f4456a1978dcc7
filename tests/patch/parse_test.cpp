/*
 * Tests Extract, which pulls a unified diff out of a model reply, and Parse, which splits a diff
 * into FilePatch records with their hunks. Also tests headerPath, which cleans a header path.
 * Extract skips <think> reasoning and prefers a fenced diff, falling back to scanning lines. Parse
 * refuses binary, rename, copy and mode changes, and headers without hunks, with ErrUnsupported.
 * It reports ErrNoDiff when there is no header pair at all.
 */
#include <gtest/gtest.h>

#include "patch/parse.hpp"

namespace kov::patch {
namespace {

using Lines = std::vector<std::string>;

// On failure, records it and returns an empty list, so later size checks fail visibly instead of
// crashing.
std::vector<FilePatch> parseOk(std::string_view diff) {
    auto r = Parse(diff);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r ? *r : std::vector<FilePatch>{};
}

// The fenced diff inside <think> is ignored. The fence after the reasoning is returned without its
// ``` lines.
TEST(PatchExtract, TakesTheFencedDiffAfterReasoning) {
    const std::string reply =
        "<think>maybe\n```diff\n--- a/wrong.txt\n+++ b/wrong.txt\n@@ -1 +1 @@\n-x\n+y\n```\n</think>\n"
        "Here is the change:\n```diff\n--- a/right.txt\n+++ b/right.txt\n@@ -1 +1 @@\n-a\n+b\n```\nDone.";
    auto diff = Extract(reply);
    ASSERT_TRUE(diff.ok());
    EXPECT_EQ(*diff, "--- a/right.txt\n+++ b/right.txt\n@@ -1 +1 @@\n-a\n+b\n");
}

// In the line-scan fallback, everything from the first header to the end is kept, closing fence
// included. The same holds for prose after an unfenced diff.
TEST(PatchExtract, Cases) {
    struct Case {
        std::string name, reply, want;
    };
    const std::vector<Case> cases = {
        {"unlabelled first fence without a diff falls back to the line scan",
         "Run:\n```\nmake\n```\nthen\n```\n--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n```\n",
         "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n```\n"},
        {"patch fence with blanks after the info word", "x\n```patch  \n--- f\n+++ f\n```", "--- f\n+++ f\n"},
        {"unfenced diff keeps the prose after it", "intro\ndiff --git a/f b/f\n--- a/f\nbye",
         "diff --git a/f b/f\n--- a/f\nbye"},
        {"a closing tag without its opening drops what came before",
         "--- a/fake\n</think>\n--- a/real\n+++ b/real\n", "--- a/real\n+++ b/real\n"},
        {"several reasoning blocks", "<think>--- a</think>x<think>--- b</think>\n--- c\n", "--- c\n"},
    };
    for (const auto& c : cases) {
        auto diff = Extract(c.reply);
        ASSERT_TRUE(diff.ok()) << c.name;
        EXPECT_EQ(*diff, c.want) << c.name;
    }
}

// Each reply here lacks an unindented header outside reasoning: empty, prose only, a diff only
// inside <think>, and an indented "---".
TEST(PatchExtract, NoDiff) {
    for (std::string reply : {"", "just prose\n", "<think>--- a/f\n+++ b/f</think>prose", " --- indented\n"}) {
        auto diff = Extract(reply);
        ASSERT_FALSE(diff.ok()) << reply;
        EXPECT_TRUE(base::is(diff.error(), ErrNoDiff));
        EXPECT_EQ(diff.error().message(), "no unified diff in the reply");
    }
}

// Tab-separated timestamps are dropped from paths, and text after the closing "@@" is ignored.
// "-20 +21" with no counts means one line each. oldBlock is context plus removed lines, newBlock
// is context plus added lines, both with their marks stripped.
TEST(PatchParse, FilesHunksAndPaths) {
    auto files = parseOk(
        "diff --git a/src/x.go b/src/x.go\nindex 1..2 100644\n"
        "--- a/src/x.go\t2024-01-01 10:00:00\n+++ b/src/x.go\t2024-01-02\n"
        "@@ -3,4 +3,5 @@ func main() {\n ctx\n-old\n+new\n+more\n@@ -20 +21 @@\n-z\n+zz\n"
        "--- /dev/null\n+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n"
        "--- a/gone.txt\n+++ /dev/null\n@@ -1 +0,0 @@\n-bye\n");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].OldPath, "src/x.go");
    EXPECT_EQ(files[0].NewPath, "src/x.go");
    ASSERT_EQ(files[0].Hunks.size(), 2u);
    const Hunk& h = files[0].Hunks[0];
    EXPECT_EQ((std::array{h.OldStart, h.OldLines, h.NewStart, h.NewLines}), (std::array<int64_t, 4>{3, 4, 3, 5}));
    EXPECT_EQ(h.Lines, (Lines{" ctx", "-old", "+new", "+more"}));
    EXPECT_EQ(h.oldBlock(), (Lines{"ctx", "old"}));
    EXPECT_EQ(h.newBlock(), (Lines{"ctx", "new", "more"}));
    const Hunk& h2 = files[0].Hunks[1];
    EXPECT_EQ((std::array{h2.OldStart, h2.OldLines, h2.NewStart, h2.NewLines}), (std::array<int64_t, 4>{20, 1, 21, 1}));

    EXPECT_TRUE(files[1].Creates());
    EXPECT_FALSE(files[1].Deletes());
    EXPECT_EQ(files[1].Path(), "new.txt");
    EXPECT_TRUE(files[2].Deletes());
    EXPECT_EQ(files[2].Path(), "gone.txt");
}

// Parse does not check header counts against the body. ApplyInDir's git path is then left to cope
// with them.
TEST(PatchParse, WrongCountsAreStoredAsWritten) {
    auto files = parseOk("--- a/f\n+++ b/f\n@@ -1,9 +1,7 @@\n-a\n+b\n");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Hunks[0].OldLines, 9);
    EXPECT_EQ(files[0].Hunks[0].NewLines, 7);
    EXPECT_EQ(files[0].Hunks[0].Lines, (Lines{"-a", "+b"}));
}

TEST(PatchParse, BlankLines) {
    // Inside a hunk before a body line: an empty context line. At the end of
    // the diff: the hunk ends.
    auto files = parseOk("--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n a\n\n-b\n+c\n\n");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].Hunks[0].Lines, (Lines{" a", "", "-b", "+c"}));

    // Before the next file's header the blank is taken as context of the
    // last hunk, because the header starts with "-".
    files = parseOk("--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-c\n+d\n");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Hunks[0].Lines, (Lines{"-a", "+b", ""}));
    EXPECT_EQ(files[1].Hunks[0].Lines, (Lines{"-c", "+d"}));
}

// Inside a hunk, "--- old" followed by "+++ new" starts a new file, which ends the first hunk.
TEST(PatchParse, RemovedDashDashLineBeforeAddedPlusPlusLineIsAFileHeader) {
    auto files = parseOk("--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\n--- old\n+++ new\n@@ -1 +1 @@\n-p\n+q\n");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].Hunks[0].Lines, (Lines{" x"}));
    EXPECT_EQ(files[1].OldPath, "old");
    EXPECT_EQ(files[1].NewPath, "new");
    EXPECT_EQ(files[1].Hunks[0].Lines, (Lines{"-p", "+q"}));
    // Without a hunk after it, the accidental header has none.
    auto r = Parse("--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n x\n--- old\n+++ new\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "unsupported patch: new has no hunks");
}

TEST(PatchParse, MarkersAndProse) {
    auto files = parseOk(
        "Some prose\n--- a/f\r\n+++ b/f\r\n@@ -1,2 +1,2 @@\r\n-a\r\n\\ No newline at end of file\r\n+b\r\n"
        "\\ No newline at end of file\r\nThat is all.\n@@ not a header\n");
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(files[0].Hunks.size(), 1u);
    EXPECT_EQ(files[0].Hunks[0].Lines, (Lines{"-a", "+b"}));
}

// The message names the marker that was found. A marker in prose after a valid diff is refused
// too. A header with no hunks, whether a deletion or one directly followed by another header, is
// refused.
TEST(PatchParse, Refusals) {
    const std::string body = "--- a/f\n+++ b/f\n@@ -1 +1 @@\n-a\n+b\n";
    struct Case {
        std::string diff, message;
    };
    const std::vector<Case> cases = {
        {"diff --git a/x b/x\nGIT binary patch\nliteral 1\n", "unsupported patch: GIT binary patch"},
        {"Binary files a/x and b/x differ\n", "unsupported patch: Binary files"},
        {"diff --git a/x b/y\nsimilarity index 90%\nrename from x\nrename to y\n" + body,
         "unsupported patch: rename from"},
        {"rename to y\n" + body, "unsupported patch: rename to"},
        {"diff --git a/x b/y\ncopy from x\ncopy to y\n", "unsupported patch: copy from"},
        {"diff --git a/x b/x\nold mode 100644\nnew mode 100755\n", "unsupported patch: old mode"},
        {"new mode 100755\n" + body, "unsupported patch: new mode"},
        {body + "\nBy the way:\nrename from here is refused too.\n", "unsupported patch: rename from"},
        {"--- a/f\n+++ /dev/null\n", "unsupported patch: f has no hunks"},
        {"--- a/f\n+++ b/f\n--- a/g\n+++ b/g\n@@ -1 +1 @@\n-a\n+b\n", "unsupported patch: f has no hunks"},
    };
    for (const auto& c : cases) {
        auto r = Parse(c.diff);
        ASSERT_FALSE(r.ok()) << c.diff;
        EXPECT_TRUE(base::is(r.error(), ErrUnsupported)) << c.diff;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(PatchParse, OtherFailures) {
    // A hunk header before any file header is an error that gives its 1-based line.
    auto r = Parse("text\n@@ -1 +1 @@\n-a\n");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hunk before file header at line 2");

    // No header pair at all, including "---" without a following "+++", counts as no diff rather
    // than as a malformed one.
    for (std::string diff : {"", "no diff here\n", "--- a/f\nno plus line\n"}) {
        r = Parse(diff);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(base::is(r.error(), ErrNoDiff)) << diff;
    }
}

// Only creation may have no hunks, since it creates an empty file. Other headers without hunks are
// refused above.
TEST(PatchParse, CreatingAnEmptyFileNeedsNoHunks) {
    auto files = parseOk("--- /dev/null\n+++ b/empty.txt\n");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].Creates());
    EXPECT_TRUE(files[0].Hunks.empty());
}

// The oversized start does not fail parsing. The test only requires it to end up above 2^40.
TEST(PatchParse, HugeHeaderNumbersSaturate) {
    auto files = parseOk("--- a/f\n+++ b/f\n@@ -99999999999999999999999,1 +1 @@\n-a\n");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_GT(files[0].Hunks[0].OldStart, int64_t{1} << 40);
}

// Strips surrounding whitespace, a leading "a/" or "b/", and anything from a tab on. "/dev/null",
// other prefixes such as "c/", and quoted names stay as written, and "a/" becomes "".
TEST(PatchCleanPath, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/src/x.go", "src/x.go"},   {"b/src/x.go", "src/x.go"},       {"  a/x \n", "x"},
        {"x.go\t2024-01-01", "x.go"}, {"/dev/null", "/dev/null"},       {"/dev/null\t1970", "/dev/null"},
        {"c/x.go", "c/x.go"},         {"\"a/quoted\"", "\"a/quoted\""}, {"a/", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(headerPath(in), want) << in;
}

}  // namespace
}  // namespace kov::patch
