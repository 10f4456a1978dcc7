/*
 * Tests for JournalStats, which answers routing statistics by querying a journal database built
 * with the Journal fixture and its Delegation row builder. Each test constructs JournalStats over
 * j.db() and may set its hooks: Rates, Prior, Turns and Context. Rows added after construction
 * show up in later answers, because every query reads the journal again. The statistics are class
 * outcome weights, caught versus slipped bad changes, averages, the explore share, and training
 * rows; each is limited to a recent window.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "journal_fixture.hpp"
#include "router/stats.hpp"

namespace kov::router {
namespace {

using testing::Delegation;
using testing::Journal;

// The class that a bare Delegation() falls into: type "tests", size "S", check "test".
const Class kClass{"tests", "S", "test"};

TEST(JournalStats, EmptyJournalAnswersZeros) {
    Journal j;
    JournalStats s(&j.db());
    // Rates are set so that an empty AvgH comes from the absence of tool calls, not from missing
    // rates.
    s.Rates = [] { return HostRates{1e-6, 2e-6, 1e-7}; };
    EXPECT_EQ(s.ClassCounts(kClass).successes, 0);
    EXPECT_EQ(s.ClassCounts(kClass).failures, 0);
    EXPECT_EQ(s.ClassCounts(kClass).outcomes, 0);
    // Summing both members shows there are no caught and no slipped changes.
    EXPECT_EQ(s.RCounts("test", "tests").first + s.RCounts("test", "tests").second, 0);
    EXPECT_FALSE(s.AvgPatchLines(kClass));
    EXPECT_FALSE(s.AvgGonkaUSD(kClass));
    EXPECT_FALSE(s.AvgH());
    EXPECT_EQ(s.Explore().explored, 0);
    EXPECT_EQ(s.Explore().routed, 0);
    EXPECT_TRUE(s.FeatureRows(kClass).empty());
    EXPECT_TRUE(s.RouteOutcomes("test").empty());
}

TEST(JournalStats, ClassOutcomesAndAverages) {
    Journal j;
    j.task("t_live");
    j.add(Delegation().outcome(1).linesAdded(10).linesRemoved(2).diffPath("/d/1.diff").gonkaUSD(0.002));
    j.add(Delegation().task("t_live").outcome(1).linesAdded(4).diffPath("/d/2.diff").gonkaUSD(0.004));
    j.add(Delegation().outcome(0).linesAdded(99));                     // no diff saved: no patch lines
    j.add(Delegation().status("escalate").outcome(1));                 // escalated but right: q is NULL
    j.add(Delegation().status("escalate").modelFailed(1));             // model failed, no outcome: a failure
    j.add(Delegation().status("applied"));                                // no outcome yet
    j.add(Delegation().size("M").outcome(1));                          // another class
    j.add(Delegation().decision("self").outcome(1));                   // not a delegation, but a request

    JournalStats s(&j.db());
    // Newest first, each outcome weighs 0.97 per later outcome of the class.
    const ClassOutcomes c = s.ClassCounts(kClass);
    const auto& w = ClassWeights();
    // The four outcomes come from the two saved diffs, the failure without a diff, and the failed
    // model. The escalated success and the self-routed request are left out.
    EXPECT_EQ(c.outcomes, 4);
    // Newest first: the failed model takes w[0] and the failure w[1], then the two successes take
    // w[2] and w[3].
    EXPECT_EQ(c.successes, w[2] + w[3]);
    EXPECT_EQ(c.failures, w[0] + w[1]);
    // The newest outcome has no later ones, so it weighs 1; the next weighs 0.97.
    EXPECT_DOUBLE_EQ(w[1], 0.97);
    // The newest request was routed to the host; the one before delegated.
    EXPECT_EQ(c.sinceDelegated, 1);
    // No new JournalStats is built, yet the count rises, because ClassCounts reads the journal on
    // each call.
    j.add(Delegation().decision("self"));
    EXPECT_EQ(s.ClassCounts(kClass).sinceDelegated, 2);
    // A class with no requests has nothing to count back from.
    EXPECT_EQ(s.ClassCounts({"docs", "S", "test"}).sinceDelegated, 0);
    // Only rows with a saved diff count, each as added plus removed lines: (10 + 2) and 4, for a
    // mean of 8.
    EXPECT_EQ(s.AvgPatchLines(kClass).value_or(-1), (12 + 4) / 2.0);
    // (0.002 + 0.004) / 2 is only near 0.003 in floating point.
    EXPECT_NEAR(s.AvgGonkaUSD(kClass).value_or(-1), 0.003, 1e-15);
}

TEST(JournalStats, CaughtAndSlippedBadChanges) {
    Journal j;
    j.add(Delegation().status("escalate").outcome(0));                        // caught
    j.add(Delegation().status("applied").outcome(0).decidedBy("host"));    // the host's call: caught
    j.add(Delegation().status("applied").outcome(0));                         // slipped
    j.add(Delegation().status("undone").outcome(0));                          // slipped, undone later
    j.add(Delegation().status("applied").outcome(1));                         // good: neither
    j.add(Delegation().type("bugfix").status("applied").outcome(0));       // slipped, other type
    j.add(Delegation().check("lint").status("escalate").outcome(0));       // other check
    JournalStats s(&j.db());
    const Counts r = s.RCounts("test", "tests");
    // Caught: the escalated failure and the host's own decision. Slipped: the applied failure and
    // the undone one. Rows with another type or another check are ignored.
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.second, 2);
    // Only the newest kCatchWindow bad changes count: a check that got
    // better is followed.
    for (size_t i = 0; i < kCatchWindow; ++i) j.add(Delegation().status("escalate").outcome(0));
    // The window now holds only caught changes, so the older slipped ones fall out of it.
    EXPECT_EQ(s.RCounts("test", "tests").first, static_cast<double>(kCatchWindow));
    EXPECT_EQ(s.RCounts("test", "tests").second, 0);
}

TEST(JournalStats, ExcludedTasksAreLeftOutOfEveryStatistic) {
    Journal j;
    j.task("t_test", "test");
    j.task("t_obs", "observe");
    // Each excluded task kind gets a success with every measured field, a slipped failure and a
    // caught failure.
    for (const std::string task : {"t_test", "t_obs"}) {
        j.add(Delegation().task(task).status("applied").outcome(1).linesAdded(7).diffPath("/d").gonkaUSD(0.01).routeRaw(2.0));
        j.add(Delegation().task(task).status("applied").outcome(0).routeRaw(-1.0));
        j.add(Delegation().task(task).status("escalate").outcome(0));
    }
    JournalStats s(&j.db());
    EXPECT_EQ(s.ClassCounts(kClass).outcomes, 0);
    EXPECT_EQ(s.RCounts("test", "tests").first + s.RCounts("test", "tests").second, 0);
    EXPECT_FALSE(s.AvgPatchLines(kClass));
    EXPECT_FALSE(s.AvgGonkaUSD(kClass));
    EXPECT_TRUE(s.FeatureRows(kClass).empty());
    EXPECT_TRUE(s.RouteOutcomes("test").empty());
}

TEST(JournalStats, FeatureRowsAndRouteOutcomesInCreationOrder) {
    Journal j;
    j.add(Delegation().outcome(1).features("[0.5, 1, 2.25, 3]").routeRaw(1.5));
    j.add(Delegation().outcome(0).features("[]").routeRaw(-2.0));            // no features
    j.add(Delegation().outcome(0).features("not json"));
    j.add(Delegation().outcome(0).features("[1, \"x\"]"));
    j.add(Delegation().status("applied").features("[9, 9, 9, 9]").routeRaw(4.0));  // no outcome
    j.add(Delegation().modelFailed(1).features("[4, 3, 2, 1]"));
    j.add(Delegation().check("lint").outcome(1).routeRaw(7.0));
    j.add(Delegation().decision("self").status("self").features("[5, 5, 5, 5]").routeRaw(0.25));

    JournalStats s(&j.db());
    s.Prior = [](const Class& c) { return c.Type == "tests" ? 0.6 : 0.3; };
    // Only the two rows of this check that have a known outcome and valid, non-empty features
    // remain. A failed model counts as D false.
    const auto rows = s.FeatureRows(kClass);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].Features, (std::vector<double>{0.5, 1, 2.25, 3}));
    EXPECT_TRUE(rows[0].D);
    // The offset is the prior's log-odds: 0.6 gives log(0.6 / 0.4), about 0.405.
    EXPECT_NEAR(rows[0].Offset, std::log(0.6 / 0.4), 1e-15);
    EXPECT_EQ(rows[1].Features, (std::vector<double>{4, 3, 2, 1}));
    EXPECT_FALSE(rows[1].D);

    s.Prior = nullptr;
    // With no Prior, the offset is zero.
    EXPECT_EQ(s.FeatureRows(kClass)[0].Offset, 0);

    // Routing answers of the check with a known outcome.
    const auto outcomes = s.RouteOutcomes("test");
    // The routed row with empty features still counts here, because this query ignores features.
    // Rows with no outcome, the lint check and self-routed rows are dropped.
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].Raws.at("route"), 1.5);
    EXPECT_TRUE(outcomes[0].D);
    EXPECT_EQ(outcomes[1].Raws.at("route"), -2.0);
    EXPECT_FALSE(outcomes[1].D);
}

// Features must be a flat JSON array of finite JSON-grammar numbers. Leading zeros, '+', a bare
// decimal point, trailing text, nesting, strings and values that overflow a double all reject the
// row.
TEST(JournalStats, FeatureTextMustBeAnArrayOfNumbers) {
    const struct {
        const char* text;
        std::vector<double> want;  // empty: not a feature row
    } cases[] = {
        {"[1,2,3,4]", {1, 2, 3, 4}},
        {" [ -0.5 ,\n1e3,\t2.5E-1, 0 ] ", {-0.5, 1000, 0.25, 0}},
        {"[0.6931471805599453]", {0.6931471805599453}},
        {"[]", {}},
        {"[1,]", {}},
        {"[01]", {}},
        {"[1 2]", {}},
        {"[+1]", {}},
        {"[.5]", {}},
        {"[1.]", {}},
        {"[1]x", {}},
        {"[1] [2]", {}},
        {"[1]]", {}},
        {"[[1]]", {}},
        {"[1e308, -4.9e-324, 18446744073709551616]", {1e308, -4.9e-324, 18446744073709551616.0}},
        {"[\"1\"]", {}},
        {"[nan]", {}},
        {"[1e999]", {}},
        {"{\"a\": 1}", {}},
        {"", {}},
    };
    // Each case gets a fresh journal, so a row from one case cannot leak into another.
    for (const auto& c : cases) {
        Journal j;
        j.add(Delegation().outcome(1).features(c.text));
        JournalStats s(&j.db());
        const auto rows = s.FeatureRows(kClass);
        // Rejected text and an empty array both leave no row.
        if (c.want.empty()) {
            EXPECT_TRUE(rows.empty()) << c.text;
        } else {
            ASSERT_EQ(rows.size(), 1u) << c.text;
            EXPECT_EQ(rows[0].Features, c.want) << c.text;
        }
    }
}

TEST(JournalStats, ExploreCountsTheLastSevenDays) {
    Journal j;
    const int64_t day = 24LL * 60 * 60 * 1000;
    j.add(Delegation().explore(1).ts(Journal::kNow - 7 * day));          // on the edge: inside
    j.add(Delegation().explore(1).ts(Journal::kNow - 7 * day - 1));      // just outside
    // Nine delegations spaced half a day apart, from now back to four days ago, all inside the
    // window.
    for (int i = 0; i < 9; ++i) j.add(Delegation().ts(Journal::kNow - i * day / 2));
    j.add(Delegation().decision("self").ts(Journal::kNow));
    JournalStats s(&j.db());
    const ExploreCounts e = s.Explore();
    EXPECT_EQ(e.explored, 1);
    // 9 spaced delegations + 1 explored on the edge + 1 self-routed = 11. The row one millisecond
    // outside is excluded.
    EXPECT_EQ(e.routed, 11);  // self-routed requests count towards the share
}

TEST(JournalStats, RecentWindows) {
    Journal j;
    // 450 requests: delegations that failed, then 60 that succeeded with a
    // saved diff, a fee and features, then 20 self-routed ones.
    for (int i = 0; i < 370; ++i) j.add(Delegation().outcome(0).features("[0,0,0,0]"));
    for (int i = 0; i < 60; ++i) {
        j.add(Delegation().outcome(1).linesAdded(i).diffPath("/d").gonkaUSD(0.001 * (i + 1)).features("[1,1,1,1]"));
    }
    for (int i = 0; i < 20; ++i) j.add(Delegation().decision("self").status("self"));
    JournalStats s(&j.db());

    const ClassOutcomes c = s.ClassCounts(kClass);
    const auto& w = ClassWeights();
    // 60 successes plus the newest 340 of the 370 failures. The 30 oldest failures fall outside
    // the window.
    EXPECT_EQ(c.outcomes, 400);  // the last 400 outcomes; self-routed requests have none
    EXPECT_EQ(c.sinceDelegated, 20);
    double successes = 0, failures = 0;
    // The successes are newest, so they take weights 0 to 59.
    for (size_t k = 0; k < 60; ++k) successes += w[k];
    for (size_t k = 60; k < 400; ++k) failures += w[k];
    EXPECT_EQ(c.successes, successes);
    EXPECT_EQ(c.failures, failures);

    // The last 50 diffs and fees: lines 10..59, fees 0.011..0.060.
    EXPECT_EQ(s.AvgPatchLines(kClass).value_or(-1), (10 + 59) / 2.0);
    // Fees are 0.001 · (i + 1), so the last 50 run from 0.011 to 0.060 with a mean of 0.0355.
    EXPECT_NEAR(s.AvgGonkaUSD(kClass).value_or(-1), (0.011 + 0.060) / 2, 1e-12);

    // The last 100 feature rows, oldest first.
    const auto rows = s.FeatureRows(kClass);
    ASSERT_EQ(rows.size(), 100u);
    EXPECT_FALSE(rows[0].D);
    EXPECT_FALSE(rows[39].D);
    // Oldest first: 40 failures, then the 60 successes, starting at index 40.
    EXPECT_TRUE(rows[40].D);
    EXPECT_TRUE(rows[99].D);
}

TEST(JournalStats, HostOverheadNeedsFiveCalls) {
    Journal j;
    JournalStats s(&j.db());
    EXPECT_FALSE(s.AvgH());  // no rates: unavailable whatever the journal holds
    s.Rates = [] { return HostRates{3e-6, 15e-6, 0.3e-6}; };
    for (int i = 0; i < 4; ++i) j.toolCall(100, 200);
    // A call to kov_check is not counted, so only four calls qualify and there is still no
    // average.
    j.toolCall(999, 999, "kov_check");
    EXPECT_FALSE(s.AvgH());
    j.toolCall(300, 400);
    // Defaults to 20 remaining turns: call·out + result·(in + turns·cache).
    const double four = 100 * 15e-6 + 200 * (3e-6 + 20 * 0.3e-6);
    const double fifth = 300 * 15e-6 + 400 * (3e-6 + 20 * 0.3e-6);
    ASSERT_TRUE(s.AvgH());
    EXPECT_NEAR(*s.AvgH(), (4 * four + fifth) / 5, 1e-15);
    s.Turns = [] { return 2.0; };
    EXPECT_NEAR(*s.AvgH(), (4 * (100 * 15e-6 + 200 * (3e-6 + 2 * 0.3e-6)) + 300 * 15e-6 + 400 * (3e-6 + 2 * 0.3e-6)) / 5,
                1e-15);
    // Only the newest 50 calls count.
    for (int i = 0; i < 50; ++i) j.toolCall(10, 10);
    // Fifty identical calls fill the window: 10 · 15e-6 + 10 · 3.6e-6 = 0.000186.
    EXPECT_NEAR(*s.AvgH(), 10 * 15e-6 + 10 * (3e-6 + 2 * 0.3e-6), 1e-15);
}

TEST(JournalStats, FailingQueriesAnswerZeros) {
    Journal j;
    j.add(Delegation().outcome(1).diffPath("/d").gonkaUSD(0.01).routeRaw(1.0));
    j.add(Delegation().status("escalate").outcome(0));
    // Dropping and renaming tables makes the queries fail. Each one then answers zero or empty
    // instead of raising an error.
    j.exec("DROP TABLE routes");
    j.exec("ALTER TABLE changes RENAME TO changes_old");
    JournalStats s(&j.db());
    EXPECT_EQ(s.ClassCounts(kClass).outcomes, 0);
    EXPECT_EQ(s.RCounts("test", "tests").first, 0);
    EXPECT_FALSE(s.AvgGonkaUSD(kClass));
    EXPECT_EQ(s.Explore().routed, 0);
    EXPECT_TRUE(s.FeatureRows(kClass).empty());
    EXPECT_TRUE(s.RouteOutcomes("test").empty());
    // A cancelled context fails every query the same way.
    Journal k;
    k.add(Delegation().outcome(1));
    JournalStats c(&k.db());
    const Context ctx = Context::background().withCancel();
    ctx.cancel();
    c.Context = ctx;
    EXPECT_EQ(c.ClassCounts(kClass).outcomes, 0);
    // Clearing the context lets the same query succeed again.
    c.Context.reset();
    EXPECT_EQ(c.ClassCounts(kClass).outcomes, 1);
}

}  // namespace
}  // namespace kov::router
