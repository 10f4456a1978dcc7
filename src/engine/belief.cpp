#include "engine/belief.hpp"

#include "engine/engine.hpp"

namespace kov::engine {

Result<calib::Pair> Beliefs::Pair(const Context& ctx, journal::DB& db, const config::Config& cfg,
                                  const std::string& check, const std::string& type) {
    const std::string execGate = "exec:" + check;
    const std::string dsGate = "ds:" + cfg.gate.model;
    const std::string name = execGate + (type == "tests" ? "/tests" : "");
    const std::vector<calib::GateSpec> specs = {
        {execGate, calib::Kind::Other, Priors["exec_raw"], false},
        {dsGate, calib::Kind::Model, Priors["t2.ds_raw"], false},
    };

    static const std::string history =
        "SELECT exec_raw, ds_raw, outcome FROM changes WHERE check_name = ? AND outcome IS NOT NULL AND exec_raw IS "
        "NOT NULL AND " + journal::Counted("task_id") + " AND ";
    const std::string sql =
        history + (type == "tests" ? "type = 'tests'" : "type <> 'tests'") + " ORDER BY created_at, rowid";
    std::vector<calib::Outcome> outcomes;
    // A history that cannot be read leaves the pair on its priors.
    if (auto rows = db.query(ctx, sql, {check}); rows.ok()) {
        for (const auto& r : *rows) {
            if (r.size() < 3 || r.isNull(0) || r.isNull(2)) continue;
            calib::Outcome o;
            o.Raws[execGate] = r.real(0);
            if (!r.isNull(1)) o.Raws[dsGate] = r.real(1);
            o.D = r.integer(2) == 1;
            outcomes.push_back(std::move(o));
        }
    }
    return pairs_.Build(name, specs, cfg.calib.prior_n0, outcomes);
}

Result<calib::Belief> Beliefs::Of(const Context& ctx, journal::DB& db, const config::Config& cfg,
                                  const std::string& check, const std::string& type, bool passed,
                                  std::optional<double> answer, const std::vector<std::string>& skipped) {
    const calib::Pair p = TRY(Pair(ctx, db, cfg, check, type));
    std::vector<calib::Signal> signals = {{"exec:" + check, passed ? 1.0 : -1.0, passed}};
    if (answer) signals.push_back({"ds:" + cfg.gate.model, *answer, false});
    const auto& rho = cfg.combine.default_rho;
    return p.Evaluate(signals, skipped, calib::Rho{rho.model_model, rho.model_other, rho.other_other});
}

Result<calib::Pair> Engine::pair(const Context& ctx, const std::string& check, const std::string& type) {
    return beliefs_.Pair(ctx, *DB, Cfg, check, type);
}

Result<calib::Belief> Engine::belief(const Context& ctx, const std::string& check, const std::string& type,
                                     bool passed, std::optional<double> answer,
                                     const std::vector<std::string>& skipped) {
    return beliefs_.Of(ctx, *DB, Cfg, check, type, passed, answer, skipped);
}

}  // namespace kov::engine
