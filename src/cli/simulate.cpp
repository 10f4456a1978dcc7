/*
 * Runs a scenario simulation from the command line. It loads the scenario, takes the seed from it
 * unless a flag overrides it, and uses the given journal path or one inside a temporary directory.
 * When asked, it streams result lines to a file and draws a progress bar on a terminal, then
 * prints the run's summary as text or indented JSON.
 */
#include <unistd.h>

#include <charconv>
#include <fstream>

#include "base/files.hpp"
#include "base/json.hpp"
#include "cli/cli.hpp"
#include "simulate/run.hpp"
#include "simulate/scenario.hpp"

namespace kov::cli {

namespace {

// A whole number of at least min from a flag's value.
Result<std::optional<int64_t>> wholeFlag(const Values& values, const std::string& flag, int64_t min) {
    auto it = values.find(flag);
    // An absent flag is an empty optional, not an error, so the caller keeps its default.
    if (it == values.end()) return std::optional<int64_t>();
    int64_t v = 0;
    const std::string& s = it->second;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole value must parse: "12x" stops early and fails. "-1" for --seed fails the minimum.
    // The bad value is quoted as JSON so blanks stay visible.
    if (ec != std::errc() || end != s.data() + s.size() || v < min) {
        return errorf("{} wants a whole number of at least {}, not {}", flag, min, base::writeJson(base::Json(s)));
    }
    return std::optional<int64_t>(v);
}

}  // namespace

Status simulateCommand(const Values& values, const Flags& flags, const Args& args, Env& env) {
    if (args.size() != 1) return Error("simulate needs one scenario file: kov-mcp simulate SCENARIO.yaml");
    const simulate::Scenario scenario = TRY(simulate::LoadScenario(args.front()));
    simulate::Options o;
    o.seed = scenario.seed;
    // Unlike --requests, --seed accepts 0.
    if (auto seed = TRY(wholeFlag(values, "--seed", 0))) o.seed = static_cast<uint64_t>(*seed);
    if (auto requests = TRY(wholeFlag(values, "--requests", 1))) o.requests = *requests;

    // Declared at function scope so the directory holding the journal lives until Run has
    // finished.
    std::optional<base::TempDir> scratch;
    if (auto it = values.find("--journal"); it != values.end()) {
        o.journal = it->second;
    } else {
        scratch.emplace(TRY(base::TempDir::create("kov-simulate-")));
        o.journal = base::joinPath(scratch->path(), ".kov/agent.db");
    }

    // Declared outside the if because Run writes through the o.lines pointer to this stream.
    std::ofstream lines;
    if (auto it = values.find("--out"); it != values.end()) {
        lines.open(it->second, std::ios::binary | std::ios::trunc);
        if (!lines) return errorf("{}: cannot write", it->second);
        o.lines = &lines;
    }
    // A progress bar only where a person watches.
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    if (terminal) {
        o.progress = [&env](int64_t done, int64_t total) {
            constexpr int kWidth = 30;
            // For example, done 15 of total 60 gives 15*30/60 = 7 filled cells and 23 dots.
            const int filled = static_cast<int>(done * kWidth / total);
            *env.Stderr << "\r[" << std::string(static_cast<size_t>(filled), '#')
                        << std::string(static_cast<size_t>(kWidth - filled), '.') << "] " << done << "/" << total
                        << (done == total ? "\n" : "") << std::flush;
        };
    }

    const simulate::Summary summary = TRY(simulate::Run(Context::background(), scenario, o));
    if (o.lines) {
        // Closing flushes the buffer, so a late write error shows up in the check that follows.
        lines.close();
        if (!lines) return errorf("{}: write failed", values.at("--out"));
    }
    if (flags.contains("--json")) {
        *env.Stdout << base::writeJsonIndented(summary.toJson()) << "\n";
    } else {
        *env.Stdout << summary.text();
    }
    return {};
}

}  // namespace kov::cli
