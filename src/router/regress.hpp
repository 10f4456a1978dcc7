// The numerical pieces of the router: a small penalised logistic regression
// over standardised request features (the feature shift), the dense solver it
// needs, and the Beta sampler used for exploration.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

namespace kov::router {

// One recorded delegation of a class: its request features, the logit of the
// class prior (a fixed per-row offset) and whether it succeeded.
struct FeatureRow {
    std::vector<double> Features;
    double Offset = 0;
    bool D = false;
};

using Matrix = std::vector<std::vector<double>>;

struct scaler {
    std::vector<double> means;
    std::vector<double> sds;  // population deviations; 1 where a feature is constant
    std::vector<double> apply(const std::vector<double>& features) const;
};

// The logistic model fitted to a class's rows, for requests of n features.
struct FeatureModel {
    scaler s;
    std::vector<double> w;
    double Shift(const std::vector<double>& features) const;
};
// None while the rows of n features are fewer than 30.
std::optional<FeatureModel> FitFeatureModel(const std::vector<FeatureRow>& rows, size_t n);

// The shift of the class logit that the request's features earn: 0 until the
// class has 30 recorded outcomes.
double FeatureShift(const std::vector<FeatureRow>& rows, const std::vector<double>& features);

scaler fitScaler(const std::vector<FeatureRow>& rows);
// The penalty of the grid 0.01, 0.1, 1, 10, 100 with the lowest 5-fold
// cross-validated log loss.
double bestLambda(const std::vector<FeatureRow>& rows);
// Newton's method with an L2 penalty on all weights; no intercept.
std::vector<double> fitLogistic(const std::vector<FeatureRow>& rows, double lambda);
// Gauss–Jordan elimination with partial pivoting; a column without a usable
// pivot yields 0 for its component.
std::vector<double> solve(Matrix a, std::vector<double> b);
double dot(const std::vector<double>& a, const std::vector<double>& b);

// The seeded generator of exploration draws. Uniform draws are 63-bit
// integers divided by 2^63, in [0, 1).
class Generator {
public:
    explicit Generator(uint64_t seed) : engine_(seed) {}
    double uniform();
    // Standard normal, from uniform draws (Marsaglia's polar method).
    double normal();

private:
    std::mt19937_64 engine_;
    bool haveSpare_ = false;
    double spare_ = 0;
};

// Marsaglia–Tsang; shapes below 1 use the boost step g·u^(1/a).
double gammaSample(Generator& g, double shape);
// x = Gamma(α), then y = Gamma(β); x/(x+y).
double betaSample(Generator& g, double alpha, double beta);

}  // namespace kov::router
