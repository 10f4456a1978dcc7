#include "calib/math.hpp"

#include <cmath>

namespace kov::calib {

int32_t ReadyMilli() {
    static const int32_t ready = Milli(std::log(4.0));
    return ready;
}

double Sigmoid(double x) {
    if (x >= 0) return 1.0 / (1.0 + std::exp(-x));
    const double e = std::exp(x);
    return e / (1.0 + e);
}

double softplus(double x) { return std::fmax(x, 0.0) + std::log1p(std::exp(-std::fabs(x))); }

double LogLoss(bool d, double x) { return d ? softplus(-x) : softplus(x); }

int32_t Milli(double x) {
    constexpr double kMax = 2147483647.0;
    if (std::isnan(x)) return 0;
    const double r = std::round(x * 1000.0);
    if (r > kMax) return 2147483647;
    if (r < -kMax) return -2147483647;
    return static_cast<int32_t>(r);
}

double FromMilli(int32_t milli) { return milli / 1000.0; }

double Logit(double p) { return std::log(p / (1.0 - p)); }

double round3(double x) { return std::round(x * 1000.0) / 1000.0; }

double BaseLogit(int64_t pos, int64_t count, double strength, double source) {
    const double p = (Sigmoid(source) * strength + static_cast<double>(pos) + 1.0) /
                     (strength + static_cast<double>(count) + 2.0);
    return std::log(p / (1.0 - p));
}

}  // namespace kov::calib
