#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>

#include "calib/combine.hpp"
#include "calib/math.hpp"
#include "calib/platt.hpp"

namespace kov::calib {
namespace {

Prior execPrior() {
    Prior p;
    p.A = 2.354146552900663;
    p.B = -0.640967929869984;
    p.BaseMilli = 1284;
    p.Iaa = 0.122796308641602;
    p.Iab = 0.11564498840582947;
    p.Ibb = 0.122796308641602;
    return p;
}

TEST(FitMAP, WithoutObservationsStaysNearThePrior) {
    const Prior p = execPrior();
    const Fit f = FitMAP(std::vector<Obs>{}, p, 25, 0);
    EXPECT_NEAR(f.A, p.A, 0.01);
    EXPECT_NEAR(f.B, p.B, 0.01);
    // The ridge on the slope pulls it slightly towards 0, never away.
    EXPECT_LT(f.A, p.A);
    EXPECT_GT(f.A, p.A - 0.01);
}

TEST(FitPlatt, RecoversTheGeneratingModel) {
    std::mt19937_64 gen(7);
    std::normal_distribution<double> raw(0, 2);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Obs> obs;
    for (int i = 0; i < 20000; ++i) {
        const double r = raw(gen);
        obs.push_back({r, u(gen) < Sigmoid(1.5 * r - 0.7)});
    }
    const Fit f = FitPlatt(obs);
    EXPECT_NEAR(f.A, 1.5, 0.06);
    EXPECT_NEAR(f.B, -0.7, 0.06);
}

TEST(FitPlatt, SeparableDataEndsWithFiniteValues) {
    // Every outcome right: the likelihood keeps improving as B grows, and
    // the slope ridge alone does not bound B. The fit must still end.
    std::vector<Obs> obs;
    for (int i = 0; i < 40; ++i) obs.push_back({i % 2 ? 1.0 : -1.0, true});
    const Fit f = FitPlatt(obs);
    EXPECT_TRUE(std::isfinite(f.A));
    EXPECT_TRUE(std::isfinite(f.B));
    EXPECT_GT(f.B, 5);
    // Perfectly separated by the raw value: the slope is bounded by the ridge.
    std::vector<Obs> split;
    for (int i = 0; i < 40; ++i) split.push_back({i % 2 ? 1.0 : -1.0, i % 2 == 1});
    const Fit s = FitPlatt(split);
    EXPECT_TRUE(std::isfinite(s.A));
    EXPECT_GT(s.A, 3);
}

TEST(FitMAP, OffsetMovesTheInterceptOnly) {
    std::mt19937_64 gen(3);
    std::normal_distribution<double> raw(0, 1);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Obs> obs;
    for (int i = 0; i < 2000; ++i) {
        const double r = raw(gen);
        obs.push_back({r, u(gen) < Sigmoid(r + 0.5)});
    }
    const Prior none;
    const Fit plain = FitMAP(obs, none, 0, 0);
    const Fit shifted = FitMAP(obs, none, 0, 0.25);
    // The line search stops once objective differences drown in rounding,
    // so two fits agree to about the square root of the machine precision.
    EXPECT_NEAR(shifted.A, plain.A, 1e-6);
    EXPECT_NEAR(shifted.B, plain.B - 0.25, 1e-6);
}

GateSpec spec(Kind k, bool independent = false) {
    GateSpec g;
    g.Kind = k;
    g.Independent = independent;
    return g;
}

TEST(Weights, FollowTheAssumedCorrelations) {
    const Rho defaults;
    struct Case {
        std::vector<GateSpec> gates;
        Rho rho;
        std::vector<double> want;
    } cases[] = {
        {{}, defaults, {}},
        {{spec(Kind::Other)}, defaults, {1}},
        {{spec(Kind::Other), spec(Kind::Model)}, defaults, {1 / 1.2, 1 / 1.2}},
        {{spec(Kind::Other), spec(Kind::Model)}, Rho{0.6, 1.0, 0.5}, {0.5, 0.5}},
        {{spec(Kind::Model), spec(Kind::Model)}, defaults, {1 / 1.6, 1 / 1.6}},
        {{spec(Kind::Other), spec(Kind::Other)}, defaults, {1 / 1.5, 1 / 1.5}},
        {{spec(Kind::Other), spec(Kind::Model, true)}, defaults, {1, 1}},
    };
    for (const auto& c : cases) {
        const auto w = Weights(c.gates, c.rho);
        ASSERT_EQ(w.size(), c.want.size());
        for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(w[i], c.want[i], 1e-12) << i;
    }
    // Three gates: the weights solve R·w = 1.
    const std::vector<GateSpec> three = {spec(Kind::Other), spec(Kind::Model), spec(Kind::Model)};
    const auto w = Weights(three, defaults);
    const double r[3][3] = {{1, 0.2, 0.2}, {0.2, 1, 0.6}, {0.2, 0.6, 1}};
    for (int i = 0; i < 3; ++i) {
        double row = 0;
        for (int j = 0; j < 3; ++j) row += r[i][j] * w[j];
        EXPECT_NEAR(row, 1.0, 1e-12);
    }
}

TEST(JacobiEigen, DiagonalMatrixIsLeftAsItIs) {
    const Matrix d = {{3, 0, 0}, {0, -1, 0}, {0, 0, 2}};
    const Eigen e = jacobiEigen(d);
    EXPECT_EQ(e.values, (std::vector<double>{3, -1, 2}));
    EXPECT_EQ(e.vectors, (Matrix{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
}

TEST(JacobiEigen, DecomposesASymmetricMatrix) {
    const Matrix m = {{4, 1, 2}, {1, 3, 0.5}, {2, 0.5, 5}};
    const Eigen e = jacobiEigen(m);
    // M·v = λ·v for every column.
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 3; ++i) {
            double mv = 0;
            for (int k = 0; k < 3; ++k) mv += m[i][k] * e.vectors[k][j];
            EXPECT_NEAR(mv, e.values[j] * e.vectors[i][j], 1e-12);
        }
    }
    // A singular matrix inverts to its pseudo-inverse: P·M·P = P.
    const Matrix s = {{1, 1}, {1, 1}};
    const Matrix p = pseudoInverse(s);
    for (const auto& row : p) {
        for (double x : row) EXPECT_NEAR(x, 0.25, 1e-12);
    }
}

}  // namespace
}  // namespace kov::calib

namespace kov::calib {
namespace {

TEST(FitMAP, CountedObservationsFitLikeTheirExpansion) {
    const std::vector<WeightedObs> counted = {{1, true, 30}, {1, false, 12}, {-1, true, 4}, {-1, false, 9}};
    std::vector<Obs> expanded;
    for (const auto& w : counted) {
        for (int i = 0; i < w.Count; ++i) expanded.push_back({w.Raw, w.D});
    }
    Prior p;
    p.A = 2;
    p.B = -0.5;
    p.Iaa = 0.12;
    p.Iab = 0.11;
    p.Ibb = 0.12;
    for (double s : {0.0, 25.0}) {
        const Fit a = FitMAP(counted, p, s, 0.3);
        const Fit b = FitMAP(expanded, p, s, 0.3);
        EXPECT_NEAR(a.A, b.A, 1e-6) << s;
        EXPECT_NEAR(a.B, b.B, 1e-6) << s;
    }
}

// A refit starts wherever the last fit left it, near or far from the
// optimum (the last fit, the prior, a point far off, a separable history):
// it must end where a fit from the usual start ends.
TEST(FitMAP, AnyStartReachesTheSameOptimum) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> raw(0.5, 3);
    std::vector<WeightedObs> continuous;
    for (int i = 0; i < 400; ++i) {
        const double r = raw(rng);
        continuous.push_back({r, std::bernoulli_distribution(1 / (1 + std::exp(-0.8 * r)))(rng), 1});
    }
    const std::vector<WeightedObs> separable = {{-2, false, 5}, {-1, false, 3}, {1, true, 4}, {3, true, 6}};
    const Prior p = execPrior();
    for (const std::vector<WeightedObs>* obs : std::array<const std::vector<WeightedObs>*, 2>{&continuous, &separable}) {
        for (double s : {0.0, 25.0}) {
            const Fit usual = s > 0 ? FitMAP(*obs, p, s, 0.2) : FitPlatt(*obs);
            for (const Fit start : {usual, Fit{p.A, p.B}, Fit{usual.A + 0.01, usual.B - 0.01}, Fit{-40, 25}}) {
                const Fit again = s > 0 ? FitMAP(*obs, p, s, 0.2, start) : FitPlatt(*obs, start);
                EXPECT_NEAR(again.A, usual.A, 1e-7) << s << " from " << start.A << ", " << start.B;
                EXPECT_NEAR(again.B, usual.B, 1e-7) << s << " from " << start.A << ", " << start.B;
            }
        }
    }
}

}  // namespace
}  // namespace kov::calib
