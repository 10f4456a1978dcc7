// An engine on a throwaway git repository, with a loopback provider for the
// coder and the gate, shared by the check and delegation tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/engine.hpp"
#include "gonka/fake_provider.hpp"
#include "support/testsupport.hpp"

namespace kov::engine::test {

using gonka::test::FakeProvider;
using gonka::test::Reply;

inline constexpr const char* kKey = "sk-lr-engine-test-key-0123456789";

// A gate answer whose log-odds of yes against no are yes - no.
inline Reply gateReply(double yes, double no, double usd = 0.0002) {
    nlohmann::json tops = {{{"token", "10240"}, {"logprob", yes}}, {{"token", "4484"}, {"logprob", no}}};
    nlohmann::json content = {{{"token", yes >= no ? "10240" : "4484"}, {"bytes", nlohmann::json::array()},
                               {"logprob", std::max(yes, no)}, {"top_logprobs", tops}}};
    nlohmann::json doc = {
        {"choices", {{{"message", {{"role", "assistant"}, {"content", yes >= no ? "Yes" : "No"}}},
                      {"logprobs", {{"content", content}}}}}},
        {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 1}}},
    };
    return Reply{200, doc.dump(), {{"x-openrelay-charged-usd", std::to_string(usd)}}};
}

// A coder answer holding the text as the message content.
inline Reply coderReply(const std::string& content, double usd = 0.001) {
    return Reply{200, gonka::test::chatBody(content, 900, 200), {{"x-openrelay-charged-usd", std::to_string(usd)}}};
}

struct EngineFixture {
    kov::test::GitRepo repo;
    FakeProvider provider;
    std::unique_ptr<journal::DB> db;
    std::unique_ptr<Engine> engine;

    // cfg gets consent for the repository and the provider's address.
    explicit EngineFixture(config::Config cfg = config::Default(), bool consent = true) {
        if (consent) {
            cfg.consent.gonka = true;
            cfg.consent.repos = {repo.root()};
        }
        db = std::move(*journal::DB::Open(repo.path(".kov/agent.db")));
        EngineOptions o;
        o.Repo = repo.root();
        o.Cfg = std::move(cfg);
        o.DB = db.get();
        o.APIKey = kKey;
        o.BaseURL = provider.url();
        o.Sleep = [](const Context& ctx, std::chrono::nanoseconds) { return ctx.check(); };
        auto e = Engine::New(std::move(o));
        EXPECT_TRUE(e.ok()) << e.error().message();
        engine = std::move(*e);
    }
    ~EngineFixture() {
        provider.release();
        engine->Close();
    }

    // The first column of the first row of a query, as text.
    std::string scalar(const std::string& sql, const std::vector<journal::Arg>& args = {}) {
        auto row = db->queryRow(Context::background(), sql, args);
        if (!row.ok() || !*row) return "<none>";
        return (*row)->isNull(0) ? "<null>" : (*row)->text(0);
    }

    // Waits until the query's first column reads want (or gives up after 30 s).
    bool waitFor(const std::string& sql, const std::string& want) {
        for (int i = 0; i < 3000; ++i) {
            if (scalar(sql) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

}  // namespace kov::engine::test
