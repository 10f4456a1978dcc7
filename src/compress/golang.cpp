// go test and go vet output: failing tests with their own reported lines,
// panics with their first project frames, compile and vet errors, and the
// package lines for the summary.
//
// Each line is first screened with a cheap test of the text a pattern must
// begin with or contain; RE2 runs only on the candidates, and the test-start
// and test-result lines that make up most of a verbose run are read by hand.
//
// State is kept per package (go test prints each package's output as one
// block, ended by its "ok" or "FAIL" line): a test gets an entry only once it
// has reported a line or failed, a passing test's entry goes at its result
// line, and at the package line the failed tests become failures and the
// entries are dropped. So memory follows the failures, not the number of
// tests in the run (apart from one outcome per test of the package being
// read, for the counts).
//
// A failing test is one failure, however many lines it reported: the first
// location it names, and its messages (with the lines each continues on)
// joined. The summary counts tests as the runner prints their results,
// leaving out a parent whose sub-tests report their own.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

const RE2& testMessage() {
    static const auto re = compilePattern(R"(^\s+(\S+\.go):(\d+): (.*)$)");
    return *re;
}
const RE2& compileError() {
    static const auto re = compilePattern(R"(^(\S+\.go):(\d+):(\d+): (.*)$)");
    return *re;
}
const RE2& packageLine() {
    static const auto re = compilePattern(R"(^(FAIL|ok)\s+(\S+)\s+(.*)$)");
    return *re;
}
const RE2& panicLine() {
    static const auto re = compilePattern(R"(^panic: (.*?)(?: \[recovered[^\]]*\])?$)");
    return *re;
}
const RE2& stackFrame() {
    static const auto re = compilePattern(R"(^\t(\S+\.go):(\d+))");
    return *re;
}

std::string_view runOfNonSpace(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && !isSpace(s[n])) ++n;
    return s.substr(0, n);
}

// The hot lines are matched by hand, exactly as their patterns would:
// "^\s*=== (RUN|CONT|NAME)\s+(\S+)" gives the keyword and the name.
bool isTestStart(std::string_view line, std::string_view& keyword, std::string_view& name) {
    std::string_view s = skipSpace(line);
    if (!startsWith(s, "=== ")) return false;
    s.remove_prefix(4);
    size_t n = startsWith(s, "RUN") ? 3 : (startsWith(s, "CONT") || startsWith(s, "NAME")) ? 4 : 0;
    if (n == 0 || s.size() == n || !isSpace(s[n])) return false;
    keyword = s.substr(0, n);
    name = runOfNonSpace(skipSpace(s.substr(n)));
    return !name.empty();
}

// "^\s*--- (FAIL|PASS|SKIP): (\S+) \(" gives the outcome and the name: the
// name runs to the first white space, which must be a blank before "(".
bool isTestResult(std::string_view line, std::string_view& outcome, std::string_view& name) {
    std::string_view s = skipSpace(line);
    if (s.size() < 13 || !startsWith(s, "--- ") || s[8] != ':' || s[9] != ' ') return false;
    outcome = s.substr(4, 4);
    if (!startsWith(outcome, "FAIL") && !startsWith(outcome, "PASS") && !startsWith(outcome, "SKIP")) return false;
    name = runOfNonSpace(s.substr(10));
    std::string_view after = s.substr(10 + name.size());
    return !name.empty() && startsWith(after, " (");
}

bool isPackageLine(std::string_view line, Match& m) {
    return (startsWith(line, "FAIL") || startsWith(line, "ok")) && search(packageLine(), line, m);
}

struct TestInfo {
    std::vector<uint32_t> messageLines;  // indices of the test's own reported lines
    std::optional<Failure> panic;
    bool failed = false;
};

// Test results by outcome, each test counted once and a parent not at all
// once one of its sub-tests has reported.
struct TestCounts {
    int64_t failed = 0;
    int64_t passed = 0;
    int64_t skipped = 0;

    int64_t& of(char outcome) { return outcome == 'F' ? failed : outcome == 'P' ? passed : skipped; }
    bool any() const { return failed + passed + skipped > 0; }
};

struct GoState {
    std::string root;
    bool buildOnly = false;
    std::string_view errorPackage;  // from the latest "# package" header
    bool errorPackageReported = false;
    std::string_view currentName;  // the test of the latest start or result line
    // The package being read: its tests with an entry, and its failed tests
    // in order of first failure.
    std::unordered_map<std::string_view, TestInfo> tests;
    std::vector<std::string_view> failedTests;
    // The outcome of each test of the package that reported one ('F', 'P',
    // 'S'), or 'x' for a parent left out of the counts; and the parents
    // whose sub-tests reported before they did.
    std::unordered_map<std::string_view, char> outcomes;
    std::unordered_set<std::string_view> parentsWithResults;
    TestCounts counts;
    int packages = 0;
    // Whether the package has shown a failure of its own yet, and the panic
    // it had outside any test.
    bool packageHasFailure = false;
    std::optional<Failure> strayPanic;

    std::vector<Failure> testFailures;
    std::vector<Failure> compileErrors;
    std::vector<Failure> packageFailures;
    std::vector<std::string> packageLines;
    int passedPackages = 0;
    bool parsed = false;
    bool buildFailed = false;

    TestInfo& current() { return tests[currentName]; }
    void countResult(std::string_view name, char outcome);
    void markFailed() {
        packageHasFailure = true;
        TestInfo& t = current();
        if (!t.failed) {
            t.failed = true;
            failedTests.push_back(currentName);
        }
    }
    // A test that passed or was skipped reports nothing: its entry goes.
    void testPassed(std::string_view name) {
        auto it = tests.find(name);
        if (it != tests.end() && !it->second.failed) tests.erase(it);
    }

    // The module path of root/go.mod, read once when a test message needs
    // it; empty when there is none.
    std::optional<std::string> module;
    std::string packageDir(std::string_view pkg);

    size_t consume(Lines lines, size_t i);
    size_t consumePanic(Lines lines, size_t i, std::string_view message);
    void packageEnded(std::string_view kind, std::string_view pkg, std::string_view rest);
    void flushTests(Lines lines, std::string_view pkg = {});
    Result result(Lines lines);
};

std::string readModulePath(const std::string& root) {
    auto text = base::readRegular(base::joinPath(root, "go.mod"), 1 << 20);
    if (!text) return "";
    for (auto line : base::split(*text, '\n')) {
        line = base::trimSpace(line);
        if (!line.starts_with("module ")) continue;
        std::string path(base::trimSpace(line.substr(7)));
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
        return path;
    }
    return "";
}

// The directory of a package of the root's module, relative to the root
// ("" for the module's own package); none for a package of another module.
std::string GoState::packageDir(std::string_view pkg) {
    if (!module) module = readModulePath(root);
    if (module->empty() || pkg.empty()) return "-";
    if (pkg == *module) return "";
    if (pkg.size() > module->size() && pkg.starts_with(*module) && pkg[module->size()] == '/') {
        return std::string(pkg.substr(module->size() + 1));
    }
    return "-";
}

void GoState::countResult(std::string_view name, char outcome) {
    auto [it, fresh] = outcomes.emplace(name, outcome);
    if (!fresh) return;  // a test reports one result
    if (parentsWithResults.count(name)) {
        it->second = 'x';  // its sub-tests reported first
    } else {
        counts.of(outcome)++;
    }
    size_t slash = name.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return;
    std::string_view parent = name.substr(0, slash);
    auto p = outcomes.find(parent);
    if (p == outcomes.end()) {
        parentsWithResults.insert(parent);
    } else if (p->second != 'x') {
        counts.of(p->second)--;
        p->second = 'x';
    }
}

// "file:line function" → (file, line).
std::pair<std::string, int> splitFrame(std::string_view frame) {
    std::string_view loc = frame.substr(0, frame.find(' '));
    size_t colon = loc.rfind(':');
    if (colon == std::string_view::npos) return {std::string(loc), 0};
    return {std::string(loc.substr(0, colon)), toInt(loc.substr(colon + 1))};
}

size_t GoState::consume(Lines lines, size_t i) {
    std::string_view line = lines[i];
    std::string_view word;
    std::string_view name;
    if (isTestStart(line, word, name)) {
        parsed = true;
        currentName = name;
        return i;
    }
    if (isTestResult(line, word, name)) {
        parsed = true;
        currentName = name;
        countResult(name, word[0]);
        if (startsWith(word, "FAIL")) {
            markFailed();
        } else {
            testPassed(name);
        }
        return i;
    }
    Match m;
    if (startsWith(line, "panic: ") && search(panicLine(), line, m)) {
        parsed = true;
        return consumePanic(lines, i, m[1]);
    }
    bool mentionsGoFile = line.find(".go:") != std::string_view::npos;
    if (mentionsGoFile && !currentName.empty() && !line.empty() && isSpace(line[0])) {
        // An indented line can match no later rule, so whether it really is
        // a message is only worked out for tests that fail.
        current().messageLines.push_back(static_cast<uint32_t>(i));
        return i;
    }
    if (startsWith(line, "# ")) {
        // "# example.com/m" heads the compile or vet errors of a package.
        errorPackage = runOfNonSpace(line.substr(2));
        errorPackageReported = false;
        return i;
    }
    // go vet prefixes "vet: " to the errors of a package it could not type
    // check: the code does not compile.
    bool vetCouldNotCheck = startsWith(line, "vet: ");
    std::string_view errorLine = vetCouldNotCheck ? line.substr(5) : line;
    if (mentionsGoFile && search(compileError(), errorLine, m)) {
        parsed = true;
        packageHasFailure = true;
        compileErrors.push_back(Failure{{}, relativize(m[1], root), toInt(m[2]), clip(m[4]), {}});
        if (vetCouldNotCheck || buildOnly) {
            buildFailed = true;
            // go build prints no package line of its own: the header names
            // the package that failed.
            if (buildOnly && !errorPackage.empty() && !errorPackageReported) {
                packageLines.push_back(fmt::format("FAIL {} [build failed]", errorPackage));
                errorPackageReported = true;
            }
        }
        return i;
    }
    if (isPackageLine(line, m)) {
        parsed = true;
        packageEnded(m[1], m[2], m[3]);
        flushTests(lines, m[2]);
    }
    return i;
}

void GoState::packageEnded(std::string_view kind, std::string_view pkg, std::string_view rest) {
    packages++;
    if (kind == "ok") {
        passedPackages++;
    } else {
        std::string text = fmt::format("FAIL {}", pkg);
        bool broken = rest.find("[build failed]") != std::string_view::npos ||
                      rest.find("[setup failed]") != std::string_view::npos;
        if (broken) {
            buildFailed = true;
            text += " [build failed]";
        } else if (!packageHasFailure) {
            // The package failed without a failing test (TestMain exiting, a
            // panic outside any test, a timeout): report the package itself,
            // or the panic that ended it, so the run does not read as clean.
            if (strayPanic) {
                packageFailures.push_back(*strayPanic);
            } else {
                packageFailures.push_back(Failure{{}, {}, 0, clip(text), {}});
            }
        }
        packageLines.push_back(std::move(text));
    }
    packageHasFailure = false;
    strayPanic.reset();
}

// The text of a test's message line and of the lines it continues on
// (indented deeper than the line itself), as one line. Assertion helpers
// print the message on the continuation lines in labelled columns; the
// labels that only repeat the location and the test name are left out.
std::string messageText(Lines lines, size_t at, std::string_view first) {
    constexpr size_t kMostLines = 24;
    std::string text(base::trimSpace(first));
    const size_t indent = lines[at].size() - skipSpace(lines[at]).size();
    for (size_t j = at + 1; j < lines.size() && j <= at + kMostLines && text.size() <= kMaxMessage; ++j) {
        std::string_view line = lines[j];
        std::string_view body = skipSpace(line);
        if (line.size() - body.size() <= indent && !body.empty()) break;
        if (body.empty()) continue;
        std::string_view keyword;
        std::string_view name;
        if (isTestStart(line, keyword, name) || isTestResult(line, keyword, name)) break;
        if (body.starts_with("Error Trace:") || body.starts_with("Test:")) continue;
        if (!text.empty()) text += ' ';
        // Columns are padded with tabs and blanks: one blank is enough.
        bool blank = false;
        for (char c : body) {
            if (isSpace(c)) {
                blank = true;
                continue;
            }
            if (blank && !text.empty() && text.back() != ' ') text += ' ';
            blank = false;
            text += c;
        }
    }
    return text;
}

// The failed tests of the package just read become failures, one for each:
// the panic that ended it, else the first of its reported lines, gives the
// location; its panic and messages together the message.
void GoState::flushTests(Lines lines, std::string_view pkg) {
    Match m;
    // go test names the file of a test's message without its directory; the
    // package line that ends the package tells where it lives.
    std::string dir = failedTests.empty() ? "-" : packageDir(pkg);
    for (auto name : failedTests) {
        TestInfo& t = tests.at(name);
        Failure f = t.panic ? std::move(*t.panic) : Failure{};
        f.Test = std::string(name);
        std::vector<std::string> messages;
        if (!f.Msg.empty()) messages.push_back(std::move(f.Msg));
        for (uint32_t idx : t.messageLines) {
            if (!search(testMessage(), lines[idx], m)) continue;
            if (f.File.empty()) {
                f.File = relativize(m[1], root);
                if (dir != "-" && !dir.empty() && f.File.find('/') == std::string::npos) f.File = dir + "/" + f.File;
                f.Line = toInt(m[2]);
            }
            std::string text = messageText(lines, idx, m[3]);
            if (!text.empty()) messages.push_back(std::move(text));
        }
        f.Msg = clip(base::join(messages, "; "));
        testFailures.push_back(std::move(f));
    }
    failedTests.clear();
    tests.clear();
    outcomes.clear();
    parentsWithResults.clear();
    currentName = {};
}

size_t GoState::consumePanic(Lines lines, size_t i, std::string_view message) {
    if (!currentName.empty()) markFailed();
    std::vector<std::string> frames;
    std::string function;
    size_t j = i + 1;
    Match m;
    std::string_view word;
    std::string_view name;
    for (; j < lines.size(); ++j) {
        std::string_view line = lines[j];
        if (isPackageLine(line, m) || isTestResult(line, word, name) || isTestStart(line, word, name)) break;
        // The test binary's generated main is no place to look for a fault.
        if (line.starts_with("\t") && search(stackFrame(), line, m) && isProjectPath(m[1], root) &&
            !m[1].ends_with("_testmain.go") && frames.size() < 5) {
            frames.push_back(fmt::format("{}:{} {}", relativize(m[1], root), m[2], function));
            continue;
        }
        std::string_view trimmed = base::trimSpace(line);
        if (trimmed.empty() || trimmed.starts_with("goroutine ")) continue;
        size_t paren = trimmed.rfind('(');
        function = std::string(paren == std::string_view::npos || paren == 0 ? trimmed : trimmed.substr(0, paren));
    }
    Failure f;
    f.Test = std::string(currentName);
    f.Msg = clip(fmt::format("panic: {}", message));
    if (!frames.empty()) {
        auto [file, line] = splitFrame(frames[0]);
        f.File = std::move(file);
        f.Line = line;
        f.Stack.assign(frames.begin() + 1, frames.end());
    }
    if (!currentName.empty()) {
        current().panic = std::move(f);
    } else if (!strayPanic) {
        strayPanic = std::move(f);
    }
    return j - 1;
}

Result GoState::result(Lines lines) {
    flushTests(lines);  // output that ends without a package line
    Result r;
    r.Failures = std::move(testFailures);
    r.Failures.reserve(r.Failures.size() + compileErrors.size() + packageFailures.size());
    for (auto& f : compileErrors) r.Failures.push_back(std::move(f));
    for (auto& f : packageFailures) r.Failures.push_back(std::move(f));
    std::vector<std::string> summary;
    if (counts.any()) {
        std::vector<std::string> parts;
        if (counts.failed > 0) parts.push_back(fmt::format("{} failed", counts.failed));
        if (counts.passed > 0) parts.push_back(fmt::format("{} passed", counts.passed));
        if (counts.skipped > 0) parts.push_back(fmt::format("{} skipped", counts.skipped));
        std::string counted = base::join(parts, ", ");
        if (packages > 0) counted += fmt::format(" in {} package{}", packages, packages == 1 ? "" : "s");
        summary.push_back(std::move(counted));
    }
    summary.insert(summary.end(), packageLines.begin(), packageLines.end());
    // With the counts, the packages that passed are the ones not named.
    if (passedPackages > 0 && !counts.any()) summary.push_back(fmt::format("ok {} package(s)", passedPackages));
    r.Summary = base::join(summary, "; ");
    r.Parsed = parsed;
    r.BuildFailed = buildFailed;
    return r;
}

}  // namespace

Result parseGo(Lines lines, const Options& options) {
    GoState state;
    state.root = options.Root;
    state.buildOnly = options.BuildOnly;
    for (size_t i = 0; i < lines.size(); ++i) i = state.consume(lines, i);
    return state.result(lines);
}

}  // namespace kov::compress
