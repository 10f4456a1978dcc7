// kov_check through the engine: a real pytest run in the sandbox, the log
// and the journal row, expected failures, the reply budget, and the gate
// question asked in the background against a loopback provider.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "compress/compress.hpp"
#include "fixture.hpp"
#include "verdict/verdict.hpp"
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
    using compress::Failure;
    auto numbered = [](size_t n, const std::string& prefix, size_t msgBytes) {
        std::vector<Failure> out;
        for (size_t i = 0; i < n; ++i) {
            out.push_back({prefix + std::to_string(i), "tests/test_prices.py", static_cast<int>(i + 1),
                           "AssertionError: " + std::string(msgBytes, 'm'), {}});
        }
        return out;
    };
    struct Case {
        std::string name;
        std::vector<Failure> failures;
        size_t summaryParts;
        size_t shown;          // failures a reader is shown: errors plus more_errors
        size_t fewestErrors;   // items that must survive the budget
    };
    std::vector<Case> cases = {
        {"25 short failures", numbered(25, "TestCase", 10), 1, 25, 20},
        {"20 long failures", numbered(20, "TestCase", 400), 1, 20, 1},
        {"a summary of 600 packages", {}, 600, 0, 0},
        {"300 failures", numbered(300, "tests/test_prices.py::test_round[", 60), 1, 300, 5},
        {"20,000 failures", numbered(20000, "tests/test_prices.py::test_round[", 60), 1, 20000, 5},
        {"300 failures and 600 packages", numbered(300, "TestCase", 60), 600, 300, 5},
        {"names of 10,000 bytes", numbered(30, std::string(10000, 'T'), 60), 1, 30, 1},
    };
    // A parent test whose sub-tests fail is one of them, not a row of its own.
    cases.push_back({"a bare parent and its sub-tests", numbered(25, "TestTable/case", 10), 1, 25, 20});
    cases.back().failures.insert(cases.back().failures.begin(), Failure{"TestTable", "", 0, "", {}});

    for (const auto& c : cases) {
        CheckReply reply;
        reply.Repo = "/repo";
        reply.LogPath = ".kov/logs/k_000000000000.log";
        reply.Note = "gate unavailable: no open task; exec only";
        for (size_t i = 0; i < c.summaryParts; ++i) {
            reply.Summary += (i ? "; " : "") + std::string("FAIL example.com/pkg") + std::to_string(i) + " 0.01s";
        }
        // As a failed run without a task gives them: every key unexpected.
        verdict::Run run;
        run.Res.Failures = c.failures;
        reply.UnexpectedFailures = run.keys();
        reply.ExpectedFailures = std::vector<std::string>{};
        const size_t keys = reply.UnexpectedFailures->size();

        fitErrors(reply, c.failures);
        const std::string json = base::writeJson(reply.toJson());
        EXPECT_LE(tokens::Count(json), 800u) << c.name;
        EXPECT_LE(reply.Errors.size(), 20u) << c.name;
        EXPECT_GE(reply.Errors.size(), c.fewestErrors) << c.name;
        EXPECT_EQ(reply.Errors.size() + static_cast<size_t>(reply.MoreErrors), c.shown) << c.name;
        EXPECT_EQ(reply.UnexpectedFailures->size() + static_cast<size_t>(reply.MoreUnexpectedFailures), keys)
            << c.name;
        // The names go before any error item does.
        if (reply.Errors.size() < std::min<size_t>(c.shown, 20)) {
            EXPECT_LE(reply.UnexpectedFailures->size(), 3u) << c.name;
        }
        for (const auto& e : reply.Errors) {
            EXPECT_LE(e.Msg.size(), kMaxErrorMsg) << c.name;
            EXPECT_LE(e.Test.size(), 200u) << c.name;
        }
        for (const auto& name : *reply.UnexpectedFailures) EXPECT_LE(name.size(), 200u) << c.name;
        if (c.summaryParts > 1) {
            EXPECT_THAT(reply.Summary, HasSubstr(" more")) << c.name;
            EXPECT_THAT(reply.Summary, StartsWith("FAIL example.com/pkg0 0.01s; ")) << c.name;
        }
        if (reply.MoreUnexpectedFailures > 0) {
            EXPECT_THAT(json, HasSubstr("\"more_unexpected_failures\":" + std::to_string(reply.MoreUnexpectedFailures)))
                << c.name;
        }
    }
}

// A check that fails before any test can be read (the interpreter has no
// such module, as when pytest is missing; a script's program is not there,
// as pnpm behind npm) says why with the last lines of its output, and the journal counts the output as the host reads it: colour
// codes are not tokens a reply saved.
TEST(EngineCheck, UnreadableRunsSayWhyAndColourIsNotCounted) {
    config::Config cfg = withChecks();
    cfg.checks["nomodule"] = config::Check{{"python3", "-m", "kov_no_such_module"}, 60};
    cfg.checks["colour"] = config::Check{{"pytest", "-q", "-p", "no:cacheprovider", "--color=yes"}, 120};
    // As npm runs a package script that needs a package manager not there.
    cfg.checks["noscriptprogram"] = config::Check{{"sh", "-c", "kov-no-such-pnpm vitest run"}, 60};
    cfg.checks["noprogram"] = config::Check{{"kov-no-such-program", "run"}, 60};
    EngineFixture f(cfg);
    writeProject(f);
    struct {
        const char* check;
        const char* test;
        const char* cause;
    } cases[] = {
        {"nomodule", "(exit status 1)", "No module named kov_no_such_module"},
        {"noscriptprogram", "(exit status 127)", "kov-no-such-pnpm: not found"},
    };
    for (const auto& c : cases) {
        auto reply = f.engine->Check(bg, c.check, "", 0);
        ASSERT_TRUE(reply.ok()) << c.check << ": " << reply.error().message();
        EXPECT_FALSE(reply->Passed);
        ASSERT_EQ(reply->Errors.size(), 1u) << c.check;
        EXPECT_EQ(reply->Errors[0].Test, c.test) << c.check;
        EXPECT_THAT(reply->Errors[0].Msg, StartsWith("last lines: ")) << c.check;
        EXPECT_THAT(reply->Errors[0].Msg, HasSubstr(c.cause)) << c.check;
        EXPECT_EQ(reply->UnexpectedFailures, std::vector<std::string>{c.test}) << c.check;
    }
    // A program the runner cannot start at all is an error that names it.
    auto missing = f.engine->Check(bg, "noprogram", "", 0);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "exec: \"kov-no-such-program\": executable file not found in $PATH");

    auto coloured = f.engine->Check(bg, "colour", "", 0);
    ASSERT_TRUE(coloured.ok()) << coloured.error().message();
    auto log = base::readFile(f.repo.path(coloured->LogPath));
    ASSERT_TRUE(log.ok());
    ASSERT_THAT(*log, HasSubstr("\x1b["));
    const std::string counted = f.scalar("SELECT raw_tokens FROM checks ORDER BY ts DESC LIMIT 1");
    EXPECT_EQ(counted, std::to_string(tokens::Count(compress::WithoutEscapes(*log))));
    EXPECT_LT(std::stoul(counted), tokens::Count(*log));
    ASSERT_EQ(coloured->Errors.size(), 1u);
    EXPECT_EQ(coloured->Errors[0].Test, "test_calc.py::test_add");
    EXPECT_EQ(coloured->Errors[0].Line, 5);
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
