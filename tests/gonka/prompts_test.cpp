/*
 * Checks the prompt builders. TruncateLines keeps whole lines while their token counts fit a
 * budget and notes how many lines it dropped. ReadinessQuestion and RoutingQuestion trim the task,
 * fence or list the change and file contents, and truncate long parts so the question stays within
 * a token limit.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gonka/prompts.hpp"
#include "tokens/tokens.hpp"

namespace kov::gonka {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

TEST(GonkaTruncateLines, CutsAtTheFirstLineOverTheBudget) {
    // Each line is measured together with its newline, so a budget of a + b keeps the first two
    // lines and reports the third as truncated.
    const size_t a = tokens::Count("alpha beta\n"), b = tokens::Count("gamma\n"), c = tokens::Count("delta epsilon\n");
    const std::string text = "alpha beta\ngamma\ndelta epsilon";
    struct Case {
        std::string text;
        size_t limit;
        std::string want;
    };
    // When even the first line is over budget, the kept part is empty and the note counts all
    // three lines.
    const std::vector<Case> cases = {
        {text, a + b + c, text},                                   // exactly the budget: whole
        {text + "\n\n\n", 1000, text},                             // trailing newlines dropped
        {"a\nb\n\n\n", 1000, "a\nb"},
        {text, a + b + c - 1, "alpha beta\ngamma\n… 1 more lines truncated"},
        {text, a + b, "alpha beta\ngamma\n… 1 more lines truncated"},
        {text, a, "alpha beta\n… 2 more lines truncated"},
        {text, a - 1, "\n… 3 more lines truncated"},              // the first line alone is over
        {"x\n\ny", 1000, "x\n\ny"},                                // blank lines inside are kept
    };
    for (const auto& c : cases) EXPECT_EQ(TruncateLines(c.text, c.limit), c.want) << c.limit;
}

TEST(GonkaPrompts, ReadinessQuestion) {
    EXPECT_EQ(ReadinessQuestion("  add a flag \n", "--- a/x\n+++ b/x\n", "test", false, "exec only"),
              "TASK:\nadd a flag\n\n"
              "PROPOSED CHANGE (unified diff):\n```diff\n--- a/x\n+++ b/x\n```\n\n"
              "CHECK `test`: failed (exec only).\n\n"
              "QUESTION: Does this change correctly and completely accomplish the task, including edge cases, "
              "without breaking existing behaviour? Answer Yes or No.");
    EXPECT_THAT(ReadinessQuestion("t", "d", "lint", true, ""), HasSubstr("CHECK `lint`: passed.\n\n"));
    EXPECT_THAT(ReadinessQuestion("t", "d", "lint", true, "", {".env", "certs/a.pem"}),
                HasSubstr("```diff\nd\n```\nWITHHELD: the changes to .env, certs/a.pem are not shown (secret files never "
                          "leave this machine).\n\nCHECK `lint`: passed.\n\n"));

    // Seven thousand diff lines are far over the limit. The diff is cut inside its fence, and the
    // whole question stays at or under 6200 tokens.
    std::string longDiff;
    for (int i = 0; i < 7000; ++i) longDiff += "+line " + std::to_string(i) + "\n";
    const std::string q = ReadinessQuestion("t", longDiff, "test", true, "");
    EXPECT_THAT(q, HasSubstr(" more lines truncated\n```\n\n"));
    EXPECT_LE(tokens::Count(q), 6200u);
}

TEST(GonkaPrompts, RoutingQuestion) {
    // A file marked new appears as (new) and gets no content section. An existing file shows its
    // line count and content, and the task is trimmed of spaces.
    const std::vector<RoutingFile> files = {{"a.go", "x\ny", true}, {"b.go", "", false}};
    EXPECT_EQ(RoutingQuestion(" fix the parser ", files),
              "TASK: fix the parser\n"
              "FILES: a.go (2 lines), b.go (new)\n"
              "=== a.go ===\nx\ny\n"
              "QUESTION: Can this change be made correctly in a single patch using only these files? "
              "Answer Yes or No.");

    std::vector<RoutingFile> big = {{"big.txt", "", true}};
    // 5000 lines, each ending in a newline, are reported as 5001 lines, so the empty text after
    // the last newline counts as a line.
    for (int i = 0; i < 5000; ++i) big[0].Content += "word " + std::to_string(i) + "\n";
    const std::string q = RoutingQuestion("t", big);
    EXPECT_THAT(q, HasSubstr("FILES: big.txt (5001 lines)\n=== big.txt ===\nword 0\n"));
    EXPECT_THAT(q, HasSubstr(" more lines truncated\nQUESTION: "));
    EXPECT_THAT(q, EndsWith("Answer Yes or No."));
}

}  // namespace
}  // namespace kov::gonka
