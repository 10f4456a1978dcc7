// The secret guard runs over every declared file, every diff and every
// request body, so its cost per byte matters on large inputs.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "secrets/secrets.hpp"

namespace {

// About 1 MiB of source-like text; every `every`-th line holds a credential
// (0: none).
std::string corpus(int every) {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) {
        if (every > 0 && i % every == 0) {
            s += "    const char* token = \"ghp_0123456789abcdefghijABCDEFGHIJ0123\";\n";
        } else {
            s += "    result_" + std::to_string(i) + " = compute(value, \"label " + std::to_string(i) +
                 "\") + offset;  // keep the sum in range\n";
        }
    }
    return s;
}

// Reference: one pass that finds every line break, the least any line-wise
// scan must do.
void BM_LineSplitReference(benchmark::State& state) {
    const std::string text = corpus(0);
    for (auto _ : state) {
        size_t lines = 0;
        const char* p = text.data();
        const char* end = p + text.size();
        while (const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
            ++lines;
            p = static_cast<const char*>(nl) + 1;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LineSplitReference);

void BM_Scan(benchmark::State& state) {
    const std::string text = corpus(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(kov::secrets::Scan("file", text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
// 0: a clean text; 1000 and 10: a credential every 1,000th or 10th line.
BENCHMARK(BM_Scan)->Arg(0)->Arg(1000)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
