// The framework: cleaning and splitting the output, choosing the runner and
// dispatching to its parser, with the tail as the fallback.
#include "compress/compress.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <unordered_set>

#include <re2/set.h>

#include "compress/internal.hpp"

namespace kov::compress {

// Removes every terminal escape sequence: control sequences (colours,
// cursor moves), operating-system commands (titles, hyperlinks) ended by BEL
// or by ESC backslash, and character-set designations. All start with ESC,
// so the scan jumps from ESC to ESC and matches the pattern anchored there.
// The text handed to RE2 is bounded so that a long run of unterminated
// escapes stays linear: a control sequence cannot contain ESC, and an
// operating-system command ends at the first BEL or ESC backslash, whose
// next positions are looked up only when the scan has passed the last.
std::string WithoutEscapes(std::string_view in) {
    static const auto escape =
        compilePattern(R"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b\][^\x07]*?(?:\x07|\x1b\\)|\x1b[()*+][0-9A-Za-z])");
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    size_t nextBel = 0;  // the first BEL at or after the last look-up
    size_t nextSt = 0;   // the first ESC backslash at or after the last look-up
    while (pos < in.size()) {
        size_t esc = in.find('\x1b', pos);
        if (esc == std::string_view::npos) {
            out.append(in.substr(pos));
            break;
        }
        out.append(in.substr(pos, esc - pos));
        size_t end;
        if (esc + 1 < in.size() && in[esc + 1] == ']') {
            if (nextBel != std::string_view::npos && nextBel <= esc) nextBel = in.find('\x07', esc);
            if (nextSt != std::string_view::npos && nextSt <= esc) nextSt = in.find("\x1b\\", esc + 1);
            end = std::min(nextBel == std::string_view::npos ? in.size() : nextBel + 1,
                           nextSt == std::string_view::npos ? in.size() : nextSt + 2);
            if (nextBel == std::string_view::npos && nextSt == std::string_view::npos) end = esc + 2;  // unterminated
        } else {
            end = in.find('\x1b', esc + 1);
            if (end == std::string_view::npos) end = in.size();
        }
        re2::StringPiece window(in.data() + esc, end - esc);
        re2::StringPiece whole;
        if (escape->Match(window, 0, window.size(), RE2::ANCHOR_START, &whole, 1)) {
            pos = esc + whole.size();
        } else {
            out.push_back('\x1b');
            pos = esc + 1;
        }
    }
    return out;
}

namespace {

// CRLF becomes LF, then every other CR becomes LF (progress-bar redraws turn
// into lines of their own).
void foldCarriageReturns(std::string& s) {
    size_t w = 0;
    for (size_t r = 0; r < s.size(); ++r) {
        char c = s[r];
        if (c == '\r') {
            if (r + 1 < s.size() && s[r + 1] == '\n') continue;
            c = '\n';
        }
        s[w++] = c;
    }
    s.resize(w);
}

LineTable splitAtNewlines(std::string_view text) {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // Counting first sizes the vector once: growing it by doubling would
    // copy and fault in far more memory on large outputs. A plain count
    // loop is vectorised, unlike one memchr call per line.
    size_t count = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    LineTable lines;
    lines.reserve(count);
    size_t start = 0;
    while (true) {
        const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
        if (!nl) {
            lines.push_back(text.substr(start));
            return lines;
        }
        size_t pos = static_cast<const char*>(nl) - text.data();
        lines.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

// Everything known about a runner, in the order detection tries them: the
// command lines that name it (any one set of words, all present), the line
// pattern that gives it away in output, and its parser.
struct Runner {
    std::string_view name;
    std::vector<std::vector<std::string_view>> commands;
    const char* pattern;  // null: never recognised by its output
    Parser parse;         // null: its output is kept as a tail
};

const std::vector<Runner>& runners() {
    static const std::vector<Runner> table{
        {"go", {{"go", "test"}, {"go", "vet"}, {"go", "build"}},
         R"(^(--- FAIL: |=== RUN |FAIL\t|ok  \t)|\[build failed\]$)", parseGo},
        {"pytest", {{"pytest"}, {"py.test"}},
         R"(^=+ (FAILURES|ERRORS|short test summary info|test session starts) =+$)", parsePytest},
        {"cargo", {{"cargo"}}, R"(^(test result: |---- \S+ stdout ----|error\[E\d+\]: ))", parseCargo},
        {"jest", {{"jest"}}, R"(^(Test Suites: |\s+● ))", parseJest},
        {"vitest", {{"vitest"}}, R"(^\s*(Test Files |❯ |FAIL .+ > ))", parseJest},
        {"tsc", {{"tsc"}}, R"(\(\d+,\d+\): error TS\d+: |:\d+:\d+ - error TS\d+: )", parseTSC},
        {"eslint", {{"eslint"}}, R"(^✖ \d+ problems? \()", parseESLint},
        {"ruff", {{"ruff"}}, R"(^\S+:\d+:\d+: [A-Z]+\d+ )", parseRuff},
        {"maven", {{"mvn"}, {"mvnw"}}, R"(^\[(ERROR|INFO)\] )", parseJVM},
        {"gradle", {{"gradle"}, {"gradlew"}}, R"(^\S.* > .* FAILED$)", parseJVM},
        // A package manager runs a script of unknown kind: the output decides.
        {"npm", {{"npm"}, {"npx"}, {"yarn"}, {"pnpm"}}, nullptr, nullptr},
    };
    return table;
}

struct ContentRule {
    std::string_view runner;
    std::unique_ptr<RE2> perLine;  // the pattern as written, for one line
    std::unique_ptr<RE2> block;    // the same in multi-line mode, for a whole block of lines
};

const std::vector<ContentRule>& contentRules() {
    static const std::vector<ContentRule> rules = [] {
        std::vector<ContentRule> out;
        for (const auto& r : runners()) {
            if (!r.pattern) continue;
            out.push_back({r.name, compilePattern(r.pattern), compilePattern(std::string("(?m)") + r.pattern)});
        }
        return out;
    }();
    return rules;
}

// Whether the lines lie back to back in one buffer, one newline apart, as
// normalize leaves them.
bool contiguous(Lines lines) {
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].data() != lines[i - 1].data() + lines[i - 1].size() + 1) return false;
    }
    return true;
}

// Whether some line matches the rule. Over a contiguous block one multi-line
// search finds candidates fast; each candidate's line is then checked with
// the pattern as written (a multi-line match can run across a newline), and
// the search goes on after that line.
bool anyLineMatches(const ContentRule& rule, Lines lines) {
    if (lines.empty()) return false;
    if (!contiguous(lines)) {
        for (auto line : lines) {
            if (search(*rule.perLine, line)) return true;
        }
        return false;
    }
    const char* base = lines.front().data();
    size_t size = lines.back().data() + lines.back().size() - base;
    std::string_view block(base, size);
    size_t from = 0;
    while (from <= size) {
        re2::StringPiece m;
        re2::StringPiece rest(base + from, size - from);
        if (!rule.block->Match(rest, 0, rest.size(), RE2::UNANCHORED, &m, 1)) return false;
        size_t at = m.data() - base;
        // The line holding the match's first byte (a newline belongs to the
        // line it ends).
        size_t lineStart = from;
        if (at > from) {
            size_t nl = block.rfind('\n', at - 1);
            if (nl != std::string_view::npos && nl + 1 > from) lineStart = nl + 1;
        }
        // Check every line the match touches, then go on after the last of
        // them: a match that runs over many blank lines is thus looked at
        // once, not once per line.
        size_t last = m.size() > 0 ? at + m.size() - 1 : at;
        while (true) {
            size_t lineEnd = block.find('\n', lineStart);
            if (lineEnd == std::string_view::npos) lineEnd = size;
            if (search(*rule.perLine, block.substr(lineStart, lineEnd - lineStart))) return true;
            lineStart = lineEnd + 1;
            if (lineEnd >= last || lineStart > size) break;
        }
        from = lineStart;
    }
    return false;
}

// Each argument reduced to its last path element.
std::unordered_set<std::string_view> argvWords(const std::vector<std::string>& argv) {
    std::unordered_set<std::string_view> words;
    for (const auto& arg : argv) {
        std::string_view w = arg;
        size_t slash = w.rfind('/');
        if (slash != std::string_view::npos) w = w.substr(slash + 1);
        words.insert(w);
    }
    return words;
}

// A check that only compiles: its compile errors mean the code did not
// build (go vet prints findings in the same layout).
bool isBuildOnly(const std::vector<std::string>& argv) {
    auto words = argvWords(argv);
    return words.count("go") && words.count("build");
}

// A summary in which the runner itself reports failing tests or errors.
bool summaryReportsFailure(std::string_view summary) {
    static const auto failing =
        compilePattern(R"(\b[1-9]\d* (?:failed|errors?)\b|\b(?:Failures|Errors): [1-9]|\bFAIL(?:ED)?\b)");
    return search(*failing, summary);
}

}  // namespace

NormalizedLines normalize(std::string_view output) {
    NormalizedLines out;
    bool hasEscape = output.find('\x1b') != std::string_view::npos;
    bool hasReturn = output.find('\r') != std::string_view::npos;
    if (!hasEscape && !hasReturn) {
        out.lines = splitAtNewlines(output);
        return out;
    }
    out.storage = std::make_unique<std::string>(hasEscape ? WithoutEscapes(output) : std::string(output));
    foldCarriageReturns(*out.storage);
    out.lines = splitAtNewlines(*out.storage);
    return out;
}

std::string detectByArgv(const std::vector<std::string>& argv) {
    auto words = argvWords(argv);
    for (const auto& r : runners()) {
        for (const auto& command : r.commands) {
            if (std::ranges::all_of(command, [&](std::string_view w) { return words.count(w) > 0; })) {
                return std::string(r.name);
            }
        }
    }
    return "";
}

// Every content pattern in multi-line mode, for one pass over a contiguous
// block that tells which of them can match at all.
const RE2::Set* contentSet() {
    static const RE2::Set* set = [] {
        RE2::Options opts;
        opts.set_encoding(RE2::Options::EncodingLatin1);
        auto* s = new RE2::Set(opts, RE2::UNANCHORED);
        for (const auto& r : contentRules()) {
            if (s->Add(std::string("(?m)") + r.perLine->pattern(), nullptr) < 0) return static_cast<RE2::Set*>(nullptr);
        }
        return s->Compile() ? s : nullptr;
    }();
    return set;
}

std::string detectByContent(Lines lines) {
    const auto& rules = contentRules();
    std::vector<bool> candidate(rules.size(), true);
    if (!lines.empty() && contiguous(lines)) {
        // One pass rules out the patterns that match nowhere; only the rest
        // are searched (and checked line by line) in list order. When the
        // set's automaton runs out of memory every rule stays a candidate.
        if (const RE2::Set* set = contentSet()) {
            const char* base = lines.front().data();
            size_t size = lines.back().data() + lines.back().size() - base;
            std::vector<int> hits;
            RE2::Set::ErrorInfo info{};
            bool any = set->Match(re2::StringPiece(base, size), &hits, &info);
            if (info.kind == RE2::Set::kNoError) {
                if (!any) return "";
                candidate.assign(rules.size(), false);
                for (int h : hits) candidate[h] = true;
            }
        }
    }
    for (size_t i = 0; i < rules.size(); ++i) {
        if (candidate[i] && anyLineMatches(rules[i], lines)) return std::string(rules[i].runner);
    }
    return "";
}

std::string detect(const std::vector<std::string>& argv, Lines lines) {
    std::string runner = detectByArgv(argv);
    if (runner.empty() || runner == "npm") return detectByContent(lines);
    return runner;
}

Parser parserFor(std::string_view runner) {
    for (const auto& r : runners()) {
        if (r.name == runner) return r.parse;
    }
    return nullptr;
}

namespace {

// The last few non-empty lines, in order.
std::vector<std::string> lastLines(Lines lines) {
    constexpr size_t kLastLines = 3;
    std::vector<std::string> out;
    for (size_t i = lines.size(); i-- > 0 && out.size() < kLastLines;) {
        if (!skipSpace(lines[i]).empty()) out.insert(out.begin(), clip(lines[i]));
    }
    return out;
}

// The result of the runner's parser when it recognised the output, else the tail.
Result parseLines(const std::vector<std::string>& argv, Lines lines, std::string_view root) {
    std::string runner = detect(argv, lines);
    if (Parser parse = parserFor(runner)) {
        Result r = parse(lines, Options{std::string(root), isBuildOnly(argv)});
        r.Runner = runner;
        if (r.Parsed) {
            markReach(r, lines);
            // The runner's own summary says tests failed, yet no failure
            // could be read: keep one, so the run never reads as clean.
            if (r.Failures.empty() && !r.BuildFailed && summaryReportsFailure(r.Summary)) {
                r.Failures.push_back(Failure{{}, {}, 0, clip("failures without details: " + r.Summary), {}});
            }
            return r;
        }
    }
    Result r = parseUnknown(lines);
    r.Runner = runner;
    return r;
}

}  // namespace

Result Compress(const std::vector<std::string>& argv, std::string_view output, std::string_view root) {
    try {
        NormalizedLines normalized = normalize(output);
        Result r = parseLines(argv, normalized.lines, root);
        r.LastLines = lastLines(normalized.lines);
        return r;
    } catch (const std::exception& e) {
        Result r;
        r.Tail.push_back(clip(std::string("output could not be compressed: ") + e.what()));
        return r;
    }
}

}  // namespace kov::compress
