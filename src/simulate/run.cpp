#include "simulate/run.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/files.hpp"
#include "calib/pair.hpp"
#include "engine/belief.hpp"
#include "engine/engine.hpp"
#include "engine/store.hpp"
#include "journal/journal.hpp"
#include "report/report.hpp"
#include "router/ledger.hpp"
#include "router/router.hpp"
#include "router/stats.hpp"
#include "snapshot/snapshot.hpp"
#include "tokens/tokens.hpp"
#include "simulate/world.hpp"

namespace kov::simulate {

namespace {

// Simulated time starts at a fixed moment, 2026-01-01T00:00:00Z, so that two
// runs of one scenario write the same journal times; a journal that already
// holds later rows is continued after them.
constexpr int64_t kStartMillis = 1767225600000;
constexpr int kBins = 10;
constexpr int64_t kBatch = 100;

// The failure a check reports when it catches a wrong attempt.
verdict::Run failingRun(const std::string& check) {
    verdict::Run run;
    run.Exit = 1;
    run.Res.Runner = "simulated";
    run.Res.Parsed = true;
    run.Res.Summary = "1 failed";
    run.Res.Failures.push_back({"test_" + check + "_simulated", "tests/test_simulated.py", 1,
                                "assertion failed: the change is wrong", {}});
    return run;
}

verdict::Run passingRun() {
    verdict::Run run;
    run.Res.Runner = "simulated";
    run.Res.Parsed = true;
    run.Res.Summary = "all passed";
    return run;
}

// A diff of the drawn size, so that its lines and tokens are counted as a
// real candidate's are.
std::string syntheticDiff(const std::string& path, int64_t lines) {
    std::string d = "diff --git a/" + path + " b/" + path + "\n--- a/" + path + "\n+++ b/" + path + "\n";
    d += fmt::format("@@ -1,0 +1,{} @@\n", lines);
    for (int64_t k = 1; k <= lines; ++k) d += fmt::format("+    simulated_value_{} = compute({})\n", k, k);
    return d;
}

std::string safeName(const std::string& name) {
    std::string out;
    for (char c : name) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

// The repository the simulated requests name. It is the same for every
// journal, so that the replies, and the tokens counted for them, are too.
constexpr const char* kRepo = "/simulated";

// The latest time the journal holds, so a continued journal stays in order.
int64_t latestMillis(const Context& ctx, journal::DB& db) {
    int64_t latest = 0;
    for (const char* sql : {"SELECT max(created_at) FROM changes", "SELECT max(ts) FROM routes",
                            "SELECT max(ts) FROM tool_calls"}) {
        auto row = db.queryRow(ctx, sql);
        if (row.ok() && *row && !(*row)->isNull(0)) latest = std::max(latest, (*row)->integer(0));
    }
    return latest;
}

base::Json number(std::optional<double> v) { return v && std::isfinite(*v) ? base::Json(*v) : base::Json(); }

// What delegating one request came to.
struct Delegated {
    engine::DelegateReply reply;
    base::Json attempts = base::Json::array();  // every attempt made: right, caught, gate raw
    std::optional<double> belief;
    std::optional<bool> outcome;  // as the resolver (or an undo) records it
    bool applied = false;
    // The host reviewed an escalated candidate the check passed, found it
    // right and forced it in with a second call.
    bool forced = false;
    engine::DelegateReply forcedReply;
    int64_t forceCallTokens = 0, forceResultTokens = 0;
    bool wrongApplied = false;
    bool undone = false;
    bool hostWorks = true;  // the host did the work after all
    double fees = 0;
    int64_t resultTokens = 0;
    double h = 0;     // the host's overhead of the call
    double cost = 0;  // fees + h, plus cx when the host did the work, plus the loss of a wrong change
};

struct Simulation {
    const Scenario& s;
    const Options& o;
    journal::DB& db;
    std::string repo;
    engine::Beliefs beliefs;
    std::unique_ptr<router::Router> router;
    router::HostRates rates;
    int64_t nowMs = 0;
    double pendingRouteRaw = 0;  // the answer the routing question gets on this request
    Summary sum;
    std::vector<std::pair<double, bool>> calibration;  // belief and outcome of applied changes

    Status request(const Context& ctx, int64_t index);
    // The coder attempts, the verdicts, the belief and the decision on one
    // delegated request. With record false nothing is written: the same
    // steps tell what delegating a self-routed request would have cost.
    Result<Delegated> delegate(const Context& ctx, const engine::delegation& d, const Draw& draw,
                               const Figures& f, const router::Route& route, bool record);
};

Result<Delegated> Simulation::delegate(const Context& ctx, const engine::delegation& d, const Draw& draw,
                                       const Figures& f, const router::Route& route, bool record) {
    Delegated out;
    engine::DelegateReply& reply = out.reply;
    reply.Repo = repo;
    reply.ChangeID = d.id;
    reply.Explore = route.Explore;
    reply.Status = "escalate";
    const std::string& check = d.args.Check;
    const std::string& path = d.files.front().Path;

    engine::attemptState state;
    const int64_t limit = engine::AttemptLimit(d.args, s.settings.delegate);
    const double budget = engine::AttemptBudget(d.args, s.settings.delegate);
    const verdict::Run base = passingRun();
    const verdict::Run failing = failingRun(check);
    size_t used = 0;
    while (engine::MayAttempt(state, limit, budget) && used < draw.attempts.size()) {
        const Attempt& a = draw.attempts[used++];
        ++state.attempts;
        state.usd += f.feeUSD;
        state.diff = syntheticDiff(path, draw.lines);
        state.candidate.Res = (a.caught ? failing : base).Res;
        state.candidate.Exit = a.caught ? 1 : 0;
        state.verdict = TRY(verdict::Judge(ctx, d.typ, d.expect, base, state.candidate));
        out.attempts.push_back({{"right", a.right}, {"caught", a.caught}, {"gate_raw", a.gateRaw}});
        if (state.verdict.OK || !state.verdict.Retry) break;
        state.lastErr = state.verdict.Reason;
    }
    if (!state.verdict.OK && state.verdict.Reason.empty()) state.verdict.Reason = "budget exhausted";
    if (record) engine::SaveAttemptFields(ctx, db, d.id, state, base::joinPath(repo, ".kov/changes/" + d.id + ".diff"));
    reply.DiffPath = ".kov/changes/" + d.id + ".diff";
    const Attempt& last = draw.attempts[used - 1];

    if (!state.verdict.OK) {
        if (record) engine::RecordModelFailed(ctx, db, d.id);
        reply.Reason = engine::VerdictReason(state);
        reply.DiffPreview = engine::firstLines(state.diff, 20, 160);
        if (auto b = beliefs.Of(ctx, db, s.settings, check, d.typ, false, std::nullopt, {})) {
            out.belief = b->P;
            reply.Belief = b->P;
            reply.Evidence = b->Evidence;
            if (record) engine::RecordFailedBelief(ctx, db, d.id, b->Milli);
        }
    } else {
        reply.DiffPreview = engine::firstLines(state.diff, 40, 160);
        state.usd += f.gateFeeUSD;
        if (record) engine::RecordGateSpend(ctx, db, d.id, state.usd);
        const calib::Belief b = TRY(beliefs.Of(ctx, db, s.settings, check, d.typ, true, last.gateRaw, {}));
        out.belief = b.P;
        reply.Belief = b.P;
        reply.Evidence = b.Evidence;
        if (record) engine::RecordGateBelief(ctx, db, d.id, last.gateRaw, b.Milli);
        if (!b.Ready()) {
            reply.Reason = engine::BelowThresholdReason(b.P);
        } else {
            out.applied = true;
            reply.Status = "applied";
            reply.FilesChanged = {path};
            if (record) {
                engine::RecordApplied(ctx, db, d.id, base::joinPath(repo, ".kov/snapshots/" + d.id), "", "");
            }
        }
    }
    out.fees = state.usd;
    reply.CostGonkaUSD = state.usd;

    const std::string replyText = base::writeJson(engine::fitDelegate(reply).toJson());
    out.resultTokens = static_cast<int64_t>(tokens::Count(replyText));
    out.h = router::HostOverhead(rates, router::kDefaultTurns, d.callTokens, out.resultTokens);

    // What becomes of the change. The host reviews an escalated candidate
    // that passed the check: a right one it forces in, a wrong one it throws
    // away and does the work itself, as it does when no candidate passed. An
    // applied change survives unless it is wrong or the user undoes it.
    if (!out.applied && state.verdict.OK && last.right) {
        out.forced = true;
        out.forcedReply = reply;
        out.forcedReply.Status = "applied";
        out.forcedReply.Reason.clear();
        out.forcedReply.DecidedBy = "host";
        out.forcedReply.FilesChanged = {path};
        out.forcedReply.Belief.reset();
        out.forcedReply.Evidence.reset();
        out.forcedReply.DiffPreview.clear();
        const base::Json force = {{"change_id", d.id}, {"force_apply", true}};
        out.forceCallTokens = static_cast<int64_t>(tokens::Count("kov_delegate") + tokens::Count(base::writeJson(force)));
        out.forceResultTokens =
            static_cast<int64_t>(tokens::Count(base::writeJson(engine::fitDelegate(out.forcedReply).toJson())));
        out.h += router::HostOverhead(rates, router::kDefaultTurns, out.forceCallTokens, out.forceResultTokens);
    }
    if (out.applied || out.forced) {
        if (!last.right) {
            out.wrongApplied = true;
            out.outcome = false;
        } else if (draw.undo) {
            out.undone = true;
            out.outcome = false;
        } else {
            out.outcome = true;
            out.hostWorks = false;
        }
    } else {
        out.outcome = false;
    }
    out.cost = out.fees + out.h + (out.hostWorks ? route.CxPred : 0) + (out.wrongApplied ? route.L : 0);
    return out;
}

Status Simulation::request(const Context& ctx, int64_t index) {
    const Draw draw = DrawRequest(s, o.seed, index);
    const Class& cls = s.classes[draw.cls];
    const Figures& f = s.at(draw.cls, index);
    nowMs += std::max<int64_t>(1, std::llround(draw.intervalS * 1000));

    // The request as the host sends it.
    engine::delegation d;
    // Ids as the engine makes them, but from the run's seed: the replies,
    // and so the tokens counted for them, repeat from run to run.
    d.id = fmt::format("c_{:012x}", RequestSeed(o.seed ^ 0x6b6f76, index) & 0xffffffffffffull);
    d.args.Task = cls.task;
    d.args.Check = cls.check;
    d.args.Type = cls.type;
    d.args.EstLines = draw.lines;
    const std::string path = "src/" + safeName(cls.name) + ".py";
    d.args.Files = {path};
    d.typ = cls.type;
    engine::FileInput file;
    file.Path = path;
    file.State.Exists = true;
    file.SHA = snapshot::ContentSHA("");
    d.files = {file};
    base::Json args = {{"task", d.args.Task}, {"files", d.args.Files}, {"check", d.args.Check},
                       {"type", d.args.Type}, {"est_lines", d.args.EstLines}};
    d.callTokens = static_cast<int64_t>(tokens::Count("kov_delegate") + tokens::Count(base::writeJson(args)));
    TRY(engine::InsertChange(ctx, db, repo, d));

    router::Subtask st;
    st.Task = d.args.Task;
    st.Check = d.args.Check;
    st.Type = d.typ;
    st.EstLines = d.args.EstLines;
    for (const auto& fi : d.files) st.Files.push_back({fi.Path, fi.State.Content, fi.State.Exists});
    pendingRouteRaw = draw.routeRaw;
    const router::Route route = router->Route(ctx, st);
    engine::RecordRoute(ctx, db, d, route);

    // Delegated for real, or only to learn what it would have cost.
    const Delegated del = TRY(delegate(ctx, d, draw, f, route, route.Delegate));
    engine::DelegateReply reply;
    int64_t resultTokens = 0;
    double h = 0, cost = route.CxPred;
    if (route.Delegate) {
        reply = del.reply;
        resultTokens = del.resultTokens;
        h = del.h;
        cost = del.cost;
        ++sum.delegated;
        if (route.Explore) ++sum.explored;
        if (del.applied) {
            ++sum.applied;
            if (del.wrongApplied) ++sum.wrongApplied;
            calibration.emplace_back(*del.belief, *del.outcome);
        } else {
            ++sum.escalated;
        }
    } else {
        reply.Repo = repo;
        reply.ChangeID = d.id;
        reply.Status = "self";
        reply.Reason = route.Reason;
        reply.Q = route.Q;
        reply.QStar = route.QStar;
        resultTokens = static_cast<int64_t>(tokens::Count(base::writeJson(reply.toJson())));
        h = router::HostOverhead(rates, router::kDefaultTurns, d.callTokens, resultTokens);
    }
    engine::Finish(ctx, db, d.id, reply);
    engine::RecordToolCall(ctx, db, d.id, "kov_delegate", d.callTokens, resultTokens);
    if (route.Delegate && del.forced) {
        engine::RecordApplied(ctx, db, d.id, base::joinPath(repo, ".kov/snapshots/" + d.id), "host", "");
        engine::Finish(ctx, db, d.id, del.forcedReply);
        engine::RecordToolCall(ctx, db, d.id, "kov_delegate", del.forceCallTokens, del.forceResultTokens);
    }
    if (route.Delegate && del.outcome) {
        if (del.undone) TRY(engine::RecordUndo(ctx, db, d.id));
        else TRY(report::RecordOutcome(ctx, db, d.id, *del.outcome));
    }
    sum.netSavingUSD += route.CxPred - cost;

    if (o.lines) {
        base::Json line;
        line["index"] = index;
        line["class"] = cls.name;
        line["type"] = cls.type;
        line["size_class"] = route.SizeClass;
        line["check"] = cls.check;
        line["lines"] = draw.lines;
        line["decision"] = route.Delegate ? "delegate" : "self";
        line["reason"] = route.Reason;
        line["explore"] = route.Explore;
        line["q"] = route.Q;
        line["q_star"] = number(route.QStar);
        line["r"] = route.R;
        line["cx"] = route.CxPred;
        line["h"] = h;
        line["cg"] = route.Cg;
        line["loss"] = route.L;
        line["right"] = draw.attempts[0].right;
        line["caught"] = draw.attempts[0].caught;
        line["attempts"] = route.Delegate ? del.attempts : base::Json::array();
        line["belief"] = route.Delegate ? number(del.belief) : base::Json();
        line["status"] = reply.Status;
        line["forced"] = route.Delegate && del.forced;
        line["undone"] = route.Delegate && del.undone;
        line["outcome"] = route.Delegate && del.outcome ? base::Json(*del.outcome ? 1 : 0) : base::Json();
        line["fees_usd"] = route.Delegate ? del.fees : 0.0;
        line["cost_usd"] = cost;
        // What delegating would have cost, from the same draws and the belief
        // as it stood: a class oracle's figures, request by request.
        line["cost_if_delegated_usd"] = del.cost;
        *o.lines << base::writeJson(line) << '\n';
    }
    return {};
}

}  // namespace

std::optional<double> ExpectedCalibrationError(const std::vector<std::pair<double, bool>>& pairs) {
    if (pairs.empty()) return std::nullopt;
    std::array<double, kBins> belief{}, right{};
    std::array<int64_t, kBins> n{};
    for (const auto& [p, d] : pairs) {
        const int bin = std::clamp(static_cast<int>(p * kBins), 0, kBins - 1);
        belief[bin] += p;
        right[bin] += d ? 1 : 0;
        ++n[bin];
    }
    double ece = 0;
    for (int b = 0; b < kBins; ++b) {
        if (n[b] == 0) continue;
        ece += std::fabs(belief[b] - right[b]) / static_cast<double>(pairs.size());
    }
    return ece;
}

base::Json Summary::toJson() const {
    base::Json j;
    j["requests"] = requests;
    j["delegated"] = delegated;
    j["applied"] = applied;
    j["wrong_applied"] = wrongApplied;
    j["escalated"] = escalated;
    j["explored"] = explored;
    j["net_saving_usd"] = netSavingUSD;
    j["method1_net_usd"] = method1NetUSD;
    j["ece"] = number(ece);
    j["seconds"] = seconds;
    return j;
}

std::string Summary::text() const {
    std::string out;
    auto row = [&](const char* name, const std::string& value) { out += fmt::format("{:<17}{}\n", name, value); };
    row("requests", std::to_string(requests));
    row("delegated", std::to_string(delegated));
    row("applied", std::to_string(applied));
    row("wrong applied", std::to_string(wrongApplied));
    row("escalated", std::to_string(escalated));
    row("explored", std::to_string(explored));
    row("net saving", fmt::format("${:.2f} against never delegating", netSavingUSD));
    row("method 1 saving", fmt::format("${:.2f} (the report's own, over the simulated journal)", method1NetUSD));
    row("calibration", ece ? fmt::format("ECE {:.4f} over {} applied changes", *ece, applied)
                           : std::string("no applied changes"));
    row("seconds", fmt::format("{:.2f}", seconds));
    return out;
}

Result<Summary> Run(const Context& ctx, const Scenario& scenario, const Options& options) {
    const auto started = std::chrono::steady_clock::now();
    auto db = TRY(journal::DB::Open(options.journal));
    auto priors = TRY(calib::LoadPriors());
    const calib::Prior routingPrior = TRY(calib::RoutingPrior());

    auto ledger = options.plainStatistics ? nullptr : std::make_shared<router::Ledger>(db.get());
    Simulation sim{scenario, options, *db, kRepo, engine::Beliefs(priors, ledger), nullptr, {}, 0, 0,
                   {}, {}};
    sim.nowMs = std::max(kStartMillis, latestMillis(ctx, *db));
    db->Now = [&sim] { return base::fromUnixMillis(sim.nowMs); };
    const auto [in, out, cache] = scenario.host.PerToken();
    sim.rates = router::HostRates{in, out, cache};

    // The router as the application builds it, with the world's transistor.
    auto stats = std::make_shared<router::JournalStats>(db.get(), ledger);
    sim.router = router::New(scenario.settings, stats, routingPrior, options.seed);
    router::Router* r = sim.router.get();
    stats->Rates = [&sim] { return sim.rates; };
    stats->Prior = [r](const router::Class& c) { return r->ClassPrior(c); };
    sim.router->Ask = [&sim](const Context&, const std::string&, const std::vector<router::RoutingFile>&) -> Result<double> {
        return sim.pendingRouteRaw;
    };

    // The rows of a batch of requests are committed together: the same rows,
    // written without taking the file's lock and appending to its log for
    // every one of them.
    const int64_t total = options.requests > 0 ? options.requests : scenario.requests;
    for (int64_t i = 0; i < total; i += kBatch) {
        TRY(db->exec(ctx, "BEGIN IMMEDIATE"));
        Status batch;
        for (int64_t k = i; k < std::min(total, i + kBatch) && batch; ++k) {
            batch = ctx.check();
            if (batch) batch = sim.request(ctx, k);
            if (batch) ++sim.sum.requests;
        }
        if (!batch) {
            (void)db->exec(Context::background(), "ROLLBACK");
            return std::move(batch).error();
        }
        TRY(db->exec(ctx, "COMMIT"));
        if (options.progress) options.progress(sim.sum.requests, total);
    }

    prices::Table table;
    table.models["default"] = scenario.host;
    const report::Inputs inputs{db.get(), sim.repo, table, scenario.settings.host_model, 0};
    const report::Method1 m1 = TRY(report::ComputeMethod1(ctx, inputs));
    sim.sum.method1NetUSD = m1.Net;
    sim.sum.ece = ExpectedCalibrationError(sim.calibration);
    TRY(db->Close());
    sim.sum.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return sim.sum;
}

}  // namespace kov::simulate
