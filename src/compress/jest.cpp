// Jest and Vitest output: per-file status lines, the failure headers of both
// runners, each failure's body (message, expected and received values, code
// frame, stack) and the summary lines.
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

namespace {

const RE2& endOfDetails() {
    static const auto re = compilePattern(R"(^Summary of all failing tests$)");
    return *re;
}
const RE2& summaryLine() {
    static const auto re = compilePattern(R"(^(Tests|Test Suites|Test Files):\s+(.*)$)");
    return *re;
}
// Vitest's summary lines carry no colon ("      Tests  3 failed | 2 passed (5)").
const RE2& vitestSummaryLine() {
    static const auto re = compilePattern(R"(^\s*(Test Files|Tests|Errors)  +(\S.*)$)");
    return *re;
}
// Vitest heads an error thrown outside any test ("Uncaught Exception",
// "Unhandled Rejection") with a rule of U+23AF characters on each side (a
// group, since the patterns match bytes and the character is three).
const RE2& unhandledError() {
    static const auto re = compilePattern(R"(^(?:⎯)+ (Uncaught Exception|Unhandled Rejection|Unhandled Error)\b.*⎯$)");
    return *re;
}
const RE2& failedCount() {
    static const auto re = compilePattern(R"(\b(\d+) failed\b)");
    return *re;
}
const RE2& failureWithPath() {
    static const auto re = compilePattern(R"(^\s*(?:FAIL|×)\s+(\S+) > (.+?)(?:\s+\d+m?s)?$)");
    return *re;
}
// Vitest heads a suite that failed to load (a syntax or import error) with
// "FAIL file [ file ]"; it names no test, like Jest's "Test suite failed to
// run".
const RE2& failedSuite() {
    static const auto re = compilePattern(R"(^\s*FAIL\s+(\S+) \[ (.+) \]$)");
    return *re;
}
const RE2& fileStatus() {
    static const auto re = compilePattern(R"(^\s*(FAIL|PASS)\s+(\S+))");
    return *re;
}
const RE2& failureHeader() {
    static const auto re = compilePattern(R"(^\s+● (.+)$)");
    return *re;
}
const RE2& errorWithPosition() {
    static const auto re = compilePattern(R"(^\s*(\w*Error): (\S+?): (.*?) \((\d+):(\d+)\)$)");
    return *re;
}
const RE2& expectedValue() {
    static const auto re = compilePattern(R"(^\s+Expected: (.*)$)");
    return *re;
}
const RE2& receivedValue() {
    static const auto re = compilePattern(R"(^\s+Received: (.*)$)");
    return *re;
}
// Vitest's frames: a path, or a function name and a path.
const RE2& arrowLine() {
    static const auto re = compilePattern(R"(^\s*❯ (?:\S+ )?(\S+?):(\d+):(\d+))");
    return *re;
}
// Where a transform or syntax error lies: Vite's "File:" line and the
// frame of a code excerpt ("╭─[ file:line:column ]").
const RE2& sourcePosition() {
    static const auto re = compilePattern(R"(^\s*(?:File: |╭─\[ )(\S+?):(\d+)(?::\d+)?(?: \])?$)");
    return *re;
}
const RE2& stackFrame() {
    static const auto re = compilePattern(R"(^\s+at (?:.*? \()?(\S+?):(\d+):(\d+)\)?$)");
    return *re;
}

struct JestBlock {
    Failure f;
    std::string origin;  // the file and test the header named, before the body located it
    std::string expected;
    std::string received;
    bool located = false;
    bool messaged = false;
};

bool indented(std::string_view line) { return !line.empty() && isSpace(line[0]); }

// Folds one body line into the failure being read.
void absorb(JestBlock& b, std::string_view line, std::string_view root) {
    Match m;
    std::string_view body = skipSpace(line);
    if (line.ends_with(")") && line.find("Error: ") != std::string_view::npos && search(errorWithPosition(), line, m)) {
        b.f.File = relativize(m[2], root);
        b.f.Line = toInt(m[4]);
        b.f.Msg = clip(std::string(m[1]) + ": " + std::string(m[3]));
        b.located = b.messaged = true;
        return;
    }
    if (indented(line) && body.starts_with("Expected: ") && search(expectedValue(), line, m)) {
        b.expected = std::string(m[1]);
        return;
    }
    if (indented(line) && body.starts_with("Received: ") && search(receivedValue(), line, m)) {
        b.received = std::string(m[1]);
        return;
    }
    if (!b.located && (body.starts_with("File: ") || body.starts_with("╭─[ ")) && search(sourcePosition(), line, m) &&
        isProjectPath(m[1], root)) {
        b.f.File = relativize(m[1], root);
        b.f.Line = toInt(m[2]);
        b.located = true;
        return;
    }
    // With a location and a message, the rules below change nothing: skip
    // the long tail of stack frames and code-frame lines without matching.
    if (b.located && b.messaged) return;
    if (!b.located && body.starts_with("❯ ") && search(arrowLine(), line, m) && isProjectPath(m[1], root)) {
        b.f.File = relativize(m[1], root);
        b.f.Line = toInt(m[2]);
        b.located = true;
        return;
    }
    if (indented(line) && body.starts_with("at ") && search(stackFrame(), line, m)) {
        if (!b.located && isProjectPath(m[1], root)) {
            b.f.File = relativize(m[1], root);
            b.f.Line = toInt(m[2]);
            b.located = true;
        }
        return;
    }
    if (b.messaged) return;
    std::string_view trimmed = base::trimSpace(line);
    if (trimmed.empty() || trimmed.starts_with(">") || trimmed.starts_with("|") ||
        trimmed.find(" | ") != std::string_view::npos) {
        return;  // code-frame lines
    }
    // Vitest's verbose list gives each failure's message after an arrow.
    if (trimmed.starts_with("→ ")) trimmed.remove_prefix(std::string_view("→ ").size());
    b.f.Msg = clip(trimmed);
    b.messaged = true;
}

// Whether the lines after a "● Console" header are Jest's record of console
// output ("console.log" and the like) rather than the body of a failing test
// that happens to be named Console.
bool consoleBlockFollows(Lines lines, size_t i) {
    for (; i < lines.size(); ++i) {
        std::string_view t = base::trimSpace(lines[i]);
        if (!t.empty()) return t.starts_with("console.");
    }
    return false;
}

}  // namespace

Result parseJest(Lines lines, const Options& options) {
    Result r;
    std::vector<JestBlock> blocks;
    // Index of the block being read; blocks grows, so no pointer is kept.
    size_t current = SIZE_MAX;
    std::string currentFile;
    std::vector<std::string> summaries;
    int stated = 0;  // failed tests by the runner's own count
    // Below "Summary of all failing tests" Jest repeats the failures. One
    // already read is passed over there; one that is new is read, since the
    // summary reporter alone prints failures only there.
    bool repeated = false;
    std::unordered_set<std::string> seen;  // origins of the blocks read before that line
    // Vitest's verbose reporter lists each failed test with its message
    // while the run goes on, and details it later: the details complete the
    // listed failure instead of adding a second one.
    std::unordered_map<std::string, size_t> listed;  // origin → block, until detailed
    auto startBlock = [&](JestBlock b, bool fromList = false) {
        b.origin = b.f.File + '\n' + b.f.Test;
        if (repeated && seen.count(b.origin)) {
            current = SIZE_MAX;
            return;
        }
        if (auto it = listed.find(b.origin); it != listed.end()) {
            current = it->second;
            blocks[current] = std::move(b);
            listed.erase(it);
            return;
        }
        blocks.push_back(std::move(b));
        current = blocks.size() - 1;
        if (fromList) listed.emplace(blocks[current].origin, current);
    };
    auto addSummary = [&](std::string_view name, std::string_view value) {
        r.Parsed = true;
        summaries.push_back(std::string(name) + ": " + base::trim(value));
        if (name == "Tests") stated = sumOfMatches(failedCount(), value);
        current = SIZE_MAX;
    };
    Match m;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string_view body = skipSpace(line);
        if (line.starts_with("Summary of all failing tests") && search(endOfDetails(), line)) {
            repeated = true;
            for (const auto& b : blocks) seen.insert(b.origin);
            current = SIZE_MAX;
            continue;
        }
        if (line.starts_with("Test") && search(summaryLine(), line, m)) {
            addSummary(m[1], m[2]);
            continue;
        }
        if ((body.starts_with("Test") || body.starts_with("Errors")) && line.starts_with(" ") &&
            search(vitestSummaryLine(), line, m)) {
            addSummary(m[1], m[2]);
            continue;
        }
        bool failStart = body.starts_with("FAIL") || body.starts_with("×");
        if (failStart && line.find(" > ") != std::string_view::npos && search(failureWithPath(), line, m)) {
            r.Parsed = true;
            JestBlock b;
            b.f.Test = std::string(m[2]);
            b.f.File = relativize(m[1], options.Root);
            startBlock(std::move(b), !body.starts_with("FAIL"));
            continue;
        }
        if (body.starts_with("FAIL") && line.ends_with(" ]") && search(failedSuite(), line, m)) {
            r.Parsed = true;
            r.BuildFailed = true;
            JestBlock b;
            b.f.File = relativize(m[1], options.Root);
            currentFile = b.f.File;
            startBlock(std::move(b));
            continue;
        }
        if ((body.starts_with("FAIL") || body.starts_with("PASS")) && search(fileStatus(), line, m)) {
            r.Parsed = true;
            currentFile = relativize(m[2], options.Root);
            current = SIZE_MAX;
            continue;
        }
        if (indented(line) && body.starts_with("● ") && search(failureHeader(), line, m)) {
            r.Parsed = true;
            if (m[1] == "Console" && consoleBlockFollows(lines, i + 1)) {
                // Jest files console output under this header; it is no failure.
                current = SIZE_MAX;
                continue;
            }
            JestBlock b;
            b.f.Test = std::string(m[1]);
            b.f.File = currentFile;
            if (m[1] == "Test suite failed to run") {
                b.f.Test.clear();
                r.BuildFailed = true;
            }
            startBlock(std::move(b));
            continue;
        }
        if (line.starts_with("⎯") && search(unhandledError(), line, m)) {
            // An error outside any test fails the run although every test
            // passed; it is a failure of its own, located by its frames.
            r.Parsed = true;
            startBlock(JestBlock{});
            continue;
        }
        if (current != SIZE_MAX) absorb(blocks[current], line, options.Root);
    }
    for (auto& b : blocks) {
        if (!b.expected.empty() || !b.received.empty()) {
            b.f.Msg = clip(b.f.Msg + " (expected " + b.expected + ", received " + b.received + ")");
        }
        r.Failures.push_back(std::move(b.f));
    }
    addUnlistedFailures(r, stated, {});
    r.Summary = base::join(summaries, "; ");
    return r;
}

}  // namespace kov::compress
