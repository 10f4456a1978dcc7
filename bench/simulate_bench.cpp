// Whole simulated runs: the per-decision cost of the journal statistics as
// the journal grows. The two runs write and decide exactly the same (a test
// holds them to it); compare their times as a ratio.
//
//   BM_Simulate/N/0   N requests of docs/scenarios/steady.yaml, statistics by
//                     SQL over every row at each decision (the reference)
//   BM_Simulate/N/1   the same with the in-memory ledger kept up to date
#include <benchmark/benchmark.h>

#include "base/files.hpp"
#include "simulate/run.hpp"
#include "simulate/scenario.hpp"

namespace {

using namespace kov;

void BM_Simulate(benchmark::State& state) {
    auto scenario = simulate::LoadScenario(std::string(KOV_SOURCE_DIR) + "/docs/scenarios/steady.yaml");
    if (!scenario) {
        state.SkipWithError(scenario.error().message().c_str());
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = base::TempDir::create("kov-bench-");
        simulate::Options o;
        o.journal = dir->path() + "/.kov/agent.db";
        o.requests = state.range(0);
        o.plainStatistics = state.range(1) == 0;
        state.ResumeTiming();
        auto s = simulate::Run(Context::background(), *scenario, o);
        if (!s) state.SkipWithError(s.error().message().c_str());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Simulate)->Args({1000, 0})->Args({1000, 1})->Args({3000, 0})->Args({3000, 1})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
