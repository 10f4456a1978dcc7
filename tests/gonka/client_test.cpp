#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_provider.hpp"
#include "gonka/client.hpp"

namespace kov::gonka {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using test::chatBody;
using test::FakeClock;
using test::FakeProvider;
using test::RecordingSleep;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "lr-test-key-0123456789";

struct Fixture {
    FakeProvider server;
    FakeClock clock;
    RecordingSleep sleep;

    Config config() {
        Config c;
        c.BaseURL = server.url();
        c.APIKey = kKey;
        c.EmptyBalanceMessage = "Acme balance is empty: top up the account";
        c.RejectedKeyMessage = "Acme rejected the API key: check ACME_KEY";
        c.PriceInPerM = 0.15;
        c.PriceOutPerM = 0.6;
        c.MaxRetries = 3;
        c.Now = clock.fn();
        c.Sleep = sleep.fn();
        return c;
    }
};

Result<Response> ask(Client& c, const Context& ctx = Context::background(), const std::string& text = "hello") {
    Request req;
    req.model = "m";
    req.messages = {{"user", text}};
    return c.Chat(ctx, req);
}

std::vector<Reply> times(int n, const Reply& r) { return std::vector<Reply>(static_cast<size_t>(n), r); }

TEST(GonkaClient, PostsTheRequestToTheBaseWithoutTrailingSlashes) {
    Fixture f;
    Config cfg = f.config();
    cfg.BaseURL += "///";
    auto client = NewClient(cfg);
    f.server.script({Reply{200, chatBody("the answer", 1000, 500)}});

    Request req;
    req.model = "deepseek";
    req.messages = {{"system", "be brief"}, {"user", "hi <there> & bye"}};
    req.max_tokens = 16;
    req.temperature = 0.0;
    req.logprobs = true;
    req.top_logprobs = 5;
    req.chat_template_kwargs = {{"thinking", false}, {"enable_thinking", false}};
    req.reasoning_effort = "low";
    auto r = client->Chat(Context::background(), req);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Content(), "the answer");
    EXPECT_DOUBLE_EQ(r->USD, (1000 * 0.15 + 500 * 0.6) / 1e6);

    auto seen = f.server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/chat/completions");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), std::string("Bearer ") + kKey);
    EXPECT_EQ(seen[0].body,
              R"({"model":"deepseek","messages":[{"role":"system","content":"be brief"},)"
              R"({"role":"user","content":"hi \u003cthere\u003e \u0026 bye"}],"max_tokens":16,"temperature":0,)"
              R"("logprobs":true,"top_logprobs":5,"chat_template_kwargs":{"enable_thinking":false,"thinking":false},)"
              R"("reasoning_effort":"low"})");

    // Zero and absent values are left out.
    ASSERT_TRUE(ask(*client).ok());
    EXPECT_EQ(f.server.requests()[1].body, R"({"model":"m","messages":[{"role":"user","content":"hello"}]})");
}

TEST(GonkaClient, BacksOffByPowersOfTwoThenGivesUp) {
    Fixture f;
    auto client = NewClient(f.config());
    f.server.fallback(Reply{500, "  upstream down \n"});
    auto r = ask(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "gonka unavailable: status 500: upstream down");
    EXPECT_TRUE(base::is(r.error(), kNetworkError));
    EXPECT_EQ(base::as<NetworkError>(r.error())->Cause, "status 500: upstream down");
    EXPECT_TRUE(Unavailable(r.error()));
    EXPECT_EQ(f.server.count(), 4u);
    EXPECT_EQ(f.sleep.waits(), (std::vector<nanoseconds>{1s, 2s, 4s}));

    // 429 is retried the same way; a negative max_retries means none.
    Config once = f.config();
    once.MaxRetries = -5;
    f.server.fallback(Reply{429, "slow down"});
    auto r2 = ask(*NewClient(once));
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().message(), "gonka unavailable: status 429: slow down");
    EXPECT_EQ(f.server.count(), 5u);
}

TEST(GonkaClient, RetryAfterIsWaitedInFullAndSuccessResetsTheBreakerCount) {
    Fixture f;
    Config cfg = f.config();
    cfg.BreakerFails = 2;
    auto client = NewClient(cfg);

    f.server.script(times(4, Reply{500, "down"}));
    ASSERT_FALSE(ask(*client).ok());  // one failed call: 1 of 2
    ASSERT_TRUE(client->Available().ok());

    f.server.script({Reply{503, "busy", {{"Retry-After", "2"}}}, Reply{200, chatBody("fine")}});
    auto r = ask(*client);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Content(), "fine");
    EXPECT_EQ(f.server.count(), 6u);  // one retry
    EXPECT_EQ(f.sleep.waits().back(), 2s);

    // The success put the count back to 0: one more failed call does not open
    // the breaker, a second one does.
    f.server.script(times(4, Reply{500, "down"}));
    ASSERT_FALSE(ask(*client).ok());
    EXPECT_TRUE(client->Available().ok());
    f.server.script(times(4, Reply{500, "down"}));
    ASSERT_FALSE(ask(*client).ok());
    EXPECT_TRUE(base::is(client->Available().error(), kBreakerError));

    // A Retry-After far beyond the back-off is used as given.
    Fixture g;
    g.server.script({Reply{503, "busy", {{"Retry-After", "86400"}}}, Reply{200, chatBody("ok")}});
    ASSERT_TRUE(ask(*NewClient(g.config())).ok());
    EXPECT_EQ(g.sleep.waits(), std::vector<nanoseconds>{86400s});
}

TEST(GonkaClient, BreakerOpensAfterThreeFailedCallsAndRefusesWithoutARequest) {
    Fixture f;
    Config cfg = f.config();
    cfg.MaxRetries = 0;
    auto client = NewClient(cfg);
    f.server.fallback(Reply{500, "down"});
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(base::is(ask(*client).error(), kNetworkError));
        f.clock.advance(200ms);
    }
    ASSERT_EQ(f.server.count(), 3u);

    f.clock.advance(10s);  // the third failure was 10.2 s ago: 49.8 s left
    auto r = ask(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "circuit breaker open after 3 Gonka failures in a row, closes in 50 s");
    const BreakerError* b = base::as<BreakerError>(r.error());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Failures, 3);
    EXPECT_EQ(b->Remaining, 49800ms);
    EXPECT_TRUE(Unavailable(r.error()));
    EXPECT_EQ(f.server.count(), 3u);  // nothing sent
    EXPECT_EQ(client->Available().error().message(), r.error().message());

    // After the cool time one call goes through; its failure opens the
    // breaker again for the full minute.
    f.clock.advance(50s);
    EXPECT_TRUE(client->Available().ok());
    ASSERT_TRUE(base::is(ask(*client).error(), kNetworkError));
    EXPECT_EQ(f.server.count(), 4u);
    EXPECT_EQ(client->Available().error().message(),
              "circuit breaker open after 4 Gonka failures in a row, closes in 60 s");

    // A success closes it and clears the count.
    f.clock.advance(61s);
    f.server.fallback(Reply{200, chatBody("back")});
    ASSERT_TRUE(ask(*client).ok());
    f.server.fallback(Reply{500, "down"});
    ASSERT_FALSE(ask(*client).ok());
    EXPECT_TRUE(client->Available().ok());
}

TEST(GonkaClient, ClassifiesStatusesWithoutRetryOrBreaker) {
    struct Case {
        int status;
        std::string body;
        const ErrorKind* kind;
        std::string text;
    };
    const std::vector<Case> cases = {
        {401, "whatever", &kKeyRejectedError, "Acme rejected the API key: check ACME_KEY"},
        {402, "{}", &kBalanceError, "Acme balance is empty: top up the account"},
        {403, R"({"error":{"code":"invalid_api_key","message":"bad key"}})", &kKeyRejectedError,
         "Acme rejected the API key: check ACME_KEY"},
        {403, R"({"error":{"code":403,"message":"forbidden"}})", &kProviderError,
         R"(provider status 403: {"error":{"code":403,"message":"forbidden"}})"},
        {400, R"({"error":{"code":"insufficient_balance"}})", &kBalanceError,
         "Acme balance is empty: top up the account"},
        {404, "no such model", &kProviderError, "provider status 404: no such model"},
        {302, "", &kProviderError, "provider status 302: "},
    };
    Fixture f;
    Config cfg = f.config();
    cfg.BreakerFails = 1;
    auto client = NewClient(cfg);
    size_t sent = 0;
    for (const auto& c : cases) {
        f.server.script({Reply{c.status, c.body}});
        auto r = ask(*client);
        ASSERT_FALSE(r.ok()) << c.status;
        EXPECT_TRUE(base::is(r.error(), *c.kind)) << c.status << " " << r.error().message();
        EXPECT_EQ(r.error().message(), c.text);
        EXPECT_FALSE(Unavailable(r.error()));
        EXPECT_EQ(FuelUnavailable(r.error()), c.kind != &kProviderError) << c.status;
        EXPECT_EQ(f.server.count(), ++sent) << "retried: " << c.status;
        EXPECT_TRUE(client->Available().ok()) << "counted by the breaker: " << c.status;
        if (c.kind == &kKeyRejectedError) {
            EXPECT_EQ(base::as<KeyRejectedError>(r.error())->Status, c.status);
        }
        if (c.kind == &kBalanceError) {
            EXPECT_EQ(base::as<BalanceError>(r.error())->Status, c.status);
        }
        if (c.kind == &kProviderError) {
            EXPECT_EQ(base::as<ProviderError>(r.error())->Status, c.status);
        }
    }
    EXPECT_TRUE(f.sleep.waits().empty());

    // Without the provider's own texts the fixed ones are used.
    Config bare = f.config();
    bare.EmptyBalanceMessage.clear();
    bare.RejectedKeyMessage.clear();
    auto plain = NewClient(bare);
    f.server.script({Reply{402, ""}, Reply{401, ""}});
    EXPECT_EQ(ask(*plain).error().message(), "provider balance is empty: top up the account");
    EXPECT_EQ(ask(*plain).error().message(), "the provider rejected the API key");
}

TEST(GonkaClient, AnswerWithoutChoicesIsABadResponseNotRetried) {
    Fixture f;
    auto client = NewClient(f.config());
    f.server.script({Reply{200, R"({"choices":[],"usage":{"prompt_tokens":3}})"}, Reply{200, "<html>oops</html>"},
                     Reply{200, R"({"choices":"none"})"}});
    auto r = ask(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), R"(bad_response: {"choices":[],"usage":{"prompt_tokens":3}})");
    EXPECT_TRUE(base::is(r.error(), kBadResponse));
    EXPECT_FALSE(FuelUnavailable(r.error()));
    EXPECT_EQ(ask(*client).error().message(), "bad_response: <html>oops</html>");
    EXPECT_EQ(ask(*client).error().message(), R"(bad_response: {"choices":"none"})");
    EXPECT_EQ(f.server.count(), 3u);
    EXPECT_TRUE(f.sleep.waits().empty());
}

TEST(GonkaDecodeResponse, ReadsTheAnswerAndItsLogprobs) {
    auto r = decodeResponse(R"({"id": "c", "choices": [{"index": 0,
        "message": {"role": "assistant", "content": "Yes", "reasoning": null, "reasoning_content": "think"},
        "logprobs": {"content": [{"token": "Yes", "logprob": -0.25, "bytes": [89, 101, 115],
                                  "top_logprobs": [{"token": "No", "logprob": -2},
                                                   {"token": "Yes", "logprob": -0.25}]}]}},
        {"message": {"content": "second"}, "logprobs": null}],
        "usage": {"prompt_tokens": 7, "completion_tokens": 1.0, "total_tokens": 8}})");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->choices.size(), 2u);
    EXPECT_EQ(r->Content(), "Yes");
    EXPECT_EQ(r->choices[0].message.reasoning, "");
    EXPECT_EQ(r->choices[0].message.reasoning_content, "think");
    ASSERT_TRUE(r->choices[0].logprobs);
    ASSERT_EQ(r->choices[0].logprobs->content.size(), 1u);
    const TokenLogprob& tok = r->choices[0].logprobs->content[0];
    EXPECT_EQ(tok.token, "Yes");
    EXPECT_EQ(tok.logprob, -0.25);
    EXPECT_EQ(tok.bytes, (std::vector<int>{89, 101, 115}));
    ASSERT_EQ(tok.top_logprobs.size(), 2u);
    EXPECT_EQ(tok.top_logprobs[0].token, "No");
    EXPECT_EQ(tok.top_logprobs[0].logprob, -2);
    EXPECT_FALSE(r->choices[1].logprobs);
    EXPECT_EQ(r->usage.prompt_tokens, 7);
    EXPECT_EQ(r->usage.completion_tokens, 1);

    const struct {
        const char* body;
        const char* error;  // after "response has a value of the wrong type: json: cannot unmarshal "
    } wrongType[] = {
        {R"({"choices": {}})", "object into field choices of type array"},
        {R"({"choices": ["x"]})", "string into field choices of type object"},
        {R"({"choices": [{"message": {"content": 1}}]})", "number into field content of type string"},
        {R"({"choices": [{"logprobs": {"content": [{"logprob": "-1"}]}}]})",
         "string into field logprob of type float64"},
        {R"({"choices": [{"logprobs": {"content": [{"bytes": [1.5]}]}}]})", "number into field bytes of type int64"},
        {R"({"choices": [{"logprobs": {"content": [{"top_logprobs": [[]]}]}}]})",
         "array into field top_logprobs of type object"},
        {R"({"usage": {"prompt_tokens": "7"}})", "string into field prompt_tokens of type int64"},
    };
    for (const auto& c : wrongType) {
        auto got = decodeResponse(c.body);
        ASSERT_FALSE(got.ok()) << c.body;
        EXPECT_EQ(got.error().message(),
                  std::string("response has a value of the wrong type: json: cannot unmarshal ") + c.error)
            << c.body;
    }
    EXPECT_EQ(decodeResponse("[1]").error().message(), "response is not a JSON object");
    EXPECT_THAT(decodeResponse("<html>").error().message(), StartsWith("response is not JSON: "));
}

TEST(GonkaClient, ChargeHeaderSetsTheCostWhenItIsAPlainNonNegativeNumber) {
    struct Case {
        std::string header;  // empty: no header
        double usd;
    };
    const double byTokens = (1000 * 0.15 + 2000 * 0.6) / 1e6;
    const std::vector<Case> cases = {
        {"0.0042", 0.0042}, {" 0.0042 ", 0.0042}, {"0", 0},          {"-1", byTokens},
        {"abc", byTokens},  {"1.5usd", byTokens}, {"inf", byTokens}, {"", byTokens},
    };
    Fixture f;
    auto client = NewClient(f.config());
    for (const auto& c : cases) {
        Reply reply{200, chatBody("x", 1000, 2000)};
        if (!c.header.empty()) reply.headers = {{"x-openrelay-charged-usd", c.header}};
        f.server.script({reply});
        auto r = ask(*client);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_DOUBLE_EQ(r->USD, c.usd) << "header " << c.header;
    }
}

TEST(GonkaClient, ReadsAtMostEightMiBOfABody) {
    Fixture f;
    auto client = NewClient(f.config());
    const std::string big = chatBody(std::string(9u << 20, 'a'));
    const std::string fits = chatBody(std::string(7u << 20, 'b'));
    f.server.script({Reply{200, big}, Reply{200, fits}, Reply{500, std::string(9u << 20, 'c')}});

    // The body is cut at the cap, so the answer no longer reads as JSON.
    auto r = ask(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), kBadResponse));
    EXPECT_EQ(r.error().message(), "bad_response: " + big.substr(0, 300) + "…");

    auto ok = ask(*client);
    ASSERT_TRUE(ok.ok()) << ok.error().message().substr(0, 100);
    EXPECT_EQ(ok->Content().size(), 7u << 20);

    Config once = f.config();
    once.MaxRetries = 0;
    auto err = ask(*NewClient(once));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().message(), "gonka unavailable: status 500: " + std::string(300, 'c') + "…");
}

TEST(GonkaClient, ExcerptsAreCutAt300BytesAndNeverShowTheKey) {
    Fixture f;
    Config cfg = f.config();
    cfg.MaxRetries = 0;
    auto client = NewClient(cfg);

    const std::string long1000(1000, 'x');
    EXPECT_EQ(client->excerpt(long1000), std::string(300, 'x') + "…");
    EXPECT_EQ(client->excerpt(std::string(300, 'y')), std::string(300, 'y'));
    EXPECT_EQ(client->redact(std::string("a ") + kKey + " b " + kKey), "a [redacted] b [redacted]");

    const std::string echoed = std::string("invalid token ") + kKey + " in header";
    f.server.script({Reply{418, echoed}, Reply{503, echoed}});
    auto provider = ask(*client);
    EXPECT_EQ(provider.error().message(), "provider status 418: invalid token [redacted] in header");
    EXPECT_EQ(base::as<ProviderError>(provider.error())->Body, "invalid token [redacted] in header");
    auto network = ask(*client);
    EXPECT_EQ(network.error().message(), "gonka unavailable: status 503: invalid token [redacted] in header");

    // The key placed where it is redacted only after the cut would fall.
    const std::string straddling = std::string(295, 'z') + kKey;
    f.server.script({Reply{418, straddling}});
    auto cut = ask(*client);
    EXPECT_THAT(cut.error().message(), Not(HasSubstr("lr-test")));
    EXPECT_THAT(cut.error().message(), HasSubstr("[red"));
}

TEST(GonkaClient, RefusesARequestHoldingASecretBeforeSendingAnything) {
    Fixture f;
    Config cfg = f.config();
    cfg.BreakerFails = 1;
    auto client = NewClient(cfg);
    const std::vector<std::string> texts = {
        std::string("use the key ") + kKey,
        "my token is ghp_0123456789abcdefghijABCDEFGHIJ0123",
        "-----BEGIN RSA PRIVATE KEY-----\nMIIEow...",
        "config:\npassword = \"0123456789abcdef\"\n",  // quoted: escaped in the body, found in the text
        "keys:\nAKIAIOSFODNN7EXAMPLE",                   // at a line start: "\n" escaped hides the boundary
    };
    for (const auto& t : texts) {
        auto r = ask(*client, Context::background(), t);
        ASSERT_FALSE(r.ok()) << t;
        EXPECT_EQ(r.error().message(), "refused: request body contains a secret") << t;
        EXPECT_TRUE(base::is(r.error(), kRefusedSecret));
        EXPECT_FALSE(FuelUnavailable(r.error()));
    }
    EXPECT_EQ(f.server.count(), 0u);
    EXPECT_TRUE(client->Available().ok());  // refusals do not count

    // The key in any other field of the body is refused too.
    Request keyAsModel;
    keyAsModel.model = kKey;
    keyAsModel.messages = {{"user", "hi"}};
    auto r = client->Chat(Context::background(), keyAsModel);
    EXPECT_TRUE(base::is(r.error(), kRefusedSecret));
    EXPECT_EQ(f.server.count(), 0u);
}

TEST(GonkaClient, OfflineRefusesEveryCall) {
    Fixture f;
    Config cfg = f.config();
    cfg.Offline = true;
    auto client = NewClient(cfg);
    auto r = ask(*client);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "offline: KOV_OFFLINE=1 forbids model calls");
    EXPECT_TRUE(base::is(r.error(), kOffline));
    EXPECT_FALSE(FuelUnavailable(r.error()));
    EXPECT_EQ(client->Available().error().message(), "offline: KOV_OFFLINE=1 forbids model calls");
    EXPECT_EQ(f.server.count(), 0u);
}

TEST(GonkaClient, TransportFailuresAreRetriedNetworkErrors) {
    int port;
    {
        FakeProvider gone;
        port = gone.port();
    }
    Fixture f;
    Config cfg = f.config();
    cfg.BaseURL = "http://127.0.0.1:" + std::to_string(port);
    cfg.MaxRetries = 2;
    auto r = ask(*NewClient(cfg));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(base::is(r.error(), kNetworkError));
    EXPECT_THAT(r.error().message(), StartsWith("gonka unavailable: "));
    EXPECT_THAT(r.error().message(), HasSubstr("127.0.0.1"));
    EXPECT_EQ(f.sleep.waits(), (std::vector<nanoseconds>{1s, 2s}));

    // A URL that cannot be built is the caller's error: not retried, not counted.
    cfg.BaseURL = "http://exa mple.com";
    cfg.BreakerFails = 1;
    auto badURL = NewClient(cfg);
    auto e = ask(*badURL);
    ASSERT_FALSE(e.ok());
    EXPECT_FALSE(Unavailable(e.error()));
    EXPECT_TRUE(badURL->Available().ok());
    EXPECT_EQ(f.sleep.waits().size(), 2u);
}

TEST(GonkaClient, CancellingDuringBackOffEndsTheCall) {
    Fixture f;
    Config cfg = f.config();
    cfg.Sleep = nullptr;  // the built-in sleep, which the token must cut short
    cfg.BreakerFails = 1;
    auto client = NewClient(cfg);
    f.server.fallback(Reply{503, "busy", {{"Retry-After", "3600"}}});
    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
        f.server.waitForRequests(1);
        std::this_thread::sleep_for(50ms);
        ctx.cancel();
    });
    auto r = ask(*client, ctx);
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "gonka unavailable: context canceled");
    EXPECT_EQ(f.server.count(), 1u);
    EXPECT_TRUE(base::is(client->Available().error(), kBreakerError));  // counted
}

TEST(GonkaClient, CancellingDuringATransferIsNotRetried) {
    Fixture f;
    auto client = NewClient(f.config());
    f.server.hold();
    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
        f.server.waitForRequests(1);
        ctx.cancel();
    });
    auto r = ask(*client, ctx);
    canceller.join();
    f.server.release();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "gonka unavailable: deadline: context canceled");
    EXPECT_EQ(f.server.count(), 1u);
    EXPECT_TRUE(f.sleep.waits().empty());
}

TEST(GonkaClient, CancellingWhileWaitingForASlotCountsAsAFailure) {
    Fixture f;
    Config cfg = f.config();
    cfg.Concurrency = 1;
    cfg.BreakerFails = 1;
    auto client = NewClient(cfg);
    f.server.hold();
    Result<Response> first = Error("not run");
    std::thread holder([&] { first = ask(*client); });
    ASSERT_TRUE(f.server.waitForRequests(1));

    Context ctx = Context::background().withCancel();
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        ctx.cancel();
    });
    auto second = ask(*client, ctx);
    canceller.join();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "gonka unavailable: context canceled");
    EXPECT_EQ(f.server.count(), 1u);
    EXPECT_TRUE(base::is(client->Available().error(), kBreakerError));

    f.server.release();
    holder.join();
    ASSERT_TRUE(first.ok()) << first.error().message();
    EXPECT_TRUE(client->Available().ok());  // the first call's success closed it
}

TEST(GonkaClient, BoundsTheRequestsInFlight) {
    Fixture f;
    Config cfg = f.config();
    cfg.Concurrency = 2;
    auto client = NewClient(cfg);
    std::atomic<int> inFlight{0}, most{0};
    f.server.onRequest([&] {
        int now = ++inFlight;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(100ms);
        --inFlight;
    });
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 6; ++i) {
        callers.emplace_back([&] {
            if (ask(*client).ok()) ++succeeded;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(succeeded.load(), 6);
    EXPECT_EQ(f.server.count(), 6u);
    EXPECT_LE(most.load(), 2);
}

}  // namespace
}  // namespace kov::gonka
