/*
 * Checks Extract, which turns one choice's per-token log-probabilities into a raw Yes-versus-No
 * log-odds using the label table from LabelsFor, and also checks its helpers tokenID and
 * skippable. Responses are built with tok, filler and answer. Each Case pairs a response with
 * either the expected raw value or the expected error message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "gonka/logprobs.hpp"
#include "gonka/transistor.hpp"

namespace kov::gonka {
namespace {

// Token ids of the table: "Yes" 10240, " Yes" 11608, "No" 4484, " No" 3011.
TokenLogprob tok(const std::string& token, const std::string& text, double logprob,
                 std::vector<TopLogprob> tops = {}) {
    TokenLogprob t;
    t.token = token;
    // bytes carries the token's text separately from its token string, and Extract reads the text
    // from bytes, as the case with token "x" and text " " shows.
    for (unsigned char c : text) t.bytes.push_back(c);
    t.logprob = logprob;
    t.top_logprobs = std::move(tops);
    return t;
}

// A token whose id is outside the label table and whose text is not skippable, so each one counts
// as a miss in the walk.
TokenLogprob filler(const std::string& text = "Maybe") { return tok("44444", text, -0.01); }

Response answer(std::vector<TokenLogprob> tokens, ChoiceMessage msg = {}) {
    Response r;
    Choice c;
    c.message = std::move(msg);
    // answer({}) gives a choice whose logprobs are present but empty, which Extract reports as
    // logprobs_missing, just as it does when they are reset.
    c.logprobs = ChoiceLogprobs{std::move(tokens)};
    r.choices.push_back(std::move(c));
    return r;
}

struct Case {
    Case(std::string n, Response r, double v, std::string e = "")
        : name(std::move(n)), response(std::move(r)), raw(v), err(std::move(e)) {}
    std::string name;
    Response response;
    double raw = 0;
    std::string err;  // empty: a raw value is expected
};

TEST(GonkaExtract, WorkedExamples) {
    auto found = LabelsFor("deepseek-ai/DeepSeek-V4-Flash-0731");
    ASSERT_TRUE(found.ok());
    const Labels labels = *found;
    // When only Yes is seen, No is the residual: 1 minus the listed mass e^-0.1 + (0.99 - e^-0.1 -
    // 0.02) + 0.02 = 0.99, so No is 0.01 and raw = -0.1 - ln 0.01, about 4.51.
    const double yesOnly = -0.1 - std::log(0.01);
    // raw is ln P(Yes) - ln P(No), so the first case gives -0.1 - (-2.5) = 2.4. Forms of one label
    // add up, so 0.5 + 0.3 against 0.1 gives ln 8. A Yes at logprob 0 leaves a zero residual,
    // which is clamped to e^-20, hence 20.
    const std::vector<Case> cases = {
        {"yes sampled, no among the alternatives",
         answer({tok("10240", "Yes", -0.1, {{"10240", -0.1}, {"4484", -2.5}})}), 2.4},
        {"no sampled, yes among the alternatives",
         answer({tok("3011", " No", -0.2, {{"3011", -0.2}, {"11608", -1.7}})}), -1.5},
        {"yes forms add up", answer({tok("10240", "Yes", std::log(0.5), {{"11608", std::log(0.3)}, {"3011", std::log(0.1)}})}),
         std::log(0.8 / 0.1)},
        {"only yes: the residual stands for no",
         answer({tok("10240", "Yes", -0.1, {{"4321", std::log(0.99 - std::exp(-0.1) - 0.02)}, {"4322", std::log(0.02)}})}),
         yesOnly},
        {"only no: the residual stands for yes",
         answer({tok("4484", "No", -0.1, {{"4321", std::log(0.99 - std::exp(-0.1) - 0.02)}, {"4322", std::log(0.02)}})}),
         -yesOnly},
        {"the residual never falls below e^-20", answer({tok("10240", "Yes", 0.0)}), 20.0},
        {"an alternative listed twice counts once",
         answer({tok("10240", "Yes", -0.1, {{"4484", -2.5}, {"4484", -2.5}})}), 2.4},
        {"an alternative at -9999 is ignored entirely",
         answer({tok("10240", "Yes", -0.1, {{"4484", -9999}})}), -0.1 - std::log(1 - std::exp(-0.1))},
        {"blank and special tokens are passed over without counting",
         answer({tok("220", "  ", -0.01), tok("100001", "<|end_of_thought|>", -0.01), filler(), filler(), filler(),
                 filler(), filler(), filler(), filler(), tok("11608", " Yes", -0.1, {{"3011", -2.5}})}),
         2.4},
        {"a label among a sampled filler's alternatives is found",
         answer({tok("44444", "Maybe", -0.5, {{"10240", -1.0}, {"4484", -3.0}})}), 2.0},
        {"the text comes from the bytes, not the token string",
         answer({filler(), filler(), filler(), filler(), filler(), filler(), filler(), tok("x", " ", -0.01),
                 tok("10240", "Yes", -0.1, {{"4484", -2.5}})}),
         2.4},
        {"reasoning is skipped up to </think>",
         answer({tok("4484", "No", -0.01), tok("128799", "</think>", -0.01), tok("11608", " Yes", -0.1, {{"3011", -2.5}})},
                {"", "", "the user asks..."}),
         2.4},
        {"content that opens with <think> is reasoning too",
         answer({tok("4484", "No", -0.01), tok("128799", " </think>\n", -0.01), tok("10240", "Yes", -0.1, {{"3011", -2.5}})},
                {"\n <think>hmm</think>Yes", "", ""}),
         2.4},
        {"no choices", Response{}, 0, "bad_response"},
        {"no logprobs", [] {
             Response r = answer({});
             r.choices[0].logprobs.reset();
             return r;
         }(),
         0, "logprobs_missing"},
        {"empty logprobs", answer({}), 0, "logprobs_missing"},
        {"reasoning never closed", answer({tok("10240", "Yes", -0.1)}, {"", "", "thinking"}), 0, "answer_not_reached"},
        {"reasoning field set, never closed", answer({tok("10240", "Yes", -0.1)}, {"", "because", ""}), 0,
         "answer_not_reached"},
        {"eight misses end the walk",
         answer({filler(), filler(), filler(), filler(), filler(), filler(), filler(), filler(),
                 tok("10240", "Yes", -0.1, {{"4484", -2.5}})}),
         0, "no_label"},
        {"a token string that is no number is no label",
         answer({tok("Yes", "Yes", -0.1), tok("No", "No", -2.5)}), 0, "no_label"},
        {"only skippable tokens", answer({tok("220", " ", -0.1), tok("1", "<think>", -0.1)}), 0, "no_label"},
    };
    // Seven misses still reach the label, while an eighth ends the walk with no_label. Blank,
    // special and think tokens do not count toward that limit, and text inside a reasoning block
    // is skipped until </think>.
    for (const auto& c : cases) {
        auto r = Extract(c.response, labels);
        if (c.err.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
            EXPECT_NEAR(*r, c.raw, 1e-9) << c.name;
        } else {
            // *r is streamed only so that an unexpected value shows when Extract succeeds where it
            // should fail.
            ASSERT_FALSE(r.ok()) << c.name << ": got " << *r;
            EXPECT_EQ(r.error().message(), c.err) << c.name;
        }
    }
}

TEST(GonkaExtract, TokenHelpers) {
    // tokenID accepts an optional leading + sign. It rejects empty input, a leading space,
    // trailing characters and values too large to hold.
    EXPECT_EQ(tokenID("10240"), 10240);
    EXPECT_EQ(tokenID("+7"), 7);
    EXPECT_FALSE(tokenID("").has_value());
    EXPECT_FALSE(tokenID(" 7").has_value());
    EXPECT_FALSE(tokenID("7a").has_value());
    EXPECT_FALSE(tokenID("99999999999999999999").has_value());
    // skippable accepts empty text, whitespace including the no-break space, think tags with
    // whitespace around them, and complete <|...|> special tokens. It rejects a bare <| and other
    // angle-bracket text.
    EXPECT_TRUE(skippable(""));
    EXPECT_TRUE(skippable(" \n\t"));
    EXPECT_TRUE(skippable("\xC2\xA0"));  // no-break space
    EXPECT_TRUE(skippable(" <think>"));
    EXPECT_TRUE(skippable("</think>\n"));
    EXPECT_TRUE(skippable("<|im_end|>"));
    EXPECT_FALSE(skippable("<|"));
    EXPECT_FALSE(skippable("Yes"));
    EXPECT_FALSE(skippable("<b>"));
}

}  // namespace
}  // namespace kov::gonka
