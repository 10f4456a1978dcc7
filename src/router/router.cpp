#include "router/router.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "calib/math.hpp"
#include "calib/pair.hpp"
#include "tokens/tokens.hpp"

namespace kov::router {

namespace {

constexpr double kDefaultLines = 20;
constexpr double kCostPerLine = 0.0025;       // host dollars per changed line when nothing better is known
constexpr double kDefaultClassPrior = 0.3;
constexpr double kRoutingPriorStrength = 25;
constexpr double kDefaultDeadlineS = 20;

// What the host reads when q rests on few outcomes of the class.
std::string fewOutcomes(int64_t outcomes) {
    if (outcomes >= calib::kFewOutcomes) return "";
    if (outcomes == 0) return " (no outcomes of this class yet: the prior alone)";
    return fmt::format(" (rests on {} outcome{} of this class)", outcomes, outcomes == 1 ? "" : "s");
}

}  // namespace

Router::Router(const config::Config& cfg, std::shared_ptr<router::Stats> stats, const calib::Prior& prior,
               uint64_t seed)
    : Cfg(cfg.router),
      Delegate(cfg.delegate),
      Stats(std::move(stats)),
      Prior(prior),
      Rho{cfg.combine.default_rho.model_model, cfg.combine.default_rho.model_other,
          cfg.combine.default_rho.other_other},
      gen_(seed) {}

std::unique_ptr<Router> New(const config::Config& cfg, std::shared_ptr<Stats> stats, const calib::Prior& prior,
                            uint64_t seed) {
    return std::make_unique<Router>(cfg, std::move(stats), prior, seed);
}

std::string SizeClass(int64_t estLines) {
    const int64_t e = estLines < 1 ? 20 : estLines;
    if (e <= 20) return "S";
    if (e <= 100) return "M";
    return "L";
}

std::vector<double> Features(const Subtask& st) {
    double fileTokens = 0;
    for (const RoutingFile& f : st.Files) fileTokens += static_cast<double>(tokens::Count(f.Content));
    // A negative estimate is no estimate: ln(1+x) is not defined below -1.
    const double est = st.EstLines > 0 ? static_cast<double>(st.EstLines) : 0.0;
    return {
        std::log1p(static_cast<double>(tokens::Count(st.Task))),
        std::log1p(static_cast<double>(st.Files.size())),
        std::log1p(fileTokens),
        std::log1p(est),
    };
}

double QStar(double cx, double cg, double h, double r, double loss) {
    // Delegating pays when Cg + H + (1 - q)·c < cx, that is when q > q*.
    const double c = (1 - r) * loss + r * cx;
    if (!(c > 0)) return std::numeric_limits<double>::infinity();
    return 1 - (cx - cg - h) / c;
}

double Router::ClassPrior(const Class& c) const {
    for (const std::string& key : {c.Type + "-" + c.Size, c.Type, std::string("other")}) {
        const auto it = Cfg.class_priors.find(key);
        if (it != Cfg.class_priors.end()) return it->second;
    }
    return kDefaultClassPrior;
}

double Router::combine(const std::vector<std::pair<calib::Kind, double>>& shifts) const {
    std::vector<calib::GateSpec> gates;
    for (const auto& [kind, shift] : shifts) {
        calib::GateSpec g;
        g.Kind = kind;
        gates.push_back(g);
    }
    const std::vector<double> w = calib::Weights(gates, Rho);
    double sum = 0;
    for (size_t i = 0; i < w.size(); ++i) sum += w[i] * shifts[i].second;
    return sum;
}

double Router::routingShift(const std::string& check, double raw) const {
    // A calibrated pair over the check's past routing answers.
    double shift = 0;
    const auto used = Stats->RoutePair(check, "route:" + check,
                                       {{"route", calib::Kind::Model, Prior, false}}, kRoutingPriorStrength,
                                       [&](const calib::Pair& pair) {
                                           const calib::Gate* g = pair.gate("route");
                                           shift = g ? g->Shift(raw, pair.Base) : 0;
                                       });
    return used.ok() ? shift : 0;
}

double Router::featureShift(const Class& cls, const std::vector<double>& features) {
    // A class's rows change only when it gains an outcome: the cross-validated
    // fit is kept until they do.
    const std::vector<FeatureRow> rows = Stats->FeatureRows(cls);
    uint64_t hash = features.size();
    auto mix = [&](uint64_t v) { hash = (hash ^ v) * 0x100000001b3ull; };
    for (const FeatureRow& r : rows) {
        for (double f : r.Features) mix(std::bit_cast<uint64_t>(f));
        mix(std::bit_cast<uint64_t>(r.Offset));
        mix(r.D ? 1 : 2);
        mix(r.Features.size());
    }
    const std::string key = cls.Type + '\n' + cls.Size + '\n' + cls.Check;
    {
        std::lock_guard lock(modelsMu_);
        if (auto it = models_.find(key); it != models_.end() && it->second.first == hash && it->second.second.size == rows.size()) {
            return it->second.second.model ? it->second.second.model->Shift(features) : 0;
        }
    }
    CachedModel fitted{rows.size(), FitFeatureModel(rows, features.size())};
    const double shift = fitted.model ? fitted.model->Shift(features) : 0;
    std::lock_guard lock(modelsMu_);
    models_.insert_or_assign(key, std::make_pair(hash, std::move(fitted)));
    return shift;
}

bool Router::explore(const Class& cls, const ClassOutcomes& seen, const Costs& costs) {
    // A bounded share of last week's requests.
    const ExploreCounts ec = Stats->Explore();
    if (static_cast<double>(ec.explored + 1) > static_cast<double>(ec.routed + 1) * Cfg.explore_share) {
        return false;
    }
    // Thompson sampling: a world drawn from the posteriors of the success
    // rate and of the catch rate in which delegating pays, and in which the
    // check catches nearly every bad change of the type. What was seen of the
    // class weighs less the longer it has gone without a delegation, back to
    // the priors alone, so that a class is not shut out for good by what it
    // did long ago; in a fresh repository the catch rate's prior leaves a fair
    // chance, a check seen to let bad changes through leaves almost none.
    const Counts rc = Stats->RCounts(cls.Check, cls.Type);
    const std::vector<double>& w = ClassWeights();
    const double age =
        seen.sinceDelegated < static_cast<int64_t>(w.size()) ? w[static_cast<size_t>(seen.sinceDelegated)] : 0;
    const double p0 = ClassPrior(cls);
    std::lock_guard<std::mutex> lock(mu_);
    const double theta = betaSample(gen_, age * seen.successes + Cfg.class_prior_strength * p0,
                                    age * seen.failures + Cfg.class_prior_strength * (1 - p0));
    const double r = betaSample(gen_, age * rc.first + Cfg.r_prior[0], age * rc.second + Cfg.r_prior[1]);
    return r >= Cfg.explore_min_r && theta > QStar(costs.cx, costs.cg, costs.h, r, Cfg.loss_usd);
}

router::Route Router::Route(const kov::Context& ctx, const Subtask& st) {
    router::Route out;
    const std::string size = SizeClass(st.EstLines);
    const Class cls{st.Type, size, st.Check};

    // Class posterior.
    const double p0 = ClassPrior(cls);
    const ClassOutcomes sf = Stats->ClassCounts(cls);
    const double alpha = sf.successes + Cfg.class_prior_strength * p0;
    const double beta = sf.failures + Cfg.class_prior_strength * (1 - p0);
    const double q0 = alpha / (alpha + beta);
    const double b = std::log(q0 / (1 - q0));

    // Probability that a bad change is caught.
    const Counts xy = Stats->RCounts(st.Check, st.Type);
    const double r = (xy.first + Cfg.r_prior[0]) / (xy.first + Cfg.r_prior[0] + xy.second + Cfg.r_prior[1]);

    // Costs.
    double lines = kDefaultLines;
    if (st.EstLines > 0) {
        lines = static_cast<double>(st.EstLines);
    } else if (const auto avg = Stats->AvgPatchLines(cls)) {
        lines = *avg;
    }
    double cx = kCostPerLine * lines * Cfg.k_cost;
    if (PerLine) {
        if (const auto perLine = PerLine(st.Type)) cx = *perLine * lines * Cfg.k_cost;
    }
    const double h = Stats->AvgH().value_or(Cfg.h_default_usd);
    const double cg = Stats->AvgGonkaUSD(cls).value_or(Cfg.cg_default_usd);
    const double qStar = QStar(cx, cg, h, r, Cfg.loss_usd);

    out.QStar = qStar;
    out.R = r;
    out.CxPred = cx;
    out.H = h;
    out.Cg = cg;
    out.L = Cfg.loss_usd;
    out.SizeClass = size;
    out.Features = Features(st);

    if (st.Check.empty()) {
        out.Reason = kReasonNoCheck;
        return out;
    }

    const double e = featureShift(cls, out.Features);
    // However the shifts add up, few outcomes give no extreme q.
    auto estimate = [&](double logit) { return calib::Sigmoid(calib::BoundLogit(logit, sf.outcomes)); };
    double q = estimate(b + e);

    // A close call: ask the transistor whether one patch from these files will do.
    if (qStar < 1 && std::fabs(q - qStar) <= Cfg.dispute_band && Ask) {
        const double seconds = Delegate.gonka_deadline_s > 0 ? Delegate.gonka_deadline_s : kDefaultDeadlineS;
        const kov::Context limited =
            ctx.withTimeout(std::chrono::duration_cast<base::SteadyClock::duration>(std::chrono::duration<double>(seconds)));
        const Result<double> raw = Ask(limited, st.Task, st.Files);
        if (raw.ok()) {
            out.RouteRaw = *raw;
            out.RouteOK = true;
            q = estimate(b + combine({{calib::Kind::Other, e}, {calib::Kind::Model, routingShift(st.Check, *raw)}}));
        } else {
            out.RouteOK = false;
            q = estimate(b + combine({{calib::Kind::Other, e}}));
        }
    }
    out.Q = q;

    if (qStar >= 1) {
        out.Reason = kReasonTooSmall;
    } else if (q > qStar) {
        out.Delegate = true;
        out.Reason = kReasonDelegate + fewOutcomes(sf.outcomes);
    } else if (explore(cls, sf, {cx, cg, h})) {
        out.Delegate = true;
        out.Explore = true;
        out.Reason = kReasonExplore;
    } else {
        out.Reason = kReasonBelow + fewOutcomes(sf.outcomes);
    }
    return out;
}

}  // namespace kov::router
