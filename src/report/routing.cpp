// How the delegation machinery behaves: counts, the router's calibration,
// the calibration drift replay, cost forecasts, catch rates per check,
// regret, sensitivity to the loss of a bad change, and rechecks due. None of
// it fails the report: a failed query leaves zeros or empty lists.
#include <algorithm>

#include "calib/pair.hpp"
#include "report/random.hpp"
#include "report/report.hpp"

namespace kov::report {

namespace {

// Keeps changes with no task, or whose task has an empty exclude mark; the C form qualifies the
// column with the alias c for queries that join changes.
constexpr const char* kCountedC = "(c.task_id = '' OR c.task_id IN (SELECT id FROM tasks WHERE exclude = ''))";
constexpr const char* kCounted = "(task_id = '' OR task_id IN (SELECT id FROM tasks WHERE exclude = ''))";
constexpr int kBins = 10;
// Posterior draws per check row, from which the 2.5th and 97.5th percentiles give the catch rate's
// interval.
constexpr int kBetaDraws = 4000;
// Seven days in milliseconds, the age an observation must reach before a recheck is due.
constexpr int64_t kRecheckAfterMs = 7LL * 24 * 3600 * 1000;

// One route joined to its change. d is 1 when the change was applied and its outcome is 1, 0 when
// its outcome is 0 or the model failed, and unset otherwise, so an escalated change with outcome 1
// stays unjudged.
struct RouteRow {
    double q = 0, qs = 0, r = 0, cx = 0, h = 0, cg = 0, loss = 0;
    std::string decision, type, check;
    bool explore = false;
    std::optional<int64_t> d;  // 1 success, 0 failure
    std::string status;
    std::optional<double> cxActual;
};

// A failed query yields an empty list; the column order must match RouteRow's field order, since
// each row fills the struct positionally.
std::vector<RouteRow> loadRoutes(const Context& ctx, const Inputs& in) {
    auto rows = in.DB->query(
        ctx, std::string("SELECT coalesce(r.q,0), coalesce(r.q_star,0), coalesce(r.r,0), coalesce(r.cx_pred,0), "
                         "coalesce(r.h,0),\n\t\tcoalesce(r.cg,0), coalesce(r.L,0), r.decision, r.type, r.check_name, "
                         "r.explore, CASE WHEN c.status = 'applied' AND c.outcome = 1 THEN 1 WHEN c.outcome = 0 OR "
                         "c.model_failed = 1 THEN 0 END, c.status, r.cx_actual\n\t\tFROM routes r JOIN changes c ON "
                         "c.id = r.change_id WHERE ") +
                 kCountedC);
    std::vector<RouteRow> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
        out.push_back(RouteRow{r.real(0), r.real(1), r.real(2), r.real(3), r.real(4), r.real(5), r.real(6),
                               r.text(7), r.text(8), r.text(9), r.integer(10) != 0, r.optInteger(11), r.text(12),
                               r.optReal(13)});
    }
    return out;
}

std::vector<Bin> reliability(const std::vector<const RouteRow*>& judged) {
    std::array<Bin, kBins> bins{};
    for (const RouteRow* r : judged) {
        // Bins by forecast: q = 0.37 lands in bin 3, [0.3, 0.4); q = 1.0 gives 10 and is clamped
        // into the last bin. Every judged row must have d set.
        const int i = std::clamp(static_cast<int>(std::floor(r->q * kBins)), 0, kBins - 1);
        bins[i].Pred += r->q;
        bins[i].Actual += static_cast<double>(*r->d);
        ++bins[i].N;
    }
    std::vector<Bin> out;
    for (int i = 0; i < kBins; ++i) {
        Bin b = bins[i];
        // Empty bins are left out, so the list can have fewer than ten entries.
        if (b.N == 0) continue;
        b.Lo = i / static_cast<double>(kBins);
        b.Hi = (i + 1) / static_cast<double>(kBins);
        b.Pred /= static_cast<double>(b.N);
        b.Actual /= static_cast<double>(b.N);
        out.push_back(b);
    }
    return out;
}

std::vector<std::string> drift(const Context& ctx, const Inputs& in, const config::Config& cfg) {
    std::vector<std::string> out;
    auto priors = calib::LoadPriors();
    // Without both priors no drift can be replayed, so the list stays empty.
    if (!priors || !priors->contains("exec_raw") || !priors->contains("t2.ds_raw")) return out;
    auto pairs = in.DB->query(ctx, std::string("SELECT DISTINCT check_name, type = 'tests' FROM changes WHERE exec_raw "
                                               "IS NOT NULL AND outcome IS NOT NULL AND ") +
                                       kCounted);
    if (!pairs) return out;
    for (const auto& p : *pairs) {
        const std::string check = p.text(0);
        const bool tests = p.integer(1) != 0;
        // Tests changes get their own pair per check, e.g. check "lint" gives "exec:lint" and
        // "exec:lint/tests".
        const std::string name = "exec:" + check + (tests ? "/tests" : "");
        auto pair = calib::NewPair(name,
                                   {{"exec", calib::Kind::Other, priors->at("exec_raw"), false},
                                    {"ds", calib::Kind::Model, priors->at("t2.ds_raw"), false}},
                                   cfg.calib.prior_n0);
        if (!pair) continue;
        auto history = in.DB->query(
            ctx,
            std::string("SELECT exec_raw, ds_raw, outcome FROM changes WHERE check_name = ? AND exec_raw IS NOT NULL "
                        "AND outcome IS NOT NULL AND ") +
                kCounted + " AND " + (tests ? "type = 'tests'" : "type <> 'tests'") + " ORDER BY created_at",
            {check});
        if (!history) continue;
        // Replays the history in creation order; ds joins the observation only when recorded, and
        // outcome 1 counts as success.
        for (const auto& h : *history) {
            std::map<std::string, double> raws = {{"exec", h.real(0)}};
            if (!h.isNull(1)) raws["ds"] = h.real(1);
            pair->Observe(raws, h.integer(2) == 1);
        }
        if (pair->Drift()) out.push_back(name);
    }
    return out;
}

std::vector<RRow> rByCheck(const Context& ctx, const Inputs& in, const config::Config& cfg) {
    std::vector<RRow> out;
    auto rows = in.DB->query(
        ctx, std::string("SELECT check_name, type,\n\t\tcoalesce(sum(outcome = 0 AND (status = 'escalate' OR "
                         "decided_by = 'host')), 0),\n\t\tcoalesce(sum(outcome = 0 AND status IN ('applied', 'undone') "
                         "AND decided_by = ''), 0)\n\t\tFROM changes WHERE check_name <> '' AND ") +
                 kCounted + " GROUP BY check_name, type ORDER BY check_name, type");
    if (!rows) return out;
    const double alpha = cfg.router.r_prior[0], beta = cfg.router.r_prior[1];
    // A fixed seed keeps the intervals the same across runs; the generator runs on across rows, so
    // each row's draws depend on the rows before it.
    Rng rng(kSeed);
    for (const auto& r : *rows) {
        RRow row{r.text(0), r.text(1)};
        const double caught = r.real(2), missed = r.real(3);
        row.Caught = r.integer(2);
        row.Total = r.integer(2) + r.integer(3);
        // Posterior mean of Beta(caught + alpha, missed + beta): caught 3, missed 1 and prior (1,
        // 1) give 4 / 6 ≈ 0.67.
        row.Mean = (caught + alpha) / (caught + alpha + missed + beta);
        std::vector<double> draws(kBetaDraws);
        for (double& d : draws) d = BetaDraw(rng, caught + alpha, missed + beta);
        std::tie(row.Lo, row.Hi) = Percentiles(std::move(draws));
        out.push_back(row);
    }
    return out;
}

// The threshold above which a route would delegate with the loss scaled by m.
double threshold(const RouteRow& r, double m) {
    // Delegating costs h + cg + (1 − q)·f, so it beats cx when q > 1 − (cx − cg − h)/f. With cx
    // 10, h 2, cg 1, r 0.5 and loss 20: m = 1 gives f 15 and threshold ≈ 0.53; m = 0.5 gives f 10
    // and threshold 0.3.
    const double f = (1 - r.r) * r.loss * m + r.r * r.cx;
    // A zero, negative or NaN f returns infinity, so no q passes it.
    if (!(f > 0)) return std::numeric_limits<double>::infinity();
    return 1 - (r.cx - r.cg - r.h) / f;
}

int64_t flips(const std::vector<RouteRow>& routes, double m) {
    int64_t n = 0;
    for (const auto& r : routes) {
        // Exploration routes, and routes with no loss or no self cost, are left out of the count.
        if (r.explore || r.loss == 0 || r.cx == 0) continue;
        if ((r.q > threshold(r, m)) != (r.decision == "delegate")) ++n;
    }
    return n;
}

}  // namespace

double GammaDraw(Rng& rng, double k) {
    // Shapes below 1 draw at shape k + 1 and scale by U^(1/k); larger shapes use the
    // Marsaglia–Tsang squeeze.
    if (k < 1) {
        const double g = GammaDraw(rng, k + 1);
        return g * std::pow(uniform01(rng), 1 / k);
    }
    const double d = k - 1.0 / 3, c = 1 / std::sqrt(9 * d);
    for (;;) {
        const double x = standardNormal(rng);
        const double t = 1 + c * x;
        // v = t³ must be positive, so a draw with t ≤ 0 is rejected and retried.
        if (t <= 0) continue;
        const double v = t * t * t;
        const double u = uniform01(rng);
        if (std::log(u) < x * x / 2 + d * (1 - v + std::log(v))) return d * v;
    }
}

double BetaDraw(Rng& rng, double a, double b) {
    const double x = GammaDraw(rng, a);
    const double y = GammaDraw(rng, b);
    // X/(X + Y) with X ~ Gamma(a) and Y ~ Gamma(b) is Beta(a, b).
    return x / (x + y);
}

Delegation CountDelegation(const Context& ctx, const Inputs& in) {
    Delegation d;
    // Each query stands alone; one that fails leaves only its own counts at zero.
    if (auto row = in.DB->queryRow(ctx, std::string("SELECT coalesce(sum(r.decision = 'self'), 0), "
                                                    "coalesce(sum(r.decision = 'delegate'), 0) FROM routes r\n\t\tJOIN "
                                                    "changes c ON c.id = r.change_id WHERE ") +
                                            kCountedC);
        row && *row) {
        d.Self = (*row)->integer(0);
        d.Delegated = (*row)->integer(1);
    }
    if (auto row = in.DB->queryRow(
            ctx, std::string("SELECT\n\t\tcoalesce(sum(status = 'applied' AND decided_by = ''), 0), "
                             "coalesce(sum(status = 'escalate'), 0), coalesce(sum(status = 'undone'), 0),\n\t\t"
                             "coalesce(sum(decided_by = '' AND status = 'applied' AND outcome = 1), 0), "
                             "coalesce(sum(decided_by = '' AND outcome = 0 AND status IN ('applied','undone')), 0),\n\t\t"
                             "coalesce(sum(status = 'escalate' AND check_passed = 1 AND ds_ok = 1), 0), "
                             "coalesce(sum(decided_by = 'host'), 0),\n\t\tcoalesce(sum(decided_by = 'host' AND outcome "
                             "= 0), 0), coalesce(sum(gonka_usd), 0)\n\t\tFROM changes WHERE ") +
                     kCounted);
        row && *row) {
        const auto& r = **row;
        d.Applied = r.integer(0), d.Escalated = r.integer(1), d.Undone = r.integer(2), d.Survived = r.integer(3);
        d.NotSurvived = r.integer(4), d.FalseBlocks = r.integer(5), d.HostApplied = r.integer(6);
        d.HostNotSurvived = r.integer(7), d.GonkaUSD = r.real(8);
    }
    d.Missed = d.NotSurvived;
    // Sums the tokens of every tool call, without the task exclusion filter used above.
    if (auto row = in.DB->queryRow(ctx, "SELECT coalesce(sum(call_tokens + result_tokens), 0) FROM tool_calls");
        row && *row)
        d.ServiceTokens = (*row)->integer(0);
    return d;
}

Routing ComputeRouting(const Context& ctx, const Inputs& in, const config::Config& cfg) {
    Routing out;
    const auto routes = loadRoutes(ctx, in);
    std::vector<const RouteRow*> judged;
    for (const auto& r : routes) {
        // Judged routes are delegated ones with a known result; the calibration figures below use
        // only these.
        if (r.decision == "delegate" && r.d) judged.push_back(&r);
        if (!r.explore) continue;
        ++out.Explore;
        if (r.status != "applied") continue;
        ++out.ExploreApplied;
        if (r.d == 1) ++out.ExploreSurvived;
    }
    out.Reliability = reliability(judged);
    if (!judged.empty()) {
        double s = 0;
        for (const RouteRow* r : judged) s += static_cast<double>(*r->d);
        const double n = static_cast<double>(judged.size());
        // Success rate with one added success and one added failure: 3 of 4 gives 4 / 6.
        const double pBar = (s + 1) / (n + 2);
        double sum = 0;
        for (const RouteRow* r : judged) {
            // The clamp keeps both divisions finite when a forecast is exactly 0 or 1.
            const double q = std::clamp(r->q, 0.000001, 0.999999);
            sum += *r->d == 1 ? pBar / q : (1 - pBar) / (1 - q);
        }
        out.ExpNegW = sum / n;
    }
    out.Drift = drift(ctx, in, cfg);

    std::vector<double> ratios;
    for (const auto& r : routes)
        if (r.cxActual && r.cx > 0) ratios.push_back(*r.cxActual / r.cx);
    if (!ratios.empty()) {
        std::sort(ratios.begin(), ratios.end());
        // For an even count this takes the upper middle value: with four ratios, index 2.
        out.CxMedianRatio = ratios[ratios.size() / 2];
        out.CxN = static_cast<int64_t>(ratios.size());
    }
    out.R = rByCheck(ctx, in, cfg);

    for (const auto& r : routes) {
        if (r.decision == "delegate" && r.d) {
            // A failed change that was applied or undone costs its loss; one that was blocked
            // costs cx, which the host then still spends.
            const double loss = *r.d == 1 ? 0 : (r.status == "applied" || r.status == "undone") ? r.loss : r.cx;
            out.RegretDelegated += std::max(0.0, r.h + r.cg + loss - r.cx);
        } else if (r.decision == "self" && r.q > r.qs && r.qs < 1) {
            const double delegating = r.h + r.cg + (1 - r.q) * ((1 - r.r) * r.loss + r.r * r.cx);
            out.RegretSelf += std::max(0.0, r.cx - delegating);
        }
    }
    // Routes whose decision would differ if the loss of a bad change were halved or doubled.
    out.FlipHalfL = flips(routes, 0.5);
    out.FlipDoubleL = flips(routes, 2);
    return out;
}

std::vector<std::string> RecheckDue(const Context& ctx, const Inputs& in) {
    std::vector<std::string> out;
    auto rows = in.DB->query(ctx,
                             "SELECT DISTINCT task_id FROM observations o WHERE kind = 'observe' AND ts <= ?\n\t\tAND "
                             "NOT EXISTS (SELECT 1 FROM observations r WHERE r.task_id = o.task_id AND r.kind = "
                             "'recheck') ORDER BY task_id",
                             {in.DB->Millis() - kRecheckAfterMs});
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back(r.text(0));
    return out;
}

}  // namespace kov::report
