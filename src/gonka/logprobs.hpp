// Reading a yes/no answer from token log-probabilities.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "gonka/client.hpp"

namespace kov::gonka {

inline constexpr ErrorKind kLogprobsMissing{"logprobs_missing"};
inline constexpr ErrorKind kAnswerNotReached{"answer_not_reached"};
inline constexpr ErrorKind kNoLabel{"no_label"};

enum class Outcome { Yes, No };

// Which token ids of one model's tokenizer mean yes and which mean no.
struct Labels {
    std::string Model;
    std::map<int64_t, Outcome> Outcomes;

    std::optional<Outcome> of(int64_t id) const;
};

// The token's text, built from its bytes (not from its token string).
std::string tokenText(const TokenLogprob& tok);
// The token string read as a base-10 integer; none when it does not read.
std::optional<int64_t> tokenID(std::string_view token);
// A token that cannot be the answer word: blank, a think marker, or a
// special token written "<|...|>".
bool skippable(std::string_view text);

// The log-odds ln(P(yes)/P(no)) at the first answer position that carries a
// yes or no label, skipping any reasoning before "</think>".
Result<double> Extract(const Response& resp, const Labels& labels);

}  // namespace kov::gonka
