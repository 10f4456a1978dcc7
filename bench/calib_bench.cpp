// Calibrated beliefs and routing decisions over histories of realistic size.
//
//   BM_Route/0          reference: a decision on a class with no history (the
//                       journal queries alone)
//   BM_Route/1000       a decision on a class with 1,000 recorded outcomes:
//                       the queries, 25 cross-validation fits and the final fit
//   BM_FeatureRows      the class's 1,000 feature rows read from the journal
//   BM_FeatureShift     the cross-validated fit over those rows
//   BM_Belief*/N        a pair rebuilt from N history rows and evaluated once;
//                       "Exec" rows carry only the check's ±1, "ExecDs" also a
//                       transistor log-odds value
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include <fmt/format.h>

#include "base/files.hpp"
#include "calib/cache.hpp"
#include "calib/pair.hpp"
#include "config/config.hpp"
#include "journal/journal.hpp"
#include "router/router.hpp"

namespace {

using namespace kov;

const Context bg = Context::background();

// A journal with n recorded delegations of the class (tests, S, test).
struct ClassJournal {
    explicit ClassJournal(int n) : dir(*base::TempDir::create("kov-bench-")) {
        db = std::move(*journal::DB::Open(dir.path() + "/agent.db"));
        std::mt19937_64 gen(1);
        std::normal_distribution<double> nd(0, 1);
        (void)db->exec(bg, "BEGIN");
        for (int i = 0; i < n; ++i) {
            const std::string id = fmt::format("c_{:012d}", i);
            const double x = 4 + nd(gen);
            const bool good = nd(gen) + (x - 4) > 0;
            (void)db->exec(bg,
                           "INSERT INTO changes(id, created_at, status, check_name, type, outcome, lines_added, "
                           "diff_path, gonka_usd) VALUES (?, ?, ?, 'test', 'tests', ?, 12, '/d', 0.0004)",
                           {id, int64_t(i), good ? "applied" : "escalate", good ? 1 : 0});
            const double tokens = 5 + nd(gen), lines = 2 + nd(gen);
            const std::string features = fmt::format("[{},0.6931471805599453,{},{}]", x, tokens, lines);
            (void)db->exec(bg,
                           "INSERT INTO routes(change_id, ts, type, size_class, check_name, decision, features) "
                           "VALUES (?, ?, 'tests', 'S', 'test', 'delegate', ?)",
                           {id, int64_t(i), features});
        }
        (void)db->exec(bg, "COMMIT");
    }
    base::TempDir dir;
    std::unique_ptr<journal::DB> db;
};

void BM_Route(benchmark::State& state) {
    ClassJournal j(static_cast<int>(state.range(0)));
    auto stats = std::make_shared<router::JournalStats>(j.db.get());
    auto r = router::New(config::Default(), stats, *calib::RoutingPrior(), 1);
    stats->Prior = [&](const router::Class& c) { return r->ClassPrior(c); };
    router::Subtask st;
    st.Task = "add a table test for the parser's empty and whitespace-only input";
    st.Check = "test";
    st.Type = "tests";
    st.EstLines = 12;
    st.Files = {{"parser.go", "package p\n\nfunc Parse(s string) int { return len(s) }\n", true}};
    for (auto _ : state) benchmark::DoNotOptimize(r->Route(bg, st));
}
BENCHMARK(BM_Route)->Arg(0)->Arg(1000)->Unit(benchmark::kMillisecond);

// The two largest parts of BM_Route/1000.
void BM_FeatureRows(benchmark::State& state) {
    ClassJournal j(1000);
    router::JournalStats s(j.db.get());
    for (auto _ : state) benchmark::DoNotOptimize(s.FeatureRows({"tests", "S", "test"}));
}
BENCHMARK(BM_FeatureRows)->Unit(benchmark::kMillisecond);

void BM_FeatureShift(benchmark::State& state) {
    ClassJournal j(1000);
    router::JournalStats s(j.db.get());
    const auto rows = s.FeatureRows({"tests", "S", "test"});
    for (auto _ : state) benchmark::DoNotOptimize(router::FeatureShift(rows, {4, 0.69, 5, 2}));
}
BENCHMARK(BM_FeatureShift)->Unit(benchmark::kMillisecond);

std::vector<calib::Outcome> history(int n, bool withDs) {
    std::mt19937_64 gen(2);
    std::normal_distribution<double> nd(0, 1.5);
    std::vector<calib::Outcome> out;
    out.reserve(n);
    for (int i = 0; i < n; ++i) {
        calib::Outcome o;
        o.D = gen() % 10 < 7;
        const bool passed = (gen() % 10 < 8) == o.D;
        o.Raws["exec:test"] = passed ? 1 : -1;
        if (withDs) o.Raws["ds:m"] = nd(gen) + (o.D ? 1.5 : -1.5);
        out.push_back(std::move(o));
    }
    return out;
}

void belief(benchmark::State& state, bool withDs) {
    const auto priors = *calib::LoadPriors();
    const auto rows = history(static_cast<int>(state.range(0)), withDs);
    const std::vector<calib::GateSpec> specs = {
        {"exec:test", calib::Kind::Other, priors.at("exec_raw"), false},
        {"ds:m", calib::Kind::Model, priors.at("t2.ds_raw"), false},
    };
    for (auto _ : state) {
        auto pair = *calib::NewPair("exec:test", specs, 25);
        pair.Replay(rows);
        benchmark::DoNotOptimize(pair.Evaluate({{"exec:test", 1, true}, {"ds:m", 2.5, false}}, {}, calib::Rho{}));
    }
}

// The belief as a long-lived process asks it: the history gained one row
// since the last belief, and the cache replays only that row.
void BM_BeliefExecDsCached(benchmark::State& state) {
    const auto priors = *calib::LoadPriors();
    const int n = static_cast<int>(state.range(0));
    auto rows = history(n + 1000, true);
    const std::vector<calib::GateSpec> specs = {
        {"exec:test", calib::Kind::Other, priors.at("exec_raw"), false},
        {"ds:m", calib::Kind::Model, priors.at("t2.ds_raw"), false},
    };
    calib::PairCache cache;
    std::vector<calib::Outcome> seen(rows.begin(), rows.begin() + n);
    (void)cache.Build("exec:test", specs, 25, seen);
    size_t next = static_cast<size_t>(n);
    for (auto _ : state) {
        state.PauseTiming();
        seen.push_back(rows[next++ % rows.size()]);
        state.ResumeTiming();
        auto pair = *cache.Build("exec:test", specs, 25, seen);
        benchmark::DoNotOptimize(pair.Evaluate({{"exec:test", 1, true}, {"ds:m", 2.5, false}}, {}, calib::Rho{}));
    }
}
BENCHMARK(BM_BeliefExecDsCached)->Arg(10000)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_BeliefExec(benchmark::State& state) { belief(state, false); }
void BM_BeliefExecDs(benchmark::State& state) { belief(state, true); }
BENCHMARK(BM_BeliefExec)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BeliefExecDs)->Arg(1000)->Arg(2000)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


BENCHMARK_MAIN();
