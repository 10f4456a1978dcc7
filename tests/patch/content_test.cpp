/*
 * Tests ApplyContent, which applies hunks to text without git, and locate, which finds where a
 * block of lines sits in a file. locate tries three matchers in turn: exact, trailing blanks
 * ignored, then surrounding blanks ignored. Within the first matcher that finds anything, it takes
 * the start nearest the wanted index, at or after first, and the earlier start on a tie. Each
 * hunk's search starts just past the previous hunk's replacement, and positions shift by the lines
 * added or removed so far. The naive namespace restates these rules directly, and a random test
 * holds the real implementation to them.
 */
#include <gtest/gtest.h>

#include <random>

#include "base/strings.hpp"
#include "patch/content.hpp"

namespace kov::patch {
namespace {

// NewStart simply copies OldStart, and the line counts keep their defaults. Only OldStart and
// Lines matter to the content matcher.
Hunk hunk(int64_t oldStart, std::vector<std::string> lines) {
    Hunk h;
    h.OldStart = oldStart;
    h.NewStart = oldStart;
    h.Lines = std::move(lines);
    return h;
}

// Records a failure as a test failure and returns an empty string, so the EXPECT_EQ that follows
// still runs.
std::string applyOk(std::string_view content, const std::vector<Hunk>& hunks) {
    auto r = ApplyContent(content, hunks);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r ? *r : std::string();
}

TEST(PatchContent, ReplacesAtTheHeaderLine) {
    EXPECT_EQ(applyOk("a\nb\nc\n", {hunk(2, {" a", "-b", "+B", " c"})}), "a\nB\nc\n");
    EXPECT_EQ(applyOk("a\nb\nc\n", {hunk(1, {"-a", "-b", "-c"})}), "");
}

TEST(PatchContent, TrailingBlankContextKeepsTheFilesOwnLines) {
    // The file has trailing blanks on its context lines, the hunk does not:
    // the second matcher finds it and the context stays as the file had it.
    EXPECT_EQ(applyOk("int f() {  \n  return 1;\t\n}\n", {hunk(1, {" int f() {", "-  return 1;", "+  return 2;", " }"})}),
              "int f() {  \n  return 2;\n}\n");
    // Surrounding blanks (re-indented context) through the third.
    EXPECT_EQ(applyOk("    x = 1\n    y = 2\n", {hunk(1, {" x = 1", "-y = 2", "+    y = 3"})}), "    x = 1\n    y = 3\n");
}

// "v " at index 0 is exactly at the wanted index, but it matches only loosely. The exact matcher
// is tried first and finds "v" at index 1, so index 1 wins.
TEST(PatchContent, AnExactMatchWinsOverANearerLooseOne) {
    EXPECT_EQ(applyOk("v \nv\n", {hunk(1, {"-v", "+w"})}), "v \nw\n");
}

// 0-based, "dup" sits at indices 2 and 7. hunk(7) wants index 6 (distances 4 and 1) and picks 7.
// hunk(4) wants index 3 (distances 1 and 4) and picks 2.
TEST(PatchContent, NearestOfTwoOccurrences) {
    const std::string file = "x\nx\ndup\ny\ny\ny\ny\ndup\nz\n";  // "dup" at lines 3 and 8
    EXPECT_EQ(applyOk(file, {hunk(7, {"-dup", "+DUP"})}), "x\nx\ndup\ny\ny\ny\ny\nDUP\nz\n");
    EXPECT_EQ(applyOk(file, {hunk(4, {"-dup", "+DUP"})}), "x\nx\nDUP\ny\ny\ny\ny\ndup\nz\n");
    // Line 5.5 is not expressible; line 5 and 6 are at distances 2/3 and 3/2.
    EXPECT_EQ(applyOk(file, {hunk(5, {"-dup", "+DUP"})}), "x\nx\nDUP\ny\ny\ny\ny\ndup\nz\n");
    EXPECT_EQ(applyOk(file, {hunk(6, {"-dup", "+DUP"})}), "x\nx\ndup\ny\ny\ny\ny\nDUP\nz\n");
    // Equal distance: the earlier one. "dup" at lines 2 and 4, header line 3.
    EXPECT_EQ(applyOk("a\ndup\nb\ndup\nc\n", {hunk(3, {"-dup", "+DUP"})}), "a\nDUP\nb\ndup\nc\n");
}

// The first hunk replaces index 2, so the next search starts at index 3. The second hunk's "a"
// sits at index 0, so it is not found.
TEST(PatchContent, HunksMustBeInFileOrder) {
    // The second hunk's lines occur only before the end of the first one's
    // replacement.
    auto r = ApplyContent("a\nb\nc\nd\n", {hunk(3, {"-c", "+C"}), hunk(1, {"-a", "+A"})});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hunk 2 does not match the file content");
    // And a hunk cannot match inside lines an earlier hunk added.
    r = ApplyContent("a\nb\n", {hunk(1, {" a", "+new"}), hunk(2, {"-new", "+x"})});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hunk 2 does not match the file content");
}

// The first hunk applies, but the context " q" appears nowhere. Errors number hunks from 1.
TEST(PatchContent, NoMatchAtAll) {
    auto r = ApplyContent("a\nb\n", {hunk(1, {"-a", "+A"}), hunk(2, {" q", "-b"})});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hunk 2 does not match the file content");
}

// Content counts as newline-terminated when it is empty or ends in "\n". A newline is added back
// only when that holds and lines remain. So "a\nb" stays unterminated, insertions into "" gain
// one, and deleting "only" leaves "".
TEST(PatchContent, FinalNewlineStateIsKept) {
    EXPECT_EQ(applyOk("a\nb", {hunk(2, {"-b", "+c"})}), "a\nc");
    EXPECT_EQ(applyOk("a\nb", {hunk(2, {" b", "+c"})}), "a\nb\nc");
    EXPECT_EQ(applyOk("a\nb\n", {hunk(2, {"-b", "+c"})}), "a\nc\n");
    EXPECT_EQ(applyOk("", {hunk(0, {"+one", "+two"})}), "one\ntwo\n");
    EXPECT_EQ(applyOk("", {}), "");
    EXPECT_EQ(applyOk("only", {hunk(1, {"-only"})}), "");
}

// A pure insertion goes after 1-based line OldStart plus the offset so far. 0 means the top, and
// positions past the end are clamped to the end (99 → after 7).
TEST(PatchContent, PureInsertions) {
    const std::string file = "1\n2\n3\n4\n5\n6\n7\n";
    EXPECT_EQ(applyOk(file, {hunk(0, {"+top"})}), "top\n1\n2\n3\n4\n5\n6\n7\n");
    EXPECT_EQ(applyOk(file, {hunk(5, {"+after5"})}), "1\n2\n3\n4\n5\nafter5\n6\n7\n");
    EXPECT_EQ(applyOk(file, {hunk(99, {"+end"})}), "1\n2\n3\n4\n5\n6\n7\nend\n");
    // Shifted by an earlier hunk that added two lines.
    EXPECT_EQ(applyOk(file, {hunk(1, {" 1", "+a", "+b"}), hunk(5, {"+after5"})}),
              "1\na\nb\n2\n3\n4\n5\nafter5\n6\n7\n");
    // An insertion point before the end of the previous hunk goes to its end.
    EXPECT_EQ(applyOk(file, {hunk(4, {"-4", "+four"}), hunk(2, {"+x"})}), "1\n2\n3\nfour\nx\n5\n6\n7\n");
    // Lines removed at the top pull a later insertion point below zero.
    EXPECT_EQ(applyOk(file, {hunk(1, {"-1", "-2", "-3", "-4"}), hunk(2, {"+x"})}), "x\n5\n6\n7\n");
}

// Each case is {block, wanted, first, want}. {a,b} wanting 1 ties between indices 0 and 2 and
// takes 0. {c} matches "  c" only under the third matcher. {a} with first 3 finds no exact match
// from index 3 on, so it takes "a  " at index 4. An empty block, or one longer than the file,
// gives -1.
TEST(PatchContent, Locate) {
    const std::vector<std::string_view> lines = {"a", "b", "a", "b", "a  ", "  c"};
    struct Case {
        std::vector<std::string_view> block;
        int64_t wanted, first, want;
    };
    const std::vector<Case> cases = {
        {{"a", "b"}, 0, 0, 0}, {{"a", "b"}, 2, 0, 2}, {{"a", "b"}, 1, 0, 0},  {{"a", "b"}, 0, 1, 2},
        {{"a", "b"}, 9, 3, -1}, {{"c"}, 0, 0, 5},      {{"a"}, 5, 3, 4},       {{"b", "a"}, 3, 0, 1},
        {{"a", "b", "a", "b", "a", "c", "x"}, 0, 0, -1}, {{"a"}, -5, 0, 0}, {{}, 0, 0, -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(locate(lines, c.block, c.wanted, c.first), c.want)
            << base::join(std::vector<std::string>(c.block.begin(), c.block.end()), "|") << " wanted " << c.wanted;
    }
}

// The matching rules written the plain way, to hold the indexed search to.
namespace naive {

// Strips only spaces and tabs, and only from the right. trimSpace, used by the third matcher,
// works on both ends.
std::string_view rstrip(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Returns from the first matcher that finds any start, scanning every start from max(first, 0).
// Only a strictly smaller distance replaces the best start so far, so ties keep the earlier start.
int64_t locate(const std::vector<std::string_view>& lines, const std::vector<std::string_view>& block, int64_t wanted,
               int64_t first) {
    for (int matcher = 0; matcher < 3; ++matcher) {
        auto eq = [&](std::string_view a, std::string_view b) {
            if (matcher == 0) return a == b;
            if (matcher == 1) return rstrip(a) == rstrip(b);
            return base::trimSpace(a) == base::trimSpace(b);
        };
        int64_t best = -1;
        for (int64_t s = std::max<int64_t>(first, 0); s + static_cast<int64_t>(block.size()) <=
                                                       static_cast<int64_t>(lines.size());
             ++s) {
            // ok starts false for an empty block, so an empty block never matches.
            bool ok = !block.empty();
            for (size_t j = 0; ok && j < block.size(); ++j) ok = eq(lines[s + j], block[j]);
            if (ok && (best < 0 || std::abs(s - wanted) < std::abs(best - wanted))) best = s;
        }
        if (best >= 0) return best;
    }
    return -1;
}

// offset is the lines added minus lines removed so far. floor is the index just past the last
// replacement or insertion, where the next hunk may start.
Result<std::string> apply(std::string_view content, const std::vector<Hunk>& hunks) {
    bool nl = content.empty() || content.back() == '\n';
    std::vector<std::string> lines;
    for (auto p : base::split(content, '\n')) lines.emplace_back(p);
    if (nl) lines.pop_back();
    int64_t offset = 0, floor = 0;
    for (size_t k = 0; k < hunks.size(); ++k) {
        const Hunk& h = hunks[k];
        auto oldB = h.oldBlock();
        auto newB = h.newBlock();
        if (!oldB.empty()) {
            std::vector<std::string_view> lv(lines.begin(), lines.end()), bv(oldB.begin(), oldB.end());
            // Turns the 1-based header line, shifted by the offset, into a 0-based wanted index.
            int64_t pos = locate(lv, bv, h.OldStart + offset - 1, floor);
            if (pos < 0) return errorf("hunk {} does not match the file content", k + 1);
            std::vector<std::string> repl;
            int64_t cur = pos;
            for (const auto& l : h.Lines) {
                // Context lines copy the file's own line rather than the hunk's text, which keeps
                // the file's blanks. An empty hunk line counts as context.
                if (l.empty() || l[0] == ' ') repl.push_back(lines[cur++]);
                else if (l[0] == '-') ++cur;
                else if (l[0] == '+') repl.push_back(l.substr(1));
            }
            lines.erase(lines.begin() + pos, lines.begin() + pos + static_cast<int64_t>(oldB.size()));
            lines.insert(lines.begin() + pos, repl.begin(), repl.end());
            offset += static_cast<int64_t>(repl.size()) - static_cast<int64_t>(oldB.size());
            floor = pos + static_cast<int64_t>(repl.size());
        } else {
            // OldStart 0 means the top and ignores the offset. Otherwise, inserting after 1-based
            // line N lands at index N plus the offset.
            int64_t start = h.OldStart == 0 ? 0 : h.OldStart + offset;
            // The floor wins when it lies past the insertion point. Otherwise the point is clamped
            // to the file's length.
            int64_t at = floor > start ? floor : std::min<int64_t>(start, static_cast<int64_t>(lines.size()));
            lines.insert(lines.begin() + at, newB.begin(), newB.end());
            offset += static_cast<int64_t>(newB.size());
            floor = at + static_cast<int64_t>(newB.size());
        }
    }
    std::string out = base::join(lines, "\n");
    if (nl && !lines.empty()) out += "\n";
    return out;
}

}  // namespace naive

// Random files over a tiny alphabet with blank variants, so that repeats,
// near misses and every matcher come up often.
TEST(PatchContent, AgreesWithThePlainRulesOnRandomInputs) {
    // A fixed seed, so a failure can be reproduced from its round number.
    std::mt19937 rng(12345);
    // Near-duplicates ("a", "a ", " a", "b\t") make the second and third matchers decide often. ""
    // adds empty lines.
    const std::vector<std::string> alphabet = {"a", "b", "a ", " a", "b\t", "", "c"};
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::string> file(pick(12));
        for (auto& l : file) l = alphabet[pick(alphabet.size())];
        std::string content = base::join(file, "\n");
        // About two in three non-empty files end with a newline, so both newline states get
        // tested.
        if (pick(3) != 0 && !file.empty()) content += "\n";

        std::vector<std::string_view> lines;
        {
            auto pieces = base::split(content, '\n');
            bool nl = content.empty() || content.back() == '\n';
            if (nl) pieces.pop_back();
            lines.assign(pieces.begin(), pieces.end());
        }
        std::vector<std::string_view> block(pick(4));
        for (auto& l : block) l = alphabet[pick(alphabet.size())];
        // wanted runs from -3 to 12 and first from 0 to 7. This covers negative targets, and
        // starts past the end of short files.
        int64_t wanted = static_cast<int64_t>(pick(16)) - 3, first = static_cast<int64_t>(pick(8));
        ASSERT_EQ(locate(lines, block, wanted, first), naive::locate(lines, block, wanted, first)) << "round " << round;

        std::vector<Hunk> hunks(pick(4));
        for (auto& h : hunks) {
            h.OldStart = static_cast<int64_t>(pick(14));
            for (size_t i = pick(5); i > 0; --i) {
                static const char kMarks[] = {' ', '-', '+', ' '};
                char mark = kMarks[pick(4)];
                std::string text = alphabet[pick(alphabet.size())];
                // One line in eight is empty, which both implementations treat as context.
                h.Lines.push_back(pick(8) == 0 ? std::string() : mark + text);
            }
        }
        auto got = ApplyContent(content, hunks);
        auto want = naive::apply(content, hunks);
        // The two must agree on success, and then on the exact text or the exact error message.
        ASSERT_EQ(got.ok(), want.ok()) << "round " << round;
        if (got) {
            ASSERT_EQ(*got, *want) << "round " << round;
        } else {
            ASSERT_EQ(got.error().message(), want.error().message()) << "round " << round;
        }
    }
}

}  // namespace
}  // namespace kov::patch
