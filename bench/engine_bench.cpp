// What kov-mcp adds around the work it hands out.
//
//   build/<dir>/bench/engine_bench [--benchmark_filter=...]
//
// BM_Check/<bytes>: a kov_check (sandboxed run, compression, the exact token
// count of the whole output, the log file, the belief and the journal row)
// whose check prints <bytes> of go test output, against BM_SandboxCat/<bytes>,
// the same output printed by `cat` through the same sandbox.
//
// BM_Delegation/<files>: a whole delegation on a repository of <files>
// committed files, the provider answering at once (a loopback server) and
// the check `true`, so what remains is what kov-mcp itself adds: the work
// copy, applying and canonicalising the diff, the two sandboxed check runs,
// the verdict, the belief, the journal and the snapshot. The counters give
// the two check runs (`check_runs_ms`, measured alone in the same run) and
// the same repository's `git status` and `cp -a` for reference.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/process.hpp"
#include "must_run.hpp"
#include "engine/engine.hpp"
#include "gonka/fake_provider.hpp"
#include "sandbox/sandbox.hpp"

namespace {

using namespace kov;
using Clock = std::chrono::steady_clock;
using bench::mustRun;

const Context bg = Context::background();

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double timeRun(const std::vector<std::string>& argv, const std::string& dir) {
    auto start = Clock::now();
    mustRun(argv, dir);
    return ms(Clock::now() - start);
}

// Verbose go test output of many packages with distinct test names and a
// few failures, cut to the size.
std::string goOutput(size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    for (size_t pkg = 0; out.size() < bytes; ++pkg) {
        for (int t = 0; t < 200 && out.size() < bytes; ++t) {
            const std::string name = "TestPackage" + std::to_string(pkg) + "Case" + std::to_string(t);
            out += "=== RUN   " + name + "\n";
            if (t == 7 && pkg % 50 == 0) {
                out += "    case_test.go:" + std::to_string(10 + t) + ": got 3, want 5\n--- FAIL: " + name + " (0.00s)\n";
            } else {
                out += "--- PASS: " + name + " (0.00s)\n";
            }
        }
        out += "ok  \texample.com/shop/pkg" + std::to_string(pkg) + "\t0.012s\n";
    }
    out.resize(bytes);
    return out;
}

// A git repository under TMPDIR with an engine on it.
struct Bench {
    std::string root;
    gonka::test::FakeProvider provider;
    std::unique_ptr<journal::DB> db;
    std::unique_ptr<engine::Engine> engine;

    explicit Bench(size_t files, config::Config cfg) {
        root = *base::makeTempDir("kov-bench-engine-");
        std::mt19937_64 rng(11);
        for (size_t i = 0; i < files; ++i) {
            std::string text;
            for (int line = 0; line < 60; ++line) text += "line " + std::to_string(rng() % 100000) + " of the file\n";
            const std::string rel = "pkg" + std::to_string(i % 25) + "/sub" + std::to_string(i % 7) + "/file" +
                                    std::to_string(i) + ".txt";
            (void)base::makeDirs(base::joinPath(root, rel.substr(0, rel.find_last_of('/'))));
            (void)base::writeFile(base::joinPath(root, rel), text);
        }
        (void)base::writeFile(base::joinPath(root, "calc.py"), "def add(a, b):\n    return a - b\n");
        (void)base::writeFile(base::joinPath(root, ".gitignore"), ".kov/\n");
        mustRun({"git", "init", "-q", "-b", "main", root});
        mustRun({"git", "-C", root, "add", "-A"});
        mustRun({"git", "-C", root, "-c", "user.name=bench", "-c", "user.email=bench@example.com", "commit", "-q",
                 "-m", "bench"});
        cfg.consent.gonka = true;
        cfg.consent.repos = {root};
        db = std::move(*journal::DB::Open(base::joinPath(root, ".kov/agent.db")));
        engine::EngineOptions o;
        o.Repo = root;
        o.Cfg = std::move(cfg);
        o.DB = db.get();
        o.APIKey = "sk-lr-bench-key-0123456789";
        o.BaseURL = provider.url();
        auto e = engine::Engine::New(std::move(o));
        if (!e) {
            std::fprintf(stderr, "engine: %s\n", e.error().message().c_str());
            std::exit(1);
        }
        engine = std::move(*e);
    }
    ~Bench() {
        engine->Close();
        (void)base::removeAll(root);
    }
};

void BM_Check(benchmark::State& state) {
    config::Config cfg = config::Default();
    cfg.checks["test"] = config::Check{{"cat", "out.txt"}, 0};
    Bench b(10, cfg);
    (void)base::writeFile(base::joinPath(b.root, "out.txt"), goOutput(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        auto r = b.engine->Check(bg, "test", "", 10);
        if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Check)->Arg(4 << 10)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SandboxCat(benchmark::State& state) {
    const std::string dir = *base::makeTempDir("kov-bench-cat-");
    (void)base::writeFile(base::joinPath(dir, "out.txt"), goOutput(static_cast<size_t>(state.range(0))));
    for (auto _ : state) {
        sandbox::Options o;
        o.Dir = dir;
        o.Argv = {"cat", "out.txt"};
        auto r = sandbox::Run(bg, o);
        if (!r) state.SkipWithError(r.error().message().c_str());
        benchmark::DoNotOptimize(r->Output.size());
    }
    (void)base::removeAll(dir);
}
BENCHMARK(BM_SandboxCat)->Arg(4 << 10)->Arg(32 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

constexpr const char* kFix =
    "```diff\n--- a/calc.py\n+++ b/calc.py\n@@ -1,2 +1,2 @@\n def add(a, b):\n-    return a - b\n+    return a + b\n```\n";

gonka::test::Reply gateYes() {
    nlohmann::json tops = {{{"token", "10240"}, {"logprob", -0.01}}, {{"token", "4484"}, {"logprob", -9.0}}};
    nlohmann::json doc = {
        {"choices",
         {{{"message", {{"content", "Yes"}}},
           {"logprobs",
            {{"content", {{{"token", "10240"}, {"bytes", nlohmann::json::array()}, {"logprob", -0.01}, {"top_logprobs", tops}}}}}}}}},
        {"usage", {{"prompt_tokens", 300}, {"completion_tokens", 1}}},
    };
    return {200, doc.dump()};
}

void BM_Delegation(benchmark::State& state) {
    config::Config cfg = config::Default();
    cfg.checks["test"] = config::Check{{"true"}, 0};
    Bench b(static_cast<size_t>(state.range(0)), cfg);
    double delegations = 0, checks = 0, gitStatus = 0, cpA = 0;
    int n = 0;
    for (auto _ : state) {
        b.provider.script({{200, gonka::test::chatBody(kFix, 500, 50)}, gateYes()});
        engine::DelegateArgs args;
        args.Task = "add must add";
        args.Files = {"calc.py"};
        args.Check = "test";
        args.Type = "bugfix";
        auto start = Clock::now();
        auto r = b.engine->Delegate(bg, 30, args);
        const double took = ms(Clock::now() - start);
        state.SetIterationTime(took / 1000);
        if (!r || r->Status != "applied") {
            state.SkipWithError(r ? r->Reason.c_str() : r.error().message().c_str());
            return;
        }
        state.PauseTiming();
        (void)b.engine->Undo(bg, r->ChangeID);
        // The two sandboxed runs of the check, and the references.
        double runs = 0;
        for (int k = 0; k < 2; ++k) {
            auto s = Clock::now();
            sandbox::Options o;
            o.Dir = b.root;
            o.Argv = {"true"};
            (void)sandbox::Run(bg, o);
            runs += ms(Clock::now() - s);
        }
        const std::string dst = *base::makeTempDir("kov-bench-cp-");
        cpA += timeRun({"cp", "-a", b.root + "/.", dst}, "");
        (void)base::removeAll(dst);
        gitStatus += timeRun({"git", "status", "--porcelain"}, b.root);
        delegations += took;
        checks += runs;
        ++n;
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(state.range(0));
    state.counters["delegation_ms"] = delegations / n;
    state.counters["check_runs_ms"] = checks / n;
    state.counters["added_ms"] = (delegations - checks) / n;
    state.counters["git_status_ms"] = gitStatus / n;
    state.counters["cp_a_ms"] = cpA / n;
}
BENCHMARK(BM_Delegation)->Arg(500)->Arg(5000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
