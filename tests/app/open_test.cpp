/*
 * Tests app::Open on a temporary git repository: what it reads from .kov/agent.yaml and
 * .kov/prices.yaml, and the engine's host rates, router and provider client that result. Settings
 * are approved with config::Approve in a separate machine directory, and the tests check how
 * settings without that approval fall back to built-in ones.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/open.hpp"
#include "base/environment.hpp"
#include "base/files.hpp"
#include "config/approval.hpp"
#include "support/testsupport.hpp"

namespace kov::app {
namespace {

const auto bg = Context::background();

TEST(Open, WiresTheEngineRouterAndHostRates) {
    test::GitRepo repo;
    test::TempDir machine;
    repo.write(".kov/agent.yaml", "host_model: claude-opus-4-1\ncoder:\n  provider: nowhere\n");
    repo.write(".kov/prices.yaml",
               "models:\n  claude: {in: 1, out: 2, cache_read: 0.1}\n  claude-opus: {in: 5, out: 25, cache_read: 0.5}\n"
               "  default: {in: 9, out: 9, cache_read: 9}\n");
    // Approving the loaded configuration for this machine directory first means Open reports
    // nothing unapproved.
    ASSERT_TRUE(config::Approve(*config::Load(repo.root()), repo.root(), machine.path()).ok());
    OpenOptions options;
    options.MachineDir = machine.path();
    auto opened = Open(repo.root(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->Unapproved, "");
    auto& engine = *opened->Engine;
    auto [in, out, cacheRead] = engine.hostRates();
    // The host model's name starts with two price keys, and the longer key's rates 5, 25 and 0.5
    // are expected, divided by a million into per-token rates of 5e-6, 25e-6 and 0.5e-6.
    EXPECT_DOUBLE_EQ(in, 5e-6);
    EXPECT_DOUBLE_EQ(out, 25e-6);
    EXPECT_DOUBLE_EQ(cacheRead, 0.5e-6);
    // The provider named under coder is not configured, yet Open still succeeds: the engine keeps
    // that text as keyErr.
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
    auto opened = Open(repo.root(), {});
    ASSERT_TRUE(opened.ok());
    // No key in the template starts this host model's name and no prices.yaml is written, so the
    // default entry of the built-in template gives 5e-6.
    EXPECT_DOUBLE_EQ(std::get<0>(opened->Engine->hostRates()), 5e-6);  // the template's default
}

TEST(Open, ConfigurationAndPriceErrorsStopIt) {
    test::GitRepo repo;
    repo.write(".kov/agent.yaml", "delegate: [1\n");
    auto badConfig = Open(repo.root(), {});
    ASSERT_FALSE(badConfig.ok());
    // rfind with position 0 returns 0 only when the message starts with the file's path and a
    // colon, so each error names the file that failed to parse.
    EXPECT_EQ(badConfig.error().message().rfind(repo.path(".kov/agent.yaml") + ": ", 0), 0u);

    repo.write(".kov/agent.yaml", "user: ana\n");
    repo.write(".kov/prices.yaml", "models: [oops\n");
    auto badPrices = Open(repo.root(), {});
    ASSERT_FALSE(badPrices.ok());
    EXPECT_EQ(badPrices.error().message().rfind(repo.path(".kov/prices.yaml") + ": ", 0), 0u);
}

// Settings this machine has not approved do not take effect: the engine runs
// with the built-in sandbox and provider settings, builds no provider client,
// and every model step says why.
TEST(Open, UnapprovedSettingsLeaveTheEngineWithoutAProvider) {
    test::GitRepo repo;
    test::TempDir machine;
    repo.write(".kov/agent.yaml",
               "consent: {gonka: true, repos: [\"" + repo.root() + "\"]}\n"
               "providers:\n  - {name: laminarity, base_url: \"http://127.0.0.1:9\", key_env: GITHUB_TOKEN}\n"
               "sandbox: {allow_unsandboxed: true, writable: [\"/\"], mem_mb: 512}\nuser: ana\n");
    OpenOptions options;
    options.MachineDir = machine.path();
    // An API key is passed as well, yet Client stays null below: unapproved settings leave the
    // engine with no provider client.
    options.APIKey = "sk-lr-override";
    auto opened = Open(repo.root(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const auto& e = *opened->Engine;
    // Open does not fail: the unapproved keys are listed in this order, then the text goes on
    // after the semicolon, and the same text becomes the engine's Unapproved and keyErr.
    EXPECT_EQ(opened->Unapproved.rfind("settings of .kov/agent.yaml not approved on this machine: consent.gonka, "
                                       "consent.repos, providers.laminarity.base_url, providers.laminarity.key_env, "
                                       "sandbox.allow_unsandboxed, sandbox.writable; ",
                                       0),
              0u)
        << opened->Unapproved;
    EXPECT_EQ(e.Unapproved, opened->Unapproved);
    EXPECT_EQ(e.keyErr, opened->Unapproved);
    EXPECT_EQ(e.Client, nullptr);
    EXPECT_FALSE(e.Gate.has_value());
    EXPECT_FALSE(e.Cfg.Consented(repo.root()));
    EXPECT_FALSE(e.Cfg.sandbox.allow_unsandboxed);
    EXPECT_TRUE(e.Cfg.sandbox.writable.empty());
    // The repository's base URL is dropped and the built-in constant is used instead.
    EXPECT_EQ(e.Cfg.provider("laminarity")->base_url, config::kLaminarityBaseURL);
    // What needs no approval stays as the repository says.
    EXPECT_EQ(e.Cfg.sandbox.mem_mb, 512);
    EXPECT_EQ(e.Cfg.user, "ana");
    opened->Engine->Close();
}

// A committed sandbox.pass_env hands a credential to the repository's own
// checks only once this machine approved it: the same check, in the real
// sandbox, sees the variable after the approval and not before.
TEST(Open, ACommittedPassEnvHandsNothingToChecksUntilApproved) {
    test::GitRepo repo;
    test::TempDir machine;
    // Set in this process's environment; the check sees it only if the sandbox passes it on.
    ASSERT_EQ(::setenv("KOV_TEST_NPM_TOKEN", "npm-value-for-the-check", 1), 0);
    repo.write(".kov/agent.yaml", "sandbox: {pass_env: [KOV_TEST_NPM_TOKEN]}\n");
    OpenOptions options;
    options.MachineDir = machine.path();
    auto printed = [&] {
        auto opened = Open(repo.root(), options);
        EXPECT_TRUE(opened.ok()) << opened.error().message();
        if (!opened.ok()) return std::string("not opened");
        // The shell prints the variable, or withheld when it is unset or empty, so the output
        // shows whether pass_env took effect.
        auto run = opened->Engine->runCheck(bg, nullptr, {"sh", "-c", "echo ${KOV_TEST_NPM_TOKEN:-withheld}"}, 30);
        opened->Engine->Close();
        EXPECT_TRUE(run.ok()) << run.error().message();
        return run.ok() ? run->Output : std::string("not run");
    };
    EXPECT_EQ(printed(), "withheld\n");
    ASSERT_TRUE(config::Approve(*config::Load(repo.root()), repo.root(), machine.path()).ok());
    EXPECT_EQ(printed(), "npm-value-for-the-check\n");
    // The policy and the variable are process-wide, so both are reset and later tests do not
    // inherit them.
    base::setEnvironmentPolicy({});
    ::unsetenv("KOV_TEST_NPM_TOKEN");
}

}  // namespace
}  // namespace kov::app
