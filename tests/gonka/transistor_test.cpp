/*
 * Tests the Transistor gate, which asks the model a one-word Yes/No question through the client
 * and reads the log-odds from the returned token log-probabilities. GateFixture wires a client to
 * a FakeProvider, a FakeClock and a RecordingSleep, so each answer's latency and cost can be
 * checked exactly. Each Ask consumes one scripted reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_provider.hpp"
#include "gonka/transistor.hpp"

namespace kov::gonka {
namespace {

using namespace std::chrono_literals;
using test::FakeClock;
using test::FakeProvider;
using test::RecordingSleep;
using test::Reply;

constexpr const char* kModel = "deepseek-ai/DeepSeek-V4-Flash-0731";

// Builds one logprobs content entry shaped like the provider's JSON, with the text given as its
// byte values.
nlohmann::json token(const std::string& id, const std::string& text, double logprob, nlohmann::json tops) {
    nlohmann::json bytes = nlohmann::json::array();
    for (unsigned char c : text) bytes.push_back(c);
    return {{"token", id}, {"bytes", bytes}, {"logprob", logprob}, {"top_logprobs", tops}};
}

std::string gateBody(nlohmann::json content) {
    nlohmann::json doc = {
        {"choices",
         {{{"message", {{"role", "assistant"}, {"content", "Yes"}}}, {"logprobs", {{"content", content}}}}}},
        {"usage", {{"prompt_tokens", 100}, {"completion_tokens", 1}}},
    };
    return doc.dump();
}

TEST(GonkaTransistor, LabelTableOfTheSupportedModel) {
    auto labels = LabelsFor(kModel);
    ASSERT_TRUE(labels.ok()) << labels.error().message();
    EXPECT_EQ(labels->Model, kModel);
    // The table holds exactly twelve ids, six for each outcome, and a token outside it, such as
    // 220, has no outcome.
    for (int64_t id : {10240, 11608, 14452, 16520, 46152, 51346}) EXPECT_EQ(labels->of(id), Outcome::Yes) << id;
    for (int64_t id : {1119, 3011, 3567, 4484, 10195, 13909}) EXPECT_EQ(labels->of(id), Outcome::No) << id;
    EXPECT_EQ(labels->Outcomes.size(), 12u);
    EXPECT_FALSE(labels->of(220).has_value());

    auto none = LabelsFor("gpt-4o");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "no Yes/No token table for model \"gpt-4o\"");
    // The model name is quoted in the error with its inner quotes escaped.
    auto t = NewTransistor(nullptr, "deepseek-ai/\"other\"");
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "no Yes/No token table for model \"deepseek-ai/\\\"other\\\"\"");
}

// Members are built in declaration order, so the server and clock exist before the client that
// uses their URL and time. The request hook advances the fake clock inside each request.
struct GateFixture {
    FakeProvider server;
    FakeClock clock;
    RecordingSleep sleep;
    std::shared_ptr<Client> client;
    Transistor gate;

    GateFixture() {
        Config c;
        c.BaseURL = server.url();
        c.APIKey = "lr-gate-key-0123456789";
        c.PriceInPerM = 1;
        c.PriceOutPerM = 2;
        c.Now = clock.fn();
        c.Sleep = sleep.fn();
        client = NewClient(c);
        auto t = NewTransistor(client, kModel);
        EXPECT_TRUE(t.ok());
        gate = *t;
        // The provider takes 1.5 s by the client's clock.
        server.onRequest([this] { clock.advance(1500ms); });
    }
};

// The expected raw value of 2.4 is -0.1 - (-2.5). The cost is read from the charged-usd header
// rather than from the usage and prices, which would give 102e-6.
TEST(GonkaTransistor, AsksOneWordQuestionAndReadsTheLogOdds) {
    GateFixture f;
    EXPECT_EQ(f.gate.MaxTokens, 16);
    EXPECT_EQ(f.gate.Kwargs, (nlohmann::json{{"thinking", false}, {"enable_thinking", false}}));

    f.server.script({Reply{200,
                           gateBody({token("10240", "Yes", -0.1,
                                           {{{"token", "10240"}, {"logprob", -0.1}}, {{"token", "4484"}, {"logprob", -2.5}}})}),
                           {{"x-openrelay-charged-usd", "0.0003"}}}});
    Answer a = f.gate.Ask(Context::background(), "Is the sky blue?");
    ASSERT_TRUE(a.ok()) << a.err->message();
    EXPECT_NEAR(a.raw, 2.4, 1e-9);
    EXPECT_DOUBLE_EQ(a.usd, 0.0003);
    EXPECT_EQ(a.latency, 1500ms);

    auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    // nlohmann::json orders object keys, so the template arguments appear as enable_thinking
    // before thinking.
    EXPECT_EQ(seen[0].body,
              R"({"model":"deepseek-ai/DeepSeek-V4-Flash-0731","messages":[)"
              R"({"role":"system","content":"Answer with exactly one word: Yes or No."},)"
              R"({"role":"user","content":"Is the sky blue?"}],"max_tokens":16,"temperature":0,"logprobs":true,)"
              R"("top_logprobs":5,"chat_template_kwargs":{"enable_thinking":false,"thinking":false}})");
}

TEST(GonkaTransistor, KeepsTheCostOfAnAnswerItCannotRead) {
    GateFixture f;
    f.server.script({Reply{200, gateBody(nlohmann::json::array())}});
    Answer a = f.gate.Ask(Context::background(), "q");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.err->message(), "logprobs_missing");
    // With no charge header, cost comes from usage and prices: 100 prompt tokens at 1 per million
    // plus 1 completion token at 2 per million gives 102e-6 USD.
    EXPECT_DOUBLE_EQ(a.usd, (100 * 1.0 + 1 * 2.0) / 1e6);
    EXPECT_EQ(a.raw, 0);

    // A provider error leaves raw and cost at 0 and comes back unchanged.
    f.server.script({Reply{401, "nope"}});
    Answer b = f.gate.Ask(Context::background(), "q");
    ASSERT_FALSE(b.ok());
    EXPECT_TRUE(base::is(*b.err, kKeyRejectedError));
    EXPECT_EQ(b.raw, 0);
    EXPECT_EQ(b.usd, 0);

    // The engine's settings replace the token limit and template arguments.
    f.gate.MaxTokens = 4;
    f.gate.Kwargs = nlohmann::json{{"thinking", true}};
    // A sampled No at -0.05 with no alternatives leaves Yes as the residual 1 - e^-0.05. So raw is
    // ln(0.0488) + 0.05, about -2.97.
    f.server.script({Reply{200, gateBody({token("3011", " No", -0.05, nlohmann::json::array())})}});
    Answer c = f.gate.Ask(Context::background(), "q");
    ASSERT_TRUE(c.ok()) << c.err->message();
    EXPECT_NEAR(c.raw, -(-0.05 - std::log(1 - std::exp(-0.05))), 1e-9);
    EXPECT_THAT(f.server.requests().back().body,
                ::testing::HasSubstr(R"("max_tokens":4,"temperature":0,"logprobs":true,"top_logprobs":5,)"
                                     R"("chat_template_kwargs":{"thinking":true}})"));
}

}  // namespace
}  // namespace kov::gonka
