#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "calib/math.hpp"

namespace kov::calib {
namespace {

TEST(CalibMath, MilliRoundsHalfAwayAndSaturatesSymmetrically) {
    struct Case {
        double x;
        int32_t want;
    } cases[] = {
        {0.0005, 1},          {-0.0005, -1},       {0.0004, 0},          {1.3865, 1387},
        {std::log(4.0), 1386}, {3e6, 2147483647},   {-3e6, -2147483647},
        {std::numeric_limits<double>::infinity(), 2147483647},
        {-std::numeric_limits<double>::infinity(), -2147483647},
    };
    for (const auto& c : cases) EXPECT_EQ(Milli(c.x), c.want) << c.x;
    EXPECT_EQ(ReadyMilli(), 1386);
}

TEST(CalibMath, BaseLogitShrinksTowardsTheSource) {
    for (double source : {-3.0, 0.0, 1.284, 7.5}) EXPECT_DOUBLE_EQ(BaseLogit(0, 0, 0, source), 0.0);
    const double p = (25 * Sigmoid(1.284) + 1) / 27;
    EXPECT_NEAR(BaseLogit(0, 0, 25, 1.284), std::log(p / (1 - p)), 1e-15);
    // Without a prior the base is the plain local rate (pos+1)/(n+2).
    EXPECT_NEAR(BaseLogit(7, 10, 0, 1.284), std::log(8.0 / 4.0), 1e-15);
}

TEST(CalibMath, SigmoidAndLossStayFiniteAtExtremes) {
    EXPECT_DOUBLE_EQ(Sigmoid(0), 0.5);
    EXPECT_DOUBLE_EQ(Sigmoid(800), 1.0);
    EXPECT_GT(Sigmoid(-800), -1e-300);
    EXPECT_NEAR(Sigmoid(2) + Sigmoid(-2), 1.0, 1e-15);
    EXPECT_NEAR(LogLoss(true, 0), std::log(2.0), 1e-15);
    EXPECT_NEAR(LogLoss(false, 800), 800.0, 1e-9);
    EXPECT_NEAR(LogLoss(true, 800), 0.0, 1e-300);
    // ln(1+e^-40) is about 4.2e-18; a naive log(1+x) would give 0.
    EXPECT_NEAR(softplus(-40) / std::exp(-40.0), 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(round3(0.0005), 0.001);
    EXPECT_DOUBLE_EQ(round3(-0.0005), -0.001);
}

}  // namespace
}  // namespace kov::calib
