// Compression speed and memory on 32 MiB outputs of large suites: verbose
// go test, verbose Jest and verbose pytest runs, generated in the layout the
// real tools print (tests/fixtures/compress holds captured samples), where
// every test has a name of its own, packages and files end as they do in a
// real run, and a few tests fail. References over the same buffer: memcpy
// and a newline count (what wc -l does).
//
//   compress_bench --write-inputs DIR   writes go.txt, jest.txt, pytest.txt
//                                       (for timing kov-probe compress)
//
// Memory: the growth of resident memory during one Compress call (its peak,
// reset before the call, less what was resident before it), as a multiple
// of the input size (counter "peak_rss_x_input"). The input itself, held by
// the caller, comes on top.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "compress/compress.hpp"

namespace {

// The size every generated input reaches: 32 << 20 is 33,554,432 bytes. Each generator checks it
// only between packages, files or modules, so a run finishes its last unit whole and ends a little
// past this size.
constexpr size_t kInputBytes = 32u << 20;

// A fixed pseudo-random sequence (xorshift64), so every run sees the same
// input.
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15ull;
    // Each call applies the three shift-and-xor steps to the state and returns the new state. A
    // nonzero state never becomes zero under these steps, so the sequence never sticks at zero.
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Reduces a draw modulo n, so n must be nonzero. For example, below(180) gives 0 to 179.
    size_t below(size_t n) { return static_cast<size_t>(next() % n); }
    bool oneIn(size_t n) { return below(n) == 0; }
};

constexpr std::string_view kNouns[] = {"Order",   "Invoice", "Cart",    "Customer", "Payment", "Refund",
                                       "Ledger",  "Account", "Session", "Token",    "Report",  "Shipment",
                                       "Catalog", "Price",   "Stock",   "Discount", "Address", "Webhook"};
constexpr std::string_view kVerbs[] = {"Create",  "Update", "Delete", "Find",  "List",     "Validate",
                                       "Encode",  "Decode", "Merge",  "Split", "Schedule", "Retry",
                                       "Publish", "Parse",  "Render", "Sync",  "Lock",     "Expire"};
constexpr std::string_view kCases[] = {"empty",   "single_item", "many_items", "unicode_name", "max_length",
                                       "expired", "duplicate",   "concurrent", "nil_input",    "large_amount"};

// Takes the array length from the array's type, so each word list can grow without a separate
// count.
template <size_t N>
std::string_view pick(Random& rnd, const std::string_view (&words)[N]) {
    return words[rnd.below(N)];
}

// Verbose go test: about 480,000 tests over 2,400 packages of 100 to 280
// tests each, some with subtests, some logging, some parallel (PAUSE/CONT);
// one package in 500 has a failing test, and one test panics.
std::string goRun() {
    Random rnd;
    std::string out;
    out.reserve(kInputBytes + (1 << 20));
    size_t test = 0;
    // A package's header path and file name are drawn before its tests. Every random draw below
    // happens in a fixed order, so the same sequence always yields the same text.
    for (size_t pkg = 0; out.size() < kInputBytes; ++pkg) {
        std::string path = fmt::format("example.com/shop/svc{:04}/{}", pkg, pick(rnd, kNouns));
        std::string file = fmt::format("{}_test.go", pick(rnd, kVerbs));
        // Packages 17, 517, 1017 and so on fail, one in 500. Package 1201 is not among them, so
        // the panic is the only failure in its package.
        bool failing = pkg % 500 == 17;
        bool panicking = pkg == 1201;
        // Each package gets 100 to 279 tests.
        size_t tests = 100 + rnd.below(180);
        for (size_t t = 0; t < tests; ++t, ++test) {
            // The running test counter ends every name, so no two tests share a name even when the
            // noun and verb repeat.
            std::string name = fmt::format("Test{}{}{}", pick(rnd, kNouns), pick(rnd, kVerbs), test);
            bool parallel = rnd.oneIn(20);
            fmt::format_to(std::back_inserter(out), "=== RUN   {}\n", name);
            if (parallel) fmt::format_to(std::back_inserter(out), "=== PAUSE {}\n=== CONT  {}\n", name, name);
            if (rnd.oneIn(40)) {
                fmt::format_to(std::back_inserter(out), "    {}:{}: fixture {} ready\n", file, 10 + rnd.below(400), test);
            }
            // The fourth test of the panicking package prints the panic, its goroutine trace and
            // the package's FAIL line itself.
            if (panicking && t == 3) {
                fmt::format_to(std::back_inserter(out),
                               "--- FAIL: {} (0.00s)\npanic: runtime error: invalid memory address or nil pointer "
                               "dereference [recovered]\n\tpanic: runtime error: invalid memory address\n\n"
                               "goroutine 42 [running]:\ntesting.tRunner.func1.2({{0x5a1b20, 0xc0000a0f00}})\n"
                               "\t/usr/lib/go-1.19/src/testing/testing.go:1396 +0x24e\n"
                               "{}.(*Store).Get(...)\n\t/srv/shop/svc{:04}/store.go:88\n"
                               "{}.{}(0xc000007ba0?)\n\t/srv/shop/svc{:04}/{}:120 +0x1d\n"
                               "FAIL\t{}\t0.020s\n",
                               name, path, pkg, path, name, pkg, file, path);
                // Leaves the package at once, so no further tests run after the panic, as in a
                // real go test run.
                break;
            }
            // One test in 20 gets exactly two subtests, and every other test gets none.
            size_t subtests = rnd.oneIn(20) ? 2 : 0;
            std::vector<std::string> subs;
            for (size_t s = 0; s < subtests; ++s) {
                subs.push_back(fmt::format("{}/{}_{}", name, kCases[rnd.below(std::size(kCases))], s));
                fmt::format_to(std::back_inserter(out), "=== RUN   {}\n", subs.back());
            }
            // The failing test is the middle one. With 180 tests it is test 90, and its message
            // line comes before its --- FAIL line.
            bool fails = failing && t == tests / 2;
            if (fails) {
                fmt::format_to(std::back_inserter(out), "    {}:{}: total = {}, want {}\n", file, 40 + t % 50, t, t + 1);
            }
            // One result in eight gets a duration from 0.00s to 0.99s, and the rest print 0.00s.
            fmt::format_to(std::back_inserter(out), "--- {}: {} (0.{:02}s)\n", fails ? "FAIL" : "PASS", name,
                           rnd.oneIn(8) ? rnd.below(100) : 0);
            // Subtest results are indented and follow the parent's result line, the order verbose
            // go test prints them in.
            for (const auto& sub : subs) fmt::format_to(std::back_inserter(out), "    --- PASS: {} (0.00s)\n", sub);
        }
        // The panic text already ended this package with FAIL, so it gets no closing PASS or FAIL
        // summary.
        if (panicking) continue;
        if (failing) {
            fmt::format_to(std::back_inserter(out), "FAIL\nFAIL\t{}\t0.{:03}s\n", path, rnd.below(1000));
        } else {
            fmt::format_to(std::back_inserter(out), "PASS\nok  \t{}\t0.{:03}s\n", path, rnd.below(1000));
        }
    }
    return out;
}

// Verbose Jest over about 2,000 test files of 150 to 350 tests in nested
// describe blocks; one file in 500 has a failing test with its message,
// values, code frame and stack. The closing summary counts them all.
std::string jestRun() {
    Random rnd;
    std::string out;
    out.reserve(kInputBytes + (1 << 20));
    size_t test = 0;
    size_t failedTests = 0;
    size_t failedFiles = 0;
    size_t files = 0;
    // files is incremented after each file is written, so after the loop it holds the number of
    // files emitted, which the closing summary uses.
    for (; out.size() < kInputBytes; ++files) {
        std::string file = fmt::format("src/{}/{}{}.test.js", pick(rnd, kNouns), pick(rnd, kVerbs), files);
        // Files 123, 623, 1123 and so on fail, one in 500.
        bool failing = files % 500 == 123;
        fmt::format_to(std::back_inserter(out), "{} {} ({}.{:03} s)\n", failing ? "FAIL" : "PASS", file, rnd.below(9),
                       rnd.below(1000));
        std::string suite = fmt::format("{}Service{}", pick(rnd, kNouns), files);
        fmt::format_to(std::back_inserter(out), "  {}\n", suite);
        size_t tests = 150 + rnd.below(200);
        std::string failedName;
        for (size_t t = 0; t < tests; ++t, ++test) {
            // A verb line opens a new describe block every 25 tests, at t = 0, 25, 50 and so on.
            if (t % 25 == 0) fmt::format_to(std::back_inserter(out), "    {}\n", pick(rnd, kVerbs));
            std::string name = fmt::format("{} {} when {} #{}", pick(rnd, kVerbs), pick(rnd, kNouns),
                                           kCases[rnd.below(std::size(kCases))], test);
            // The failing test is the one a third of the way through, so its name is known before
            // the failure block printed after the file's tests.
            bool fails = failing && t == tests / 3;
            if (fails) failedName = name;
            fmt::format_to(std::back_inserter(out), "      {} {} ({} ms)\n", fails ? "✕" : "✓", name, 1 + rnd.below(40));
        }
        if (failing) {
            failedTests++;
            failedFiles++;
            // The doubled braces print literal braces. Expected and Received differ by one and are
            // built from the file number.
            fmt::format_to(std::back_inserter(out),
                           "\n  ● {} › {}\n\n    expect(received).toBe(expected) // Object.is equality\n\n"
                           "    Expected: {}\n    Received: {}\n\n"
                           "      40 |   test(\"computes\", () => {{\n"
                           "    > 41 |     expect(total(items)).toBe({});\n"
                           "         |                          ^\n      42 |   }});\n\n"
                           "      at Object.toBe ({}:41:26)\n\n",
                           suite, failedName, files, files + 1, files, file);
        }
    }
    // The passed counts are derived from the totals. For example, 2,000 files with 4 failing give
    // 4 failed, 1996 passed, 2000 total.
    fmt::format_to(std::back_inserter(out),
                   "Test Suites: {} failed, {} passed, {} total\nTests:       {} failed, {} passed, {} total\n"
                   "Snapshots:   0 total\nTime:        812.4 s\nRan all test suites.\n",
                   failedFiles, files - failedFiles, files, failedTests, test - failedTests, test);
    return out;
}

// Verbose pytest over about 2,000 modules of 150 to 350 tests (functions,
// class methods, parametrised ids); one module in 500 has a failing test,
// shown in the FAILURES section and the short summary.
std::string pytestRun() {
    Random rnd;
    std::string out;
    out.reserve(kInputBytes + (1 << 20));
    // The header is fixed text, including the collected count, which the loop below does not
    // compute.
    out +=
        "============================= test session starts ==============================\n"
        "platform linux -- Python 3.11.2, pytest-7.2.1, pluggy-1.0.0\nrootdir: /srv/shop\n"
        "collected 480000 items\n\n";
    size_t test = 0;
    struct Failed {
        std::string module;
        std::string name;
        size_t line;
    };
    std::vector<Failed> failed;
    for (size_t mod = 0; out.size() < kInputBytes; ++mod) {
        std::string module = fmt::format("tests/{}/test_{}_{}.py", pick(rnd, kNouns), pick(rnd, kVerbs), mod);
        size_t tests = 150 + rnd.below(200);
        for (size_t t = 0; t < tests; ++t, ++test) {
            std::string name;
            // Picks one of three name shapes with equal odds: a plain function, a class method
            // joined by "::", or a parametrised id in brackets.
            switch (rnd.below(3)) {
                case 0:
                    name = fmt::format("test_{}_{}", pick(rnd, kVerbs), test);
                    break;
                case 1:
                    name = fmt::format("Test{}::test_{}_{}", pick(rnd, kNouns), pick(rnd, kVerbs), test);
                    break;
                default:
                    name = fmt::format("test_{}_{}[{}-{}]", pick(rnd, kVerbs), test, rnd.below(10),
                                       kCases[rnd.below(std::size(kCases))]);
            }
            // Modules 123, 623 and so on fail, one in 500. Within such a module, the middle test
            // is the one that fails.
            bool fails = mod % 500 == 123 && t == tests / 2;
            // The recorded source line is 20 + t % 80, always 20 to 99. It appears in the FAILURES
            // section.
            if (fails) failed.push_back({module, name, 20 + t % 80});
            // The progress figure rises by one per 5,000 tests and wraps at 100. For example, test
            // 250,000 prints "[ 50%]".
            fmt::format_to(std::back_inserter(out), "{}::{} {} [{:3}%]\n", module, name, fails ? "FAILED" : "PASSED",
                           test / 5000 % 100);
        }
    }
    out += "\n=================================== FAILURES ===================================\n";
    for (const auto& f : failed) {
        // The section title shows a class method with a dot. "TestOrder::test_Create_5" becomes
        // "TestOrder.test_Create_5". Only the first "::" is replaced.
        std::string title = f.name;
        size_t sep = title.find("::");
        if (sep != std::string::npos) title.replace(sep, 2, ".");
        fmt::format_to(std::back_inserter(out),
                       "_______________________________ {} _______________________________\n\n"
                       "    def test_total():\n>       assert total(lines) == 390\nE       assert 389 == 390\n"
                       "E        +  where 389 = total([(2, 150), (1, 89)])\n\n{}:{}: AssertionError\n",
                       title, f.module, f.line);
    }
    out += "=========================== short test summary info ============================\n";
    for (const auto& f : failed) {
        fmt::format_to(std::back_inserter(out), "FAILED {}::{} - assert 389 == 390\n", f.module, f.name);
    }
    fmt::format_to(std::back_inserter(out), "================ {} failed, {} passed in 812.33s (0:13:32) ================\n",
                   failed.size(), test - failed.size());
    return out;
}

// Each kind is generated on first use and then kept for the whole process. The reference and
// Compress benchmarks of one kind therefore read the same buffer, and generation happens before
// any timed loop.
const std::string& input(const std::string& kind) {
    static std::map<std::string, std::string> inputs;
    std::string& out = inputs[kind];
    // An unknown kind stays empty, so it is looked up again on each call and returns an empty
    // string.
    if (out.empty()) {
        if (kind == "go") out = goRun();
        if (kind == "jest") out = jestRun();
        if (kind == "pytest") out = pytestRun();
    }
    return out;
}

// A figure of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Requires the colon right after the key, so a key that is only the prefix of a longer
        // field name does not match. strtol then skips the blanks before the number.
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
            return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
        }
    }
    return 0;
}

// Sets the peak resident size (VmHWM) back to the current one.
void resetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Only the Compress call is timed. The peak reset and both /proc reads happen while timing is
// paused, so file reads do not count towards the speed.
void compressRun(benchmark::State& state, const std::string& kind, std::vector<std::string> argv) {
    const std::string& in = input(kind);
    size_t failures = 0;
    double peakRatio = 0;
    for (auto _ : state) {
        state.PauseTiming();
        resetPeakRss();
        // Resident size after the reset, the base that the peak is measured against.
        long before = statusKiB("VmRSS");
        state.ResumeTiming();
        kov::compress::Result r = kov::compress::Compress(argv, in, "/srv/shop");
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        // Converts KiB to bytes and divides by the input size. A peak 65,536 KiB above the base on
        // a 32 MiB input gives 65,536 × 1024 / 33,554,432 = 2.0.
        peakRatio = std::max(peakRatio, double(statusKiB("VmHWM") - before) * 1024 / double(in.size()));
        // Holds the failure count of the last iteration only. The inputs are fixed, so each
        // iteration sees the same failures.
        failures = r.Failures.size();
        state.ResumeTiming();
    }
    // Gives throughput over the whole input on each iteration, so the Compress rows can be
    // compared with the memcpy and line-count rows.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["failures"] = double(failures);
    state.counters["peak_rss_x_input"] = peakRatio;
}

// The destination is allocated outside the loop, so each iteration times only the copy.
void referenceMemcpy(benchmark::State& state, const std::string& kind) {
    const std::string& in = input(kind);
    std::string copy(in.size(), '\0');
    for (auto _ : state) {
        std::memcpy(copy.data(), in.data(), in.size());
        benchmark::DoNotOptimize(copy.data());
        // Makes the copied bytes count as written, so the memcpy cannot be dropped as unused.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// Counts newline characters by jumping from one to the next with memchr. A final line without a
// newline is not counted.
void referenceLineCount(benchmark::State& state, const std::string& kind) {
    const std::string& in = input(kind);
    for (auto _ : state) {
        size_t lines = 0;
        const char* p = in.data();
        const char* end = p + in.size();
        // Passes only the bytes left after the last newline found, so the search never reads past
        // the buffer.
        while ((p = static_cast<const char*>(std::memchr(p, '\n', end - p)))) {
            ++lines;
            ++p;
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}

// The Go kind has both references. Jest and pytest have only the line count.
void BM_ReferenceMemcpyGo(benchmark::State& state) { referenceMemcpy(state, "go"); }
void BM_ReferenceLineCountGo(benchmark::State& state) { referenceLineCount(state, "go"); }
// The argv goes to Compress along with the text, and each runner's rows use the command line that
// runner is normally started with.
void BM_CompressGoVerbose(benchmark::State& state) { compressRun(state, "go", {"go", "test", "-v", "./..."}); }
void BM_ReferenceLineCountJest(benchmark::State& state) { referenceLineCount(state, "jest"); }
void BM_CompressJestVerbose(benchmark::State& state) { compressRun(state, "jest", {"npx", "jest", "--verbose"}); }
// npm test: the runner comes from the content, so detection scans it too.
void BM_CompressJestViaNpm(benchmark::State& state) { compressRun(state, "jest", {"npm", "test"}); }
void BM_ReferenceLineCountPytest(benchmark::State& state) { referenceLineCount(state, "pytest"); }
void BM_CompressPytestVerbose(benchmark::State& state) { compressRun(state, "pytest", {"pytest", "-v"}); }

// Writes the three inputs into dir, for timing the whole program on them.
int writeInputs(const std::string& dir) {
    // Each kind goes to DIR/<kind>.txt, replacing any file already there.
    for (const char* kind : {"go", "jest", "pytest"}) {
        std::string path = dir + "/" + kind + ".txt";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) {
            std::perror(path.c_str());
            // Stops at the first file that cannot be opened. Files written before it stay in
            // place.
            return 1;
        }
        const std::string& text = input(kind);
        bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
        // fclose is evaluated before ok, so the file is closed even when the write fell short.
        ok = std::fclose(f) == 0 && ok;
        if (!ok) {
            std::perror(path.c_str());
            return 1;
        }
        std::printf("%s: %zu bytes\n", path.c_str(), text.size());
    }
    return 0;
}

}  // namespace

BENCHMARK(BM_ReferenceMemcpyGo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLineCountGo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressGoVerbose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLineCountJest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressJestVerbose)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressJestViaNpm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReferenceLineCountPytest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressPytestVerbose)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    // The flag is checked before benchmark::Initialize, which would otherwise report it as
    // unrecognised. It takes effect only as the single argument pair.
    if (argc == 3 && std::string_view(argv[1]) == "--write-inputs") return writeInputs(argv[2]);
    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library did not consume end the run with status 1 before any
    // benchmark starts.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
