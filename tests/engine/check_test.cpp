// kov_check through the engine: a real pytest run in the sandbox, the log
// and the journal row, expected failures, the reply budget, and the gate
// question asked in the background against a loopback provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "fixture.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {
namespace {

using namespace std::chrono_literals;
using test::EngineFixture;
using test::gateReply;
using test::Reply;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto bg = Context::background();

config::Config withChecks() {
    config::Config cfg = config::Default();
    cfg.checks["test"] = config::Check{{"pytest", "-q", "-p", "no:cacheprovider"}, 120};
    cfg.checks["lint"] = config::Check{{"sh", "-c", "echo lint ok"}, 0};
    return cfg;
}

// A small Python project with one wrong function and a test that shows it.
void writeProject(EngineFixture& f) {
    f.repo.write("calc.py", "def add(a, b):\n    return a - b\n\n\ndef sub(a, b):\n    return a - b\n");
    f.repo.write("test_calc.py",
                 "from calc import add, sub\n\n\ndef test_add():\n    assert add(2, 3) == 5\n\n\n"
                 "def test_sub():\n    assert sub(5, 3) == 2\n");
    f.repo.commitAll();
}

TEST(EngineCheck, FailingRunIsCompressedLoggedAndJournaled) {
    EngineFixture f(withChecks());
    writeProject(f);
    auto reply = f.engine->Check(bg, "test", "", 17);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->Repo, f.repo.root());
    EXPECT_FALSE(reply->Passed);
    EXPECT_THAT(reply->Summary, HasSubstr("1 failed, 1 passed"));
    ASSERT_EQ(reply->Errors.size(), 1u);
    EXPECT_EQ(reply->Errors[0].Test, "test_calc.py::test_add");
    EXPECT_EQ(reply->Errors[0].File, "test_calc.py");
    EXPECT_EQ(reply->Errors[0].Line, 5);
    EXPECT_EQ(reply->UnexpectedFailures, (std::vector<std::string>{"test_calc.py::test_add"}));
    EXPECT_EQ(reply->ExpectedFailures, std::vector<std::string>{});
    EXPECT_EQ(reply->Note, "gate unavailable: no open task; exec only");
    EXPECT_FALSE(reply->PendingGate);
    EXPECT_LT(reply->Belief, 0.5);
    EXPECT_EQ(reply->Evidence.Skipped, (std::vector<std::string>{"ds: gate unavailable: no open task"}));

    // The full output is kept; the row tells what the call cost.
    ASSERT_THAT(reply->LogPath, StartsWith(".kov/logs/k_"));
    auto log = base::readFile(f.repo.path(reply->LogPath));
    ASSERT_TRUE(log.ok());
    EXPECT_THAT(*log, HasSubstr("assert -1 == 5"));
    auto row = f.db->queryRow(bg,
                              "SELECT check_name, passed, raw_tokens, out_tokens, call_tokens, belief_mnat, log_path, "
                              "worktree, gate_note, task_id FROM checks");
    ASSERT_TRUE(row.ok() && *row);
    const auto& r = **row;
    EXPECT_EQ(r.text(0), "test");
    EXPECT_EQ(r.integer(1), 0);
    EXPECT_EQ(r.integer(2), static_cast<int64_t>(tokens::Count(*log)));
    EXPECT_EQ(r.integer(3), static_cast<int64_t>(tokens::Count(base::writeJson(reply->toJson()))));
    EXPECT_EQ(r.integer(4), 17);
    EXPECT_EQ(r.integer(5), reply->Evidence.Logit * 1000);
    EXPECT_EQ(r.text(6), reply->LogPath);
    EXPECT_EQ(r.text(7), f.repo.root());
    EXPECT_EQ(r.text(8), reply->Note);
    EXPECT_EQ(r.text(9), "");

    // A passing check says so, with no split of failures.
    auto lint = f.engine->Check(bg, "lint", "", 0);
    ASSERT_TRUE(lint.ok());
    EXPECT_TRUE(lint->Passed);
    EXPECT_FALSE(lint->ExpectedFailures.has_value());
    EXPECT_GT(lint->Belief, reply->Belief);
    const std::string json = base::writeJson(lint->toJson());
    EXPECT_THAT(json, StartsWith("{\"repo\":"));
    EXPECT_THAT(json, Not(HasSubstr("expected_failures")));
}

// A Vitest project checked with the command init proposes for a package.json
// whose test script is the bare "vitest": the run ends in the sandbox (no
// terminal, so no watch mode) and its failure comes back with file and line.
TEST(EngineCheck, VitestProjectIsRunAndItsFailureLocated) {
    const std::string modules = kov::test::sourceDir() + "/tests/node/node_modules";
    if (!std::filesystem::exists(modules + "/vitest/vitest.mjs")) {
        GTEST_SKIP() << "vitest is not installed in tests/node (run npm ci there)";
    }
    config::Config cfg = config::Default();
    cfg.checks["test"] = config::Check{{"npm", "test", "--silent"}, 240};
    EngineFixture f(cfg);
    f.repo.write(".gitignore", "node_modules/\n");
    f.repo.write("package.json",
                 "{\"name\": \"calc\", \"type\": \"module\", \"private\": true, \"scripts\": {\"test\": \"vitest\"}}\n");
    f.repo.write("src/calc.js", "export const add = (a, b) => a - b;\n");
    f.repo.write("src/calc.test.js",
                 "import { test, expect } from 'vitest';\nimport { add } from './calc.js';\n\n"
                 "test('adds', () => {\n  expect(add(2, 3)).toBe(5);\n});\n");
    f.repo.commitAll();
    ASSERT_EQ(kov::test::run({"cp", "-a", modules, f.repo.path("node_modules")}).exitCode, 0);

    auto reply = f.engine->Check(bg, "test", "", 0);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_FALSE(reply->Passed);
    ASSERT_EQ(reply->Errors.size(), 1u) << base::writeJson(reply->toJson());
    EXPECT_EQ(reply->Errors[0].Test, "adds");
    EXPECT_EQ(reply->Errors[0].File, "src/calc.test.js");
    EXPECT_EQ(reply->Errors[0].Line, 5);
    EXPECT_THAT(reply->Errors[0].Msg, HasSubstr("expected -1 to be 5"));
}

TEST(EngineCheck, FailuresTheTaskExpectsCountAsAPositiveSignal) {
    EngineFixture f(withChecks());
    writeProject(f);
    TaskArgs start{"start", "add tests", "tests", "S", {"test_add"}, false};
    ASSERT_TRUE(f.engine->TaskAction(bg, start).ok());
    auto reply = f.engine->Check(bg, "test", "", 0);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_FALSE(reply->Passed);
    EXPECT_EQ(reply->ExpectedFailures, (std::vector<std::string>{"test_calc.py::test_add"}));
    EXPECT_EQ(reply->UnexpectedFailures, std::vector<std::string>{});
    ASSERT_FALSE(reply->Evidence.Gates.empty());
    EXPECT_EQ(reply->Evidence.Gates[0].Signal, "passed");
    EXPECT_EQ(base::writeJson(reply->toJson()).find("\"unexpected_failures\":null") != std::string::npos, true);
}

TEST(EngineCheck, RefusalsAndRunnerErrors) {
    {
        config::Config cfg = withChecks();
        cfg.phase = "baseline";
        EngineFixture f(cfg);
        auto r = f.engine->Check(bg, "test", "", 0);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "baseline period: kov_check is disabled, run checks as usual");
    }
    config::Config cfg = withChecks();
    cfg.checks["missing"] = config::Check{{"kov-no-such-checker"}, 0};
    cfg.checks["empty"] = config::Check{{}, 0};
    EngineFixture f(cfg);
    auto unknown = f.engine->Check(bg, "rm -rf /", "", 0);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().message(),
              "check \"rm -rf /\" is not in the whitelist; allowed: empty, lint, missing, test");
    auto missing = f.engine->Check(bg, "missing", "", 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message(), HasSubstr("kov-no-such-checker"));
    auto empty = f.engine->Check(bg, "empty", "", 0);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "sandbox: empty argv");
    EXPECT_EQ(f.scalar("SELECT count(*) FROM checks"), "0");
}

TEST(EngineCheck, RepliesStayWithinTwentyErrorsAndEightHundredTokens) {
    struct Case {
        std::string name;
        size_t failures;
        size_t msgBytes;
        size_t summaryParts;
    };
    const std::vector<Case> cases = {
        {"25 short failures", 25, 10, 1},
        {"20 long failures", 20, 400, 1},
        {"a summary of 600 packages", 0, 0, 600},
    };
    for (const auto& c : cases) {
        CheckReply reply;
        reply.Repo = "/repo";
        reply.LogPath = ".kov/logs/k_000000000000.log";
        for (size_t i = 0; i < c.summaryParts; ++i) {
            reply.Summary += (i ? "; " : "") + std::string("FAIL example.com/pkg") + std::to_string(i) + " 0.01s";
        }
        std::vector<compress::Failure> failures;
        for (size_t i = 0; i < c.failures; ++i) {
            failures.push_back({"TestCase" + std::to_string(i), "pkg/a_test.go", static_cast<int>(i + 1),
                                std::string(c.msgBytes, 'm'), {}});
        }
        fitErrors(reply, failures);
        const std::string json = base::writeJson(reply.toJson());
        EXPECT_LE(tokens::Count(json), 800u) << c.name;
        EXPECT_LE(reply.Errors.size(), 20u) << c.name;
        EXPECT_EQ(reply.Errors.size() + static_cast<size_t>(reply.MoreErrors), c.failures) << c.name;
        for (const auto& e : reply.Errors) EXPECT_LE(e.Msg.size(), kMaxErrorMsg) << c.name;
        if (c.summaryParts > 1) {
            EXPECT_THAT(reply.Summary, HasSubstr(" more")) << c.name;
        }
    }
}

// The gate needs an open task with a diff; the fixture's provider answers.
struct GateFixture : EngineFixture {
    GateFixture() : EngineFixture(withChecks()) {
        writeProject(*this);
        EXPECT_TRUE(engine->TaskAction(bg, TaskArgs{"start", "fix add", "bugfix", "S", {}, false}).ok());
        repo.write("calc.py", "def add(a, b):\n    return a + b\n\n\ndef sub(a, b):\n    return a - b\n");
    }
    CheckReply check(const std::string& name = "test") {
        auto r = engine->Check(bg, name, "", 0);
        EXPECT_TRUE(r.ok()) << r.error().message();
        return r.ok() ? *r : CheckReply{};
    }
};

TEST(EngineCheck, GateQuestionRunsInTheBackgroundAndItsAnswerIsUsedOnceCached) {
    GateFixture f;
    f.provider.hold();
    f.provider.script({gateReply(-0.01, -9.0)});
    CheckReply first = f.check();
    EXPECT_TRUE(first.Passed);
    EXPECT_TRUE(first.PendingGate);
    EXPECT_EQ(first.Note, "pending_gate: transistor started in background for this diff; exec only");
    ASSERT_TRUE(f.provider.waitForRequests(1));

    CheckReply second = f.check();
    EXPECT_TRUE(second.PendingGate);
    EXPECT_THAT(second.Note, testing::MatchesRegex(
                                 "pending_gate: transistor running in background for this diff \\([0-9]+ s\\); exec only"));
    EXPECT_EQ(f.provider.count(), 1u);  // one question per diff at a time

    f.provider.release();
    ASSERT_TRUE(f.waitFor("SELECT status FROM gate_cache", "ok"));
    CheckReply third = f.check();
    EXPECT_FALSE(third.PendingGate);
    EXPECT_EQ(third.Note, "");
    ASSERT_EQ(third.Evidence.Gates.size(), 2u);
    EXPECT_EQ(third.Evidence.Gates[1].Gate, "ds:deepseek-ai/DeepSeek-V4-Flash-0731");
    EXPECT_GT(third.Belief, first.Belief);
    EXPECT_EQ(f.provider.count(), 1u);

    // The question carried the task and its diff, and nothing else left.
    const auto body = nlohmann::json::parse(f.provider.requests()[0].body);
    const std::string prompt = body["messages"][1]["content"];
    EXPECT_THAT(prompt, HasSubstr("TASK:\nfix add"));
    EXPECT_THAT(prompt, HasSubstr("+    return a + b"));
    EXPECT_THAT(prompt, HasSubstr("CHECK `test`: passed."));
    EXPECT_EQ(f.scalar("SELECT usd FROM gate_cache"), "0.0002");

    // Another diff is another question.
    f.repo.write("calc.py", "def add(a, b):\n    return b + a\n\n\ndef sub(a, b):\n    return a - b\n");
    f.provider.script({gateReply(-0.01, -9.0)});
    CheckReply changed = f.check();
    EXPECT_EQ(changed.Note, "pending_gate: transistor started in background for this diff; exec only");
    ASSERT_TRUE(f.provider.waitForRequests(2));
    ASSERT_TRUE(f.waitFor("SELECT count(*) FROM gate_cache WHERE status = 'ok'", "2"));
}

TEST(EngineCheck, FailedQuestionIsRecordedAndRetried) {
    GateFixture f;
    f.provider.script({Reply{400, R"({"error":"model overloaded"})"}});
    CheckReply first = f.check();
    EXPECT_TRUE(first.PendingGate);
    ASSERT_TRUE(f.waitFor("SELECT status FROM gate_cache", "error"));
    EXPECT_THAT(f.scalar("SELECT note FROM gate_cache"), StartsWith("error: "));

    f.provider.script({gateReply(-0.1, -2.0)});
    CheckReply retry = f.check();
    EXPECT_TRUE(retry.PendingGate);
    EXPECT_THAT(retry.Note, StartsWith("pending_gate: transistor started in background for this diff; previous "
                                       "attempt: error: "));
    EXPECT_THAT(retry.Note, testing::EndsWith("; exec only"));
    ASSERT_TRUE(f.waitFor("SELECT status FROM gate_cache", "ok"));
    EXPECT_EQ(f.scalar("SELECT note FROM gate_cache"), "");
}

TEST(EngineCheck, TimeOutOfTheQuestionIsNamedInTheNote) {
    config::Config cfg = withChecks();
    cfg.delegate.gate_background_s = 0.3;
    EngineFixture f(cfg);
    writeProject(f);
    ASSERT_TRUE(f.engine->TaskAction(bg, TaskArgs{"start", "fix add", "bugfix", "S", {}, false}).ok());
    f.repo.write("calc.py", "def add(a, b):\n    return a + b\n");
    f.provider.hold();
    auto r = f.engine->Check(bg, "lint", "", 0);
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(f.waitFor("SELECT status FROM gate_cache", "error"));
    EXPECT_THAT(f.scalar("SELECT note FROM gate_cache"),
                testing::MatchesRegex("timeout: laminarity gave no answer within gate_background_s = 0 s \\(after [0-9]+ s\\)"));
}

TEST(EngineCheck, NothingLeavesWhenTheGateIsBlocked) {
    struct Case {
        std::string name;
        std::string change;  // written to calc.py; empty: no change at all
        bool consent;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"secret in the diff", "API_KEY = \"sk-live-0123456789abcdefghijklmnop\"\n", true,
         "gate unavailable: secret in the task diff at task diff:"},
        {"empty diff", "", true, "gate unavailable: the task diff is empty; exec only"},
        {"no consent", "def add(a, b):\n    return a + b\n", false,
         "gate unavailable: no Gonka consent for this repository; exec only"},
    };
    for (const auto& c : cases) {
        EngineFixture f(withChecks(), c.consent);
        writeProject(f);
        ASSERT_TRUE(f.engine->TaskAction(bg, TaskArgs{"start", "t", "bugfix", "S", {}, false}).ok());
        if (!c.change.empty()) f.repo.write("calc.py", c.change);
        auto r = f.engine->Check(bg, "lint", "", 0);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_THAT(r->Note, StartsWith(c.note)) << c.name;
        EXPECT_FALSE(r->PendingGate) << c.name;
        EXPECT_EQ(f.provider.count(), 0u) << c.name;
        EXPECT_EQ(f.scalar("SELECT count(*) FROM gate_cache"), "0") << c.name;
    }
}

TEST(EngineCheck, ShutdownCancelsARunningQuestionAndRecordsIt) {
    GateFixture f;
    f.provider.hold();
    f.check();
    ASSERT_TRUE(f.provider.waitForRequests(1));
    f.engine->Close();
    EXPECT_EQ(f.scalar("SELECT status FROM gate_cache"), "error");
    EXPECT_THAT(f.scalar("SELECT note FROM gate_cache"), HasSubstr("context canceled"));
}

}  // namespace
}  // namespace kov::engine
