#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "calib/math.hpp"
#include "router/regress.hpp"

namespace kov::router {
namespace {

TEST(Solve, RegularAndSingularSystems) {
    const auto x = solve({{2, 1, -1}, {-3, -1, 2}, {-2, 1, 2}}, {8, -11, -3});
    ASSERT_EQ(x.size(), 3u);
    EXPECT_NEAR(x[0], 2, 1e-12);
    EXPECT_NEAR(x[1], 3, 1e-12);
    EXPECT_NEAR(x[2], -1, 1e-12);

    // The second column has no usable pivot once the first is eliminated:
    // its component is 0 and nothing fails.
    const auto s = solve({{1, 2}, {2, 4}}, {3, 6});
    ASSERT_EQ(s.size(), 2u);
    EXPECT_NEAR(s[0], 3, 1e-12);
    EXPECT_EQ(s[1], 0);
    EXPECT_EQ(solve({{0, 0}, {0, 0}}, {1, 1}), (std::vector<double>{0, 0}));
}

TEST(FitScaler, PopulationDeviationAndConstantFeatures) {
    std::vector<FeatureRow> rows = {{{1, 5}, 0, true}, {{3, 5}, 0, false}};
    const scaler s = fitScaler(rows);
    EXPECT_EQ(s.means, (std::vector<double>{2, 5}));
    EXPECT_EQ(s.sds, (std::vector<double>{1, 1}));  // divided by n; constant feature: 1
    EXPECT_EQ(s.apply({3, 7}), (std::vector<double>{1, 2}));
}

// Rows whose success follows the first feature; the others are noise.
std::vector<FeatureRow> signalRows(int n, uint64_t seed, double offset = 0) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<FeatureRow> rows;
    for (int i = 0; i < n; ++i) {
        FeatureRow r;
        r.Features = {2 + nd(gen), 1 + nd(gen), 5 + nd(gen), 3};
        r.Offset = offset;
        r.D = u(gen) < calib::Sigmoid(3 * (r.Features[0] - 2));
        rows.push_back(r);
    }
    return rows;
}

TEST(FeatureShift, NeedsThirtyRowsOfTheRequestsLength) {
    const auto rows = signalRows(30, 1);
    const std::vector<double> high = {4, 1, 5, 3};
    const std::vector<double> low = {0, 1, 5, 3};
    EXPECT_EQ(FeatureShift({rows.begin(), rows.end() - 1}, high), 0);
    const double up = FeatureShift(rows, high);
    const double down = FeatureShift(rows, low);
    EXPECT_GT(up, 0.5);
    EXPECT_LT(down, -0.5);
    EXPECT_EQ(FeatureShift(rows, {}), 0);
    EXPECT_EQ(FeatureShift(rows, {4, 1, 5}), 0);

    // A row of another length is left out, and with it the thirtieth row.
    auto mixed = rows;
    mixed[3].Features.push_back(1);
    EXPECT_EQ(FeatureShift(mixed, high), 0);
    mixed.push_back(rows[3]);
    EXPECT_NE(FeatureShift(mixed, high), 0);
}

TEST(FitLogistic, SeparableRowsStayFinite) {
    std::vector<FeatureRow> rows;
    for (int i = 0; i < 40; ++i) rows.push_back({{i < 20 ? -1.0 : 1.0}, 0, i >= 20});
    for (double lambda : {0.01, 100.0}) {
        const auto w = fitLogistic(rows, lambda);
        ASSERT_EQ(w.size(), 1u);
        EXPECT_TRUE(std::isfinite(w[0]));
        EXPECT_GT(w[0], 0);
    }
    EXPECT_GT(fitLogistic(rows, 0.01)[0], fitLogistic(rows, 100)[0]);
}

TEST(BestLambda, FollowsTheEvidence) {
    // A strong signal over many rows earns a light penalty; pure noise the
    // heaviest.
    EXPECT_LE(bestLambda(signalRows(400, 2)), 1);
    std::mt19937_64 gen(5);
    std::normal_distribution<double> nd(0, 1);
    std::vector<FeatureRow> noise;
    for (int i = 0; i < 200; ++i) noise.push_back({{nd(gen), nd(gen)}, 0, gen() % 2 == 0});
    EXPECT_EQ(bestLambda(noise), 100);
    // Rows whose loss is infinite for every penalty: the fallback.
    std::vector<FeatureRow> hopeless;
    for (int i = 0; i < 10; ++i) hopeless.push_back({{1}, -INFINITY, true});
    EXPECT_EQ(bestLambda(hopeless), 100);
}

TEST(Sampling, UniformGammaAndBetaDraws) {
    Generator g(42);
    auto moments = [](auto draw, int n) {
        double sum = 0, sq = 0;
        for (int i = 0; i < n; ++i) {
            const double x = draw();
            sum += x;
            sq += x * x;
        }
        const double mean = sum / n;
        return std::pair{mean, sq / n - mean * mean};
    };
    const int n = 200000;
    // Beta(1, 1) is uniform on (0, 1): mean 1/2, variance 1/12, and each
    // tenth of the interval holds a tenth of the draws.
    int bins[10] = {};
    for (int i = 0; i < n; ++i) {
        const double x = betaSample(g, 1, 1);
        ASSERT_GT(x, 0);
        ASSERT_LT(x, 1);
        ++bins[static_cast<int>(x * 10)];
    }
    for (int b : bins) EXPECT_NEAR(b / double(n), 0.1, 0.005);
    const auto [um, uv] = moments([&] { return g.uniform(); }, n);
    EXPECT_NEAR(um, 0.5, 0.005);
    EXPECT_NEAR(uv, 1.0 / 12, 0.002);
    // Gamma(a) has mean a and variance a; shape 0.5 goes through the boost step.
    for (double a : {0.5, 1.0, 3.0}) {
        const auto [m, v] = moments([&] { return gammaSample(g, a); }, n);
        EXPECT_NEAR(m, a, 0.02 * std::max(a, 1.0)) << a;
        EXPECT_NEAR(v, a, 0.05 * std::max(a, 1.0)) << a;
    }
    // Beta(2.4, 1.6): mean 0.6, variance αβ/((α+β)²(α+β+1)) = 0.048.
    const auto [bm, bv] = moments([&] { return betaSample(g, 2.4, 1.6); }, n);
    EXPECT_NEAR(bm, 0.6, 0.005);
    EXPECT_NEAR(bv, 0.048, 0.002);

    // The same seed gives the same draws.
    Generator a(7), b(7);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(betaSample(a, 0.7, 3), betaSample(b, 0.7, 3));
}

}  // namespace
}  // namespace kov::router
