/*
 * Builds and updates calibrated pairs. LoadPriors reads the embedded priors JSON, and NewPair
 * seeds every gate with its prior. Observe runs one outcome through each gate's drift guard,
 * updates the pair's counts and base logit, records the raw value and refits gates periodically.
 * Evaluate combines the gates' shifts with Weights into a Belief. Its Evidence is written and read
 * back by ToJson and EvidenceFromJson.
 */
#include "calib/pair.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "assets/priors.hpp"

namespace kov::calib {

namespace {

// A gate whose drift martingale reaches this has, by Ville's inequality, at
// most a 1-in-20 chance of being calibrated.
constexpr double kDriftThreshold = 20;
// Refit every fifth observation: a pair is rebuilt for every belief.
constexpr size_t kRefitEvery = 5;
// A drifted gate is fitted to local outcomes with this many pseudo-outcomes
// that say nothing beyond the base rate: outcomes that all agree would
// otherwise push its logit towards ±∞.
constexpr double kDriftedStrength = 1;

}  // namespace

Result<std::map<std::string, Prior>> LoadPriors() {
    // A parse error, a missing key from at() or a type mismatch in get() is caught below and
    // returned as an Error.
    try {
        const auto doc = nlohmann::json::parse(assets::priors());
        std::map<std::string, Prior> out;
        for (const auto& [name, v] : doc.items()) {
            Prior p;
            p.A = v.at("a").get<double>();
            p.B = v.at("b").get<double>();
            p.BaseMilli = v.at("prior_mnat").get<int32_t>();
            const auto& i0 = v.at("i0");
            if (!i0.is_array() || i0.size() != 3) {
                return errorf("priors: {}: i0 must hold three numbers", name);
            }
            p.Iaa = i0[0].get<double>();
            p.Iab = i0[1].get<double>();
            p.Ibb = i0[2].get<double>();
            p.N = v.at("n").get<int64_t>();
            out.emplace(name, p);
        }
        return out;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

Result<Prior> RoutingPrior() {
    auto priors = TRY(LoadPriors());
    auto it = priors.find("t2.ds_raw");
    if (it == priors.end()) return Error("priors: t2.ds_raw missing");
    Prior p = it->second;
    // Slope, intercept and base are replaced; the Fisher information and N of "t2.ds_raw" stay.
    p.A = 0.26;
    p.B = 0;
    p.BaseMilli = 0;
    return p;
}

void Gate::record(const Obs& o) {
    obs.push_back(o);
    constexpr size_t kNone = static_cast<size_t>(-1);
    // Keyed by the raw value's bits, with one slot per outcome. Example: (1, right), (1, right),
    // (−1, wrong) leave counted as {1, right, 2} and {−1, wrong, 1}.
    auto& slots = countedIndex.try_emplace(std::bit_cast<uint64_t>(o.Raw), std::array<size_t, 2>{kNone, kNone})
                      .first->second;
    size_t& slot = slots[o.D ? 1 : 0];
    if (slot == kNone) {
        slot = counted.size();
        counted.push_back({o.Raw, o.D, 1});
    } else {
        counted[slot].Count += 1;
    }
}

double Gate::VilleM() const {
    // Factoring out the larger exponent keeps exp from overflowing; lnMminus = lnMplus = ln 20
    // gives 20.
    const double m = std::fmax(lnMminus, lnMplus);
    return std::exp(m) * 0.5 * (std::exp(lnMminus - m) + std::exp(lnMplus - m));
}

double Gate::Logit(double r, double base) const {
    // A drifted gate was refitted from local data alone and carries its own
    // base; otherwise its offset from the training base moves onto ours.
    const double logit = Drift ? A * r + B : base + (A * r + B) - Spec.Prior.Base();
    // Bounded to ±ln 9999 until this gate has seen 50 observations.
    return BoundLogit(logit, LocalN());
}

Result<Pair> NewPair(const std::string& name, const std::vector<GateSpec>& specs, double strength) {
    if (specs.empty()) return errorf("pair {} has no gates", name);
    Pair p;
    p.Name = name;
    p.sourceBase_ = specs.front().Prior.Base();
    for (const GateSpec& s : specs) {
        // Every gate must share the first gate's base. A repeated spec name replaces the earlier
        // gate, so there can be fewer gates than specs.
        if (s.Prior.Base() != p.sourceBase_) return errorf("pair {} mixes source bases", name);
        Gate g;
        g.Spec = s;
        g.A = s.Prior.A;
        g.B = s.Prior.B;
        g.N0 = strength;
        p.gates_.insert_or_assign(s.Name, std::move(g));
    }
    p.BaseN0 = strength;
    p.Base = BaseLogit(0, 0, strength, p.sourceBase_);
    return p;
}

void Pair::refit(Gate& g, bool fromLast) const {
    // Shifts every logit in the fit so that the prior, fitted around its own base, is fitted
    // around the pair's current Base.
    const double offset = Base - g.Spec.Prior.Base();
    Fit f;
    if (g.Drift) {
        // Centred on a gate that says nothing (slope 0, the pair's base),
        // with one observation's worth of the prior's information.
        Prior neutral = g.Spec.Prior;
        neutral.A = 0;
        neutral.B = Base;
        // Offset 0 and B started at Base, so the intercept itself carries the base, which matches
        // the drifted branch of Gate::Logit.
        f = fromLast ? FitMAP(g.counted, neutral, kDriftedStrength, 0, {g.A, g.B})
                     : FitMAP(g.counted, neutral, kDriftedStrength, 0);
    } else {
        f = fromLast ? FitMAP(g.counted, g.Spec.Prior, g.N0, offset, {g.A, g.B})
                     : FitMAP(g.counted, g.Spec.Prior, g.N0, offset);
    }
    g.A = f.A;
    g.B = f.B;
}

void Pair::Observe(const std::map<std::string, double>& raws, bool d) {
    struct Seen {
        Gate* gate;
        double raw;
        bool refitNow;
    };
    std::vector<Seen> seen;
    seen.reserve(gates_.size());
    for (auto& [name, g] : gates_) {
        const auto it = raws.find(name);
        // A gate absent from raws gets no drift-guard update, no record and no refit for this
        // outcome.
        if (it == raws.end()) continue;
        const double r = it->second;
        // Likelihood ratios of a true logit one nat lower, and one nat
        // higher, against the calibration.
        const double c = g.Logit(r, Base);
        const double here = LogLoss(d, c);
        g.lnMminus += here - LogLoss(d, c - 1);
        g.lnMplus += here - LogLoss(d, c + 1);
        bool refitNow = false;
        // Once set, Drift is never cleared here. The pair's BaseN0 drops to 0, so from now on the
        // base is logit((Pos + 1) / (N + 2)) and ignores the source rate.
        if (!g.Drift && g.VilleM() >= kDriftThreshold) {
            g.Drift = true;
            g.N0 = 0;
            BaseN0 = 0;
            refitNow = true;
        }
        seen.push_back({&g, r, refitNow});
    }
    // Counted even when no gate had a value.
    ++N;
    if (d) ++Pos;
    // Base is updated before any refit below, so refits centre on the new base.
    Base = BaseLogit(Pos, N, BaseN0, sourceBase_);
    for (Seen& s : seen) {
        s.gate->record({s.raw, d});
        // The fit that just switched to local data alone starts afresh: the
        // last one was relative to the prior's base.
        if (s.refitNow) refit(*s.gate, false);
        else if (s.gate->obs.size() % kRefitEvery == 0) refit(*s.gate, true);
    }
}

void Pair::Replay(const std::vector<Outcome>& outcomes) {
    // Outcomes must come in journal order: a different order changes the drift decisions and the
    // fits.
    for (const Outcome& o : outcomes) Observe(o.Raws, o.D);
}

const Gate* Pair::gate(std::string_view name) const {
    const auto it = gates_.find(name);
    return it == gates_.end() ? nullptr : &it->second;
}

bool Pair::Drift() const {
    return std::any_of(gates_.begin(), gates_.end(), [](const auto& kv) { return kv.second.Drift; });
}

Belief Pair::Evaluate(const std::vector<Signal>& signals, const std::vector<std::string>& skipped,
                      const Rho& rho) const {
    std::vector<GateSpec> specs;
    std::vector<double> shifts;
    std::vector<GateEvidence> ev;
    for (const Signal& s : signals) {
        const Gate* g = gate(s.Gate);
        // Signals for unknown gates are dropped and do not appear in the evidence.
        if (!g) continue;
        const double shift = g->Shift(s.Raw, Base);
        specs.push_back(g->Spec);
        shifts.push_back(shift);
        GateEvidence ge;
        ge.Gate = s.Gate;
        ge.Signal = g->Spec.Kind == Kind::Model ? fmt::format("{:.3f}", s.Raw)
                                                : std::string(s.Passed ? "passed" : "failed");
        ge.Shift = round3(shift);
        ge.LocalN = g->LocalN();
        ge.PriorN0 = g->N0;
        ge.Drift = g->Drift;
        ev.push_back(std::move(ge));
    }
    // w, shifts and ev stay index-aligned because all three are pushed together. No known signals
    // gives an empty w and a logit equal to Base.
    const std::vector<double> w = Weights(specs, rho);
    double logit = Base;
    for (size_t i = 0; i < w.size(); ++i) {
        logit += w[i] * shifts[i];
        ev[i].Weight = round3(w[i]);
    }
    Belief b;
    // Bounded by the pair's outcome count, not by any gate's.
    b.Logit = BoundLogit(logit, N);
    b.Milli = Milli(b.Logit);
    // P and Evidence.Logit come from the rounded milli value, so they agree with what is stored
    // and compared.
    b.P = Sigmoid(FromMilli(b.Milli));
    b.Evidence.Calib = Name;
    b.Evidence.Base = round3(Base);
    b.Evidence.Gates = std::move(ev);
    b.Evidence.Skipped = skipped;
    b.Evidence.Logit = FromMilli(b.Milli);
    b.Evidence.Drift = Drift();
    return b;
}

base::Json ToJson(const Evidence& e) {
    base::Json j = base::Json::object();
    j["calib"] = e.Calib;
    j["base"] = e.Base;
    if (e.Gates.empty()) {
        // The reader treats a non-array gates value as no gates, so this round-trips.
        j["gates"] = nullptr;
    } else {
        base::Json gates = base::Json::array();
        for (const GateEvidence& g : e.Gates) {
            base::Json x = base::Json::object();
            x["gate"] = g.Gate;
            x["signal"] = g.Signal;
            x["shift"] = g.Shift;
            x["weight"] = g.Weight;
            x["local_n"] = g.LocalN;
            x["prior_n0"] = g.PriorN0;
            if (g.Drift) x["drift"] = true;
            gates.push_back(std::move(x));
        }
        j["gates"] = std::move(gates);
    }
    j["skipped"] = e.Skipped;
    j["logit"] = e.Logit;
    if (e.Drift) j["drift"] = true;
    return j;
}

std::optional<Evidence> EvidenceFromJson(const base::Json& j) {
    if (!j.is_object()) return std::nullopt;
    Evidence e;
    // Missing fields fall back to empty, 0 or false. A gate entry that is not an object rejects
    // the whole record, while skipped entries that are not strings are dropped.
    e.Calib = j.value("calib", "");
    e.Base = j.value("base", 0.0);
    if (auto gates = j.find("gates"); gates != j.end() && gates->is_array()) {
        for (const auto& x : *gates) {
            if (!x.is_object()) return std::nullopt;
            GateEvidence g;
            g.Gate = x.value("gate", "");
            g.Signal = x.value("signal", "");
            g.Shift = x.value("shift", 0.0);
            g.Weight = x.value("weight", 0.0);
            g.LocalN = x.value("local_n", int64_t{0});
            g.PriorN0 = x.value("prior_n0", 0.0);
            g.Drift = x.value("drift", false);
            e.Gates.push_back(std::move(g));
        }
    }
    if (auto skipped = j.find("skipped"); skipped != j.end() && skipped->is_array()) {
        for (const auto& s : *skipped) {
            if (s.is_string()) e.Skipped.push_back(s.get<std::string>());
        }
    }
    e.Logit = j.value("logit", 0.0);
    e.Drift = j.value("drift", false);
    return e;
}

}  // namespace kov::calib
