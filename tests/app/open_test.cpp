#include <gtest/gtest.h>

#include "app/open.hpp"
#include "base/files.hpp"
#include "support/testsupport.hpp"

namespace kov::app {
namespace {

const auto bg = Context::background();

TEST(Open, WiresTheEngineRouterAndHostRates) {
    test::GitRepo repo;
    repo.write(".kov/agent.yaml", "host_model: claude-opus-4-1\ncoder:\n  provider: nowhere\n");
    repo.write(".kov/prices.yaml",
               "models:\n  claude: {in: 1, out: 2, cache_read: 0.1}\n  claude-opus: {in: 5, out: 25, cache_read: 0.5}\n"
               "  default: {in: 9, out: 9, cache_read: 9}\n");
    auto opened = Open(repo.root(), "", "", nullptr);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& engine = *opened->Engine;
    auto [in, out, cacheRead] = engine.hostRates();
    EXPECT_DOUBLE_EQ(in, 5e-6);
    EXPECT_DOUBLE_EQ(out, 25e-6);
    EXPECT_DOUBLE_EQ(cacheRead, 0.5e-6);
    EXPECT_EQ(engine.keyErr, "config: provider \"nowhere\" not configured");
    EXPECT_EQ(engine.RemainingTurns(bg), 20);  // no delegations recorded yet
    EXPECT_TRUE(base::pathExists(repo.path(".kov/agent.db")));

    // Without a transistor the router's question fails with "no transistor".
    auto router = NewRouter(engine, *opened->DB);
    ASSERT_TRUE(router->Ask);
    auto answer = router->Ask(bg, "task", {});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().message(), "no transistor");

    // The learned router answers the engine's questions.
    router::Subtask st;
    st.Task = "add a test";
    st.Type = "tests";
    st.Check = "test";
    st.EstLines = 10;
    auto route = engine.Router->route(bg, st);
    EXPECT_FALSE(route.Reason.empty());
    EXPECT_EQ(route.SizeClass, "S");
    engine.Close();
}

TEST(Open, AModelNoKeyPrefixesGetsTheDefaultRate) {
    test::GitRepo repo;
    repo.write(".kov/agent.yaml", "host_model: llama-3\n");
    auto opened = Open(repo.root(), "", "", nullptr);
    ASSERT_TRUE(opened.ok());
    EXPECT_DOUBLE_EQ(std::get<0>(opened->Engine->hostRates()), 5e-6);  // the template's default
}

TEST(Open, ConfigurationAndPriceErrorsStopIt) {
    test::GitRepo repo;
    repo.write(".kov/agent.yaml", "delegate: [1\n");
    auto badConfig = Open(repo.root(), "", "", nullptr);
    ASSERT_FALSE(badConfig.ok());
    EXPECT_EQ(badConfig.error().message().rfind(repo.path(".kov/agent.yaml") + ": ", 0), 0u);

    repo.write(".kov/agent.yaml", "user: ana\n");
    repo.write(".kov/prices.yaml", "models: [oops\n");
    auto badPrices = Open(repo.root(), "", "", nullptr);
    ASSERT_FALSE(badPrices.ok());
    EXPECT_EQ(badPrices.error().message().rfind(repo.path(".kov/prices.yaml") + ": ", 0), 0u);
}

}  // namespace
}  // namespace kov::app
