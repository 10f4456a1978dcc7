// Refitting a gate's calibration (slope A and intercept B of a logistic model
// in the gate's raw value) to local outcomes: a MAP estimate under a Gaussian
// prior centred on the offline fit, or a plain logistic fit without one.
#pragma once

#include <cstdint>
#include <vector>

namespace kov::calib {

// One gate's offline calibration.
struct Prior {
    double A = 0;
    double B = 0;
    int32_t BaseMilli = 0;  // base logit of the data the prior was fitted on
    double Iaa = 0, Iab = 0, Ibb = 0;  // per-observation Fisher information at (A, B)
    int64_t N = 0;  // records the prior was fitted on; carried only

    double Base() const { return BaseMilli / 1000.0; }
};

// One past outcome as a gate saw it.
struct Obs {
    double Raw = 0;
    bool D = false;  // the change was right
};

// Observations with the same raw value and outcome, counted once: a gate
// whose raw values repeat (the check's ±1) fits in time independent of its
// history's length.
struct WeightedObs {
    double Raw = 0;
    bool D = false;
    double Count = 0;
};

struct Fit {
    double A = 0;
    double B = 0;
};

// Minimises Σ LogLoss(d, A·raw + B + t) + 0.0005·A² + ½·s·(dA, dB)ᵀ I (dA, dB)
// by damped Newton, starting at the prior when s > 0 and at (0, 0) otherwise.
Fit FitMAP(const std::vector<Obs>& obs, const Prior& prior, double s, double t);
// The same minimisation with no prior term and no offset.
Fit FitPlatt(const std::vector<Obs>& obs);
// The same two fits over counted observations.
Fit FitMAP(const std::vector<WeightedObs>& obs, const Prior& prior, double s, double t);
Fit FitPlatt(const std::vector<WeightedObs>& obs);
// The same two fits started at a given point: a refit after a few more
// outcomes starts at the last fit, which is close to the new optimum, and
// needs a fraction of the Newton steps. The optimum is the same (the ridge
// makes the objective strictly convex).
Fit FitMAP(const std::vector<WeightedObs>& obs, const Prior& prior, double s, double t, Fit start);
Fit FitPlatt(const std::vector<WeightedObs>& obs, Fit start);

}  // namespace kov::calib
