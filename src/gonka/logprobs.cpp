/*
 * Turns a chat completion's token log-probabilities into the log-odds of a yes/no answer. Extract
 * skips any reasoning up to the first token whose text is "</think>", then walks the answer
 * positions. It passes over blank, think and special tokens and hands each other position to
 * measure, which sums the probabilities of the sampled token and its alternatives whose token
 * strings parse as ids labelled yes or no. The first position carrying a label gives the result,
 * and eight unlabelled positions end the walk with kNoLabel.
 */
#include "gonka/logprobs.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace kov::gonka {
namespace {

// Position walks stop after this many measured tokens without a label.
constexpr int kMaxMisses = 8;
// Alternatives at or below this log-probability are placeholders for "none".
constexpr double kIgnoredLogprob = -9000;
// The least mass assumed for a side that no listed token carries: e^-20.
const double kFloorMass = std::exp(-20.0);

// The length of the white-space character at the start of s (Unicode white
// space in UTF-8), or 0.
size_t leadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = static_cast<unsigned char>(s[0]);
    // ASCII space and the control range from tab through carriage return are one byte long.
    if (b == ' ' || (b >= '\t' && b <= '\r')) return 1;
    auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b == 0xC2 && s.size() >= 2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (s.size() >= 3) {
        const uint32_t cp = (b << 16) | (at(1) << 8) | at(2);
        if (cp == 0xE19A80 /* U+1680 */ || (cp >= 0xE28080 && cp <= 0xE2808A) /* U+2000..U+200A */ ||
            cp == 0xE280A8 || cp == 0xE280A9 /* U+2028, U+2029 */ || cp == 0xE280AF /* U+202F */ ||
            cp == 0xE2819F /* U+205F */ || cp == 0xE38080 /* U+3000 */) {
            return 3;
        }
    }
    return 0;
}

size_t trailingSpace(std::string_view s) {
    // Tries suffixes of one to three bytes, the lengths leadingSpace can report, and accepts a
    // suffix only when its white-space character spans all of it. For "ab " the one-byte suffix "
    // " matches and 1 is returned.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
        std::string_view tail = s.substr(s.size() - n);
        if (leadingSpace(tail) == n) return n;
    }
    return 0;
}

std::string_view trimUnicodeSpace(std::string_view s) {
    while (size_t n = leadingSpace(s)) s.remove_prefix(n);
    while (size_t n = trailingSpace(s)) s.remove_suffix(n);
    return s;
}

bool isLabel(const Labels& labels, std::string_view token) {
    // Token strings hold ids, so a label test parses the string and looks up the id.
    auto id = tokenID(token);
    return id && labels.of(*id);
}

// The raw value at one answer position, from the sampled token and its
// listed alternatives; none when no label is among them.
std::optional<double> measure(const TokenLogprob& tok, const Labels& labels) {
    std::set<std::string> seen;
    double total = 0, smallest = 1, yes = 0, no = 0;
    bool found = false;
    auto visit = [&](const std::string& token, double logprob) {
        if (logprob <= kIgnoredLogprob) return;
        // A token repeated among the alternatives is counted once, with the first logprob seen for
        // it.
        if (!seen.insert(token).second) return;
        const double p = std::exp(logprob);
        total += p;
        smallest = std::min(smallest, p);
        auto id = tokenID(token);
        if (!id) return;
        if (auto outcome = labels.of(*id)) {
            (*outcome == Outcome::Yes ? yes : no) += p;
            found = true;
        }
    };
    visit(tok.token, tok.logprob);
    for (const auto& alt : tok.top_logprobs) visit(alt.token, alt.logprob);
    if (!found) return std::nullopt;
    // residual stands in for a side with no listed label. It is the unlisted mass, capped by the
    // smallest listed probability and never below the floor. Example: yes 0.6 and one unlabelled
    // 0.3 give total 0.9 and residual min(0.1, 0.3) = 0.1, so the result is ln 0.6 − ln 0.1 ≈
    // 1.79.
    const double residual = std::max(std::min(1 - total, smallest), kFloorMass);
    return std::log(yes > 0 ? yes : residual) - std::log(no > 0 ? no : residual);
}

}  // namespace

std::optional<Outcome> Labels::of(int64_t id) const {
    auto it = Outcomes.find(id);
    if (it == Outcomes.end()) return std::nullopt;
    return it->second;
}

std::string tokenText(const TokenLogprob& tok) {
    std::string text;
    text.reserve(tok.bytes.size());
    // Bytes arrive as ints; each is narrowed through unsigned char so that values 128 to 255
    // become the same raw byte.
    for (int b : tok.bytes) text.push_back(static_cast<char>(static_cast<unsigned char>(b)));
    return text;
}

std::optional<int64_t> tokenID(std::string_view token) {
    // One leading plus is allowed, but not plus followed by minus. A lone minus still parses, so
    // "-5" gives -5, while "", "+" and "12a" give none.
    if (token.starts_with('+')) {
        token.remove_prefix(1);
        if (token.starts_with('-')) return std::nullopt;
    }
    int64_t id = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), id);
    if (token.empty() || ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return id;
}

bool skippable(std::string_view text) {
    const std::string_view t = trimUnicodeSpace(text);
    // White space is trimmed first, so " </think>" and a token made only of spaces are skippable
    // too.
    return t.empty() || t == "<think>" || t == "</think>" || (t.starts_with("<|") && t.ends_with("|>"));
}

Result<double> Extract(const Response& resp, const Labels& labels) {
    if (resp.choices.empty()) return badResponseError();
    const Choice& choice = resp.choices.front();
    if (!choice.logprobs || choice.logprobs->content.empty()) {
        return Error(std::string(kLogprobsMissing.name), &kLogprobsMissing);
    }
    const auto& tokens = choice.logprobs->content;

    size_t start = 0;
    // Reasoning is assumed when either reasoning field is filled or the content opens with
    // <think>, and only then must a closing marker exist.
    const bool reasoned = !choice.message.reasoning.empty() || !choice.message.reasoning_content.empty() ||
                          trimUnicodeSpace(choice.message.content).starts_with("<think>");
    if (reasoned) {
        auto close = std::find_if(tokens.begin(), tokens.end(),
                                  [](const TokenLogprob& t) { return trimUnicodeSpace(tokenText(t)) == "</think>"; });
        if (close == tokens.end()) return Error(std::string(kAnswerNotReached.name), &kAnswerNotReached);
        start = static_cast<size_t>(close - tokens.begin()) + 1;
    }

    int misses = 0;
    for (size_t i = start; i < tokens.size() && misses < kMaxMisses; ++i) {
        const TokenLogprob& tok = tokens[i];
        // A labelled token is never skipped even if its text looks blank, and skipped tokens do
        // not count as misses.
        if (!isLabel(labels, tok.token) && skippable(tokenText(tok))) continue;
        if (auto raw = measure(tok, labels)) return *raw;
        ++misses;
    }
    return Error(std::string(kNoLabel.name), &kNoLabel);
}

}  // namespace kov::gonka
