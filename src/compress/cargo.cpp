// cargo test output: test panics (current and older message layouts),
// failing test names, compiler errors with their source locations, the
// crate-level "could not compile" error and the "test result:" lines.
#include <optional>
#include <unordered_set>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

// Since Rust 1.88 the thread name is followed by the thread id in
// parentheses ("thread 'tests::adds' (16196) panicked at ..."); both forms
// are read.
const RE2& panicCurrent() {
    static const auto re = compilePattern(R"(^thread '([^']+)'(?: \(\d+\))? panicked at (\S+?):(\d+):(\d+):$)");
    return *re;
}
const RE2& panicOlder() {
    static const auto re = compilePattern(R"(^thread '([^']+)'(?: \(\d+\))? panicked at '(.*)', (\S+?):(\d+):(\d+)$)");
    return *re;
}
const RE2& compilerError() {
    static const auto re = compilePattern(R"(^error(?:\[(E\d+)\])?: (.*)$)");
    return *re;
}
const RE2& sourceLocation() {
    static const auto re = compilePattern(R"(^\s*--> (\S+?):(\d+):(\d+)$)");
    return *re;
}
const RE2& summaryLine() {
    static const auto re = compilePattern(R"(^test result: (.*)$)");
    return *re;
}
const RE2& failedTest() {
    static const auto re = compilePattern(R"(^test (\S+) \.\.\. FAILED$)");
    return *re;
}
const RE2& assertionSide() {
    static const auto re = compilePattern(R"(^\s*(left|right): (.*)$)");
    return *re;
}

bool isBlank(std::string_view line) { return base::trimSpace(line).empty(); }

bool isSide(std::string_view line, Match& m) {
    std::string_view s = skipSpace(line);
    return (s.starts_with("left: ") || s.starts_with("right: ")) && search(assertionSide(), line, m);
}

// The panic message that follows a current-layout header, with the two
// sides of a failed assertion appended. Returns the index of the first line
// not used.
std::pair<std::string, size_t> cargoPanicMessage(Lines lines, size_t start) {
    std::string message;
    bool found = false;
    std::vector<std::string> sides;
    size_t j = start;
    Match m;
    for (; j < lines.size(); ++j) {
        std::string_view line = lines[j];
        if (!found) {
            if (isBlank(line)) continue;
            message = std::string(line);
            found = true;
            continue;
        }
        if (!isSide(line, m)) break;
        sides.push_back(std::string(m[1]) + " " + std::string(m[2]));
    }
    if (!sides.empty()) message += ": " + base::join(sides, ", ");
    return {clip(message), j};
}

// A compiler error with the source location found within the next three
// lines; none without a location.
std::optional<Failure> cargoCompileError(Lines lines, size_t i, std::string_view code, std::string_view message,
                                         std::string_view root) {
    Match m;
    for (size_t j = i + 1; j < lines.size() && j <= i + 3; ++j) {
        if (lines[j].find("--> ") == std::string_view::npos || !search(sourceLocation(), lines[j], m)) continue;
        Failure f;
        f.File = relativize(m[1], root);
        f.Line = toInt(m[2]);
        f.Msg = clip(code.empty() ? std::string(message) : std::string(code) + ": " + std::string(message));
        return f;
    }
    return std::nullopt;
}

}  // namespace

Result parseCargo(Lines lines, const Options& options) {
    Result r;
    std::unordered_set<std::string> withFailure;
    std::vector<std::string> harnessFailed;
    std::vector<std::string> summaries;
    std::string buildSummary;
    // A test binary that died (abort, signal) lists no failing test; cargo
    // still says "error: test failed, ..." for it. Those targets are kept so
    // that such a run never reads as clean.
    bool targetHasFailure = false;
    std::vector<std::string> silentTargets;
    Match m;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view body = skipSpace(line);
        if (body.starts_with("Running ") || body.starts_with("Doc-tests ")) {
            targetHasFailure = false;
            continue;
        }
        if (line.starts_with("thread '")) {
            if (search(panicCurrent(), line, m)) {
                r.Parsed = true;
                std::string test(m[1]);
                Failure f{test, relativize(m[2], options.Root), toInt(m[3]), {}, {}};
                auto [message, stop] = cargoPanicMessage(lines, i + 1);
                f.Msg = std::move(message);
                r.Failures.push_back(std::move(f));
                withFailure.insert(std::move(test));
                targetHasFailure = true;
                i = stop - 1;
                continue;
            }
            if (search(panicOlder(), line, m)) {
                r.Parsed = true;
                std::string test(m[1]);
                r.Failures.push_back(Failure{test, relativize(m[3], options.Root), toInt(m[4]), clip(m[2]), {}});
                withFailure.insert(std::move(test));
                targetHasFailure = true;
                continue;
            }
        }
        if (line.starts_with("error") && search(compilerError(), line, m)) {
            if (m[2].starts_with("could not compile")) {
                r.BuildFailed = true;
                buildSummary = "error: " + std::string(m[2]);
            } else if (auto f = cargoCompileError(lines, i, m[1], m[2], options.Root)) {
                r.Parsed = true;
                r.Failures.push_back(std::move(*f));
            } else if (m[1].empty() && (m[2].starts_with("test failed") || m[2].starts_with("doctest failed")) &&
                       !targetHasFailure) {
                silentTargets.push_back(clip(m[2]));
            }
            continue;
        }
        if (line.starts_with("test ")) {
            if (line.starts_with("test result: ") && search(summaryLine(), line, m)) {
                r.Parsed = true;
                summaries.push_back("test result: " + std::string(m[1]));
                continue;
            }
            if (line.ends_with(" ... FAILED") && search(failedTest(), line, m)) {
                harnessFailed.emplace_back(m[1]);
                targetHasFailure = true;
            }
        }
    }
    for (auto& name : harnessFailed) {
        if (withFailure.insert(name).second) r.Failures.push_back(Failure{name, {}, 0, {}, {}});
    }
    if (r.Parsed) {
        for (auto& msg : silentTargets) r.Failures.push_back(Failure{{}, {}, 0, std::move(msg), {}});
    }
    r.Summary = summaries.empty() ? buildSummary : base::join(summaries, "; ");
    return r;
}

}  // namespace kov::compress
