// The numeric helpers of calibration: logistic link, losses and the
// milli-nat form in which beliefs are stored and compared.
#pragma once

#include <cmath>
#include <cstdint>

namespace kov::calib {

// 1/(1+e^-x), written so that neither branch overflows. Inline: the fits
// call these once per row per iteration.
inline double Sigmoid(double x) {
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}
// ln(1+e^x) without overflow, accurate for small e^x.
inline double softplus(double x) { return std::fmax(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }
// Negative log-likelihood of outcome d under logit x.
inline double LogLoss(bool d, double x) { return d ? softplus(-x) : softplus(x); }
// x·1000 rounded half away from zero, saturated to ±2147483647 so that the
// negation of any result is still representable. NaN maps to 0.
int32_t Milli(double x);
double FromMilli(int32_t milli);
// ln(p/(1-p)).
double Logit(double p);
// x rounded to 3 decimals, halves away from zero.
double round3(double x);
// The logit of a rate estimated from pos successes out of count, shrunk
// towards the source rate by `strength` pseudo-outcomes plus one success and
// one failure.
double BaseLogit(int64_t pos, int64_t count, double strength, double source);

// A probability taken from fewer than kFewOutcomes outcomes stays within
// [1e-4, 1 - 1e-4]: a handful of outcomes that all agree is no reason for
// odds of a thousand billion to one, nor for never trying again.
inline constexpr int64_t kFewOutcomes = 50;
// The logit, bounded to ±ln(9999) when it rests on fewer than kFewOutcomes
// outcomes.
double BoundLogit(double logit, int64_t outcomes);

// A belief is ready when it reaches probability 0.8: Milli(ln 4), that is
// 1386, computed once.
int32_t ReadyMilli();

}  // namespace kov::calib
