// ESLint, the TypeScript compiler and Ruff: one finding per line, filed
// under its rule or error code, rendered grouped by file and rule.
#include "base/strings.hpp"
#include "compress/internal.hpp"

#include <fmt/format.h>

namespace kov::compress {

namespace {

const RE2& eslintFile() {
    // A whole line that is one path ending in an extension, bare, rooted, relative or with a drive
    // letter; ESLint prints it above that file's findings.
    static const auto re = compilePattern(R"(^(?:/|\.{0,2}/|[A-Za-z]:\\)?\S+\.\w+$)");
    return *re;
}
const RE2& eslintFinding() {
    static const auto re = compilePattern(R"(^\s+(\d+):(\d+)\s+(error|warning)\s+(.+?)(?:\s{2,}(\S+))?$)");
    return *re;
}
const RE2& eslintSummary() {
    static const auto re = compilePattern(R"(^✖ (\d+ problems? .*)$)");
    return *re;
}
const RE2& tscParenthesised() {
    // The compiler's plain layout, "file(line,column): error TSnnnn: message"; the column is
    // captured but never kept.
    static const auto re = compilePattern(R"(^(\S.*?)\((\d+),(\d+)\): error (TS\d+): (.*)$)");
    return *re;
}
const RE2& tscColon() {
    // The pretty layout, "file:line:column - error TSnnnn: message".
    static const auto re = compilePattern(R"(^(\S.*?):(\d+):(\d+) - error (TS\d+): (.*)$)");
    return *re;
}
// The TypeScript compiler and Ruff close with the same words.
const RE2& foundSummary() {
    static const auto re = compilePattern(R"(^Found \d+ errors?.*$)");
    return *re;
}
const RE2& ruffFinding() {
    // "path:line:column: CODE message", with an optional "[*] " marker left out of the message.
    static const auto re = compilePattern(R"(^(\S+?):(\d+):(\d+): ([A-Z]+\d+) (?:\[\*\] )?(.*)$)");
    return *re;
}

// File-name lines hold no whitespace, which keeps finding lines and prose from replacing the
// current file.
bool hasSpace(std::string_view s) {
    for (char c : s) {
        if (isSpace(c)) return true;
    }
    return false;
}

}  // namespace

Result parseESLint(Lines lines, const Options& options) {
    Result r;
    r.Grouped = true;
    std::string currentFile;
    // Findings seen before any file line are skipped, since they would have no file.
    bool haveFile = false;
    Match m;
    for (std::string_view line : lines) {
        if (line.starts_with("✖ ") && search(eslintSummary(), line, m)) {
            r.Parsed = true;
            r.Summary = "✖ " + std::string(m[1]);
            continue;
        }
        if (haveFile && !line.empty() && isSpace(line[0]) && search(eslintFinding(), line, m)) {
            r.Parsed = true;
            // Warnings are only counted; errors without a rule id are filed as "parse-error".
            if (m[3] == "warning") {
                r.Warnings++;
            } else {
                std::string rule = m[5].empty() ? std::string("parse-error") : std::string(m[5]);
                r.Failures.push_back(Failure{std::move(rule), currentFile, toInt(m[1]), clip(m[4]), {}});
            }
            continue;
        }
        // The cheap checks run before the pattern, and the file stays current until the next file
        // line.
        if (!line.empty() && !hasSpace(line) && line.find('.') != std::string_view::npos && search(eslintFile(), line)) {
            currentFile = relativize(line, options.Root);
            haveFile = true;
        }
    }
    // Parsed stays false when neither a summary nor a finding matched.
    return r;
}

Result parseTSC(Lines lines, const Options& options) {
    Result r;
    r.Grouped = true;
    // The compiler prints nothing when there are no errors.
    r.Parsed = lines.size() == 1 && lines[0].empty();
    Match m;
    for (std::string_view line : lines) {
        bool finding = false;
        if (line.find("): error TS") != std::string_view::npos && search(tscParenthesised(), line, m)) {
            finding = true;
        } else if (line.find(" - error TS") != std::string_view::npos && search(tscColon(), line, m)) {
            finding = true;
        }
        if (finding) {
            r.Parsed = true;
            r.Failures.push_back(Failure{std::string(m[4]), relativize(m[1], options.Root), toInt(m[2]), clip(m[5]), {}});
            continue;
        }
        if (line.starts_with("Found ") && search(foundSummary(), line)) {
            r.Parsed = true;
            r.Summary = std::string(line);
        }
    }
    // Without a "Found" line, three findings give the summary "3 error(s)".
    if (r.Summary.empty() && !r.Failures.empty()) r.Summary = fmt::format("{} error(s)", r.Failures.size());
    return r;
}

Result parseRuff(Lines lines, const Options& options) {
    Result r;
    r.Grouped = true;
    Match m;
    for (std::string_view line : lines) {
        // Findings start unindented, so indented excerpt lines are passed over before the pattern
        // runs.
        if (!line.empty() && !isSpace(line[0]) && line.find(": ") != std::string_view::npos &&
            search(ruffFinding(), line, m)) {
            r.Parsed = true;
            r.Failures.push_back(Failure{std::string(m[4]), relativize(m[1], options.Root), toInt(m[2]), clip(m[5]), {}});
            continue;
        }
        if (line.starts_with("Found ") && search(foundSummary(), line)) {
            r.Parsed = true;
            // Ruff's summary is trimmed, whereas the compiler's is kept as printed.
            r.Summary = base::trim(line);
        }
    }
    return r;
}

}  // namespace kov::compress
