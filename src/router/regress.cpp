/*
 * Fits a logistic regression with an L2 penalty to feature rows that each carry a fixed offset,
 * and draws uniform, normal, gamma and beta random numbers. FitFeatureModel keeps the rows of the
 * requested length, standardises them with fitScaler, picks the penalty from a fixed grid by
 * five-fold cross-validation in bestLambda, then fits with Newton's method. Each Newton step
 * solves its linear system with solve. FeatureShift applies the fitted weights to new standardised
 * features, and gives 0 when too few rows exist to fit.
 */
#include "router/regress.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "calib/math.hpp"

namespace kov::router {

namespace {

// With fewer kept rows than this, no model is fitted and FeatureShift gives 0.
constexpr size_t kMinRows = 30;
constexpr int kFolds = 5;
// Penalties are tried in this order. With no rows, bestLambda returns 100.
constexpr double kLambdaGrid[] = {0.01, 0.1, 1, 10, 100};
constexpr int kNewtonSteps = 50;

// Rows laid out contiguously: the fits walk them many times per decision.
struct Design {
    // Set to the first row's length; add copies exactly k values from each row, so every row needs
    // at least k features.
    size_t k = 0;                 // features per row
    std::vector<double> x;        // row-major, n × k
    std::vector<double> offset;
    std::vector<double> d;        // 1 for success, 0 for failure

    // Rows are counted by offsets, which add pushes once per row.
    size_t rows() const { return offset.size(); }
    void add(const FeatureRow& r) {
        x.insert(x.end(), r.Features.begin(), r.Features.begin() + static_cast<std::ptrdiff_t>(k));
        offset.push_back(r.Offset);
        d.push_back(r.D ? 1.0 : 0.0);
    }
};

Design designOf(const std::vector<FeatureRow>& rows) {
    Design m;
    m.k = rows.empty() ? 0 : rows.front().Features.size();
    for (const FeatureRow& r : rows) m.add(r);
    return m;
}

// Newton's method with an L2 penalty. K is the feature count when known at
// compile time (the journal records four features), 0 for any other.
template <size_t K>
std::vector<double> newton(const Design& m, double lambda) {
    // A compile-time K lets the loops over features be unrolled; K = 0 falls back to the run-time
    // count.
    const size_t k = K ? K : m.k;
    const size_t n = m.rows();
    std::vector<double> w(k, 0.0);
    Matrix h(k, std::vector<double>(k));
    std::vector<double> g(k);
    std::vector<double> hu(k * k);  // upper triangle of the row sums, row-major
    for (int step = 0; step < kNewtonSteps; ++step) {
        std::fill(g.begin(), g.end(), 0.0);
        std::fill(hu.begin(), hu.end(), 0.0);
        for (size_t r = 0; r < n; ++r) {
            const double* x = &m.x[r * k];
            double z = 0;
            for (size_t i = 0; i < k; ++i) z += w[i] * x[i];
            const double p = calib::Sigmoid(z + m.offset[r]);
            // u is the per-row gradient factor of the log-loss, and v = p(1-p) is the row's
            // Hessian weight. The offset shifts the logit but has no weight of its own.
            const double u = p - m.d[r];
            const double v = p * (1 - p);
            for (size_t i = 0; i < k; ++i) {
                g[i] += u * x[i];
                const double vx = v * x[i];
                for (size_t j = i; j < k; ++j) hu[i * k + j] += vx * x[j];
            }
        }
        for (size_t i = 0; i < k; ++i) {
            g[i] += lambda * w[i];
            for (size_t j = i; j < k; ++j) h[i][j] = h[j][i] = hu[i * k + j] + (i == j ? lambda : 0.0);
        }
        // Newton step: solve H·delta = g, then w -= delta.
        const std::vector<double> delta = solve(h, g);
        double moved = 0;
        for (size_t i = 0; i < k; ++i) {
            w[i] -= delta[i];
            moved += std::fabs(delta[i]);
        }
        // Stops once the total absolute step falls below 1e-10, else after kNewtonSteps.
        if (moved < 1e-10) break;
    }
    return w;
}

std::vector<double> fitDesign(const Design& m, double lambda) {
    return m.k == 4 ? newton<4>(m, lambda) : newton<0>(m, lambda);
}

}  // namespace

// Sums over the shorter of the two vectors.
double dot(const std::vector<double>& a, const std::vector<double>& b) {
    double s = 0;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) s += a[i] * b[i];
    return s;
}

std::vector<double> scaler::apply(const std::vector<double>& features) const {
    std::vector<double> out(features.size());
    // Features past the scaler's length are left at 0.
    for (size_t i = 0; i < features.size() && i < means.size(); ++i) {
        out[i] = (features[i] - means[i]) / sds[i];
    }
    return out;
}

scaler fitScaler(const std::vector<FeatureRow>& rows) {
    scaler s;
    if (rows.empty()) return s;
    const size_t k = rows.front().Features.size();
    const double n = static_cast<double>(rows.size());
    s.means.assign(k, 0.0);
    s.sds.assign(k, 0.0);
    for (const FeatureRow& r : rows) {
        for (size_t i = 0; i < k; ++i) s.means[i] += r.Features[i];
    }
    for (double& m : s.means) m /= n;
    for (const FeatureRow& r : rows) {
        for (size_t i = 0; i < k; ++i) {
            const double d = r.Features[i] - s.means[i];
            s.sds[i] += d * d;
        }
    }
    for (double& sd : s.sds) {
        // Population standard deviation, dividing by n; for example, values 1 and 3 give mean 2
        // and sd 1.
        sd = std::sqrt(sd / n);
        // Setting sd to 1 makes such a feature standardise to 0 instead of dividing by zero.
        if (sd < 1e-9) sd = 1;  // a constant feature carries no information
    }
    return s;
}

std::vector<double> fitLogistic(const std::vector<FeatureRow>& rows, double lambda) {
    if (rows.empty()) return {};
    return fitDesign(designOf(rows), lambda);
}

// Returns the grid penalty with the smallest log-loss summed over every held-out row of all five
// folds.
double bestLambda(const std::vector<FeatureRow>& rows) {
    double chosen = 100;
    double best = std::numeric_limits<double>::infinity();
    if (rows.empty()) return chosen;
    // Fold k tests the rows whose position leaves remainder k when divided
    // by 5 and trains on the others.
    const size_t k = rows.front().Features.size();
    // Example: with 12 rows, fold 2 tests rows 2 and 7 and trains on the other 10.
    Design train[kFolds], test[kFolds];
    for (int fold = 0; fold < kFolds; ++fold) {
        train[fold].k = test[fold].k = k;
        for (size_t i = 0; i < rows.size(); ++i) {
            (static_cast<int>(i % kFolds) == fold ? test[fold] : train[fold]).add(rows[i]);
        }
    }
    for (double lambda : kLambdaGrid) {
        double total = 0;
        for (int fold = 0; fold < kFolds; ++fold) {
            const std::vector<double> w = fitDesign(train[fold], lambda);
            const Design& t = test[fold];
            for (size_t r = 0; r < t.rows(); ++r) {
                double z = 0;
                for (size_t i = 0; i < k; ++i) z += w[i] * t.x[r * k + i];
                total += calib::LogLoss(t.d[r] == 1.0, z + t.offset[r]);
            }
        }
        // A penalty must beat the best so far by more than 1e-12, so near-ties keep the earlier,
        // smaller lambda.
        if (total < best - 1e-12) {
            best = total;
            chosen = lambda;
        }
    }
    return chosen;
}

std::optional<FeatureModel> FitFeatureModel(const std::vector<FeatureRow>& rows, size_t n) {
    // n must equal the first row's length, so a first row of another length rejects the whole set.
    if (rows.empty() || n == 0 || n != rows.front().Features.size()) return std::nullopt;
    // The journal writes four features for every route; a row of another
    // length cannot be standardised with the others and is left out.
    std::vector<FeatureRow> kept;
    kept.reserve(rows.size());
    for (const FeatureRow& r : rows) {
        if (r.Features.size() == n) kept.push_back(r);
    }
    if (kept.size() < kMinRows) return std::nullopt;
    FeatureModel m;
    m.s = fitScaler(kept);
    // Only the features are standardised; offsets and outcomes are kept as they are.
    for (FeatureRow& r : kept) r.Features = m.s.apply(r.Features);
    m.w = fitLogistic(kept, bestLambda(kept));
    return m;
}

// There is no intercept weight: the shift is w·(standardised features), and the offset carries the
// rest.
double FeatureModel::Shift(const std::vector<double>& features) const { return dot(w, s.apply(features)); }

double FeatureShift(const std::vector<FeatureRow>& rows, const std::vector<double>& features) {
    const auto m = FitFeatureModel(rows, features.size());
    return m ? m->Shift(features) : 0;
}

// Gauss–Jordan elimination with partial pivoting on the augmented matrix [a|b]. A pivot below
// 1e-300 skips its column and leaves that unknown at 0 instead of dividing.
std::vector<double> solve(Matrix a, std::vector<double> b) {
    const size_t n = b.size();
    for (size_t i = 0; i < n; ++i) a[i].push_back(b[i]);
    for (size_t i = 0; i < n; ++i) {
        size_t pivot = i;
        for (size_t r = i + 1; r < n; ++r) {
            if (std::fabs(a[r][i]) > std::fabs(a[pivot][i])) pivot = r;
        }
        std::swap(a[i], a[pivot]);
        const double p = a[i][i];
        if (std::fabs(p) < 1e-300) continue;
        for (size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            const double f = a[j][i] / p;
            if (f == 0) continue;
            for (size_t c = i; c <= n; ++c) a[j][c] -= f * a[i][c];
        }
    }
    std::vector<double> x(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        if (std::fabs(a[i][i]) > 1e-300) x[i] = a[i][n] / a[i][i];
    }
    return x;
}

double Generator::uniform() {
    for (;;) {
        const uint64_t bits = engine_() >> 1;  // 63 random bits
        // Scaling by 2^-63 maps the bits into [0,1).
        const double u = std::ldexp(static_cast<double>(bits), -63);
        if (u < 1) return u;  // the largest integers round up to 1
    }
}

// Marsaglia's polar method yields two normals per accepted pair; the second is cached and returned
// by the next call.
double Generator::normal() {
    if (haveSpare_) {
        haveSpare_ = false;
        return spare_;
    }
    double u, v, s;
    do {
        u = 2 * uniform() - 1;
        v = 2 * uniform() - 1;
        s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const double m = std::sqrt(-2 * std::log(s) / s);
    spare_ = v * m;
    haveSpare_ = true;
    return u * m;
}

double gammaSample(Generator& g, double shape) {
    if (!(shape > 0)) return 0;  // degenerate: all mass at 0
    // For shape below 1: Gamma(shape+1)·U^(1/shape). For example, shape 0.5 draws Gamma(1.5) and
    // multiplies it by u².
    if (shape < 1) {
        const double x = gammaSample(g, shape + 1);
        const double u = g.uniform();
        return x * std::pow(u, 1 / shape);
    }
    // Marsaglia–Tsang for shape at least 1: d = shape − 1/3 and c = 1/sqrt(9d). For example, shape
    // 1 gives d = 2/3 and c = 1/sqrt(6).
    const double d = shape - 1.0 / 3.0;
    const double c = 1 / std::sqrt(9 * d);
    for (;;) {
        double x, v;
        do {
            x = g.normal();
            v = 1 + c * x;
        } while (v <= 0);
        v = v * v * v;
        const double u = g.uniform();
        // A cheap squeeze test accepts most draws; the logarithmic test on the next line decides
        // the rest.
        if (u < 1 - 0.0331 * x * x * x * x) return d * v;
        if (std::log(u) < 0.5 * x * x + d * (1 - v + std::log(v))) return d * v;
    }
}

// Beta(alpha, beta) drawn as X/(X+Y) from independent Gamma(alpha) and Gamma(beta) draws.
double betaSample(Generator& g, double alpha, double beta) {
    const double x = gammaSample(g, alpha);
    const double y = gammaSample(g, beta);
    if (x + y == 0) return 0.5;  // both shapes degenerate or both draws underflowed
    return x / (x + y);
}

}  // namespace kov::router
