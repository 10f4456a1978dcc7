/*
 * Builds a ready engine for one repository root. Open checks the secret guard, loads the
 * configuration, keeps only what this machine approved, opens the journal under .kov and
 * constructs the engine. It then installs the learned router and the journal-backed estimators.
 * NewRouter wires the router's statistics to the engine and journal through callbacks that hold
 * raw pointers, so both must outlive the router. Before returning, Open settles what an
 * interrupted server left behind and sweeps stale work copies and run directories.
 */
#include "app/open.hpp"

#include <chrono>

#include "base/files.hpp"
#include "sandbox/sandbox.hpp"
#include "workcopy/workcopy.hpp"
#include "calib/pair.hpp"
#include "config/approval.hpp"
#include "gonka/prompts.hpp"
#include "report/turns.hpp"
#include "secrets/secrets.hpp"

namespace kov::app {

namespace {

// The engine's view of the learned router.
class LearnedRouter : public engine::Router {
public:
    explicit LearnedRouter(std::shared_ptr<router::Router> r) : r_(std::move(r)) {}
    // Forwards each subtask unchanged to the shared learned router; the adapter keeps no state of
    // its own.
    router::Route route(const Context& ctx, const router::Subtask& st) override { return r_->Route(ctx, st); }

private:
    std::shared_ptr<router::Router> r_;
};

}  // namespace

std::shared_ptr<router::Router> NewRouter(engine::Engine& engine, journal::DB& db) {
    // RoutingPrior cannot fail once the engine loaded the same embedded priors.
    calib::Prior prior = calib::RoutingPrior().valueOr(calib::Prior{});
    // The wall-clock nanosecond count makes the router's random draws differ from one opening to
    // the next, so routing choices are not reproducible across runs.
    const auto seed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    auto stats = std::make_shared<router::JournalStats>(&db, engine.Ledger);
    std::shared_ptr<router::Router> r = router::New(engine.Cfg, stats, prior, seed);

    // Every lambda below captures a raw pointer to the engine, the router or the journal, so each
    // of them must stay alive while stats or r can still be called.
    engine::Engine* e = &engine;
    stats->Rates = [e] {
        auto [in, out, cacheRead] = e->hostRates();
        return router::HostRates{in, out, cacheRead};
    };
    stats->Turns = [e] { return e->RemainingTurns(Context::background()); };
    router::Router* raw = r.get();
    stats->Prior = [raw](const router::Class& c) { return raw->ClassPrior(c); };

    journal::DB* d = &db;
    // Cost per output line is the journal's lines-per-type figure times the host's output rate,
    // the second element of hostRates: 40 at rate 2 gives 80. It is nullopt when the journal has
    // no figure for the type.
    r->PerLine = [e, d](const std::string& type) -> std::optional<double> {
        auto perLine = report::OutputPerLine(Context::background(), *d, type);
        if (!perLine.value) return std::nullopt;
        return *perLine.value * std::get<1>(e->hostRates());
    };
    r->Ask = [e](const Context& ctx, const std::string& task,
                 const std::vector<router::RoutingFile>& files) -> Result<double> {
        // Without a Gate no question can be asked; otherwise the files are copied into the gate's
        // own type, and the gate's error or its raw answer is returned.
        if (!e->Gate) return Error("no transistor");
        std::vector<gonka::RoutingFile> shown;
        for (const auto& f : files) shown.push_back({f.Path, f.Content, f.Exists});
        auto answer = e->Gate->Ask(ctx, gonka::RoutingQuestion(task, shown));
        if (answer.err) return *answer.err;
        return answer.raw;
    };
    return r;
}

Result<Opened> Open(const std::string& root, const OpenOptions& opts) {
    // Without the secret guard no text may be screened, so nothing may run.
    TRY(secrets::Ready());
    const config::Config loaded = TRY(config::Load(root));
    const config::Approval approval = config::CheckApproval(loaded, root, opts.MachineDir);
    // The environment policy is set process-wide from the approved view before the journal or the
    // engine exist.
    base::setEnvironmentPolicy(config::EnvironmentPolicy(loaded, approval));
    Opened o;
    o.Unapproved = approval.Message(root);
    // .kov must exist, as an ignored directory, before the journal file is created inside it.
    TRY(base::makeIgnoredDir(base::joinPath(root, ".kov")));
    o.DB = TRY(journal::DB::Open(base::joinPath(root, ".kov/agent.db")));
    engine::EngineOptions eo;
    eo.Repo = root;
    eo.Cfg = config::Effective(loaded, approval);
    eo.Unapproved = o.Unapproved;
    eo.DB = o.DB.get();
    eo.BaseURL = opts.BaseURL;
    eo.APIKey = opts.APIKey;
    eo.Sleep = opts.Sleep;
    auto engine = engine::Engine::New(std::move(eo));
    if (!engine) {
        (void)o.DB->Close();
        return std::move(engine).error();
    }
    o.Engine = std::move(*engine);
    // The router is installed only after construction because NewRouter reads the engine's Cfg and
    // Ledger.
    o.Engine->Router = std::make_shared<LearnedRouter>(NewRouter(*o.Engine, *o.DB));
    journal::DB* db = o.DB.get();
    o.Engine->TurnsEstimator = [db](const Context& ctx) { return report::AvgTurnsAfterDelegate(ctx, *db); };
    o.Engine->OutputPerLine = [db](const Context& ctx, const std::string& type) {
        return report::OutputPerLine(ctx, *db, type).value;
    };
    // What a server that died left behind: changes half recorded, and
    // work copies and check directories whose process is gone.
    o.Engine->settleInterrupted(Context::background());
    workcopy::Sweep();
    sandbox::SweepRunDirs();
    return o;
}

}  // namespace kov::app
