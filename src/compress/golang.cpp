// go test and go vet output: failing tests with their own reported lines,
// panics with their first project frames, compile and vet errors, and the
// package lines for the summary.
//
// Each line is first screened with a cheap test of the text a pattern must
// begin with or contain; RE2 runs only on the candidates.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

const RE2& testStart() {
    static const auto re = compilePattern(R"(^\s*=== (RUN|CONT|NAME)\s+(\S+))");
    return *re;
}
const RE2& testResult() {
    static const auto re = compilePattern(R"(^\s*--- (FAIL|PASS|SKIP): (\S+) \()");
    return *re;
}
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

// Verbose output is mostly test-start and test-result lines. RE2 decides
// whether such a line matches; the groups are then read off by hand, which
// is exact because each pattern leaves one way to match: a keyword, then a
// run of non-space characters that ends at a space (or, for a start line,
// anywhere).
std::string_view runOfNonSpace(std::string_view s) {
    size_t n = 0;
    while (n < s.size() && !isSpace(s[n])) ++n;
    return s.substr(0, n);
}

// Sets m[1] and m[2] of "^\s*=== (RUN|CONT|NAME)\s+(\S+)".
bool isTestStart(std::string_view line, Match& m) {
    std::string_view s = skipSpace(line);
    if (!s.starts_with("=== ") || !matchesAtStart(testStart(), line)) return false;
    s.remove_prefix(4);
    std::string_view keyword = runOfNonSpace(s);
    std::string_view name = runOfNonSpace(skipSpace(s.substr(keyword.size())));
    m.groups[1] = re2::StringPiece(keyword.data(), keyword.size());
    m.groups[2] = re2::StringPiece(name.data(), name.size());
    return true;
}

// Sets m[1] and m[2] of "^\s*--- (FAIL|PASS|SKIP): (\S+) \(".
bool isTestResult(std::string_view line, Match& m) {
    std::string_view s = skipSpace(line);
    if (!s.starts_with("--- ") || !matchesAtStart(testResult(), line)) return false;
    std::string_view keyword = s.substr(4, 4);
    std::string_view name = runOfNonSpace(s.substr(10));
    m.groups[1] = re2::StringPiece(keyword.data(), keyword.size());
    m.groups[2] = re2::StringPiece(name.data(), name.size());
    return true;
}
bool isPackageLine(std::string_view line, Match& m) {
    return (line.starts_with("FAIL") || line.starts_with("ok")) && search(packageLine(), line, m);
}

struct TestInfo {
    std::vector<uint32_t> messageLines;  // indices of the test's own reported lines
    std::optional<Failure> panic;
    bool failed = false;
};

struct GoState {
    std::string root;
    TestInfo* current = nullptr;
    std::string_view currentName;
    std::vector<std::string_view> failedTests;
    std::unordered_map<std::string_view, TestInfo> tests;
    std::vector<Failure> compileErrors;
    std::vector<Failure> packageFailures;
    std::vector<std::string> packageLines;
    int passedPackages = 0;
    bool parsed = false;
    bool buildFailed = false;
    // Whether the package being read has shown a failure of its own yet, and
    // the panic it had outside any test.
    bool packageHasFailure = false;
    std::optional<Failure> strayPanic;

    void setCurrent(std::string_view name) {
        currentName = name;
        current = &tests[name];
    }
    void markFailed() {
        packageHasFailure = true;
        if (!current->failed) {
            current->failed = true;
            failedTests.push_back(currentName);
        }
    }

    size_t consume(Lines lines, size_t i);
    size_t consumePanic(Lines lines, size_t i, std::string_view message);
    void packageEnded(std::string_view kind, std::string_view pkg, std::string_view rest);
    Result result(Lines lines);
};

// "file:line function" → (file, line).
std::pair<std::string, int> splitFrame(std::string_view frame) {
    std::string_view loc = frame.substr(0, frame.find(' '));
    size_t colon = loc.rfind(':');
    if (colon == std::string_view::npos) return {std::string(loc), 0};
    return {std::string(loc.substr(0, colon)), toInt(loc.substr(colon + 1))};
}

size_t GoState::consume(Lines lines, size_t i) {
    std::string_view line = lines[i];
    Match m;
    if (isTestStart(line, m)) {
        parsed = true;
        setCurrent(m[2]);
        return i;
    }
    if (isTestResult(line, m)) {
        parsed = true;
        setCurrent(m[2]);
        if (m[1] == "FAIL") markFailed();
        return i;
    }
    if (line.starts_with("panic: ") && search(panicLine(), line, m)) {
        parsed = true;
        return consumePanic(lines, i, m[1]);
    }
    bool mentionsGoFile = line.find(".go:") != std::string_view::npos;
    if (mentionsGoFile && current && !line.empty() && isSpace(line[0])) {
        // An indented line can match no later rule, so whether it really is
        // a message is only worked out for tests that fail (in result).
        current->messageLines.push_back(static_cast<uint32_t>(i));
        return i;
    }
    if (mentionsGoFile && search(compileError(), line, m)) {
        parsed = true;
        packageHasFailure = true;
        compileErrors.push_back(Failure{{}, relativize(m[1], root), toInt(m[2]), clip(m[4]), {}});
        return i;
    }
    if (isPackageLine(line, m)) {
        parsed = true;
        packageEnded(m[1], m[2], m[3]);
    }
    return i;
}

void GoState::packageEnded(std::string_view kind, std::string_view pkg, std::string_view rest) {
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

size_t GoState::consumePanic(Lines lines, size_t i, std::string_view message) {
    if (current) markFailed();
    std::vector<std::string> frames;
    std::string function;
    size_t j = i + 1;
    Match m;
    for (; j < lines.size(); ++j) {
        std::string_view line = lines[j];
        if (isPackageLine(line, m) || isTestResult(line, m) || isTestStart(line, m)) break;
        if (line.starts_with("\t") && search(stackFrame(), line, m) && isProjectPath(m[1], root) &&
            frames.size() < 5) {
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
    if (current) {
        current->panic = std::move(f);
    } else if (!strayPanic) {
        strayPanic = std::move(f);
    }
    return j - 1;
}

Result GoState::result(Lines lines) {
    Result r;
    size_t total = compileErrors.size() + packageFailures.size();
    for (auto name : failedTests) {
        const TestInfo& t = tests.at(name);
        total += (t.panic ? 1 : 0) + std::max<size_t>(t.messageLines.size(), 1);
    }
    r.Failures.reserve(total);
    Match m;
    for (auto name : failedTests) {
        TestInfo& t = tests.at(name);
        if (t.panic) r.Failures.push_back(std::move(*t.panic));
        bool hasMessage = false;
        for (uint32_t idx : t.messageLines) {
            if (!search(testMessage(), lines[idx], m)) continue;
            hasMessage = true;
            r.Failures.push_back(Failure{std::string(name), relativize(m[1], root), toInt(m[2]), clip(m[3]), {}});
        }
        if (!t.panic && !hasMessage) r.Failures.push_back(Failure{std::string(name), {}, 0, {}, {}});
    }
    for (auto& f : compileErrors) r.Failures.push_back(std::move(f));
    for (auto& f : packageFailures) r.Failures.push_back(std::move(f));
    std::vector<std::string> summary = packageLines;
    if (passedPackages > 0) summary.push_back(fmt::format("ok {} package(s)", passedPackages));
    r.Summary = base::join(summary, "; ");
    r.Parsed = parsed;
    r.BuildFailed = buildFailed;
    return r;
}

}  // namespace

Result parseGo(Lines lines, const Options& options) {
    GoState state;
    state.root = options.Root;
    for (size_t i = 0; i < lines.size(); ++i) i = state.consume(lines, i);
    return state.result(lines);
}

}  // namespace kov::compress
