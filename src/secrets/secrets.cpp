#include "secrets/secrets.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace kov::secrets {
namespace {

struct Pattern {
    const char* kind;
    const char* regex;
};

// Tested in this order; the first match names the finding. Vendor prefixes:
// AWS key ids AKIA (long-term) and ASIA (temporary); GitHub ghp_/gho_/ghu_/
// ghs_/ghr_ and github_pat_; provider keys sk-or- (router), sk- and xai-;
// Slack xoxa-/xoxb-/xoxp-/xoxr-/xoxs-.
constexpr std::array<Pattern, 7> kPatterns{{
    {"private key", R"(-----BEGIN [A-Z ]*PRIVATE KEY-----)"},
    {"aws access key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)"},
    {"aws secret", R"(aws_secret_access_key[ \t]*[=:][ \t]*\S{20,})"},
    {"github token", R"(\bgh[pousr]_[A-Z0-9]{30,}|\bgithub_pat_[A-Z0-9_]{40,})"},
    {"api key", R"(\bsk-or-[A-Z0-9_-]{16,}|\b(?:sk|xai)-[A-Z0-9_-]{20,})"},
    {"slack token", R"(\bxox[abprs]-[A-Z0-9-]{10,})"},
    {"assigned secret",
     R"(\b(?:api[_-]?key|secret|password|passphrase|token)[ \t]*[=:][ \t]*["'][A-Z0-9_/+-]{16,}["'])"},
}};

RE2::Options patternOptions(int64_t maxMem) {
    RE2::Options o;
    o.set_case_sensitive(false);
    o.set_log_errors(false);
    o.set_max_mem(maxMem);
    return o;
}

// The guard built once for Scan, or why it could not be built.
const Result<Guard>& defaultGuard() {
    static const Result<Guard> guard = Guard::Build();
    return guard;
}

}  // namespace

std::string Finding::String() const {
    if (Line > 0) return fmt::format("{}:{} ({})", File, Line, Kind);
    return fmt::format("{} ({})", File, Kind);
}

bool SecretPath(std::string_view path) {
    const std::string norm = base::toLower(base::cleanPath(base::replaceAll(std::string(path), "\\", "/")));
    const auto elems = base::split(norm, '/');
    const std::string_view last = elems.empty() ? std::string_view(norm) : elems.back();
    if (last.starts_with(".env") || last.ends_with(".pem") || last.ends_with(".key") ||
        last.starts_with("credentials")) {
        return true;
    }
    return std::find(elems.begin(), elems.end(), "secrets") != elems.end();
}

struct Guard::Table {
    std::vector<std::unique_ptr<RE2>> each;
    std::unique_ptr<RE2::Set> any;  // one pass that says which patterns match; none when it could not be built
};

Result<Guard> Guard::Build(int64_t setMaxMem) {
    auto t = std::make_shared<Table>();
    const RE2::Options each = patternOptions(kDefaultMaxMem);
    for (const auto& p : kPatterns) {
        auto re = std::make_unique<RE2>(p.regex, each);
        if (!re->ok()) return errorf("secret guard: pattern {}: {}", base::quote(p.kind), re->error());
        t->each.push_back(std::move(re));
    }
    // The set only saves time: when it cannot be built, every text is asked
    // of the expressions one by one.
    auto any = std::make_unique<RE2::Set>(patternOptions(setMaxMem), RE2::UNANCHORED);
    bool added = true;
    for (const auto& p : kPatterns) added = added && any->Add(p.regex, nullptr) >= 0;
    if (added && any->Compile()) t->any = std::move(any);
    Guard g;
    g.table_ = std::move(t);
    return g;
}

int Guard::firstMatch(std::string_view text) const {
    const re2::StringPiece piece(text.data(), text.size());
    if (table_->any) {
        std::vector<int> hits;
        RE2::Set::ErrorInfo info{};
        if (table_->any->Match(piece, &hits, &info)) {
            if (!hits.empty()) return *std::min_element(hits.begin(), hits.end());
        } else if (info.kind == RE2::Set::kNoError) {
            return -1;
        }
        // The set failed (its automaton ran out of memory, say): a text it
        // could not judge is not clean, so the expressions judge it.
    }
    for (size_t i = 0; i < table_->each.size(); ++i) {
        if (RE2::PartialMatch(piece, *table_->each[i])) return static_cast<int>(i);
    }
    return -1;
}

std::vector<Finding> Guard::Scan(std::string_view label, std::string_view content) const {
    std::vector<Finding> findings;
    // No pattern spans a newline, so a clean text is known clean after one pass.
    if (firstMatch(content) < 0) return findings;
    int lineNo = 0;
    size_t start = 0;
    while (start <= content.size()) {
        size_t end = content.find('\n', start);
        if (end == std::string_view::npos) end = content.size();
        ++lineNo;
        const int hit = firstMatch(content.substr(start, end - start));
        if (hit >= 0) findings.push_back(Finding{std::string(label), lineNo, kPatterns[hit].kind});
        start = end + 1;
    }
    return findings;
}

Status Ready() {
    if (const auto& g = defaultGuard(); !g) return g.error();
    return {};
}

std::vector<Finding> Scan(std::string_view label, std::string_view content) {
    const auto& g = defaultGuard();
    // Without a guard nothing may pass as clean.
    if (!g) return {Finding{std::string(label), 0, std::string(kUnavailable)}};
    return g->Scan(label, content);
}

}  // namespace kov::secrets
