// Compression speed on 32 MiB of verbose go test output and of Jest output,
// each made by repeating output captured from the real tool, against two
// references over the same buffer: memcpy and a newline count (wc -l).
//
// Memory: global operator new is counted, and the peak of live heap bytes
// during one Compress call is reported as a multiple of the input size
// (counter "peak_x_input").
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <map>
#include <string>

#include "base/files.hpp"
#include "compress/compress.hpp"

namespace {

std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void noteAlloc(size_t n) {
    size_t now = liveBytes.fetch_add(n) + n;
    size_t peak = peakBytes.load();
    while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
    }
}

}  // namespace

// Each block carries its size in front so that delete can count it.
void* operator new(size_t n) {
    void* p = std::malloc(n + 16);
    if (!p) throw std::bad_alloc();
    *static_cast<size_t*>(p) = n;
    noteAlloc(n);
    return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
    if (!p) return;
    char* base = static_cast<char*>(p) - 16;
    liveBytes.fetch_sub(*reinterpret_cast<size_t*>(base));
    std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }

namespace {

constexpr size_t kInputBytes = 32u << 20;

std::string sourceDir() {
    std::string file = __FILE__;
    return file.substr(0, file.rfind("/bench/"));
}

std::string readFixture(const std::string& rel) {
    auto text = kov::base::readFile(sourceDir() + "/tests/fixtures/compress/" + rel);
    if (!text.ok() || text->empty()) std::abort();
    return *text;
}

// Captured output repeated until it fills 32 MiB:
//   go: the verbose run of seven standard-library packages (passing, 1300
//       lines) followed by the sample project's verbose run (failures, a
//       panic, compile errors), so about one line in 40 is a failure;
//   go-failures: the sample project's verbose run alone (a failure every
//       few lines, the worst case for building the result);
//   jest: the sample project's Jest run (four failures in 90 lines).
const std::string& input(const std::string& kind) {
    static std::map<std::string, std::string> inputs;
    std::string& out = inputs[kind];
    if (out.empty()) {
        std::string unit;
        if (kind == "go") unit = readFixture("go/go_std_v.txt") + readFixture("go/go_test_v.txt");
        if (kind == "go-failures") unit = readFixture("go/go_test_v.txt");
        if (kind == "jest") unit = readFixture("jest/jest.txt");
        out.reserve(kInputBytes + unit.size());
        while (out.size() < kInputBytes) out += unit;
    }
    return out;
}

void compressRun(benchmark::State& state, const std::string& fixture, std::vector<std::string> argv,
                 const std::string& root) {
    const std::string& in = input(fixture);
    size_t failures = 0;
    double peakRatio = 0;
    for (auto _ : state) {
        size_t before = liveBytes.load();
        peakBytes.store(before);
        kov::compress::Result r = kov::compress::Compress(argv, in, root);
        peakRatio = double(peakBytes.load() - before) / double(in.size());
        failures = r.Failures.size();
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["failures"] = double(failures);
    state.counters["peak_x_input"] = peakRatio;
}

void BM_CompressGoVerbose(benchmark::State& state) {
    compressRun(state, "go", {"go", "test", "-v", "./..."}, "/tmp/kov-fixtures/go");
}
void BM_CompressGoVerboseMostlyFailures(benchmark::State& state) {
    compressRun(state, "go-failures", {"go", "test", "-v", "./..."}, "/tmp/kov-fixtures/go");
}
void BM_CompressJest(benchmark::State& state) {
    compressRun(state, "jest", {"npx", "jest", "--ci"}, "/tmp/kov-fixtures/jest");
}
// npm test: the runner comes from the content, so detection scans it too.
void BM_CompressJestViaNpm(benchmark::State& state) {
    compressRun(state, "jest", {"npm", "test"}, "/tmp/kov-fixtures/jest");
}

void referenceMemcpy(benchmark::State& state, const std::string& fixture) {
    const std::string& in = input(fixture);
    std::string copy(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), in.data(), in.size());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void referenceLineCount(benchmark::State& state, const std::string& fixture) {
    const std::string& in = input(fixture);
    for (auto _ : state) {
        size_t lines = 0;
        const char* p = in.data();
        const char* end = p + in.size();
        while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
            ++lines;
            ++p;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

void BM_ReferenceMemcpyGo(benchmark::State& state) { referenceMemcpy(state, "go"); }
void BM_ReferenceLineCountGo(benchmark::State& state) { referenceLineCount(state, "go"); }
void BM_ReferenceMemcpyJest(benchmark::State& state) { referenceMemcpy(state, "jest"); }
void BM_ReferenceLineCountJest(benchmark::State& state) { referenceLineCount(state, "jest"); }

}  // namespace

BENCHMARK(BM_ReferenceMemcpyGo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLineCountGo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressGoVerbose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressGoVerboseMostlyFailures)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceMemcpyJest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLineCountJest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressJest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressJestViaNpm)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
