// Matching a run's failures against the failures a task expects, as
// kov_check does (SplitExpected) on a test with thousands of failing
// sub-tests (a table test, a parametrised suite), against the matcher it
// replaced, which scanned every failure for the sub-tests of each name and
// so took time quadratic in their number, and against putting the same
// keys in a hash set, the least a matcher that looks names up must do. All
// in one invocation:
//
//   verdict_bench --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "verdict/verdict.hpp"

namespace {

using kov::verdict::NameSet;
using kov::verdict::TopLevel;

// A parent test whose sub-tests all fail, one of them listed as expected.
kov::verdict::Run subTests(int count) {
    kov::verdict::Run run;
    run.Exit = 1;
    run.Res.Parsed = true;
    run.Res.Failures.push_back({"TestTable", "", 0, "", {}});
    for (int i = 0; i < count; ++i) {
        run.Res.Failures.push_back(
            {"TestTable/case_" + std::to_string(i), "table_test.go", 40, "got 1, want 2", {}});
    }
    return run;
}
const std::vector<std::string> kExpected = {"TestTable/case_7"};

// --- the matcher as it was -------------------------------------------------

bool oldListed(const std::string& name, const std::vector<std::string>& expected) {
    const std::string top = TopLevel(name);
    for (const auto& e : expected) {
        const std::string qualified = "::" + e;
        if (name == e || name.ends_with(qualified) || top == e || top.ends_with(qualified)) return true;
    }
    return false;
}

bool oldExpected(const std::string& name, const std::vector<std::string>& expected, const NameSet& base,
                 const NameSet& fresh) {
    if (oldListed(name, expected)) return true;
    const std::string top = TopLevel(name);
    if (top != name && base.count(top)) return true;
    const std::string prefix = name + "/";
    bool any = false;
    for (const auto& member : fresh) {
        if (!member.starts_with(prefix)) continue;
        any = true;
        if (!oldExpected(member, expected, base, fresh)) return false;
    }
    return any;
}

size_t oldSplit(const kov::verdict::Run& run) {
    const std::vector<std::string> keys = run.keys();
    const NameSet own(keys.begin(), keys.end());
    size_t unexpected = 0;
    for (const auto& k : keys) unexpected += oldExpected(k, kExpected, {}, own) ? 0 : 1;
    return unexpected;
}

// ---------------------------------------------------------------------------

void BM_SplitExpected(benchmark::State& state) {
    const auto run = subTests(static_cast<int>(state.range(0)));
    const auto ctx = kov::Context::background();
    for (auto _ : state) {
        auto split = kov::verdict::SplitExpected(ctx, kExpected, run);
        if (!split || split->Unexpected.size() != run.Res.Failures.size() - 1) state.SkipWithError("wrong split");
        benchmark::DoNotOptimize(split);
    }
}
BENCHMARK(BM_SplitExpected)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

void BM_SplitExpectedQuadratic(benchmark::State& state) {
    const auto run = subTests(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        size_t unexpected = oldSplit(run);
        if (unexpected != run.Res.Failures.size() - 1) state.SkipWithError("wrong split");
        benchmark::DoNotOptimize(unexpected);
    }
}
// The reference: the failures' keys put in a hash set, which any matcher
// that looks names up does at least once. Its time grows with the names as
// the machine's caches let it, so SplitExpected / reference at each size
// shows how the matcher itself scales.
void BM_ReferenceKeySet(benchmark::State& state) {
    const auto run = subTests(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::vector<std::string> keys = run.keys();
        const NameSet set(keys.begin(), keys.end());
        benchmark::DoNotOptimize(set);
    }
}
BENCHMARK(BM_ReferenceKeySet)->Arg(10000)->Arg(20000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SplitExpectedQuadratic)->Arg(10000)->Arg(20000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
