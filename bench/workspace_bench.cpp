// Workspace hot paths: making a work copy of a large repository (against
// `cp -a` of the same tree in the same run), canonicalising and checking a
// 100-file change, and the diff parser and tolerant applier on large inputs.
//
//   build/<dir>/bench/workspace_bench [--benchmark_filter=...]
//
// The large repository is generated once per run under TMPDIR:
// KOV_BENCH_FILES files (20000) holding KOV_BENCH_MB megabytes (200).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "must_run.hpp"
#include "patch/apply.hpp"
#include "patch/content.hpp"
#include "patch/parse.hpp"
#include "workcopy/workcopy.hpp"

namespace {

using namespace kov;
using Clock = std::chrono::steady_clock;
using bench::mustRun;

const Context bg = Context::background();

size_t envSize(const char* name, size_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : fallback;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A committed repository of many files in nested directories: most of them
// a few kilobytes, one in a hundred large, adding up to the wanted size.
//
// The object store lives outside the tree (root/.git is a gitfile), so that
// `cp -a` and the work copy move the same files: the work copy never copies
// .git.
struct BigRepo {
    std::string root, gitDir;
    size_t files = 0, bytes = 0;

    BigRepo() {
        const size_t wantFiles = envSize("KOV_BENCH_FILES", 20000);
        const size_t wantBytes = envSize("KOV_BENCH_MB", 200) << 20;
        root = *base::makeTempDir("kov-bench-repo-");
        std::mt19937_64 rng(7);
        std::string pool(4 << 20, '\0');
        for (auto& c : pool) c = static_cast<char>('a' + rng() % 26);
        for (size_t i = 0; i < pool.size(); i += 61) pool[i] = '\n';
        const size_t large = wantFiles / 100;
        const size_t smallSize = 4096;
        const size_t largeSize = (wantBytes - (wantFiles - large) * smallSize) / large;
        for (size_t i = 0; i < wantFiles; ++i) {
            size_t size = i % 100 == 0 ? largeSize : smallSize + (rng() % 64);
            std::string rel = "pkg" + std::to_string(i % 40) + "/mod" + std::to_string(i % 23) + "/file" +
                              std::to_string(i) + (i % 100 == 0 ? ".bin" : ".txt");
            std::string full = base::joinPath(root, rel);
            (void)base::makeDirs(full.substr(0, full.find_last_of('/')));
            size_t off = rng() % (pool.size() - std::min(size, pool.size() - 1));
            std::string content = size <= pool.size() - off ? pool.substr(off, size) : std::string(size, 'x');
            (void)base::writeFile(full, content, i % 50 == 0 ? 0755 : 0644);
            files++;
            bytes += content.size();
        }
        gitDir = *base::makeTempDir("kov-bench-git-");
        mustRun({"git", "init", "-q", "--separate-git-dir", gitDir, root});
        mustRun({"git", "-C", root, "config", "gc.auto", "0"});
        mustRun({"git", "-C", root, "-c", "core.compression=0", "-c", "core.looseCompression=0", "add", "-A"});
        mustRun({"git", "-C", root, "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-q",
                 "-m", "bench"});
    }
    ~BigRepo() {
        (void)base::removeAll(root);
        (void)base::removeAll(gitDir);
    }
};

BigRepo& bigRepo() {
    static BigRepo repo;
    return repo;
}

// Work copy against cp -a, one of each per iteration in alternating order,
// with dirty pages flushed before each timed run so neither pays for the
// other's writes.
void BM_CreateVsCpA(benchmark::State& state) {
    BigRepo& repo = bigRepo();
    double createTotal = 0, cpTotal = 0;
    int round = 0;
    for (auto _ : state) {
        for (int k = 0; k < 2; ++k) {
            const bool doCreate = (k == 0) == (round % 2 == 0);
            mustRun({"sync"});
            if (doCreate) {
                auto start = Clock::now();
                auto copy = workcopy::Create(bg, repo.root, {"node_modules"});
                createTotal += seconds(Clock::now() - start);
                if (!copy) {
                    state.SkipWithError(copy.error().message().c_str());
                    return;
                }
                (void)copy->Remove();
            } else {
                std::string dst = *base::makeTempDir("kov-bench-cp-");
                auto start = Clock::now();
                mustRun({"cp", "-a", repo.root + "/.", dst});
                cpTotal += seconds(Clock::now() - start);
                (void)base::removeAll(dst);
            }
        }
        state.SetIterationTime(createTotal / (round + 1));
        ++round;
    }
    state.counters["files"] = static_cast<double>(repo.files);
    state.counters["MB"] = static_cast<double>(repo.bytes) / (1 << 20);
    state.counters["create_s"] = createTotal / round;
    state.counters["cp_a_s"] = cpTotal / round;
    state.counters["create_over_cp"] = createTotal / cpTotal;
}
BENCHMARK(BM_CreateVsCpA)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// A 100-file change: 90 files edited in three places, 5 created, 5 deleted.
struct Change {
    base::StateMap before, after;
};

Change hundredFiles() {
    Change c;
    for (int f = 0; f < 100; ++f) {
        std::string path = "src/module" + std::to_string(f % 7) + "/file" + std::to_string(f) + ".go";
        std::string text;
        for (int l = 0; l < 300; ++l) text += "\tvalue" + std::to_string(l) + " := compute(" + std::to_string(f) + ")\n";
        if (f < 90) {
            c.before[path] = {text, true, 0100644};
            std::string edited = text;
            for (int at : {10, 150, 290}) {
                std::string needle = "\tvalue" + std::to_string(at) + " :=";
                edited.replace(edited.find(needle), needle.size(), "\tchanged" + std::to_string(at) + " :=");
            }
            c.after[path] = {edited, true, 0100644};
        } else if (f < 95) {
            c.before[path] = {"", false, 0};
            c.after[path] = {text, true, 0};
        } else {
            c.before[path] = {text, true, 0100644};
            c.after[path] = {"", false, 0100644};
        }
    }
    return c;
}

// CPU seconds used by finished child processes (git) so far.
double childCpu() {
    rusage ru {};
    ::getrusage(RUSAGE_CHILDREN, &ru);
    auto s = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
    return s(ru.ru_utime) + s(ru.ru_stime);
}

// Wall time on a loaded machine is mostly waiting for a core: the counter
// git_cpu_ms gives the CPU the git processes themselves used per iteration.
void BM_CanonicalAndCheck100Files(benchmark::State& state) {
    const Change c = hundredFiles();
    const double childStart = childCpu();
    for (auto _ : state) {
        auto diff = patch::Canonical(bg, c.before, c.after);
        if (!diff) {
            state.SkipWithError(diff.error().message().c_str());
            return;
        }
        auto st = patch::CheckApplies(bg, c.before, *diff);
        if (!st) {
            state.SkipWithError(st.error().message().c_str());
            return;
        }
    }
    state.counters["git_cpu_ms"] = (childCpu() - childStart) * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CanonicalAndCheck100Files)->Unit(benchmark::kMillisecond)->MinTime(3);

// Reference for the above: the cost of starting git at all on this machine.
void BM_GitVersion(benchmark::State& state) {
    const double childStart = childCpu();
    for (auto _ : state) mustRun({"git", "--version"});
    state.counters["git_cpu_ms"] = (childCpu() - childStart) * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GitVersion)->Unit(benchmark::kMillisecond);

// Large inputs: n-line files with n/2 hunks whose header lines point far
// away, and a diff of n/4 small file sections. Time per element must stay
// flat as n grows (no quadratic blow-up).
void BM_ApplyContentLarge(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::string content;
    for (int64_t i = 0; i < n; ++i) content += "line" + std::to_string(i) + "\n";
    std::vector<patch::Hunk> hunks;
    for (int64_t i = 0; i < n; i += 2) {
        patch::Hunk h;
        h.OldStart = 1 + (n - i);  // the header is wrong by up to the whole file
        h.Lines = {"-line" + std::to_string(i), "+LINE" + std::to_string(i)};
        hunks.push_back(std::move(h));
    }
    for (auto _ : state) {
        auto out = patch::ApplyContent(content, hunks);
        if (!out) state.SkipWithError(out.error().message().c_str());
        benchmark::DoNotOptimize(out);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ApplyContentLarge)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

void BM_ExtractParseLarge(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::string reply = "<think>plan</think>```diff\n";
    for (int64_t i = 0; i < n / 4; ++i) {
        reply += "--- a/f" + std::to_string(i) + "\n+++ b/f" + std::to_string(i) + "\n@@ -1,2 +1,2 @@\n ctx\n-x\n+y\n\n";
    }
    reply += "```\n";
    for (auto _ : state) {
        auto diff = patch::Extract(reply);
        auto files = patch::Parse(*diff);
        if (!files) state.SkipWithError(files.error().message().c_str());
        benchmark::DoNotOptimize(files);
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_ExtractParseLarge)->RangeMultiplier(4)->Range(1 << 12, 1 << 18)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
