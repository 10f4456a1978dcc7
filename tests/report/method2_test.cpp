// Method 2's estimates and the seeded draws.
#include <gtest/gtest.h>

#include "report/random.hpp"
#include "report/report.hpp"

namespace kov::report {
namespace {

// Every task shares the id t. The defaults make an accepted feature of size m by ann.
TaskCost task(const std::string& phase, double usd, int64_t lines, bool accepted = true, const std::string& user = "ann",
              const std::string& type = "feature", const std::string& size = "m") {
    return TaskCost{"t", user, type, size, phase, usd, lines, accepted, 0};
}

TEST(Method2, GroupsAndNoDataRules) {
    std::vector<TaskCost> tasks = {task("baseline", 10, 100), task("baseline", 30, 100), task("kov", 5, 50, true, "bo"),
                                   task("kov", 99, 1, false, "bo")};
    // Groups come out as all, then type, then type/size, then one per user.
    const auto rows = ComputeMethod2(tasks);
    std::vector<std::string> groups;
    for (const auto& r : rows) groups.push_back(r.Group);
    EXPECT_EQ(groups, (std::vector<std::string>{"all", "type:feature", "type:feature/m", "user:ann", "user:bo"}));
    EXPECT_DOUBLE_EQ(rows[0].Baseline.Value, 20);  // $40 over 200 lines
    EXPECT_EQ(rows[0].Baseline.N, 2);
    EXPECT_DOUBLE_EQ(rows[0].KOV.Value, 10);  // the unaccepted task is left out
    EXPECT_EQ(rows[0].KOV.N, 1);
    EXPECT_DOUBLE_EQ(rows[0].Reduction.Value, 0.5);
    // Reduction is 1 - 10/20 = 0.5, and its n counts the tasks of both phases, 2 + 1.
    EXPECT_EQ(rows[0].Reduction.N, 3);
    // user:ann has no kov task: no data, and a reduction without bounds.
    EXPECT_EQ(rows[3].KOV.N, 0);
    EXPECT_TRUE(std::isnan(rows[3].KOV.Value) && std::isnan(rows[3].KOV.Lo));
    EXPECT_TRUE(std::isnan(rows[3].Reduction.Value) && std::isnan(rows[3].Reduction.Hi));
    // The interval holds the value and lies between the two tasks' own rates.
    EXPECT_LE(rows[0].Baseline.Lo, 20);
    EXPECT_GE(rows[0].Baseline.Hi, 20);
    EXPECT_GE(rows[0].Baseline.Lo, 10);
    EXPECT_LE(rows[0].Baseline.Hi, 30);
    // Identical across runs.
    const auto again = ComputeMethod2(tasks);
    EXPECT_EQ(again[0].Baseline.Lo, rows[0].Baseline.Lo);
    EXPECT_EQ(again[0].Reduction.Hi, rows[0].Reduction.Hi);
}

TEST(Method2, ZeroLinesSingleTasksAndPercentiles) {
    // Zero lines give no rate, so the value is NaN.
    EXPECT_TRUE(std::isnan(Metric({task("kov", 5, 0)}).Value));
    const Estimate one = Metric({task("kov", 5, 10)});
    EXPECT_EQ(one.Value, 50);
    EXPECT_EQ(one.Lo, 50);
    EXPECT_EQ(one.Hi, 50);
    // Resamples that draw only the zero-line task are dropped.
    const Estimate mixed = Metric({task("kov", 5, 0), task("kov", 5, 10)});
    // The point value pools both tasks: $10 over 10 lines is 100 per 100 lines. A resample of the
    // 10-line task twice gives $10 over 20 lines, 50.
    EXPECT_EQ(mixed.Value, 100);
    EXPECT_EQ(mixed.Hi, 100);  // one task gives 50, both 100; all-zero draws dropped
    EXPECT_EQ(mixed.Lo, 50);

    std::vector<double> xs;
    for (int i = 0; i < 2000; ++i) xs.push_back(i);
    xs.push_back(kNaN);
    xs.push_back(INFINITY);
    // NaN and infinity are dropped, and the percentiles fall at 50 and 1949 among the 2000 finite
    // values.
    EXPECT_EQ(Percentiles(xs), std::make_pair(50.0, 1949.0));
    const auto none = Percentiles({kNaN});
    EXPECT_TRUE(std::isnan(none.first) && std::isnan(none.second));

    const Estimate mean = MeanCI({1, 2, 3, 4});
    EXPECT_EQ(mean.Value, 2.5);
    EXPECT_EQ(mean.N, 4);
    // The interval lies strictly around the mean and within the range of the data.
    EXPECT_TRUE(mean.Lo >= 1 && mean.Lo < 2.5 && mean.Hi > 2.5 && mean.Hi <= 4);
}

TEST(Method2, PerTaskSharesAndCycles) {
    std::vector<TaskCost> tasks = {task("baseline", 10, 1), task("baseline", 20, 1, false), task("kov", 4, 1)};
    tasks[1].Cycles = 2;
    const auto f = PerTask(tasks);
    // Half the baseline tasks are accepted. The unaccepted one still counts in review cycles, (2 +
    // 0) / 2 = 1, but not in USD, which is the accepted task's $10.
    EXPECT_EQ(f.AcceptedShare[0], 0.5);
    EXPECT_EQ(f.AcceptedShare[1], 1);
    EXPECT_EQ(f.ReviewCycles[0], 1);
    EXPECT_EQ(f.USD[0].Value, 10);
    EXPECT_EQ(f.USD[1].Value, 4);
}

TEST(Draws, BetaAndGammaHaveTheirMeansAndRepeatForASeed) {
    for (double shape : {0.5, 1.0, 3.0, 10.0}) {
        // A fresh generator per shape keeps each mean check independent of the others. A Gamma
        // draw's mean equals its shape, and Beta(4, 2)'s mean is 4/6.
        Rng rng(kSeed);
        double sum = 0;
        const int n = 40000;
        for (int i = 0; i < n; ++i) sum += GammaDraw(rng, shape);
        EXPECT_NEAR(sum / n, shape, 0.03 * shape + 0.02) << shape;
    }
    Rng a(kSeed), b(kSeed);
    double sum = 0;
    for (int i = 0; i < 20000; ++i) {
        const double x = BetaDraw(a, 4, 2);
        // Two generators from the same seed must yield the same sequence of draws.
        EXPECT_EQ(x, BetaDraw(b, 4, 2));
        sum += x;
    }
    EXPECT_NEAR(sum / 20000, 4.0 / 6, 0.01);
    // uniformIndex(a, n) stays below n.
    for (int i = 0; i < 1000; ++i) EXPECT_LT(uniformIndex(a, 7), 7u);
}

}  // namespace
}  // namespace kov::report
