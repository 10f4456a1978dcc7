// The transistor: a cheap model turned into a graded yes/no signal.
//
// It asks one question with a one-word answer and reads not the answer's
// text but the probability mass the model put on the "yes" tokens against
// the "no" tokens at the answer position, as log-odds (the raw value).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "gonka/client.hpp"
#include "gonka/logprobs.hpp"

namespace kov::gonka {

inline constexpr std::string_view kGateSystemMessage = "Answer with exactly one word: Yes or No.";

// The yes/no token table of the model; "no Yes/No token table for model %q"
// for a model without one.
Result<Labels> LabelsFor(const std::string& model);

// One answer of the gate. On a provider error raw and usd are 0; on an
// extraction error usd still holds what the answer cost.
struct Answer {
    double raw = 0;
    double usd = 0;
    std::chrono::nanoseconds latency{};
    std::optional<Error> err;

    bool ok() const { return !err.has_value(); }
};

struct Transistor {
    std::shared_ptr<gonka::Client> Client;
    std::string Model;
    gonka::Labels Labels;
    int MaxTokens = 16;
    nlohmann::json Kwargs = nlohmann::json::object();  // chat template arguments

    // The request Ask sends for the prompt.
    gonka::Request Request(const std::string& prompt) const;
    Answer Ask(const Context& ctx, const std::string& prompt) const;
};

// The gate on the client for the model: its label table, 16 tokens at most,
// thinking switched off through the chat template arguments.
Result<Transistor> NewTransistor(std::shared_ptr<gonka::Client> client, const std::string& model);

}  // namespace kov::gonka
