// Combination weights: signals that say the same thing must not be counted
// twice, so each gate's shift is weighted by the row sums of the
// pseudo-inverse of the assumed correlation matrix.
#pragma once

#include <string>
#include <vector>

#include "calib/platt.hpp"

namespace kov::calib {

// 0: a signal not judged by a model (the check); 1: a model-judged signal.
enum class Kind : int { Other = 0, Model = 1 };

struct GateSpec {
    std::string Name;
    calib::Kind Kind = Kind::Other;
    calib::Prior Prior;
    bool Independent = false;  // uncorrelated with every other gate
};

// Assumed correlations between gates, by the kinds involved.
struct Rho {
    double ModelModel = 0.6;
    double ModelOther = 0.2;
    double OtherOther = 0.5;
};

using Matrix = std::vector<std::vector<double>>;

// One weight per gate, in order; empty for no gates.
std::vector<double> Weights(const std::vector<GateSpec>& gates, const Rho& rho);

double pairRho(const GateSpec& a, const GateSpec& b, const Rho& rho);

struct Eigen {
    std::vector<double> values;
    Matrix vectors;  // column j is the eigenvector of values[j]
};

// Cyclic Jacobi rotations on a symmetric matrix.
Eigen jacobiEigen(const Matrix& m);
// Moore–Penrose inverse of a symmetric matrix; eigenvalues at or below
// 1e-9 of the largest are dropped, so a singular matrix still inverts.
Matrix pseudoInverse(const Matrix& m);

}  // namespace kov::calib
