#include "config/config.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/yaml.hpp"

namespace kov::config {

namespace yaml = base::yaml;

namespace {

Status decodeCheck(const YAML::Node& node, const std::string& key, Check& c) {
    TRY(yaml::requireMap(node, key));
    TRY(yaml::decode(node["argv"], key + ".argv", c.argv));
    TRY(yaml::decode(node["timeout_s"], key + ".timeout_s", c.timeout_s));
    return {};
}

Status decodeProvider(const YAML::Node& node, const std::string& key, Provider& p) {
    if (!node.IsMap()) return yaml::typeError(node, "a provider mapping", key);
    TRY(yaml::decode(node["name"], key + ".name", p.name));
    TRY(yaml::decode(node["base_url"], key + ".base_url", p.base_url));
    TRY(yaml::decode(node["key_env"], key + ".key_env", p.key_env));
    TRY(yaml::decode(node["logprobs"], key + ".logprobs", p.logprobs));
    TRY(yaml::decode(node["concurrency"], key + ".concurrency", p.concurrency));
    TRY(yaml::decode(node["max_retries"], key + ".max_retries", p.max_retries));
    TRY(yaml::decode(node["timeout_s"], key + ".timeout_s", p.timeout_s));
    TRY(yaml::decode(node["price_in_per_m"], key + ".price_in_per_m", p.price_in_per_m));
    TRY(yaml::decode(node["price_out_per_m"], key + ".price_out_per_m", p.price_out_per_m));
    return {};
}

// The file's providers in its order, then each default provider whose name
// the file does not use. A file entry replaces a default whole.
std::vector<Provider> withDefaultProviders(std::vector<Provider> providers) {
    for (auto& d : DefaultProviders()) {
        bool present = std::any_of(providers.begin(), providers.end(),
                                   [&](const Provider& p) { return p.name == d.name; });
        if (!present) providers.push_back(std::move(d));
    }
    return providers;
}

Status decodeDocument(const YAML::Node& doc, Config& c) {
    if (!yaml::given(doc)) return {};
    if (!doc.IsMap()) return yaml::typeError(doc, "a mapping", "the document");

    const auto consent = doc["consent"];
    TRY(yaml::requireMap(consent, "consent"));
    if (yaml::given(consent)) {
        TRY(yaml::decode(consent["gonka"], "consent.gonka", c.consent.gonka));
        TRY(yaml::decode(consent["repos"], "consent.repos", c.consent.repos));
    }
    TRY(yaml::decode(doc["user"], "user", c.user));
    TRY(yaml::decode(doc["phase"], "phase", c.phase));

    const auto checks = doc["checks"];
    TRY(yaml::requireMap(checks, "checks"));
    if (yaml::given(checks)) {
        for (const auto& kv : checks) {
            std::string name = kv.first.Scalar();
            Check check;
            TRY(decodeCheck(kv.second, "checks." + name, check));
            c.checks[name] = std::move(check);
        }
    }

    const auto providers = doc["providers"];
    if (providers.IsDefined()) {
        std::vector<Provider> list;
        if (yaml::given(providers)) {
            if (!providers.IsSequence()) return yaml::typeError(providers, "a list of providers", "providers");
            for (size_t i = 0; i < providers.size(); ++i) {
                Provider p;
                TRY(decodeProvider(providers[i], fmt::format("providers[{}]", i), p));
                list.push_back(std::move(p));
            }
        }
        c.providers = std::move(list);
    }

    const auto coder = doc["coder"];
    TRY(yaml::requireMap(coder, "coder"));
    if (yaml::given(coder)) {
        TRY(yaml::decode(coder["provider"], "coder.provider", c.coder.provider));
        TRY(yaml::decode(coder["model"], "coder.model", c.coder.model));
        TRY(yaml::decode(coder["max_tokens"], "coder.max_tokens", c.coder.max_tokens));
        TRY(yaml::decode(coder["temperature"], "coder.temperature", c.coder.temperature));
    }

    const auto gate = doc["gate"];
    TRY(yaml::requireMap(gate, "gate"));
    if (yaml::given(gate)) {
        TRY(yaml::decode(gate["provider"], "gate.provider", c.gate.provider));
        TRY(yaml::decode(gate["model"], "gate.model", c.gate.model));
        const auto request = gate["request"];
        TRY(yaml::requireMap(request, "gate.request"));
        if (yaml::given(request)) {
            TRY(yaml::decode(request["max_tokens"], "gate.request.max_tokens", c.gate.request.max_tokens));
            TRY(yaml::decode(request["extra"], "gate.request.extra", c.gate.request.extra));
        }
    }

    const auto calib = doc["calib"];
    TRY(yaml::requireMap(calib, "calib"));
    if (yaml::given(calib)) {
        TRY(yaml::decode(calib["prior_n0"], "calib.prior_n0", c.calib.prior_n0));
        TRY(yaml::decode(calib["ville_guard"], "calib.ville_guard", c.calib.ville_guard));
    }

    const auto combine = doc["combine"];
    TRY(yaml::requireMap(combine, "combine"));
    if (yaml::given(combine)) {
        const auto rho = combine["default_rho"];
        TRY(yaml::requireMap(rho, "combine.default_rho"));
        if (yaml::given(rho)) {
            auto& r = c.combine.default_rho;
            TRY(yaml::decode(rho["model_model"], "combine.default_rho.model_model", r.model_model));
            TRY(yaml::decode(rho["model_other"], "combine.default_rho.model_other", r.model_other));
            TRY(yaml::decode(rho["other_other"], "combine.default_rho.other_other", r.other_other));
        }
    }

    const auto delegate = doc["delegate"];
    TRY(yaml::requireMap(delegate, "delegate"));
    if (yaml::given(delegate)) {
        auto& d = c.delegate;
        TRY(yaml::decode(delegate["max_attempts"], "delegate.max_attempts", d.max_attempts));
        TRY(yaml::decode(delegate["budget_usd"], "delegate.budget_usd", d.budget_usd));
        TRY(yaml::decode(delegate["wait_s"], "delegate.wait_s", d.wait_s));
        TRY(yaml::decode(delegate["gonka_deadline_s"], "delegate.gonka_deadline_s", d.gonka_deadline_s));
        TRY(yaml::decode(delegate["gate_background_s"], "delegate.gate_background_s", d.gate_background_s));
        TRY(yaml::decode(delegate["max_file_kb"], "delegate.max_file_kb", d.max_file_kb));
    }

    const auto router = doc["router"];
    TRY(yaml::requireMap(router, "router"));
    if (yaml::given(router)) {
        auto& r = c.router;
        TRY(yaml::decode(router["loss_usd"], "router.loss_usd", r.loss_usd));
        TRY(yaml::decode(router["k_cost"], "router.k_cost", r.k_cost));
        TRY(yaml::decode(router["class_priors"], "router.class_priors", r.class_priors));
        TRY(yaml::decode(router["class_prior_strength"], "router.class_prior_strength", r.class_prior_strength));
        TRY(yaml::decode(router["r_prior"], "router.r_prior", r.r_prior));
        TRY(yaml::decode(router["dispute_band"], "router.dispute_band", r.dispute_band));
        TRY(yaml::decode(router["explore_share"], "router.explore_share", r.explore_share));
        TRY(yaml::decode(router["explore_min_r"], "router.explore_min_r", r.explore_min_r));
        TRY(yaml::decode(router["h_default_usd"], "router.h_default_usd", r.h_default_usd));
        TRY(yaml::decode(router["cg_default_usd"], "router.cg_default_usd", r.cg_default_usd));
    }

    const auto sandbox = doc["sandbox"];
    TRY(yaml::requireMap(sandbox, "sandbox"));
    if (yaml::given(sandbox)) {
        auto& s = c.sandbox;
        TRY(yaml::decode(sandbox["mem_mb"], "sandbox.mem_mb", s.mem_mb));
        TRY(yaml::decode(sandbox["allow_unsandboxed"], "sandbox.allow_unsandboxed", s.allow_unsandboxed));
        TRY(yaml::decode(sandbox["link_dirs"], "sandbox.link_dirs", s.link_dirs));
        TRY(yaml::decode(sandbox["writable"], "sandbox.writable", s.writable));
    }

    TRY(yaml::decode(doc["host_model"], "host_model", c.host_model));
    return {};
}

}  // namespace

std::chrono::seconds Check::Timeout() const {
    return std::chrono::seconds(timeout_s > 0 ? timeout_s : 300);
}

std::vector<Provider> DefaultProviders() {
    return {
        Provider{"laminarity", kLaminarityBaseURL, "LAMINARITY_API_KEY", true, 4, 3, 180, 0.15, 0.15},
        Provider{"openbroker", kOpenBrokerBaseURL, "OPENBROKER_API_KEY", true, 4, 3, 180, 0.1, 0.1},
    };
}

Config Default() {
    Config c;
    c.providers = DefaultProviders();
    c.gate.request.extra = base::Json::object();
    c.gate.request.extra["chat_template_kwargs"] = base::Json{{"thinking", false}, {"enable_thinking", false}};
    c.router.class_priors = {{"tests", 0.6}, {"bugfix-S", 0.5}, {"refactor", 0.3}, {"other", 0.3}};
    c.sandbox.link_dirs = {"node_modules"};
    return c;
}

std::string Path(const std::string& root) { return base::joinPath(root, ".kov/agent.yaml"); }

Result<Config> Decode(const std::string& text) {
    Config c = Default();
    try {
        auto doc = TRY(yaml::parse(text));
        TRY(decodeDocument(doc, c));
    } catch (const YAML::Exception& e) {
        return errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
    }
    c.providers = withDefaultProviders(std::move(c.providers));
    return c;
}

Result<Config> Load(const std::string& root) {
    const std::string path = Path(root);
    auto text = yaml::readSettings(path);
    if (!text) {
        if (is(text.error(), base::kNotExist)) return Default();
        return std::move(text).error();
    }
    auto cfg = Decode(*text);
    if (!cfg) return base::wrap(path + ": ", std::move(cfg).error());
    return cfg;
}

std::optional<Provider> Config::provider(const std::string& name) const {
    for (const auto& p : providers) {
        if (p.name == name) return p;
    }
    return std::nullopt;
}

bool Config::Consented(const std::string& repo) const {
    if (!consent.gonka) return false;
    auto abs = base::absolutePath(repo);
    const std::string want = abs ? *abs : std::string();
    for (const auto& r : consent.repos) {
        auto entry = base::absolutePath(r);
        if (!entry) continue;
        if (*entry == want) return true;
    }
    return false;
}

std::vector<std::string> Config::CheckNames() const {
    std::vector<std::string> names;
    for (const auto& [name, check] : checks) names.push_back(name);
    return names;  // std::map keeps byte order
}

std::string Provider::Title() const {
    if (name == "laminarity") return "Laminarity Relay";
    if (name == "openbroker") return "OpenBroker";
    return name;
}

std::string Provider::KeyFix() const {
    if (name == "laminarity") {
        return fmt::format("export {}={}… (create a key at {})", key_env, kLaminarityKeyPrefix, kLaminarityDashboard);
    }
    return fmt::format("export {}=…", key_env);
}

std::string Provider::EmptyBalanceMessage() const {
    if (name == "laminarity") return std::string("Laminarity balance is empty: top up at ") + kLaminarityDashboard;
    return Title() + " balance is empty: top up the account";
}

std::string Provider::RejectedKeyMessage() const {
    if (name == "laminarity") {
        return std::string("Laminarity rejected the API key: create a new one at ") + kLaminarityDashboard;
    }
    return Title() + " rejected the API key: check " + key_env;
}

}  // namespace kov::config
