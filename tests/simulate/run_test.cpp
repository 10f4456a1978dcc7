/*
 * Runs the simulator end to end over a small built-in world and checks its output three ways: the
 * JSON lines it writes, the Summary it returns and the rows it leaves in a SQLite journal.
 * simulate() parses kWorld, points the run at a journal path and an in-memory stream, and hands
 * back both the summary and the captured lines. parse() and firstDifference() compare runs line by
 * line, while count() opens the journal read-only and returns one number from a query. Each test
 * uses its own temporary directories so journals never mix, except where one journal is continued
 * on purpose. The last test drives the same work through the command-line tool and its HTML
 * report.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "simulate/run.hpp"
#include "support/testsupport.hpp"

namespace kov::simulate {
namespace {

// One background context shared by every Run call in this file.
const auto bg = Context::background();

// Every path of a delegation: tests tasks (no retry after a caught
// attempt), retried bug fixes whose success rate jumps half way, large
// refactors the check often misses, undone right changes.
constexpr const char* kWorld = R"(
requests: 400
seed: 3
interval_s: [60, 900]
classes:
  - name: tests-small
    type: tests
    check: test
    lines: [5, 20]
    right: 0.75
    gate: {right: [2, 1], wrong: [-1.5, 1]}
    undo: 0.1
  - name: bugfix
    type: bugfix
    check: test
    lines: [20, 60]
    right: 0.5
    catch: 0.8
    fee_usd: 0.001
  - name: big
    type: refactor
    check: lint
    lines: [150, 300]
    right: 0.2
    catch: 0.5
    gate: {right: [0.5, 1], wrong: [0, 1]}
events:
  - {at: 200, class: bugfix, right: 0.9}
)";

// Each call returns its own Scenario freshly parsed from kWorld; a parse failure is recorded as a
// test failure with the parser's message.
Scenario world() {
    auto s = ParseScenario(kWorld);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return *s;
}

// What one run leaves behind: the returned Summary and everything written to the lines stream, one
// JSON object per request.
struct Ran {
    Summary summary;
    std::string lines;
};

// Runs world() with the given options, sending the journal to the given path and the per-request
// lines into a local stream. When Run fails, the failure is recorded and an empty Summary comes
// back with whatever lines were written, so the caller's later checks fail instead of stopping the
// test.
Ran simulate(const std::string& journal, Options o = {}) {
    std::ostringstream lines;
    o.journal = journal;
    o.lines = &lines;
    // A seed of 1 is replaced by 3, the seed kWorld declares, so options left as they are
    // reproduce the scenario's own run; any other seed, such as 4 or 9 below, is kept as given.
    if (o.seed == 1) o.seed = 3;
    auto s = Run(bg, world(), o);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return {s.ok() ? *s : Summary{}, lines.str()};
}

// Turns captured output into one JSON value per non-empty line; the trailing newline leaves an
// empty last piece, which is skipped. A malformed line makes nlohmann::json::parse throw, which
// fails the test.
std::vector<nlohmann::json> parse(const std::string& lines) {
    std::vector<nlohmann::json> out;
    for (auto line : base::split(lines, '\n')) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

// Empty when the runs wrote the same lines; else the first line that differs.
std::string firstDifference(const std::string& a, const std::string& b) {
    const auto x = base::split(a, '\n'), y = base::split(b, '\n');
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const std::string_view l = i < x.size() ? x[i] : "(none)", r = i < y.size() ? y[i] : "(none)";
        if (l != r) return "line " + std::to_string(i) + ":\n" + std::string(l) + "\n" + std::string(r);
    }
    return "";
}

// Opens the journal read-only so a check cannot change what it counts, runs sql and returns the
// first column of the first row; -1 when the query yields no row. Open and prepare failures are
// recorded as test failures rather than thrown.
int64_t count(const std::string& dbPath, const std::string& sql) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dbPath.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    int64_t n = -1;
    if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

// Two runs with the same seed in separate journals must write identical lines, 400 of them as
// kWorld asks; seed 4 must change at least one line.
TEST(Simulate, TheSameSeedGivesTheSameLinesAndAnotherSeedOthers) {
    test::TempDir a, b, c;
    const Ran first = simulate(a / ".kov/agent.db");
    const Ran again = simulate(b / ".kov/agent.db");
    EXPECT_EQ(firstDifference(first.lines, again.lines), "");
    EXPECT_EQ(parse(first.lines).size(), 400u);
    Options other;
    other.seed = 4;
    EXPECT_NE(firstDifference(simulate(c / ".kov/agent.db", other).lines, first.lines), "");
}

// With plainStatistics the run decides from SQL over every journal row, otherwise from the ledger;
// both must write the same lines, so any decision or logged figure the two paths compute
// differently shows up as the first differing line.
TEST(Simulate, TheLedgerDecidesExactlyAsTheSqlOverEveryRow) {
    test::TempDir a, b;
    Options plain;
    plain.plainStatistics = true;
    const Ran sql = simulate(a / ".kov/agent.db", plain);
    const Ran ledger = simulate(b / ".kov/agent.db");
    EXPECT_EQ(firstDifference(sql.lines, ledger.lines), "");
}

TEST(Simulate, TheJournalHoldsTheRowsTheEngineWrites) {
    test::TempDir dir;
    const std::string db = dir / ".kov/agent.db";
    const Ran ran = simulate(db);
    const Summary& s = ran.summary;
    const auto lines = parse(ran.lines);

    // The summary is what the lines say.
    int64_t delegated = 0, applied = 0, wrong = 0, escalated = 0, forced = 0, explored = 0, undone = 0, routeAsked = 0;
    // Per line the saving is cx minus what the request cost; summed over all 400 lines it must
    // match the summary's netSavingUSD.
    double net = 0;
    // Pairs of belief and whether the applied change's outcome was 1; fed to
    // ExpectedCalibrationError they must reproduce the summary's ece.
    std::vector<std::pair<double, bool>> calibration;
    for (const auto& l : lines) {
        net += l["cx"].get<double>() - l["cost_usd"].get<double>();
        // A request the host kept costs exactly its cx and has no attempts to inspect.
        if (l["decision"] == "self") {
            EXPECT_EQ(l["status"], "self");
            EXPECT_EQ(l["cost_usd"], l["cx"]);
            continue;
        }
        ++delegated;
        explored += l["explore"].get<bool>();
        undone += l["undone"].get<bool>();
        EXPECT_FALSE(l["attempts"].empty());
        EXPECT_LE(l["attempts"].size(), 3u);  // delegate.max_attempts
        // Whatever the status, a delegated request is charged exactly cost_if_delegated_usd.
        EXPECT_EQ(l["cost_usd"], l["cost_if_delegated_usd"]);
        if (l["status"] == "applied") {
            ++applied;
            // An applied change counts as wrong when its last attempt was not right.
            wrong += !l["attempts"].back()["right"].get<bool>();
            calibration.emplace_back(l["belief"].get<double>(), l["outcome"] == 1);
        } else {
            ASSERT_EQ(l["status"], "escalate");
            ++escalated;
            if (l["forced"].get<bool>()) {
                // A right candidate the check passed: the host forced it in.
                ++forced;
                EXPECT_TRUE(l["attempts"].back()["right"].get<bool>());
                EXPECT_FALSE(l["attempts"].back()["caught"].get<bool>());
                // A forced change that was later undone makes the host redo the work, so cx is
                // added to the fees and h; for example fees 0.002, h 0.01 and cx 0.05 give a cost
                // of 0.062.
                const double hostWork = l["undone"].get<bool>() ? l["cx"].get<double>() : 0;
                EXPECT_NEAR(l["cost_usd"].get<double>(), l["fees_usd"].get<double>() + l["h"].get<double>() + hostWork,
                            1e-12);
            } else {
                // The host did the work after all.
                EXPECT_GE(l["cost_usd"].get<double>(), l["cx"].get<double>());
            }
        }
        // For tests-type classes a caught first attempt ends the delegation, so exactly one
        // attempt is logged.
        if (l["type"] == "tests" && l["attempts"][0]["caught"].get<bool>()) {
            EXPECT_EQ(l["attempts"].size(), 1u);  // a failing new test is not retried
        }
    }
    // Every summary counter must equal the tally rebuilt from the lines above.
    EXPECT_EQ(s.requests, 400);
    EXPECT_EQ(s.delegated, delegated);
    EXPECT_EQ(s.applied, applied);
    EXPECT_EQ(s.wrongApplied, wrong);
    EXPECT_EQ(s.escalated, escalated);
    EXPECT_EQ(s.explored, explored);
    EXPECT_NEAR(s.netSavingUSD, net, 1e-9);
    ASSERT_TRUE(s.ece);
    EXPECT_NEAR(*s.ece, *ExpectedCalibrationError(calibration), 1e-12);
    // These lower bounds make sure seed 3 reaches the applied, escalated, undone and forced paths
    // at all, so the equalities above are not met trivially by zero counts.
    EXPECT_GT(applied, 20);
    EXPECT_GT(escalated, 20);
    EXPECT_GT(undone, 0);
    EXPECT_GT(forced, 0);

    // The rows, as the engine and the resolver leave them.
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes"), 400);
    EXPECT_EQ(count(db, "SELECT count(*) FROM routes"), 400);
    // Each of the 400 requests has at least one kov_delegate tool call with token counts on both
    // the call and the result side.
    EXPECT_EQ(count(db, "SELECT count(DISTINCT ref) FROM tool_calls WHERE tool = 'kov_delegate' AND call_tokens > 0 "
                        "AND result_tokens > 0"),
              400);
    EXPECT_EQ(count(db, "SELECT count(*) FROM routes WHERE decision = 'delegate'"), delegated);
    // Changes the engine applied keep decided_by empty and have an applied_at, whether or not they
    // were undone later; forced ones are the rows marked 'host'.
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status IN ('applied', 'undone') AND applied_at IS NOT NULL "
                        "AND decided_by = ''"),
              applied);
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status IN ('applied', 'undone') AND decided_by = 'host'"),
              forced);
    // Each forced change adds one kov_delegate call on top of one per request, so the total is 400
    // plus forced.
    EXPECT_EQ(count(db, "SELECT count(*) FROM tool_calls WHERE tool = 'kov_delegate'"), 400 + forced);
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status = 'undone' AND outcome = 0 AND undone_at IS NOT NULL"),
              undone);
    // Forced escalations end as applied or undone rows, so only escalated minus forced rows keep
    // the status 'escalate'.
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status = 'escalate'"), escalated - forced);
    // Requests the host kept leave no outcome, since nothing was delegated to judge.
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status = 'self' AND outcome IS NULL"), 400 - delegated);
    // Every delegation has its outcome, its attempts, its diff and its belief.
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status <> 'self' AND (outcome IS NULL OR attempts < 1 OR "
                        "diff_path = '' OR lines_added < 5 OR patch_tokens < 1 OR belief_mnat IS NULL)"),
              0);
    // A rejected candidate: the model failed and the check's signal is -1;
    // one the check passed was put to the transistor.
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE status <> 'self' AND NOT ((model_failed = 1 AND exec_raw = "
                        "-1 AND ds_raw IS NULL) OR (model_failed = 0 AND exec_raw = 1 AND ds_ok = 1))"),
              0);
    // At least one routing answer was recorded with a raw value and accepted.
    routeAsked = count(db, "SELECT count(*) FROM routes WHERE route_ok = 1 AND route_raw IS NOT NULL");
    EXPECT_GT(routeAsked, 0);
    // The simulated clock moved on with every request.
    EXPECT_EQ(count(db, "SELECT count(DISTINCT created_at) FROM changes"), 400);
    // Each step between requests is at least the 60 s low end of interval_s and created_at is in
    // milliseconds, so 400 rows span more than 399 × 60 000 ms.
    EXPECT_GT(count(db, "SELECT max(created_at) - min(created_at) FROM changes"), 399LL * 60 * 1000);
}

// Two 50-request runs into one journal: the second, with seed 9, must add 50 rows all dated after
// the first run's last row, leaving 100 in total.
TEST(Simulate, AJournalIsContinuedAfterItsRows) {
    test::TempDir dir;
    const std::string db = dir / ".kov/agent.db";
    Options o;
    o.requests = 50;
    simulate(db, o);
    const int64_t end = count(db, "SELECT max(created_at) FROM changes");
    o.seed = 9;
    simulate(db, o);
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes"), 100);
    EXPECT_EQ(count(db, "SELECT count(*) FROM changes WHERE created_at > " + std::to_string(end)), 50);
}

// Runs the lockout scenario from docs/scenarios with its own seed rather than kWorld, so it calls
// Run directly instead of simulate().
TEST(Simulate, TheLockOutHistoryRecovers) {
    // A new user's first seven delegations go wrong after confident routing
    // answers (three applied and undone, four escalated); then the model
    // does well. The class must be delegated again, never on a q that
    // seven outcomes cannot support.
    auto scenario = LoadScenario(test::sourceDir() + "/docs/scenarios/lockout.yaml");
    ASSERT_TRUE(scenario.ok()) << scenario.error().message();
    test::TempDir dir;
    std::ostringstream out;
    Options o;
    o.journal = dir / ".kov/agent.db";
    o.lines = &out;
    o.requests = 400;
    o.seed = scenario->seed;
    ASSERT_TRUE(simulate::Run(bg, *scenario, o).ok());
    const auto lines = parse(out.str());
    ASSERT_EQ(lines.size(), 400u);

    int64_t outcomes = 0, failures = 0, lastFailure = -1;
    for (const auto& l : lines) {
        // While fewer than 50 outcomes have been seen, q must stay at or above 1e-4, so a few
        // early failures cannot drive the class's figure to near zero.
        if (outcomes < 50) EXPECT_GE(l["q"].get<double>(), 1e-4) << l.dump();
        if (l["outcome"].is_null()) continue;
        ++outcomes;
        // Counts failures among the first 12 requests and keeps the index of the last one, printed
        // if the later checks fail.
        if (l["outcome"] == 0 && l["index"].get<int64_t>() < 12) {
            ++failures;
            lastFailure = l["index"].get<int64_t>();
        }
    }
    EXPECT_GE(failures, 5);  // the bad start happened
    // After it, the class is delegated again and its changes are applied.
    int64_t laterDelegated = 0, laterApplied = 0;
    // Requests 300 to 399 stand for the late phase, well after the bad start.
    for (size_t i = 300; i < lines.size(); ++i) {
        laterDelegated += lines[i]["decision"] == "delegate";
        laterApplied += lines[i]["status"] == "applied";
    }
    EXPECT_GT(laterDelegated, 50) << "last failure at " << lastFailure;
    EXPECT_GT(laterApplied, 40);
}

TEST(SimulateCommand, WritesLinesAndASummaryAndTheReportDrawsIt) {
    test::TempDir dir;
    const std::string scenario = dir / "world.yaml";
    ASSERT_TRUE(base::writeFile(scenario, kWorld).ok());
    const std::string out = dir / "run.jsonl";
    // --json prints the summary as one JSON object on stdout, --out writes the lines to a file,
    // and --journal places the journal under dir/repo so the report below finds it in repo/.kov.
    auto r = test::runKov({"simulate", scenario, "--requests", "120", "--seed", "5", "--out", out, "--journal",
                           dir / "repo/.kov/agent.db", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no progress bar without a terminal
    const auto summary = nlohmann::json::parse(r.out);
    EXPECT_EQ(summary["requests"], 120);
    for (const char* key : {"delegated", "applied", "wrong_applied", "escalated", "explored", "net_saving_usd",
                            "method1_net_usd", "ece", "seconds"}) {
        EXPECT_TRUE(summary.contains(key)) << key;
    }
    EXPECT_EQ(parse(*base::readFile(out)).size(), 120u);

    // Without --json the summary is printed as text that contains "net saving".
    auto text = test::runKov({"simulate", scenario, "--requests", "20"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_TRUE(base::contains(text.out, "net saving")) << text.out;

    // The report of the simulated journal draws its charts as for any other.
    auto report = test::runKov({"report", "--repo", dir / "repo", "--html"});
    ASSERT_EQ(report.exitCode, 0) << report.err;
    const std::string html = *base::readFile(dir / "repo/.kov/report.html");
    EXPECT_TRUE(base::contains(html, "<svg"));
    EXPECT_TRUE(base::contains(html, "fill=\"#2e7d32\""));  // survived changes in the weekly bars

    // Each bad invocation must exit with 1 and put want somewhere in stderr; for a missing
    // scenario file the error names the file.
    const struct {
        std::vector<std::string> args;
        std::string want;
    } bad[] = {
        {{"simulate"}, "simulate needs one scenario file"},
        {{"simulate", scenario, "--seed", "x"}, "--seed wants a whole number of at least 0, not \"x\""},
        {{"simulate", scenario, "--requests", "0"}, "--requests wants a whole number of at least 1"},
        {{"simulate", dir / "none.yaml"}, "none.yaml"},
    };
    for (const auto& c : bad) {
        auto failed = test::runKov(c.args);
        EXPECT_EQ(failed.exitCode, 1) << c.want;
        EXPECT_TRUE(base::contains(failed.err, c.want)) << failed.err;
    }
}

}  // namespace
}  // namespace kov::simulate
