// cargo test and rustc output: test panics (current and older message
// layouts), tests that did not panic as they should, failing doc-tests,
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
// The name may hold blanks (a doc-test is named by its file, item and line)
// and carries " - should panic" for a test that must panic.
const RE2& failedTest() {
    static const auto re = compilePattern(R"(^test (.+?)(?: - should panic)? \.\.\. FAILED$)");
    return *re;
}
const RE2& assertionSide() {
    static const auto re = compilePattern(R"(^\s*(left|right): (.*)$)");
    return *re;
}
// The header of one failed test's captured output.
const RE2& outputHeader() {
    static const auto re = compilePattern(R"(^---- (.+) stdout ----$)");
    return *re;
}
// A #[should_panic] test that returned normally.
const RE2& didNotPanic() {
    static const auto re = compilePattern(R"(^note: test did not panic as expected(?: at (\S+?):(\d+):(\d+))?$)");
    return *re;
}
// A doc-test's name: the file, the documented item and the line of the
// code block.
const RE2& docTestName() {
    static const auto re = compilePattern(R"(^(\S+) - .* \(line (\d+)\)$)");
    return *re;
}
const RE2& failedCount() {
    static const auto re = compilePattern(R"(\b(\d+) failed\b)");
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

// The names under a "failures:" line that lists them (four blanks, then the
// name), up to the first line that is not such a name.
size_t readFailureList(Lines lines, size_t i, std::vector<std::string>& names) {
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
        std::string_view line = lines[j];
        if (!line.starts_with("    ") || isBlank(line)) break;
        names.push_back(std::string(base::trimSpace(line)));
    }
    return j - 1;
}

}  // namespace

Result parseCargo(Lines lines, const Options& options) {
    Result r;
    std::unordered_set<std::string> withFailure;
    // Tests the harness reports as failed: its "failures:" lists and its
    // "... FAILED" lines, in order.
    std::vector<std::string> harnessFailed;
    std::vector<std::string> summaries;
    std::string buildSummary;
    int statedFailed = 0;
    // The test whose captured output is being read ("---- name stdout ----"),
    // empty outside one. A doc-test runs as thread 'main' in a generated
    // file, so its failure takes the name, file and line of the doc-test.
    std::string section;
    std::string sectionFile;
    int sectionLine = 0;
    // A test binary that died (abort, signal) lists no failing test; cargo
    // still says "error: test failed, ..." for it. Those targets are kept so
    // that such a run never reads as clean.
    bool targetHasFailure = false;
    std::vector<std::string> silentTargets;
    Match m;
    // A panic in a doc-test is placed in the generated program; the doc-test's
    // own file and line replace it. A compile error keeps its location,
    // which rustdoc gives in the real file.
    auto addTestFailure = [&](Failure f, bool placedBySection) {
        if (!section.empty() && f.Test != section) {
            f.Test = section;
            if (placedBySection && !sectionFile.empty()) {
                f.File = sectionFile;
                f.Line = sectionLine;
            }
        }
        withFailure.insert(f.Test);
        r.Failures.push_back(std::move(f));
        targetHasFailure = true;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view body = skipSpace(line);
        if (body.starts_with("Running ") || body.starts_with("Doc-tests ")) {
            targetHasFailure = false;
            section.clear();
            continue;
        }
        if (line.starts_with("---- ") && search(outputHeader(), line, m)) {
            section = std::string(m[1]);
            sectionFile.clear();
            sectionLine = 0;
            if (search(docTestName(), section, m)) {
                sectionFile = relativize(m[1], options.Root);
                sectionLine = toInt(m[2]);
            }
            continue;
        }
        if (line == "failures:") {
            section.clear();
            i = readFailureList(lines, i, harnessFailed);
            continue;
        }
        if (line.starts_with("thread '")) {
            if (search(panicCurrent(), line, m)) {
                r.Parsed = true;
                Failure f{std::string(m[1]), relativize(m[2], options.Root), toInt(m[3]), {}, {}};
                auto [message, stop] = cargoPanicMessage(lines, i + 1);
                f.Msg = std::move(message);
                addTestFailure(std::move(f), true);
                i = stop - 1;
                continue;
            }
            if (search(panicOlder(), line, m)) {
                r.Parsed = true;
                addTestFailure(Failure{std::string(m[1]), relativize(m[3], options.Root), toInt(m[4]), clip(m[2]), {}},
                               true);
                continue;
            }
        }
        if (!section.empty() && line.starts_with("note: test did not panic") && search(didNotPanic(), line, m)) {
            r.Parsed = true;
            addTestFailure(Failure{section, relativize(m[1], options.Root), toInt(m[2]), "test did not panic as expected", {}},
                           false);
            continue;
        }
        if (line.starts_with("error") && search(compilerError(), line, m)) {
            if (m[2].starts_with("could not compile")) {
                r.BuildFailed = true;
                buildSummary = "error: " + std::string(m[2]);
            } else if (auto f = cargoCompileError(lines, i, m[1], m[2], options.Root)) {
                r.Parsed = true;
                if (section.empty()) {
                    // The code did not compile, whatever the tool (cargo, or
                    // rustc alone, which prints no "could not compile").
                    r.BuildFailed = true;
                    r.Failures.push_back(std::move(*f));
                } else if (!withFailure.count(section)) {
                    // A doc-test that does not compile is one failed test.
                    addTestFailure(std::move(*f), false);
                }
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
                statedFailed += sumOfMatches(failedCount(), m[1]);
                section.clear();
                continue;
            }
            if (line.ends_with(" ... FAILED") && search(failedTest(), line, m)) {
                harnessFailed.emplace_back(m[1]);
                targetHasFailure = true;
            }
        }
    }
    for (auto& name : harnessFailed) {
        if (!withFailure.insert(name).second) continue;
        Failure f{name, {}, 0, {}, {}};
        if (search(docTestName(), name, m)) {
            f.File = relativize(m[1], options.Root);
            f.Line = toInt(m[2]);
        }
        r.Failures.push_back(std::move(f));
    }
    if (r.Parsed) {
        addUnlistedFailures(r, statedFailed, {});
        for (auto& msg : silentTargets) r.Failures.push_back(Failure{{}, {}, 0, std::move(msg), {}});
    }
    r.Summary = summaries.empty() ? buildSummary : base::join(summaries, "; ");
    return r;
}

}  // namespace kov::compress
