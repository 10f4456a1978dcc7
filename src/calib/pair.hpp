// A calibrated pair: the gates combined for one check, a base rate and the
// history of past outcomes. Each gate starts from its offline prior, is
// refitted towards local outcomes, and is watched by a drift guard (a test
// martingale) that drops the prior when local outcomes contradict it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "calib/combine.hpp"
#include "calib/math.hpp"
#include "calib/platt.hpp"

namespace kov::calib {

// The priors carried inside the program, by name ("exec_raw", "t2.ds_raw").
Result<std::map<std::string, Prior>> LoadPriors();
// The prior of the router's own transistor signal: "t2.ds_raw" with A 0.26,
// B 0 and a zero base, the Fisher information and N kept.
Result<Prior> RoutingPrior();

struct Gate {
    GateSpec Spec;
    double A = 0, B = 0;  // the current calibration
    double N0 = 0;        // prior strength; 0 once drifted
    bool Drift = false;
    std::vector<Obs> obs;  // in the order observed
    double lnMminus = 0, lnMplus = 0;  // log martingales of the drift guard
    // obs with equal (raw, outcome) counted together, in order of first
    // appearance; the fits run over this.
    std::vector<WeightedObs> counted;
    // raw value's bits → index in counted, for a wrong and a right outcome
    std::unordered_map<uint64_t, std::array<size_t, 2>> countedIndex;

    void record(const Obs& o);

    int64_t LocalN() const { return static_cast<int64_t>(obs.size()); }
    // ½·(e^lnMminus + e^lnMplus), without overflow.
    double VilleM() const;
    // Calibrated logit for raw value r given the pair's base logit, bounded
    // while the gate has seen few outcomes.
    double Logit(double r, double base) const;
    double Shift(double r, double base) const { return Logit(r, base) - base; }
};

// One past outcome of a whole pair; a gate without a value is absent.
struct Outcome {
    std::map<std::string, double> Raws;
    bool D = false;
};

struct Signal {
    std::string Gate;
    double Raw = 0;
    bool Passed = false;  // only for the text of a kind-0 signal
};

struct GateEvidence {
    std::string Gate;
    std::string Signal;
    double Shift = 0;   // rounded to 3 decimals
    double Weight = 0;  // rounded to 3 decimals
    int64_t LocalN = 0;
    double PriorN0 = 0;
    bool Drift = false;
};

struct Evidence {
    std::string Calib;
    double Base = 0;  // rounded to 3 decimals
    std::vector<GateEvidence> Gates;
    std::vector<std::string> Skipped;
    double Logit = 0;  // Milli / 1000
    bool Drift = false;
};

// The evidence record as it appears in replies: gates null when there are
// none, skipped always a list, drift left out when false.
base::Json ToJson(const Evidence& e);
// The record back from that JSON; none when it is not an object.
std::optional<Evidence> EvidenceFromJson(const base::Json& j);

struct Belief {
    double Logit = 0;
    int32_t Milli = 0;
    double P = 0;
    calib::Evidence Evidence;

    bool Ready() const { return Milli >= ReadyMilli(); }
};

class Pair {
public:
    std::string Name;
    int64_t Pos = 0;    // outcomes with D true
    int64_t N = 0;      // outcomes seen
    double BaseN0 = 0;  // prior strength of the base rate; 0 once any gate drifted
    double Base = 0;    // the current base logit

    void Observe(const std::map<std::string, double>& raws, bool d);
    void Replay(const std::vector<Outcome>& outcomes);
    // The gate of that name, or null.
    const calib::Gate* gate(std::string_view name) const;
    Belief Evaluate(const std::vector<Signal>& signals, const std::vector<std::string>& skipped,
                    const Rho& rho) const;
    bool Drift() const;
    double SourceBase() const { return sourceBase_; }

private:
    friend Result<Pair> NewPair(const std::string& name, const std::vector<GateSpec>& specs,
                                double strength);
    // fromLast: start at the gate's current fit rather than at the prior.
    void refit(calib::Gate& g, bool fromLast) const;

    std::map<std::string, calib::Gate, std::less<>> gates_;  // visited in name order
    double sourceBase_ = 0;
};

Result<Pair> NewPair(const std::string& name, const std::vector<GateSpec>& specs, double strength);

}  // namespace kov::calib
