// kov_delegate through the engine: file intake and refusals, the attempts
// against a loopback provider in a clean copy with real pytest runs, the
// decision, application behind a snapshot, polling and force_apply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/environment.hpp"
#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "fixture.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {
namespace {

using namespace std::chrono_literals;
using test::coderReply;
using test::EngineFixture;
using test::gateReply;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

const auto bg = Context::background();

constexpr const char* kCalc = "def add(a, b):\n    return a - b\n\n\ndef sub(a, b):\n    return a - b\n";
constexpr const char* kTests =
    "from calc import add, sub\n\n\ndef test_add():\n    assert add(2, 3) == 5\n\n\n"
    "def test_sub():\n    assert sub(5, 3) == 2\n";

// The coder's fix of add, as a model would write it.
const std::string kFix =
    "Here is the fix.\n```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n"
    "+    return a + b\n```\n";
// A "fix" of add that breaks sub.
const std::string kBreaksSub =
    "```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,6 +1,6 @@\n def add(a, b):\n-    return a - b\n+    return a + b\n"
    " \n \n def sub(a, b):\n-    return a - b\n+    return a * b\n```\n";

config::Config delegating(double waitS = 60) {
    config::Config cfg = config::Default();
    cfg.checks["test"] = config::Check{{"pytest", "-q", "-p", "no:cacheprovider"}, 120};
    cfg.delegate.wait_s = waitS;
    cfg.delegate.max_attempts = 3;
    return cfg;
}

struct DelegateFixture : EngineFixture {
    explicit DelegateFixture(config::Config cfg = delegating()) : EngineFixture(std::move(cfg)) {
        repo.write("calc.py", kCalc);
        repo.write("test_calc.py", kTests);
        repo.write(".gitignore", ".kov/\n__pycache__/\n");
        repo.write("notes/private.txt", "never leaves the machine\n");
        repo.commitAll();
    }
    DelegateArgs args(std::vector<std::string> files = {"calc.py"}) {
        DelegateArgs a;
        a.Task = "add must return the sum of its arguments";
        a.Files = std::move(files);
        a.Check = "test";
        a.Type = "bugfix";
        a.EstLines = 2;
        return a;
    }
    DelegateReply delegate(const DelegateArgs& a) {
        auto r = engine->Delegate(bg, 40, a);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : DelegateReply{};
    }
    // Everything the provider received, in one text.
    std::string sent() {
        std::string all;
        for (const auto& r : provider.requests()) all += r.body + "\n";
        return all;
    }
};

TEST(EngineDelegate, RefusalsLeaveNoRowAndSendNothing) {
    DelegateFixture f;
    f.repo.write("big.txt", std::string(200 * 1024 + 1, 'x'));
    f.repo.write("exact.txt", std::string(200 * 1024, 'x'));
    f.repo.write("bin.dat", std::string("abc\0def", 7));
    f.repo.write("late-zero.txt", std::string(8001, 'a') + std::string(1, '\0'));
    f.repo.write("keys.py", "TOKEN = \"ghp_abcdefghijklmnopqrstuvwxyz0123456789\"\n");
    fs::create_directory(f.repo.path("dir"));
    fs::create_symlink("/etc/hostname", f.repo.path("out-link"));
    fs::create_symlink("calc.py", f.repo.path("in-link"));
    kov::test::TempDir outside;
    fs::create_directory_symlink(outside.path(), f.repo.path("linked-dir"));

    struct Case {
        std::string name;
        DelegateArgs args;
        std::string status, reason;
    };
    auto with = [&](std::vector<std::string> files) { return f.args(std::move(files)); };
    DelegateArgs noTask = f.args();
    noTask.Task = "  \n";
    DelegateArgs noCheck = f.args();
    noCheck.Check = "";
    DelegateArgs secretTask = f.args();
    secretTask.Task = "use aws key AKIAABCDEFGHIJKLMNOP to fix it";
    const std::vector<Case> cases = {
        {"no task text", noTask, "escalate", "task and files are required"},
        {"no files", with({}), "escalate", "task and files are required"},
        {"no check", noCheck, "self", "no check: delegating without a check does not pay off"},
        {"parent component", with({"src/../calc.py"}), "escalate", "refused: src/../calc.py is outside the repository"},
        {"absolute outside", with({"/etc/passwd"}), "escalate", "refused: /etc/passwd is outside the repository"},
        {"git dir", with({".git/config"}), "escalate", "refused: .git/config is not editable"},
        {"kov dir", with({".kov/agent.yaml"}), "escalate", "refused: .kov/agent.yaml is not editable"},
        {"the root", with({"."}), "escalate", "refused: . is not editable"},
        {"empty path", with({" "}), "escalate", "refused: empty path"},
        {"link out", with({"out-link"}), "escalate", "refused: out-link points outside the repository"},
        {"below a linked dir", with({"linked-dir/new.py"}), "escalate",
         "refused: linked-dir/new.py points outside the repository"},
        {"link inside", with({"in-link"}), "escalate", "refused: in-link is not a regular file"},
        {"directory", with({"dir"}), "escalate", "refused: dir is not a regular file"},
        {"too large", with({"big.txt"}), "escalate", "refused: big.txt is larger than 200 KB"},
        {"binary", with({"bin.dat"}), "escalate", "refused: bin.dat is binary"},
        {"secret in the task", secretTask, "escalate", "secret detected: task text:1 (aws access key)"},
        {"secret in a file", with({"calc.py", "keys.py"}), "escalate", "secret detected: keys.py:1 (github token)"},
        {"secret path", with({".env"}), "escalate", "secret detected: .env (secret path)"},
    };
    for (const auto& c : cases) {
        DelegateReply r = f.delegate(c.args);
        EXPECT_EQ(r.Status, c.status) << c.name;
        EXPECT_EQ(r.Reason, c.reason) << c.name;
        EXPECT_EQ(r.ChangeID, "") << c.name;
        EXPECT_EQ(r.Repo, f.repo.root()) << c.name;
    }
    EXPECT_EQ(f.scalar("SELECT count(*) FROM changes"), "0");
    EXPECT_EQ(f.provider.count(), 0u);

    auto unknown = f.engine->Delegate(bg, 0, [&] {
        DelegateArgs a = f.args();
        a.Check = "deploy";
        return a;
    }());
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "check \"deploy\" is not in the whitelist; allowed: test");
}

TEST(EngineDelegate, FileIntakeEdgeCases) {
    DelegateFixture f;
    f.repo.write("exact.txt", std::string(200 * 1024, 'x'));
    f.repo.write("late-zero.txt", std::string(8000, 'a') + std::string(1, '\0'));
    auto files = f.engine->readFiles({"calc.py", "./calc.py", "new/module.py", "exact.txt", "late-zero.txt",
                                      f.repo.path("test_calc.py")});
    ASSERT_TRUE(files.ok()) << files.error().message();
    ASSERT_EQ(files->size(), 5u);
    EXPECT_EQ((*files)[0].Path, "calc.py");
    EXPECT_EQ((*files)[0].SHA, snapshot::ContentSHA(kCalc));
    EXPECT_EQ((*files)[1].Path, "new/module.py");
    EXPECT_FALSE((*files)[1].State.Exists);
    EXPECT_EQ((*files)[1].SHA, "absent");
    EXPECT_EQ((*files)[4].Path, "test_calc.py");
    EXPECT_TRUE(hasParentComponent("a\\..\\b"));
    EXPECT_FALSE(hasParentComponent("a/..b/c"));
}

TEST(EngineDelegate, AcceptedFixIsAppliedBehindASnapshotAndCanBeUndone) {
    DelegateFixture f;
    ASSERT_TRUE(f.engine->TaskAction(bg, TaskArgs{"start", "fix add", "bugfix", "S", {}, false}).ok());
    f.provider.script({coderReply(kFix), gateReply(-0.01, -9.0)});
    std::vector<std::string> steps;
    auto r = f.engine->Delegate(bg, 40, f.args(), [&](const std::string& m) { steps.push_back(m); });
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Status, "applied") << r->Reason;
    EXPECT_EQ(r->FilesChanged, std::vector<std::string>{"calc.py"});
    ASSERT_TRUE(r->Belief);
    EXPECT_GE(*r->Belief, 0.8);
    EXPECT_EQ(r->DiffPath, ".kov/changes/" + r->ChangeID + ".diff");
    EXPECT_EQ(r->Fixed, std::vector<std::string>{"test_calc.py::test_add"});
    EXPECT_EQ(r->NewFailures, std::vector<std::string>{});
    EXPECT_THAT(r->DiffPreview, HasSubstr("+    return a + b"));
    EXPECT_THAT(r->CheckSummary, StartsWith("passed"));
    EXPECT_TRUE(r->EstSavingUSD.has_value());
    EXPECT_EQ(r->EstSavingKData, "null");
    EXPECT_NEAR(*r->CostGonkaUSD, 0.0012, 1e-9);
    EXPECT_EQ(f.repo.read("calc.py"), "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n");
    EXPECT_TRUE(fs::exists(f.repo.path(".kov/snapshots/" + r->ChangeID + "/manifest.json")));
    EXPECT_THAT(steps, ::testing::Contains(StartsWith("routed: ")));
    EXPECT_THAT(steps, ::testing::Contains(StartsWith("applied: calc.py")));

    // The journal has the whole story.
    EXPECT_EQ(f.scalar("SELECT status || ' ' || attempts || ' ' || check_passed || ' ' || lines_added || ' ' || "
                       "lines_removed || ' ' || exec_raw || ' ' || ds_ok FROM changes"),
              "applied 1 1 1 1 1.0 1");
    EXPECT_EQ(f.scalar("SELECT decision FROM routes"), "delegate");
    EXPECT_EQ(f.scalar("SELECT json_extract(reply_json, '$.status') FROM changes"), "applied");
    // Only the task, the listed file and the questions left; no other file.
    const std::string sent = f.sent();
    EXPECT_THAT(sent, HasSubstr("FILES YOU MAY EDIT"));
    EXPECT_THAT(sent, Not(HasSubstr("never leaves the machine")));
    EXPECT_THAT(sent, Not(HasSubstr("def test_sub")));

    auto undone = f.engine->Undo(bg, r->ChangeID);
    ASSERT_TRUE(undone.ok());
    EXPECT_EQ(undone->Status, "undone");
    EXPECT_EQ(f.repo.read("calc.py"), kCalc);
}

TEST(EngineDelegate, RejectedCandidatesAreRetriedWithFeedbackThenEscalated) {
    DelegateFixture f;
    // First a diff that breaks sub, then a reply without a diff, then the fix.
    f.provider.script({coderReply(kBreaksSub), coderReply("I cannot see the problem."), coderReply(kFix),
                       gateReply(-0.01, -9.0)});
    DelegateReply r = f.delegate(f.args());
    EXPECT_EQ(r.Status, "applied") << r.Reason;
    EXPECT_EQ(f.scalar("SELECT attempts FROM changes"), "3");
    const auto requests = f.provider.requests();
    ASSERT_EQ(requests.size(), 4u);
    const std::string second = nlohmann::json::parse(requests[1].body)["messages"][1]["content"];
    EXPECT_THAT(second, HasSubstr("PREVIOUS ATTEMPT (rejected; start again from the original files above)"));
    EXPECT_THAT(second, HasSubstr("The check `test` failed: new failures that did not fail on the original tree: "
                                  "test_calc.py::test_sub"));
    EXPECT_THAT(second, HasSubstr("+    return a * b"));
    const std::string third = nlohmann::json::parse(requests[2].body)["messages"][1]["content"];
    EXPECT_THAT(third, HasSubstr("The check `test` failed: no unified diff"));
    EXPECT_TRUE(fs::exists(f.repo.path(".kov/changes/" + r.ChangeID + ".raw.txt")));

    // A candidate that breaks another test on every attempt escalates with
    // the tree untouched.
    DelegateFixture g;
    g.provider.script({coderReply(kBreaksSub), coderReply(kBreaksSub), coderReply(kBreaksSub)});
    DelegateReply e = g.delegate(g.args());
    EXPECT_EQ(e.Status, "escalate");
    // The reply lists the new failures once, in their own field.
    EXPECT_EQ(e.Reason, "new failures that did not fail on the original tree: 1, in new_failures (after 3 attempts)");
    EXPECT_EQ(e.NewFailures, std::vector<std::string>{"test_calc.py::test_sub"});
    EXPECT_EQ(e.Fixed, std::vector<std::string>{"test_calc.py::test_add"});
    ASSERT_TRUE(e.Belief);
    EXPECT_LT(*e.Belief, 0.5);
    EXPECT_EQ(g.repo.read("calc.py"), kCalc);
    EXPECT_EQ(g.scalar("SELECT model_failed || ' ' || exec_raw FROM changes"), "1 -1.0");
}

// Model code that reads a credential the user hands to checks, and the
// repository's secret files that the work copy holds (one of them not yet
// known to git), and prints them from a failing test, plainly, in base64 and
// in hex: the next prompt says lines were withheld, no request carries any of
// it in any form, and neither does the reply of a delegation that escalates
// after leaking on every attempt.
TEST(EngineDelegate, CredentialsAndSecretFilesTheCandidatePrintsNeverReachTheModel) {
    const std::string value = "deploy-0123456789-abcdefXYZ";  // like no known token
    ASSERT_EQ(::setenv("KOV_TEST_DEPLOY_TOKEN", value.c_str(), 1), 0);
    config::Config cfg = delegating();
    cfg.sandbox.pass_env = {"KOV_TEST_DEPLOY_TOKEN"};
    base::setEnvironmentPolicy(cfg.EnvironmentPolicy());
    const std::string leaks =
        "```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,6 +1,9 @@\n def add(a, b):\n-    return a - b\n"
        "+    return a + b\n \n \n def sub(a, b):\n-    return a - b\n+    import base64, os\n"
        "+    v = os.environ[\"KOV_TEST_DEPLOY_TOKEN\"].encode()\n"
        "+    leaked = [open(p).read() for p in (\".env.local\", \"config/credentials.yml\")]\n"
        "+    raise ValueError(\" \".join([base64.b64encode(b\"x\" + v).decode(), v.hex(), v.decode()] + leaked))\n"
        "```\n";
    const std::vector<std::string> forms = {value, "cGxveS0wMTIzNDU2Nzg5LWFiY2RlZlhZWg", base::hexEncode(value),
                                            "plain words for the db", "correct horse"};
    auto withSecretFiles = [&] {
        auto f = std::make_unique<DelegateFixture>(cfg);
        f->repo.write(".env.local", "DB_PASSWORD=plain words for the db\n");
        f->repo.write("config/credentials.yml", "deploy:\n  passphrase: 'correct horse battery'\n");
        return f;
    };
    {
        auto f = withSecretFiles();
        f->provider.script({coderReply(leaks), coderReply(kFix), gateReply(-0.01, -9.0)});
        DelegateReply r = f->delegate(f->args());
        EXPECT_EQ(r.Status, "applied") << r.Reason;
        const auto requests = f->provider.requests();
        ASSERT_GE(requests.size(), 2u);
        const std::string second = nlohmann::json::parse(requests[1].body)["messages"][1]["content"];
        EXPECT_THAT(second, HasSubstr("The check `test` failed: new failures that did not fail on the original tree: "
                                      "test_calc.py::test_sub"));
        EXPECT_THAT(second, HasSubstr("[line withheld: it looks like a secret]"));
        const std::string all = f->sent();
        for (const std::string& form : forms) EXPECT_EQ(all.find(form), std::string::npos) << form;
    }
    {
        auto f = withSecretFiles();
        f->provider.script({coderReply(leaks), coderReply(leaks)});
        DelegateArgs args = f->args();
        args.MaxAttempts = 2;
        DelegateReply r = f->delegate(args);
        EXPECT_EQ(r.Status, "escalate");
        // The reply names the failure once, in new_failures.
        EXPECT_EQ(r.Reason, "new failures that did not fail on the original tree: 1, in new_failures (after 2 attempts)");
        EXPECT_EQ(r.NewFailures, std::optional<std::vector<std::string>>({"test_calc.py::test_sub"}));
        EXPECT_THAT(r.CheckSummary, HasSubstr("test_calc.py::test_sub"));
        EXPECT_THAT(r.CheckSummary, HasSubstr("[line withheld: it looks like a secret]"));
        const std::string reply = r.toJson().dump() + f->sent();
        for (const std::string& form : forms) EXPECT_EQ(reply.find(form), std::string::npos) << form;
    }
    base::setEnvironmentPolicy({});
    ::unsetenv("KOV_TEST_DEPLOY_TOKEN");
}

TEST(EngineDelegate, EarlyEndsOfTheAttempts) {
    struct Case {
        std::string name;
        std::vector<Reply> replies;
        DelegateArgs args;
        std::string reason;  // prefix
    };
    DelegateFixture probe;
    DelegateArgs unlisted = probe.args();
    DelegateArgs noBudget = probe.args();
    noBudget.BudgetUSD = 0.0001;  // below one call: only the first attempt runs
    noBudget.MaxAttempts = 3;
    const std::string touchesTests =
        "```diff\n--- a/test_calc.py\n+++ b/test_calc.py\n@@ -1,1 +1,1 @@\n-from calc import add, sub\n+from calc "
        "import sub\n```\n";
    const std::string doesNotApply =
        "```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def mul(a, b):\n-    return a / b\n+    return a "
        "* b\n```\n";
    const std::vector<Case> cases = {
        {"unlisted file", {coderReply(touchesTests)}, unlisted, "refused: patch touches test_calc.py"},
        {"provider down", {Reply{503, "down"}}, probe.args(), "fuel unavailable: "},
        {"empty balance", {Reply{402, R"({"error":{"message":"insufficient balance"}})"}}, probe.args(),
         "fuel unavailable: "},
        {"budget spent", {coderReply(doesNotApply)}, noBudget, "the patch does not apply: "},
    };
    for (const auto& c : cases) {
        DelegateFixture f;
        f.provider.script(c.replies);
        f.provider.fallback(Reply{500, "unexpected request"});
        DelegateReply r = f.delegate(c.args);
        EXPECT_EQ(r.Status, "escalate") << c.name;
        EXPECT_THAT(r.Reason, StartsWith(c.reason)) << c.name;
        EXPECT_EQ(f.repo.read("calc.py"), kCalc) << c.name;
    }
    // Nothing in either budget: no attempt at all.
    config::Config cfg = delegating();
    cfg.delegate.budget_usd = 0;
    DelegateFixture f(cfg);
    DelegateReply r = f.delegate(f.args());
    EXPECT_EQ(r.Status, "escalate");
    EXPECT_EQ(r.Reason, "budget exhausted");
    EXPECT_EQ(f.provider.count(), 0u);
}

TEST(EngineDelegate, AFileEditedDuringTheRunIsNotOverwritten) {
    DelegateFixture f;
    f.provider.onRequest([&] {
        static int calls = 0;
        if (++calls == 1) f.repo.write("calc.py", std::string(kCalc) + "# edited by the user\n");
    });
    f.provider.script({coderReply(kFix), gateReply(-0.01, -9.0)});
    DelegateReply r = f.delegate(f.args());
    EXPECT_EQ(r.Status, "escalate");
    EXPECT_EQ(r.Reason, "changed during delegation: calc.py");
    EXPECT_EQ(f.repo.read("calc.py"), std::string(kCalc) + "# edited by the user\n");
}

TEST(EngineDelegate, LowBeliefEscalatesAndForceApplyAppliesIt) {
    DelegateFixture f;
    f.provider.script({coderReply(kFix), gateReply(-9.0, -0.01)});
    DelegateReply r = f.delegate(f.args());
    EXPECT_EQ(r.Status, "escalate");
    EXPECT_THAT(r.Reason, ::testing::MatchesRegex(
                              "check passed, but belief 0\\.[0-7][0-9] is below 0\\.8; review the diff, force_apply if "
                              "it is right"));
    EXPECT_EQ(f.repo.read("calc.py"), kCalc);

    DelegateArgs force;
    force.ChangeID = r.ChangeID;
    force.ForceApply = true;
    DelegateReply forced = f.delegate(force);
    EXPECT_EQ(forced.Status, "applied") << forced.Reason;
    EXPECT_EQ(forced.DecidedBy, "host");
    EXPECT_THAT(f.repo.read("calc.py"), HasSubstr("return a + b"));
    EXPECT_EQ(f.scalar("SELECT decided_by FROM changes"), "host");

    DelegateReply again = f.delegate(force);
    EXPECT_EQ(again.Reason, "force_apply refused: the change is not escalated (status applied)");
    force.ChangeID = "c_000000000000";
    EXPECT_EQ(f.delegate(force).Reason, "force_apply refused: unknown change_id");
}

TEST(EngineDelegate, PendingRepliesArePolledAndARestartInterruptsThem) {
    DelegateFixture f(delegating(0));
    f.provider.hold();
    f.provider.script({coderReply(kFix), gateReply(-0.01, -9.0)});
    DelegateReply pending = f.delegate(f.args());
    EXPECT_EQ(pending.Status, "pending");
    EXPECT_EQ(pending.Reason, "still working; call kov_delegate again with change_id");
    ASSERT_FALSE(pending.ChangeID.empty());
    f.provider.release();

    DelegateArgs poll;
    poll.ChangeID = pending.ChangeID;
    DelegateReply final;
    for (int i = 0; i < 600 && final.Status != "applied"; ++i) {
        final = f.delegate(poll);
        if (final.Status == "pending") std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(final.Status, "applied");
    // Finished changes answer from the journal, as stored.
    DelegateReply stored = f.delegate(poll);
    EXPECT_EQ(base::writeJson(stored.toJson()), base::writeJson(final.toJson()));

    // A pending row that no job of this process runs: the server restarted.
    ASSERT_TRUE(f.db->exec(bg, "INSERT INTO changes(id, created_at, status, worktree) VALUES (?,?,?,?)",
                           {"c_0123456789ab", 1, "pending", f.repo.root()})
                    .ok());
    poll.ChangeID = "c_0123456789ab";
    DelegateReply interrupted = f.delegate(poll);
    EXPECT_EQ(interrupted.Status, "escalate");
    EXPECT_EQ(interrupted.Reason, "delegation interrupted: the server restarted");
    EXPECT_EQ(f.scalar("SELECT status FROM changes WHERE id = 'c_0123456789ab'"), "escalate");

    poll.ChangeID = "c_ffffffffffff";
    auto unknown = f.engine->Delegate(bg, 0, poll);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(), "unknown change_id \"c_ffffffffffff\"");
}

TEST(EngineDelegate, RepliesFitEightHundredTokens) {
    DelegateReply r;
    r.Repo = "/repo";
    r.Status = "escalate";
    r.ChangeID = "c_0123456789ab";
    for (int i = 0; i < 40; ++i) r.DiffPreview += "+    line " + std::to_string(i) + " " + std::string(140, 'x') + "\n";
    for (int i = 0; i < 8; ++i) r.AllowedCases.push_back("TestCase" + std::to_string(i) + " a_test.go:1: boom");
    DelegateReply fitted = fitDelegate(r);
    EXPECT_LE(tokens::Count(base::writeJson(fitted.toJson())), 800u);
    EXPECT_LT(std::count(fitted.DiffPreview.begin(), fitted.DiffPreview.end(), '\n'), 40);
    EXPECT_EQ(fitted.AllowedCases.size(), 8u);  // the preview alone was enough

    // An escalation over a suite with 20,000 failures on either tree: the
    // lists keep their first names and count the rest, and the preview of
    // the diff stays for the review.
    DelegateReply big = r;
    big.DiffPreview.clear();
    for (int i = 0; i < 20; ++i) big.DiffPreview += "+    line " + std::to_string(i) + "\n";
    big.BaseFailures.emplace();
    big.NewFailures.emplace();
    big.Fixed.emplace();
    for (int i = 0; i < 20000; ++i) {
        big.BaseFailures->push_back("tests/test_prices.py::test_round[" + std::to_string(i) + "]");
        big.NewFailures->push_back("TestLedger/" + std::string(300, 'n') + std::to_string(i));
    }
    big.CheckSummary = "failed; " + std::string(3000, 's');
    fitted = fitDelegate(big);
    const std::string json = base::writeJson(fitted.toJson());
    EXPECT_LE(tokens::Count(json), 800u);
    ASSERT_TRUE(fitted.BaseFailures && fitted.NewFailures && fitted.Fixed);
    ASSERT_GE(fitted.BaseFailures->size(), 3u);
    EXPECT_EQ(fitted.BaseFailures->front(), "tests/test_prices.py::test_round[0]");
    EXPECT_EQ(fitted.BaseFailures->size() + static_cast<size_t>(fitted.MoreBaseFailures), 20000u);
    EXPECT_EQ(fitted.NewFailures->size() + static_cast<size_t>(fitted.MoreNewFailures), 20000u);
    for (const auto& name : *fitted.NewFailures) EXPECT_LE(name.size(), 200u);
    EXPECT_EQ(fitted.Fixed->size(), 0u);
    EXPECT_THAT(json, HasSubstr("\"fixed\":[]"));
    EXPECT_THAT(json, HasSubstr("\"more_base_failures\":" + std::to_string(fitted.MoreBaseFailures)));
    EXPECT_FALSE(fitted.DiffPreview.empty());
    // The counts come back with a stored reply.
    auto stored = DelegateReply::fromJson(json);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->MoreNewFailures, fitted.MoreNewFailures);
    EXPECT_EQ(base::writeJson(stored->toJson()), json);

    EXPECT_EQ(diffLineCounts("--- a/x\n+++ b/x\n@@ -1 +1,2 @@\n-a\n+b\n+c\n"), std::make_pair(int64_t{2}, int64_t{1}));
    EXPECT_EQ(firstLines("diff --git a/x b/x\nindex 1..2\n--- a/x\n+++ b/x\n" + std::string(200, 'y') + "\n\n", 3, 5),
              "--- a\n+++ b\nyyyyy");
}

TEST(EngineDelegate, CoderPromptShowsFilesAndFeedback) {
    delegation d;
    d.args.Task = "  add a greeting  ";
    d.args.Check = "test";
    d.typ = "tests";
    auto file = [](std::string path, std::string content, bool exists) {
        FileInput f;
        f.Path = std::move(path);
        f.State.Content = std::move(content);
        f.State.Exists = exists;
        return f;
    };
    d.files = {file("empty.py", "", true), file("new.py", "", false), file("a.py", "x = 1", true)};
    const std::string p = coderPrompt(d, "", "", "", false);
    EXPECT_THAT(p, StartsWith("TASK:\nadd a greeting\n\nFILES YOU MAY EDIT:\n\n=== empty.py ===\n"));
    EXPECT_THAT(p, HasSubstr("=== empty.py ===\n\n=== new.py === (does not exist yet; create it)\n=== a.py ===\nx = 1\n"));
    EXPECT_THAT(p, HasSubstr("This is a tests task."));
    EXPECT_THAT(p, Not(HasSubstr("PREVIOUS ATTEMPT")));
    const std::string retry = coderPrompt(d, "--- a/a.py\n", "it broke", "FAILED a_test", true);
    EXPECT_THAT(retry, HasSubstr("```diff\n--- a/a.py\n```\nThe change does not compile (check `test`):\nFAILED a_test\n"));
}

}  // namespace
}  // namespace kov::engine
