#include "calib/platt.hpp"

#include <cmath>

namespace kov::calib {

namespace {

constexpr int kMaxIterations = 200;
constexpr double kSlopeRidge = 0.001;  // always on: keeps A finite on separable data

double countOf(const Obs&) { return 1; }
double countOf(const WeightedObs& o) { return o.Count; }

template <class O>
struct Objective {
    const std::vector<O>& obs;
    const Prior& prior;
    double s;  // prior strength; the prior term is present only when s > 0
    double t;  // offset added to every logit
};

// Value, gradient and Hessian at one point, computed in a single pass over
// the observations: the exponential each term needs is shared between the
// loss and its derivatives.
struct Eval {
    double v = 0;
    double gA = 0, gB = 0;
    double hAA = 0, hAB = 0, hBB = 0;
};

template <class O>
Eval evaluate(const Objective<O>& f, double A, double B) {
    Eval e;
    double loss = 0;
    for (const O& o : f.obs) {
        const double n = countOf(o);
        const double z = A * o.Raw + B + f.t;
        const double ez = std::exp(-std::fabs(z));
        // The same arithmetic as Sigmoid(z) and LogLoss(d, z).
        const double p = z >= 0 ? 1.0 / (1.0 + ez) : ez / (1.0 + ez);
        loss += n * (std::fmax(o.D ? -z : z, 0.0) + std::log1p(ez));
        const double u = n * (p - (o.D ? 1.0 : 0.0));
        const double w = n * (p * (1.0 - p));
        e.gA += o.Raw * u;
        e.gB += u;
        e.hAA += o.Raw * o.Raw * w;
        e.hAB += o.Raw * w;
        e.hBB += w;
    }
    e.v = loss + 0.5 * kSlopeRidge * A * A;
    e.gA += kSlopeRidge * A;
    e.hAA += kSlopeRidge;
    if (f.s > 0) {
        const double dA = A - f.prior.A;
        const double dB = B - f.prior.B;
        e.v += 0.5 * f.s * (f.prior.Iaa * dA * dA + 2 * f.prior.Iab * dA * dB + f.prior.Ibb * dB * dB);
        e.gA += f.s * (f.prior.Iaa * dA + f.prior.Iab * dB);
        e.gB += f.s * (f.prior.Iab * dA + f.prior.Ibb * dB);
        e.hAA += f.s * f.prior.Iaa;
        e.hAB += f.s * f.prior.Iab;
        e.hBB += f.s * f.prior.Ibb;
    }
    return e;
}

// Damped Newton. A trial point whose objective is not a number counts as
// worse, so a degenerate step never replaces the last accepted values.
template <class O>
Fit minimise(const Objective<O>& f, Fit start) {
    double A = start.A, B = start.B;
    Eval cur = evaluate(f, A, B);
    for (int it = 0; it < kMaxIterations; ++it) {
        const double det = cur.hAA * cur.hBB - cur.hAB * cur.hAB;
        double dA, dB;
        if (det > 1e-300) {
            dA = (cur.hBB * cur.gA - cur.hAB * cur.gB) / det;
            dB = (cur.hAA * cur.gB - cur.hAB * cur.gA) / det;
        } else {
            dA = cur.gA / std::fmax(cur.hAA, 1e-12);
            dB = cur.gB / std::fmax(cur.hBB, 1e-12);
        }
        double lambda = 1;
        double tA, tB;
        Eval trial;
        for (;;) {
            tA = A - lambda * dA;
            tB = B - lambda * dB;
            trial = evaluate(f, tA, tB);
            if (trial.v <= cur.v) break;
            lambda /= 2;
            if (lambda <= 1e-12) return {A, B};
        }
        const double moved = std::fabs(tA - A) + std::fabs(tB - B);
        A = tA;
        B = tB;
        cur = trial;
        if (moved < 1e-13 * (1 + std::fabs(A) + std::fabs(B))) break;
    }
    return {A, B};
}

}  // namespace

template <class O>
static Fit fitMAP(const std::vector<O>& obs, const Prior& prior, double s, double t) {
    const Objective<O> f{obs, prior, s, t};
    return minimise(f, s > 0 ? Fit{prior.A, prior.B} : Fit{0, 0});
}

Fit FitMAP(const std::vector<Obs>& obs, const Prior& prior, double s, double t) {
    return fitMAP(obs, prior, s, t);
}

Fit FitMAP(const std::vector<WeightedObs>& obs, const Prior& prior, double s, double t) {
    return fitMAP(obs, prior, s, t);
}

Fit FitPlatt(const std::vector<Obs>& obs) { return fitMAP(obs, Prior{}, 0, 0); }

Fit FitPlatt(const std::vector<WeightedObs>& obs) { return fitMAP(obs, Prior{}, 0, 0); }

}  // namespace kov::calib
