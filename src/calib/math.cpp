/*
 * Out-of-line helpers for the milli-nat fixed-point form, logits and the shrunk base-rate logit.
 */
#include "calib/math.hpp"

#include <algorithm>
#include <cmath>

namespace kov::calib {

int32_t ReadyMilli() {
    // Computed on the first call: ln 4 ≈ 1.3863 gives 1386.
    static const int32_t ready = Milli(std::log(4.0));
    return ready;
}

int32_t Milli(double x) {
    constexpr double kMax = 2147483647.0;
    if (std::isnan(x)) return 0;
    const double r = std::round(x * 1000.0);
    if (r > kMax) return 2147483647;
    if (r < -kMax) return -2147483647;
    return static_cast<int32_t>(r);
}

double BoundLogit(double logit, int64_t outcomes) {
    // ln(9999) ≈ 9.21, the logit of 1 − 1e-4.
    static const double bound = std::log((1 - 1e-4) / 1e-4);
    if (outcomes >= kFewOutcomes) return logit;
    return std::clamp(logit, -bound, bound);
}

double FromMilli(int32_t milli) { return milli / 1000.0; }

double Logit(double p) { return std::log(p / (1.0 - p)); }

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

double BaseLogit(int64_t pos, int64_t count, double strength, double source) {
    // Example: strength 0, pos 3, count 4 gives p = 4/6 and a logit of ln 2 ≈ 0.693; count 0 with
    // source 0 gives p = 0.5 for any strength.
    const double p = (Sigmoid(source) * strength + static_cast<double>(pos) + 1.0) /
                     (strength + static_cast<double>(count) + 2.0);
    return std::log(p / (1.0 - p));
}

}  // namespace kov::calib
