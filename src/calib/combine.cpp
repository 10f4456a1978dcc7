/*
 * Turns assumed correlations between gates into combination weights. Weights fills a k×k matrix
 * with ones on the diagonal and pairRho between distinct gates, inverts it with pseudoInverse and
 * returns each row sum of the inverse. pseudoInverse diagonalises the matrix with jacobiEigen,
 * then adds each eigenvector's outer product divided by its eigenvalue, skipping eigenvalues that
 * are negligible against the largest.
 */
#include "calib/combine.hpp"

#include <cmath>

namespace kov::calib {

double pairRho(const GateSpec& a, const GateSpec& b, const Rho& rho) {
    // Independent on either side outranks the kinds; otherwise the number of model-judged gates
    // (0, 1 or 2) picks the correlation.
    if (a.Independent || b.Independent) return 0;
    const int models = (a.Kind == Kind::Model) + (b.Kind == Kind::Model);
    if (models == 2) return rho.ModelModel;
    if (models == 1) return rho.ModelOther;
    return rho.OtherOther;
}

std::vector<double> Weights(const std::vector<GateSpec>& gates, const Rho& rho) {
    const size_t k = gates.size();
    if (k == 0) return {};
    Matrix r(k, std::vector<double>(k, 1.0));
    for (size_t i = 0; i < k; ++i) {
        for (size_t j = 0; j < k; ++j) {
            if (i != j) r[i][j] = pairRho(gates[i], gates[j], rho);
        }
    }
    const Matrix p = pseudoInverse(r);
    std::vector<double> w(k, 0.0);
    for (size_t i = 0; i < k; ++i) {
        // Example: two model gates at 0.6 give r = [[1, 0.6], [0.6, 1]], whose inverse is [[1,
        // −0.6], [−0.6, 1]] / 0.64, so each weight is 0.4 / 0.64 = 0.625 and the two count as 1.25
        // signals, not 2.
        for (size_t j = 0; j < k; ++j) w[i] += p[i][j];
    }
    return w;
}

Eigen jacobiEigen(const Matrix& m) {
    const size_t n = m.size();
    Matrix a = m;
    Matrix v(n, std::vector<double>(n, 0.0));
    for (size_t i = 0; i < n; ++i) v[i][i] = 1;

    auto rotateColumns = [n](Matrix& x, size_t k, size_t l, double c, double s) {
        for (size_t r = 0; r < n; ++r) {
            const double xk = x[r][k], xl = x[r][l];
            x[r][k] = c * xk - s * xl;
            x[r][l] = s * xk + c * xl;
        }
    };

    // At most 100 sweeps, ended early once the squared off-diagonal sum is below 1e-30; each
    // rotation turns columns and then rows (a ← JᵀaJ) and gathers J into v.
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0;
        for (size_t k = 0; k < n; ++k) {
            for (size_t l = k + 1; l < n; ++l) off += a[k][l] * a[k][l];
        }
        if (off < 1e-30) break;
        for (size_t k = 0; k < n; ++k) {
            for (size_t l = k + 1; l < n; ++l) {
                if (std::fabs(a[k][l]) < 1e-300) continue;
                const double theta = (a[l][l] - a[k][k]) / (2 * a[k][l]);
                const double sign = std::signbit(theta) ? -1.0 : 1.0;
                // The smaller root of t² + 2θt − 1 = 0, a rotation of at most 45°; θ = 0 gives t =
                // 1.
                const double t = sign / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1);
                const double s = t * c;
                rotateColumns(a, k, l, c, s);
                for (size_t col = 0; col < n; ++col) {
                    const double ak = a[k][col], al = a[l][col];
                    a[k][col] = c * ak - s * al;
                    a[l][col] = c * al + s * ak;
                }
                rotateColumns(v, k, l, c, s);
            }
        }
    }
    Eigen out;
    out.values.resize(n);
    // Eigenvalues stay in diagonal order, unsorted; values[j] pairs with column j of v.
    for (size_t i = 0; i < n; ++i) out.values[i] = a[i][i];
    out.vectors = std::move(v);
    return out;
}

Matrix pseudoInverse(const Matrix& m) {
    const size_t n = m.size();
    const Eigen e = jacobiEigen(m);
    double largest = 0;
    for (double l : e.values) largest = std::fmax(largest, std::fabs(l));
    Matrix p(n, std::vector<double>(n, 0.0));
    for (size_t j = 0; j < n; ++j) {
        const double l = e.values[j];
        // The negated test also skips a NaN eigenvalue; an all-zero matrix leaves p all zero.
        if (!(std::fabs(l) > 1e-9 * largest)) continue;
        for (size_t r = 0; r < n; ++r) {
            for (size_t c = 0; c < n; ++c) p[r][c] += e.vectors[r][j] * e.vectors[c][j] / l;
        }
    }
    return p;
}

}  // namespace kov::calib
