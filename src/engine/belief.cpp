/*
 * Forms the calibrated belief that a candidate change is right from two gates: the check's exec
 * gate, given +1 or -1 by whether the check passed, and the gate model's raw answer when there is
 * one. Beliefs::Of asks the in-memory ledger to replay the pair over that check's history first.
 * Without a ledger it reads the history from the journal with SQL. Engine::belief only forwards
 * its own journal and config to it.
 */
#include "engine/belief.hpp"

#include "engine/engine.hpp"

namespace kov::engine {

Result<calib::Belief> Beliefs::Of(const Context& ctx, journal::DB& db, const config::Config& cfg,
                                  const std::string& check, const std::string& type, bool passed,
                                  std::optional<double> answer, const std::vector<std::string>& skipped) {
    const std::string execGate = "exec:" + check;
    const std::string dsGate = "ds:" + cfg.gate.model;
    const bool tests = type == "tests";
    const std::string name = execGate + (tests ? "/tests" : "");
    const std::vector<calib::GateSpec> specs = {
        {execGate, calib::Kind::Other, Priors["exec_raw"], false},
        {dsGate, calib::Kind::Model, Priors["t2.ds_raw"], false},
    };
    // The model's signal is added only when it answered, so a missing answer leaves the exec gate
    // alone.
    std::vector<calib::Signal> signals = {{execGate, passed ? 1.0 : -1.0, passed}};
    if (answer) signals.push_back({dsGate, *answer, false});
    const auto& rho = cfg.combine.default_rho;
    const calib::Rho weights{rho.model_model, rho.model_other, rho.other_other};

    std::optional<calib::Belief> belief;
    // belief is set only through evaluate, which both the ledger path and the SQL path pass their
    // pair to.
    auto evaluate = [&](const calib::Pair& p) { belief = p.Evaluate(signals, skipped, weights); };
    // ds_raw is absent from the map when the outcome had none.
    auto gates = [&](const router::BeliefOutcome& o) {
        std::map<std::string, double> raws{{execGate, o.exec}};
        if (o.ds) raws[dsGate] = *o.ds;
        return raws;
    };
    // A history that cannot be read leaves the pair on its priors.
    if (Ledger && Ledger->BeliefPair(ctx, check, tests, name, specs, cfg.calib.prior_n0, gates, evaluate).ok()) {
        return *belief;
    }

    static const std::string history =
        "SELECT exec_raw, ds_raw, outcome FROM changes WHERE check_name = ? AND outcome IS NOT NULL AND exec_raw IS "
        "NOT NULL AND " + journal::Counted("task_id") + " AND ";
    // Tests changes and other changes of one check keep separate histories, matching the "/tests"
    // suffix on name. Ordering by rowid after created_at keeps ties in insertion order.
    const std::string sql = history + (tests ? "type = 'tests'" : "type <> 'tests'") + " ORDER BY created_at, rowid";
    std::vector<calib::Outcome> outcomes;
    // When a ledger exists but its replay failed, no SQL runs: outcomes stays empty and Build uses
    // the priors alone, as it does when the query fails.
    if (!Ledger) {
        if (auto rows = db.query(ctx, sql, {check}); rows.ok()) {
            for (const auto& r : *rows) {
                if (r.size() < 3 || r.isNull(0) || r.isNull(2)) continue;
                calib::Outcome o;
                // Only outcome 1 counts as right; 0 or any other value sets D false.
                o.Raws = gates({r.real(0), r.optReal(1), r.integer(2) == 1});
                o.D = r.integer(2) == 1;
                outcomes.push_back(std::move(o));
            }
        }
    }
    evaluate(TRY(pairs_.Build(name, specs, cfg.calib.prior_n0, outcomes)));
    return *belief;
}

Result<calib::Belief> Engine::belief(const Context& ctx, const std::string& check, const std::string& type,
                                     bool passed, std::optional<double> answer,
                                     const std::vector<std::string>& skipped) {
    return beliefs_.Of(ctx, *DB, Cfg, check, type, passed, answer, skipped);
}

}  // namespace kov::engine
