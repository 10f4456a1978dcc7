// Whether a run reached its runner's own end. A run that stopped early (a
// test binary that panicked or did not build, a collection error, cargo
// stopping at its first failing target, a test file that failed to load)
// says nothing about the tests it never reached; the verdict must not take
// their absence for a pass.
//
// Each runner's rule reads only the lines that end or break a run, apart
// from the parsers, so the failures a parser reads and what the run reached
// are worked out independently.
#include <fmt/format.h>

#include "compress/internal.hpp"

namespace kov::compress {

namespace {

void stop(Result& r, std::string why) {
    if (!r.Complete) return;  // the first reason found is kept
    r.Complete = false;
    r.Stopped = std::move(why);
}

// go test prints each package's output as one block ended by its package
// line. A package whose test binary panicked (a panic ends the binary, so
// the tests after it never run), did not build, or failed with no failing
// test (a panic in init, a flag its binary refused, TestMain) did not run
// all of its tests.
void goReach(Result& r, Lines lines) {
    static const auto packageFail = compilePattern(R"(^FAIL\s+(\S+)(?:\s+(.*))?$)");
    bool testFailed = false;
    bool panicked = false;
    bool timedOut = false;
    Match m;
    for (auto line : lines) {
        std::string_view body = skipSpace(line);
        if (startsWith(body, "--- FAIL: ")) {
            testFailed = true;
        } else if (startsWith(line, "panic: ")) {
            panicked = true;
            timedOut = timedOut || startsWith(line, "panic: test timed out after ");
        } else if (startsWith(line, "ok  ") || startsWith(line, "ok\t")) {
            testFailed = panicked = timedOut = false;
        } else if (startsWith(line, "FAIL") && line.size() > 4 && isSpace(line[4]) && search(*packageFail, line, m)) {
            const std::string pkg(m[1]);
            const std::string_view rest = m[2];
            if (rest.find("[build failed]") != std::string_view::npos ||
                rest.find("[setup failed]") != std::string_view::npos) {
                stop(r, fmt::format("{} did not build", pkg));
            } else if (timedOut) {
                stop(r, fmt::format("{} timed out", pkg));
            } else if (panicked) {
                stop(r, fmt::format("a panic ended {}'s tests", pkg));
            } else if (!testFailed) {
                stop(r, fmt::format("{} failed outside its tests", pkg));
            }
            testFailed = panicked = timedOut = false;
        }
    }
}

// pytest ends every session with its summary line ("== 2 failed, 3 passed in
// 0.12s ==", or the same without the rule under -q); before it, a line says
// why a session was cut short.
void pytestReach(Result& r, Lines lines) {
    static const auto collection = compilePattern(R"(Interrupted: (\d+) errors? during collection)");
    static const auto maxfail = compilePattern(R"(stopping after (\d+) failures?)");
    static const auto summary = compilePattern(
        R"(\b(?:passed|failed|errors?|skipped|deselected|xfailed|xpassed|warnings?|no tests ran)\b.* in [\d.]+s\b)");
    bool summarised = false;
    Match m;
    for (auto line : lines) {
        if (line.find("Interrupted: ") != std::string_view::npos && search(*collection, line, m)) {
            stop(r, fmt::format("{} error(s) during collection stopped the session before its tests ran", m[1]));
        } else if (line.find("stopping after ") != std::string_view::npos && search(*maxfail, line, m)) {
            stop(r, fmt::format("pytest stopped after {} failure(s) (-x or --maxfail)", m[1]));
        } else if (startsWith(line, "INTERNALERROR>")) {
            stop(r, "pytest hit an internal error");
        } else if (line.find("KeyboardInterrupt") != std::string_view::npos) {
            stop(r, "the session was interrupted");
        } else if (line.find(" in ") != std::string_view::npos && search(*summary, line)) {
            summarised = true;
        }
    }
    if (!summarised) stop(r, "the session ended without its summary line");
}

// cargo test runs one test target after another and, without
// --no-fail-fast, stops at the first that fails; with it, the end lists the
// failed targets ("error: 2 targets failed:"). A target whose process
// crashed did not run its remaining tests either way.
void cargoReach(Result& r, Lines lines) {
    static const auto targetFailed = compilePattern(R"(^error: test failed, to rerun pass `([^`]*)`)");
    static const auto crashed = compilePattern(R"(process didn't exit successfully: .*\((signal: [^)]*)\))");
    std::string firstFailed;
    bool listed = false;
    Match m;
    for (auto line : lines) {
        if (startsWith(line, "error: test failed") && search(*targetFailed, line, m)) {
            if (firstFailed.empty()) firstFailed = std::string(m[1]);
        } else if (line.find("didn't exit successfully") != std::string_view::npos && search(*crashed, line, m)) {
            stop(r, fmt::format("a test process crashed ({}) before its remaining tests ran", m[1]));
        } else if (startsWith(line, "error: ") && line.find(" failed:") != std::string_view::npos &&
                   (line.find(" targets failed:") != std::string_view::npos ||
                    line.find(" target failed:") != std::string_view::npos)) {
            listed = true;
        }
    }
    if (!firstFailed.empty() && !listed) {
        stop(r, fmt::format("cargo stopped at the first failing test target ({}); later targets did not run",
                            firstFailed));
    }
}

// Jest and Vitest run every test file; one that fails to load runs none of
// its tests. Both end with their count of files ("Test Suites:", "Test
// Files").
void jestReach(Result& r, Lines lines) {
    static const auto vitestLoadFailed = compilePattern(R"(^\s*(?:FAIL|×)\s+(\S+) \[ \S+ \]$)");
    static const auto jestFile = compilePattern(R"(^\s*FAIL\s+(\S+))");
    std::string file;
    bool summarised = false;
    Match m;
    for (auto line : lines) {
        std::string_view body = skipSpace(line);
        if (startsWith(body, "Test Suites: ") || startsWith(body, "Test Files ")) {
            summarised = true;
        } else if (line.ends_with(" ]") && search(*vitestLoadFailed, line, m)) {
            stop(r, fmt::format("{} failed to load, so none of its tests ran", m[1]));
        } else if (startsWith(body, "FAIL") && search(*jestFile, line, m)) {
            file = std::string(m[1]);
        } else if (startsWith(body, "● Test suite failed to run")) {
            stop(r, fmt::format("{} failed to load, so none of its tests ran", file.empty() ? "a test file" : file));
        }
    }
    if (!summarised) stop(r, "the run ended without its summary of test files");
}

// Maven stops the reactor at the first module that fails and skips the
// rest, listing them as SKIPPED in its summary.
void mavenReach(Result& r, Lines lines) {
    static const auto skipped = compilePattern(R"(^\[INFO\] (.+?) \.+ SKIPPED$)");
    Match m;
    for (auto line : lines) {
        if (line.ends_with(" SKIPPED") && search(*skipped, line, m)) {
            stop(r, fmt::format("the build stopped before module {}", m[1]));
        }
    }
}

}  // namespace

void markReach(Result& r, Lines lines) {
    if (r.Runner == "go") goReach(r, lines);
    else if (r.Runner == "pytest") pytestReach(r, lines);
    else if (r.Runner == "cargo") cargoReach(r, lines);
    else if (r.Runner == "jest" || r.Runner == "vitest") jestReach(r, lines);
    else if (r.Runner == "maven") mavenReach(r, lines);
    // Code that does not build reached none of the tests that need it.
    if (r.BuildFailed) stop(r, "the code did not build");
}

}  // namespace kov::compress
