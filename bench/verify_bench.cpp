// What a delegation spends verifying, beyond its model calls: a work copy,
// the check on the unchanged tree and on the candidate in that copy, the
// copy's removal; against two warm in-place runs of the same check in the
// same sandbox, measured in the same run (the machine is noisy: read the
// ratios). Each toolchain's project is generated here and runs offline:
//   go      a module of 36 packages, each with functions and a test
//   cargo   a crate of 120 functions and 120 tests
//   pytest  40 modules with their tests
//   vitest  40 modules tested by 8 test files, with the vitest pinned
//           beside the end-to-end tests (npm ci in tests/node); vitest forks
//           one worker process per test file, so a file per module would
//           make each run cost seconds per module on a small machine
// "own_path" repeats the delegation the way copies ran before they were
// shown at the repository's path, without the user's build products.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/confined.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "must_run.hpp"
#include "sandbox/sandbox.hpp"
#include "workcopy/workcopy.hpp"

namespace kov::bench {
namespace {

using Clock = std::chrono::steady_clock;
const Context bg = Context::background();

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void write(const std::string& root, const std::string& rel, const std::string& text) {
    if (!base::writeUnder(root, rel, text)) std::exit(1);
}

struct Project {
    std::string name;
    std::vector<std::string> argv;
    void (*generate)(const std::string& root);
};

void goModule(const std::string& root) {
    write(root, "go.mod", "module example.com/gen\n\ngo 1.19\n");
    for (int p = 0; p < 36; ++p) {
        const std::string pkg = "p" + std::to_string(p);
        std::string src = "package " + pkg + "\n\n";
        std::string test = "package " + pkg + "\n\nimport \"testing\"\n\n";
        for (int f = 0; f < 8; ++f) {
            const std::string fn = "F" + std::to_string(f);
            src += "func " + fn + "(a, b int) int { return a*" + std::to_string(f + 1) + " + b }\n";
            test += "func Test" + fn + "(t *testing.T) {\n\tif " + fn + "(1, 2) != " + std::to_string(f + 3) +
                    " {\n\t\tt.Fatal(\"wrong\")\n\t}\n}\n";
        }
        write(root, pkg + "/" + pkg + ".go", src);
        write(root, pkg + "/" + pkg + "_test.go", test);
    }
}

void cargoCrate(const std::string& root) {
    write(root, "Cargo.toml", "[package]\nname = \"gen\"\nversion = \"0.1.0\"\nedition = \"2021\"\n");
    write(root, ".gitignore", "target/\n");
    std::string lib;
    for (int m = 0; m < 6; ++m) {
        lib += "pub mod m" + std::to_string(m) + " {\n";
        for (int f = 0; f < 20; ++f) {
            const std::string fn = "f" + std::to_string(f);
            lib += "    pub fn " + fn + "(a: u64, b: u64) -> u64 { a * " + std::to_string(f + 1) + " + b }\n";
        }
        lib += "    #[cfg(test)]\n    mod tests {\n";
        for (int f = 0; f < 20; ++f) {
            lib += "        #[test] fn t" + std::to_string(f) + "() { assert_eq!(super::f" + std::to_string(f) +
                   "(1, 2), " + std::to_string(f + 3) + "); }\n";
        }
        lib += "    }\n}\n";
    }
    write(root, "src/lib.rs", lib);
}

void pytestProject(const std::string& root) {
    write(root, ".gitignore", "__pycache__/\n.pytest_cache/\n");
    write(root, "pytest.ini", "[pytest]\npythonpath = .\n");
    for (int m = 0; m < 40; ++m) {
        const std::string mod = "mod" + std::to_string(m);
        write(root, "pkg/" + mod + ".py", "def add(a, b):\n    return a + b + " + std::to_string(m) + "\n");
        write(root, "tests/test_" + mod + ".py",
              "from pkg." + mod + " import add\n\ndef test_add():\n    assert add(1, 2) == " + std::to_string(m + 3) +
                  "\n");
    }
    write(root, "pkg/__init__.py", "");
}

std::string vitestModules() {
    return std::string(KOV_SOURCE_DIR) + "/tests/node/node_modules";
}

void vitestProject(const std::string& root) {
    write(root, ".gitignore", "node_modules/\n");
    write(root, "package.json", "{\"name\": \"gen\", \"type\": \"module\", \"private\": true}\n");
    for (int t = 0; t < 8; ++t) {
        std::string imports = "import { test, expect } from 'vitest';\n", tests;
        for (int m = t * 5; m < t * 5 + 5; ++m) {
            const std::string mod = "mod" + std::to_string(m);
            write(root, "src/" + mod + ".js", "export const add = (a, b) => a + b + " + std::to_string(m) + ";\n");
            imports += "import { add as " + mod + " } from './" + mod + ".js';\n";
            tests += "test('" + mod + "', () => expect(" + mod + "(1, 2)).toBe(" + std::to_string(m + 3) + "));\n";
        }
        write(root, "src/group" + std::to_string(t) + ".test.js", imports + tests);
    }
    mustRun({"cp", "-a", vitestModules(), root + "/node_modules"});
}

struct Fixture {
    std::string root;
    explicit Fixture(const Project& p) : root(*base::makeTempDir("kov-bench-" + p.name + "-")) {
        p.generate(root);
        mustRun({"git", "init", "-q"}, root);
        // The user's own run: it warms what that user's tree and caches hold.
        base::ProcessOptions warm;
        warm.argv = p.argv;
        warm.dir = root;
        // A helper a runner leaves behind (esbuild's service) may hold the
        // output open after the run.
        warm.outputGrace = std::chrono::seconds(2);
        auto r = base::runProcess(bg, warm);
        if (!r || !r->success()) {
            std::fprintf(stderr, "%s: the warm-up run failed:\n%s%s\n", p.name.c_str(), r ? r->out.c_str() : "",
                         r ? r->err.c_str() : r.error().message().c_str());
            std::exit(1);
        }
    }
    ~Fixture() { (void)base::removeAll(root); }
};

double check(const Project& p, const std::string& repo, const workcopy::Copy* copy, bool atRepoPath) {
    sandbox::Options o;
    o.Argv = p.argv;
    o.Timeout = std::chrono::minutes(10);
    o.Dir = repo;
    if (copy && atRepoPath) {
        o.Source = copy->Dir;
        o.ReadThrough = copy->ReadThrough;
    } else if (copy) {
        o.Dir = copy->Dir;
    }
    const auto start = Clock::now();
    auto r = sandbox::Run(bg, o);
    if (!r || r->ExitCode != 0) {
        std::fprintf(stderr, "%s failed in the sandbox:\n%s\n", p.name.c_str(),
                     r ? r->Output.c_str() : r.error().message().c_str());
        std::exit(1);
    }
    return seconds(Clock::now() - start);
}

// One delegation's verification: copy, base run, a declared file restored
// (as before every attempt), candidate run, removal.
double delegation(const Project& p, const std::string& repo, bool atRepoPath) {
    const auto start = Clock::now();
    auto copy = workcopy::Create(bg, repo, sandbox::ReadThroughCandidates({"node_modules"}));
    if (!copy) std::exit(1);
    check(p, repo, &*copy, atRepoPath);
    const std::string first = (p.name == "go" ? "p0/p0.go" : p.name == "cargo" ? "src/lib.rs"
                               : p.name == "pytest" ? "pkg/mod0.py" : "src/mod0.js");
    auto state = base::readStateUnder(repo, first);
    if (!state || !copy->Restore(first, *state)) std::exit(1);
    check(p, repo, &*copy, atRepoPath);
    (void)copy->Remove();
    return seconds(Clock::now() - start);
}

void BM_Verify(benchmark::State& state, const Project& p) {
    if (p.name == "vitest" && !base::pathExists(vitestModules() + "/vitest")) {
        state.SkipWithError("vitest is not installed in tests/node");
        return;
    }
    Fixture f(p);
    double inPlace = 0, copied = 0, ownPath = 0;
    int rounds = 0;
    for (auto _ : state) {
        inPlace += check(p, f.root, nullptr, true) + check(p, f.root, nullptr, true);
        copied += delegation(p, f.root, true);
        // Before, node_modules was a link to the user's; without it a
        // vitest copy at its own path has nothing to run.
        if (p.name != "vitest") ownPath += delegation(p, f.root, false);
        ++rounds;
        state.SetIterationTime(copied / rounds);
    }
    state.counters["in_place_2x_s"] = inPlace / rounds;
    state.counters["delegation_s"] = copied / rounds;
    state.counters["ratio"] = copied / inPlace;
    if (ownPath > 0) state.counters["own_path_ratio"] = ownPath / inPlace;
}

const Project kProjects[] = {
    {"go", {"go", "test", "./..."}, goModule},
    {"cargo", {"cargo", "test", "--offline", "-q"}, cargoCrate},
    {"pytest", {"pytest", "-q"}, pytestProject},
    {"vitest", {"node", "node_modules/vitest/vitest.mjs", "run"}, vitestProject},
};

}  // namespace
}  // namespace kov::bench

int main(int argc, char** argv) {
    for (const auto& p : kov::bench::kProjects) {
        benchmark::RegisterBenchmark(("BM_Verify/" + p.name).c_str(), kov::bench::BM_Verify, p)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
