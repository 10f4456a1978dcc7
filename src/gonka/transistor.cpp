/*
 * Looks up a model's yes/no token table in embedded JSON, builds a Transistor with fixed request
 * settings around it, and asks one question per call. NewTransistor fails for any model without a
 * table; Ask sends Request(prompt) through the client, then passes the reply and the table to
 * Extract to get the raw value.
 */
#include "gonka/transistor.hpp"

#include <utility>

#include "assets/deepseek.hpp"
#include "base/strings.hpp"

namespace kov::gonka {
namespace {

struct LabelTable {
    std::string_view model;
    std::string_view (*json)();
};

// LabelsFor matches this name exactly, so any other spelling of the model has no table.
constexpr LabelTable kLabelTables[] = {
    {"deepseek-ai/DeepSeek-V4-Flash-0731", assets::deepseek},
};

Result<Labels> parseLabels(std::string_view text) {
    try {
        const auto doc = nlohmann::json::parse(text);
        Labels labels;
        labels.Model = doc.at("model").get<std::string>();
        const auto& outcomes = doc.at("outcomes");
        // A token id listed under both "yes" and "no" ends up No, because the "no" loop runs
        // second and overwrites it.
        for (int64_t id : outcomes.at("yes").get<std::vector<int64_t>>()) labels.Outcomes[id] = Outcome::Yes;
        for (int64_t id : outcomes.at("no").get<std::vector<int64_t>>()) labels.Outcomes[id] = Outcome::No;
        return labels;
    } catch (const std::exception& e) {
        // A missing key or a wrong JSON type throws, and that becomes this error instead of
        // escaping.
        return Error(std::string("label table: ") + e.what());
    }
}

}  // namespace

Result<Labels> LabelsFor(const std::string& model) {
    for (const auto& t : kLabelTables) {
        if (t.model == model) return parseLabels(t.json());
    }
    return Error("no Yes/No token table for model " + base::quote(model));
}

Result<Transistor> NewTransistor(std::shared_ptr<gonka::Client> client, const std::string& model) {
    Transistor t;
    t.Labels = TRY(LabelsFor(model));
    t.Client = std::move(client);
    t.Model = model;
    t.MaxTokens = 16;
    t.Kwargs = nlohmann::json{{"thinking", false}, {"enable_thinking", false}};
    return t;
}

Request Transistor::Request(const std::string& prompt) const {
    gonka::Request req;
    req.model = Model;
    req.messages = {{"system", std::string(kGateSystemMessage)}, {"user", prompt}};
    req.max_tokens = MaxTokens;
    req.temperature = 0.0;
    req.logprobs = true;
    req.top_logprobs = 5;
    req.chat_template_kwargs = Kwargs;
    return req;
}

Answer Transistor::Ask(const Context& ctx, const std::string& prompt) const {
    Answer a;
    const auto started = Client->now();
    auto resp = Client->Chat(ctx, Request(prompt));
    if (!resp) {
        a.err = std::move(resp).error();
        return a;
    }
    a.usd = resp->USD;
    auto raw = Extract(*resp, Labels);
    // Latency is measured only when the chat call succeeded, so it stays zero on a provider error.
    a.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Client->now() - started);
    if (!raw) {
        a.err = std::move(raw).error();
        return a;
    }
    a.raw = *raw;
    return a;
}

}  // namespace kov::gonka
