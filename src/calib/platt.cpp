#include "calib/platt.hpp"

#include <cmath>
#include <limits>

namespace kov::calib {

namespace {

constexpr int kMaxIterations = 200;
constexpr double kSlopeRidge = 0.001;  // always on: keeps A finite on separable data
// Relative size of a step that ends the search; beliefs are reported in
// milli-nats, far coarser.
constexpr double kTolerance = 1e-10;
// Newton decrement below which the full step is taken unchecked.
constexpr double kFullStep = 1e-2;

double countOf(const Obs&) { return 1; }
double countOf(const WeightedObs& o) { return o.Count; }

template <class O>
struct Objective {
    const std::vector<O>& obs;
    const Prior& prior;
    double s;  // prior strength; the prior term is present only when s > 0
    double t;  // offset added to every logit
};

// Gradient and Hessian at one point, and the value when asked for, in a
// single pass over the observations: the exponential each term needs is
// shared between the loss and its derivatives. The value costs a logarithm
// per observation, most of the pass.
struct Eval {
    double v = std::numeric_limits<double>::quiet_NaN();  // NaN when not asked for
    double gA = 0, gB = 0;
    double hAA = 0, hAB = 0, hBB = 0;
};

template <class O>
Eval evaluate(const Objective<O>& f, double A, double B, bool withValue) {
    Eval e;
    double loss = 0;
    for (const O& o : f.obs) {
        const double n = countOf(o);
        const double z = A * o.Raw + B + f.t;
        const double ez = std::exp(-std::fabs(z));
        // The same arithmetic as Sigmoid(z) and LogLoss(d, z).
        const double p = z >= 0 ? 1.0 / (1.0 + ez) : ez / (1.0 + ez);
        if (withValue) loss += n * (std::fmax(o.D ? -z : z, 0.0) + std::log1p(ez));
        const double u = n * (p - (o.D ? 1.0 : 0.0));
        const double w = n * (p * (1.0 - p));
        e.gA += o.Raw * u;
        e.gB += u;
        e.hAA += o.Raw * o.Raw * w;
        e.hAB += o.Raw * w;
        e.hBB += w;
    }
    if (withValue) e.v = loss + 0.5 * kSlopeRidge * A * A;
    e.gA += kSlopeRidge * A;
    e.hAA += kSlopeRidge;
    if (f.s > 0) {
        const double dA = A - f.prior.A;
        const double dB = B - f.prior.B;
        if (withValue) e.v += 0.5 * f.s * (f.prior.Iaa * dA * dA + 2 * f.prior.Iab * dA * dB + f.prior.Ibb * dB * dB);
        e.gA += f.s * (f.prior.Iaa * dA + f.prior.Iab * dB);
        e.gB += f.s * (f.prior.Iab * dA + f.prior.Ibb * dB);
        e.hAA += f.s * f.prior.Iaa;
        e.hAB += f.s * f.prior.Iab;
        e.hBB += f.s * f.prior.Ibb;
    }
    return e;
}

bool small(double dA, double dB, double A, double B) {
    return std::fabs(dA) + std::fabs(dB) < kTolerance * (1 + std::fabs(A) + std::fabs(B));
}

// Damped Newton. Close to the optimum (Newton decrement gᵀH⁻¹g below
// kFullStep) the full step is taken without comparing values, which a refit
// started at the last fit almost always is: such a refit passes over its
// observations two or three times and never takes a logarithm. Farther out
// a step is halved until the value does not grow; a trial point whose value
// is not a number counts as worse, so a degenerate step never replaces the
// last accepted values.
// Where the search ended, and whether it ended because the next step was
// negligible rather than because no step helped or the iterations ran out.
struct Search {
    Fit fit;
    bool converged = false;
};

template <class O>
Search minimise(const Objective<O>& f, Fit start) {
    double A = start.A, B = start.B;
    Eval cur = evaluate(f, A, B, false);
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
        // A full step this small would end the search after it: stop here
        // and spare the pass over every observation it costs.
        if (small(dA, dB, A, B)) return {{A, B}, true};
        if (cur.gA * dA + cur.gB * dB < kFullStep) {
            A -= dA;
            B -= dB;
            cur = evaluate(f, A, B, false);
            continue;
        }
        if (std::isnan(cur.v)) cur = evaluate(f, A, B, true);
        double lambda = 1;
        double tA, tB;
        Eval trial;
        for (;;) {
            tA = A - lambda * dA;
            tB = B - lambda * dB;
            trial = evaluate(f, tA, tB, true);
            if (trial.v <= cur.v) break;
            lambda /= 2;
            if (lambda <= 1e-12) return {{A, B}, false};
        }
        const bool done = small(tA - A, tB - B, tA, tB);
        A = tA;
        B = tB;
        cur = trial;
        if (done) return {{A, B}, true};
    }
    return {{A, B}, false};
}

}  // namespace

template <class O>
static Fit fitMAP(const std::vector<O>& obs, const Prior& prior, double s, double t) {
    const Objective<O> f{obs, prior, s, t};
    return minimise(f, s > 0 ? Fit{prior.A, prior.B} : Fit{0, 0}).fit;
}

Fit FitMAP(const std::vector<Obs>& obs, const Prior& prior, double s, double t) {
    return fitMAP(obs, prior, s, t);
}

Fit FitMAP(const std::vector<WeightedObs>& obs, const Prior& prior, double s, double t) {
    return fitMAP(obs, prior, s, t);
}

Fit FitPlatt(const std::vector<Obs>& obs) { return fitMAP(obs, Prior{}, 0, 0); }

Fit FitPlatt(const std::vector<WeightedObs>& obs) { return fitMAP(obs, Prior{}, 0, 0); }

// A start far out, where every prediction is saturated, can leave damped
// Newton without a step that helps (the Hessian vanishes there); such a
// search starts again where a fit without a start would.
Fit FitMAP(const std::vector<WeightedObs>& obs, const Prior& prior, double s, double t, Fit start) {
    const Search warm = minimise(Objective<WeightedObs>{obs, prior, s, t}, start);
    return warm.converged ? warm.fit : FitMAP(obs, prior, s, t);
}

Fit FitPlatt(const std::vector<WeightedObs>& obs, Fit start) {
    const Search warm = minimise(Objective<WeightedObs>{obs, Prior{}, 0, 0}, start);
    return warm.converged ? warm.fit : FitPlatt(obs);
}

}  // namespace kov::calib
