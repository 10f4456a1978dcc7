// Routines shared by every parser: pattern matching, paths, clipping and
// de-duplication.
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "compress/internal.hpp"

namespace kov::compress {

// Latin-1 encoding makes each byte one character, so lines that are not valid UTF-8 still match
// byte by byte instead of failing to match.
std::unique_ptr<RE2> compilePattern(std::string_view pattern) {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
    if (!re->ok()) {
        // The patterns are constants of this package: a bad one is a bug.
        fmt::print(stderr, "compress: bad pattern {}: {}\n", pattern, re->error());
        std::abort();
    }
    return re;
}

bool search(const RE2& re, std::string_view line, Match& m) {
    // Group 0 is the whole match, so a pattern with k groups needs k+1 slots; the count is capped
    // so RE2 never writes past Match's fixed array.
    int n = re.NumberOfCapturingGroups() + 1;
    if (n > Match::kMaxGroups + 1) n = Match::kMaxGroups + 1;
    // Slots are cleared first so an optional group that took no part reads as empty rather than as
    // a previous line's text, as goReach relies on for a FAIL line with no trailing words.
    for (auto& g : m.groups) g = re2::StringPiece();
    return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, m.groups, n);
}

// Asking for no captures lets RE2 skip the work of finding group bounds.
bool search(const RE2& re, std::string_view line) {
    return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, nullptr, 0);
}

// Anchored at the start only; the pattern may stop before the end of the line.
bool matchesAtStart(const RE2& re, std::string_view line) {
    return re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::ANCHOR_START, nullptr, 0);
}

// Returns 0 for empty input, any non-digit (so signs and "12a" give 0) or a value above INT_MAX
// (so "2147483648" gives 0), which makes 0 both a count and a refusal.
int toInt(std::string_view digits) {
    if (digits.empty()) return 0;
    long long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
        if (v > 2147483647) return 0;
    }
    return static_cast<int>(v);
}

std::string relativize(std::string_view path, std::string_view root) {
    // The root counts only when a slash follows it: with root "/srv/app", "/srv/app/src/a.go"
    // becomes "src/a.go" but "/srv/app2/x" stays whole.
    if (!root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') {
        return std::string(path.substr(root.size() + 1));
    }
    if (path.starts_with("./")) return std::string(path.substr(2));
    return std::string(path);
}

bool isProjectPath(std::string_view path, std::string_view root) {
    static const auto library = compilePattern(
        R"((^|/)(node_modules|site-packages|dist-packages|\.cargo/registry|pkg/mod)/|^/rustc/|/libexec/src/|/go/src/|/lib/python\d|^<|^node:)");
    // Library locations are ruled out before anything else, so a relative "node_modules/x.js" is
    // not a project path.
    if (search(*library, path)) return false;
    // Relative paths are taken as the project's own; absolute ones only when they lie under root.
    if (path.empty() || path.front() != '/') return true;
    return !root.empty() && path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

std::string clip(std::string_view text) {
    text = base::trimSpace(text);
    if (text.size() <= kMaxMessage) return std::string(text);
    size_t cut = kMaxMessage;
    // Never split a character: back off over UTF-8 continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "…";
}

std::vector<std::string> dedupe(const std::vector<std::string>& lines) {
    static const auto digits = compilePattern(R"(\d+)");
    struct Group {
        size_t first;
        int count;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, size_t> byKey;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string key = lines[i];
        // Every run of digits becomes N, so "timeout after 12ms" and "timeout after 340ms" share a
        // key.
        RE2::GlobalReplace(&key, *digits, "N");
        // Groups keep the order in which each key first appeared, and each shows the text of its
        // first line.
        auto [it, fresh] = byKey.emplace(std::move(key), groups.size());
        if (fresh) {
            groups.push_back({i, 1});
        } else {
            groups[it->second].count++;
        }
    }
    std::vector<std::string> out;
    out.reserve(groups.size());
    for (const auto& g : groups) {
        if (g.count == 1) {
            out.push_back(lines[g.first]);
        } else {
            out.push_back(fmt::format("{} … ×{}", lines[g.first], g.count));
        }
    }
    return out;
}

void addUnlistedFailures(Result& r, int stated, const std::vector<std::string>& named) {
    // stated is the runner's own count of failures; zero or less adds nothing.
    if (stated <= 0) return;
    std::unordered_set<std::string_view> listed;
    for (const auto& f : r.Failures) {
        if (!f.Test.empty()) listed.insert(f.Test);
    }
    // Only distinct named tests count against stated, so two Failures for one test count once.
    int missing = stated - static_cast<int>(listed.size());
    // The names are copied first: adding failures may move the strings the
    // set points into.
    std::vector<std::string> add;
    for (const auto& name : named) {
        if (missing <= 0) break;
        if (name.empty() || !listed.insert(name).second) continue;
        add.push_back(name);
        missing--;
    }
    for (auto& name : add) r.Failures.push_back(Failure{std::move(name), {}, 0, {}, {}});
    // Whatever stated still exceeds becomes one unnamed entry: stated 5, two listed, one new name
    // gives that name plus "2 more failed test(s)".
    if (missing > 0) {
        r.Failures.push_back(Failure{{}, {}, 0, fmt::format("{} more failed test(s) not shown in the output", missing), {}});
    }
}

int sumOfMatches(const RE2& re, std::string_view text) {
    re2::StringPiece in(text.data(), text.size());
    std::string digits;
    long long sum = 0;
    // Each match's single captured group is read as a number; summing stops once it passes a
    // billion.
    while (RE2::FindAndConsume(&in, re, &digits)) {
        sum += toInt(digits);
        if (sum > 1000000000) break;
    }
    return static_cast<int>(sum);
}

}  // namespace kov::compress
