#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "base/strings.hpp"
#include "calib/math.hpp"
#include "calib/pair.hpp"
#include "journal_fixture.hpp"
#include "router/router.hpp"
#include "tokens/tokens.hpp"

namespace kov::router {
namespace {

using testing::Delegation;
using testing::Journal;

const auto bg = Context::background();

calib::Prior routingPrior() {
    auto p = calib::RoutingPrior();
    EXPECT_TRUE(p.ok());
    return *p;
}

// Statistics set by the test, for decisions that need a particular journal.
struct FakeStats : Stats {
    ClassOutcomes classCounts;
    Counts rCounts;
    ExploreCounts explore;
    std::optional<double> patchLines, gonka, h;
    std::vector<FeatureRow> rows;
    std::vector<calib::Outcome> outcomes;

    std::optional<double> AvgGonkaUSD(const Class&) override { return gonka; }
    std::optional<double> AvgH() override { return h; }
    std::optional<double> AvgPatchLines(const Class&) override { return patchLines; }
    ClassOutcomes ClassCounts(const Class&) override { return classCounts; }
    ExploreCounts Explore() override { return explore; }
    std::vector<FeatureRow> FeatureRows(const Class&) override { return rows; }
    Counts RCounts(const std::string&, const std::string&) override { return rCounts; }
    std::vector<calib::Outcome> RouteOutcomes(const std::string&) override { return outcomes; }
};

Subtask subtask(int64_t lines = 10, std::string type = "tests", std::string check = "test") {
    Subtask s;
    s.Task = "add a test for the parser's empty input";
    s.Check = std::move(check);
    s.Type = std::move(type);
    s.EstLines = lines;
    s.Files = {{"parser.go", "package p\n\nfunc Parse(s string) int { return len(s) }\n", true},
               {"parser_test.go", "", false}};
    return s;
}

TEST(Router, SizeClassesAndClassPriors) {
    const struct {
        int64_t lines;
        const char* want;
    } sizes[] = {{0, "S"}, {-4, "S"}, {20, "S"}, {21, "M"}, {100, "M"}, {101, "L"}};
    for (const auto& c : sizes) EXPECT_EQ(SizeClass(c.lines), c.want) << c.lines;

    config::Config cfg = config::Default();
    auto r = New(cfg, std::make_shared<FakeStats>(), routingPrior(), 1);
    EXPECT_EQ(r->ClassPrior({"tests", "L", "x"}), 0.6);
    EXPECT_EQ(r->ClassPrior({"bugfix", "S", "x"}), 0.5);
    EXPECT_EQ(r->ClassPrior({"bugfix", "M", "x"}), 0.3);
    EXPECT_EQ(r->ClassPrior({"feature", "S", "x"}), 0.3);
    r->Cfg.class_priors = {{"feature", 0.45}};
    EXPECT_EQ(r->ClassPrior({"feature", "S", "x"}), 0.45);
    EXPECT_EQ(r->ClassPrior({"bugfix", "S", "x"}), 0.3);  // neither listed nor "other"
}

TEST(Router, FeaturesOfTheRequest) {
    Subtask s = subtask(12);
    const auto f = Features(s);
    ASSERT_EQ(f.size(), 4u);
    EXPECT_DOUBLE_EQ(f[0], std::log(1 + double(tokens::Count(s.Task))));
    EXPECT_DOUBLE_EQ(f[1], std::log(3.0));
    EXPECT_DOUBLE_EQ(f[2], std::log(1 + double(tokens::Count(s.Files[0].Content))));
    EXPECT_DOUBLE_EQ(f[3], std::log(13.0));
    // The estimate before the default of 20; a negative one counts as none.
    s.EstLines = 0;
    EXPECT_EQ(Features(s)[3], 0);
    s.EstLines = -5;
    EXPECT_EQ(Features(s)[3], 0);
}

TEST(Router, FreshRepositoryRoutesSelf) {
    Journal j;
    auto stats = std::make_shared<JournalStats>(&j.db());
    auto r = New(config::Default(), stats, routingPrior(), 1);
    stats->Prior = [&](const Class& c) { return r->ClassPrior(c); };
    std::atomic<int> asked{0};
    r->Ask = [&](const Context&, const std::string&, const std::vector<RoutingFile>&) -> Result<double> {
        ++asked;
        return 3.0;
    };

    const Route out = r->Route(bg, subtask(10));
    EXPECT_FALSE(out.Delegate);
    EXPECT_EQ(out.Reason, "q below threshold (no outcomes of this class yet: the prior alone)");
    EXPECT_FALSE(out.Explore);
    EXPECT_NEAR(out.Q, 0.6, 1e-12);
    EXPECT_NEAR(out.R, 0.9, 1e-12);
    EXPECT_NEAR(out.CxPred, 0.075, 1e-12);
    EXPECT_NEAR(out.H, 0.017, 1e-15);
    EXPECT_NEAR(out.Cg, 0.0003, 1e-15);
    EXPECT_EQ(out.L, 2.0);
    EXPECT_NEAR(out.QStar, 1 - (0.075 - 0.0003 - 0.017) / 0.2675, 1e-12);
    EXPECT_NEAR(out.QStar, 0.784, 0.0005);
    EXPECT_EQ(out.SizeClass, "S");
    EXPECT_EQ(out.Features.size(), 4u);
    // More than the dispute band away from q*: no routing question.
    EXPECT_EQ(asked, 0);
    EXPECT_FALSE(out.RouteOK);
    EXPECT_FALSE(out.RouteRaw);
}

TEST(Router, OverheadAboveTheSavingOrNoFailureCost) {
    auto stats = std::make_shared<FakeStats>();
    stats->classCounts = {1000, 0, 1000};  // q close to 1: only the cost model can say self
    auto r = New(config::Default(), stats, routingPrior(), 1);

    // One line: cx = 0.0075 is less than Cg + H.
    Route tiny = r->Route(bg, subtask(1));
    EXPECT_FALSE(tiny.Delegate);
    EXPECT_EQ(tiny.Reason, "too small: overhead exceeds saving");
    EXPECT_GT(tiny.QStar, 1);
    EXPECT_GT(tiny.Q, 0.99);

    // No failure cost: q* is +inf.
    r->Cfg.loss_usd = 0;
    r->PerLine = [](const std::string&) -> std::optional<double> { return 0.0; };
    Route free = r->Route(bg, subtask(50));
    EXPECT_TRUE(std::isinf(free.QStar));
    EXPECT_EQ(free.CxPred, 0);
    EXPECT_EQ(free.Reason, "too small: overhead exceeds saving");

    // A known cost per line replaces the flat one.
    r->Cfg.loss_usd = 2;
    r->PerLine = [](const std::string& type) -> std::optional<double> {
        if (type == "tests") return 0.01;
        return std::nullopt;
    };
    EXPECT_NEAR(r->Route(bg, subtask(50)).CxPred, 0.01 * 50 * 3, 1e-12);
    EXPECT_NEAR(r->Route(bg, subtask(50, "bugfix")).CxPred, 0.0025 * 50 * 3, 1e-12);
}

TEST(Router, CostInputsFromTheJournalWhenKnown) {
    auto stats = std::make_shared<FakeStats>();
    stats->classCounts = {50, 1, 51};
    stats->patchLines = 40;
    stats->h = 0.02;
    stats->gonka = 0.001;
    stats->rCounts = {1, 9};  // r = (1+9)/(1+9+9+1) = 0.5
    auto r = New(config::Default(), stats, routingPrior(), 1);
    const Route out = r->Route(bg, subtask(0));
    EXPECT_NEAR(out.CxPred, 0.0025 * 40 * 3, 1e-12);  // no estimate: the class's mean patch
    EXPECT_EQ(out.SizeClass, "S");                    // but the size class takes 20
    EXPECT_EQ(out.H, 0.02);
    EXPECT_EQ(out.Cg, 0.001);
    EXPECT_NEAR(out.R, 0.5, 1e-12);
    const double c = 0.5 * 2 + 0.5 * 0.3;
    EXPECT_NEAR(out.QStar, 1 - (0.3 - 0.001 - 0.02) / c, 1e-12);
    const double alpha = 50 + 4 * 0.6, beta = 1 + 4 * 0.4;
    EXPECT_NEAR(out.Q, alpha / (alpha + beta), 1e-12);
    EXPECT_TRUE(out.Delegate);
    EXPECT_EQ(out.Reason, "delegate");
}

TEST(Router, NoCheckName) {
    auto r = New(config::Default(), std::make_shared<FakeStats>(), routingPrior(), 1);
    const Route out = r->Route(bg, subtask(10, "tests", ""));
    EXPECT_FALSE(out.Delegate);
    EXPECT_EQ(out.Reason, "no check");
    EXPECT_EQ(out.Q, 0);
    EXPECT_NEAR(out.QStar, 0.784, 0.0005);
    EXPECT_NEAR(out.CxPred, 0.075, 1e-12);
    EXPECT_EQ(out.Features.size(), 4u);
}

TEST(Router, CloseCallAsksTheRoutingQuestion) {
    auto stats = std::make_shared<FakeStats>();
    // Class posterior 0.7: within 0.15 of q* ≈ 0.784.
    stats->classCounts = {4.6, 1.4, 6};
    config::Config cfg = config::Default();
    cfg.delegate.gonka_deadline_s = 7;
    auto r = New(cfg, stats, routingPrior(), 1);
    const double b = calib::Logit(0.7);

    std::string askedTask;
    size_t askedFiles = 0;
    double secondsLeft = 0;
    r->Ask = [&](const Context& ctx, const std::string& task, const std::vector<RoutingFile>& files) -> Result<double> {
        askedTask = task;
        askedFiles = files.size();
        secondsLeft = std::chrono::duration<double>(*ctx.deadline() - base::SteadyClock::now()).count();
        return 4.0;
    };
    const Route yes = r->Route(bg, subtask(10));
    EXPECT_EQ(askedTask, subtask().Task);
    EXPECT_EQ(askedFiles, 2u);
    EXPECT_GT(secondsLeft, 6);
    EXPECT_LE(secondsLeft, 7);
    ASSERT_TRUE(yes.RouteOK);
    EXPECT_TRUE(*yes.RouteOK);
    EXPECT_EQ(yes.RouteRaw, 4.0);
    // No routing history: the shift is the prior's A·v + B = 0.26·4,
    // weighted 1/1.2 beside the (zero) feature shift.
    EXPECT_NEAR(yes.Q, calib::Sigmoid(b + 0.26 * 4 / 1.2), 1e-12);
    EXPECT_TRUE(yes.Delegate);

    // With history, the routing gate is refitted towards it.
    for (int i = 0; i < 40; ++i) stats->outcomes.push_back({{{"route", 4.0}}, false});
    const Route refit = r->Route(bg, subtask(10));
    EXPECT_LT(refit.Q, yes.Q);

    // A failing question leaves q where the feature shift put it.
    stats->outcomes.clear();
    r->Delegate.gonka_deadline_s = 0;
    r->Ask = [&](const Context& ctx, const std::string&, const std::vector<RoutingFile>&) -> Result<double> {
        secondsLeft = std::chrono::duration<double>(*ctx.deadline() - base::SteadyClock::now()).count();
        return Error("no transistor");
    };
    const Route failed = r->Route(bg, subtask(10));
    EXPECT_GT(secondsLeft, 19);  // 0 or less means 20 seconds
    ASSERT_TRUE(failed.RouteOK);
    EXPECT_FALSE(*failed.RouteOK);
    EXPECT_FALSE(failed.RouteRaw);
    EXPECT_NEAR(failed.Q, 0.7, 1e-12);
    EXPECT_EQ(failed.Reason, "q below threshold (rests on 6 outcomes of this class)");
}

TEST(Router, FewOutcomesNeverLockAClassOut) {
    // Seven delegations of a class failed, each after a confident routing
    // answer: the routing gate drifts and is refitted to them alone.
    auto stats = std::make_shared<FakeStats>();
    stats->classCounts = {0, 7, 7};
    for (int i = 0; i < 7; ++i) stats->outcomes.push_back({{{"route", 3.0}}, false});
    stats->explore = {0, 30};
    auto r = New(config::Default(), stats, routingPrior(), 1);
    r->Ask = [](const Context&, const std::string&, const std::vector<RoutingFile>&) -> Result<double> { return 3.0; };
    // 200 lines: q* is small enough that the class posterior is a close call.
    const Route out = r->Route(bg, subtask(200, "bugfix"));
    ASSERT_TRUE(out.RouteRaw);
    EXPECT_GE(out.Q, 1e-4);
    EXPECT_TRUE(base::contains(out.Reason, " (rests on 7 outcomes of this class)")) << out.Reason;

    // The class is explored again now and then, with the catch rate known
    // only from its prior.
    int explored = 0;
    for (int seed = 0; seed < 300; ++seed) {
        auto fresh = New(config::Default(), stats, routingPrior(), seed);
        explored += fresh->Route(bg, subtask(60, "bugfix")).Explore ? 1 : 0;
    }
    EXPECT_GT(explored, 0);
}

TEST(Router, ExplorationWithinItsShare) {
    auto stats = std::make_shared<FakeStats>();
    stats->explore = {0, 9};  // 9 requests this week: (0+1) ≤ (9+1)·0.1
    // A fresh repository: q = 0.6 against q* ≈ 0.784. The catch rate drawn
    // from its prior Beta(9, 1) reaches 0.95 about a third of the time, and
    // the success rate drawn from Beta(2.4, 1.6) then often beats the lower
    // q* that catch rate gives.
    auto countExplored = [&](int routes) {
        int explored = 0;
        for (int seed = 0; seed < routes; ++seed) {
            auto r = New(config::Default(), stats, routingPrior(), seed);
            const Route out = r->Route(bg, subtask(10));
            if (out.Explore) {
                EXPECT_TRUE(out.Delegate);
                EXPECT_EQ(out.Reason, "explore");
                ++explored;
            } else {
                EXPECT_EQ(out.Reason.find("q below threshold"), 0u) << out.Reason;
            }
        }
        return explored;
    };
    const int explored = countExplored(400);
    EXPECT_GT(explored, 40);
    EXPECT_LT(explored, 160);

    // After 1 explored of 10 requests this week: (1+1) > (10+1)·0.1.
    stats->explore = {1, 10};
    EXPECT_EQ(countExplored(100), 0);
    stats->explore = {1, 19};  // (1+1) ≤ (19+1)·0.1
    EXPECT_GT(countExplored(100), 0);

    // No requests this week yet: (0+1) > (0+1)·0.1.
    stats->explore = {};
    EXPECT_EQ(countExplored(100), 0);

    // A check seen to let bad changes of the type through is not explored.
    stats->explore = {0, 9};
    stats->rCounts = {2, 20};
    EXPECT_EQ(countExplored(200), 0);

    // A class whose last seven delegations failed is explored rarely right
    // after them, and like a fresh class once it has gone long without one.
    stats->rCounts = {};
    stats->classCounts = {0, 7, 7, 0};
    const int justFailed = countExplored(400);
    stats->classCounts.sinceDelegated = static_cast<int64_t>(kClassWindow);
    const int longAgo = countExplored(400);
    EXPECT_LT(justFailed, explored / 3);
    EXPECT_GT(longAgo, explored / 2);
}

TEST(Router, FeatureShiftFromThirtyRecordedOutcomes) {
    Journal j;
    auto stats = std::make_shared<JournalStats>(&j.db());
    auto r = New(config::Default(), stats, routingPrior(), 1);
    stats->Prior = [&](const Class& c) { return r->ClassPrior(c); };
    const Subtask req = subtask(10);
    const auto f = Features(req);
    // Past delegations with the request's features failed; others succeeded.
    auto record = [&](int i) {
        const bool like = i % 2 == 0;
        const double x = like ? f[0] : f[0] + 2;
        j.add(Delegation().outcome(like ? 0 : 1).features("[" + std::to_string(x) + "," + std::to_string(f[1]) + "," + std::to_string(f[2]) + ",2]"));
    };
    for (int i = 0; i < 29; ++i) record(i);
    const Route before = r->Route(bg, req);
    // 29 rows: no shift. Row i is 28 - i requests old.
    double alpha = 2.4, beta = 1.6;
    for (int i = 0; i < 29; ++i) (i % 2 == 0 ? beta : alpha) += ClassWeights()[static_cast<size_t>(28 - i)];
    EXPECT_NEAR(before.Q, alpha / (alpha + beta), 1e-12);
    record(29);
    const Route after = r->Route(bg, req);
    EXPECT_LT(after.Q, 0.2);
}

TEST(Router, ConcurrentRoutesShareTheGenerator) {
    auto stats = std::make_shared<FakeStats>();
    stats->explore = {0, 9};
    auto r = New(config::Default(), stats, routingPrior(), 9);
    std::atomic<int> explored{0}, total{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const Route out = r->Route(bg, subtask(10));
                if (out.Explore) ++explored;
                ++total;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, 800);
    EXPECT_GT(explored, 80);
    EXPECT_LT(explored, 260);
}

}  // namespace
}  // namespace kov::router
