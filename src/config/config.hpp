// The repository's settings, .kov/agent.yaml, decoded over built-in defaults.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace YAML {
class Node;
}

namespace kov::config {

// Where the default providers live. Users change them with base_url in
// .kov/agent.yaml; the README says how.
inline constexpr const char* kLaminarityBaseURL = "https://relay.laminarity.ai";
inline constexpr const char* kOpenBrokerBaseURL = "https://api.openbroker.ai";
inline constexpr const char* kLaminarityDashboard = "https://laminarity.ai/dashboard";
inline constexpr const char* kLaminarityKeyPrefix = "sk-lr-";

struct Check {
    std::vector<std::string> argv;
    int64_t timeout_s = 0;

    // timeout_s seconds, or 300 seconds when it is 0 or less.
    std::chrono::seconds Timeout() const;
    bool operator==(const Check&) const = default;
};

struct Provider {
    std::string name;
    std::string base_url;
    std::string key_env;
    bool logprobs = false;
    int64_t concurrency = 0;
    int64_t max_retries = 0;
    int64_t timeout_s = 0;
    double price_in_per_m = 0;
    double price_out_per_m = 0;

    std::string Title() const;
    std::string KeyFix() const;
    std::string EmptyBalanceMessage() const;
    std::string RejectedKeyMessage() const;
    bool operator==(const Provider&) const = default;
};

struct Consent {
    bool gonka = false;
    std::vector<std::string> repos;
    bool operator==(const Consent&) const = default;
};

struct Coder {
    std::string provider = "laminarity";
    std::string model = "deepseek-ai/DeepSeek-V4-Flash-0731";
    int64_t max_tokens = 4096;
    double temperature = 0.2;
    bool operator==(const Coder&) const = default;
};

struct GateRequest {
    int64_t max_tokens = 16;
    // Any YAML values, kept as JSON; only chat_template_kwargs is used.
    base::Json extra = base::Json::object();
    bool operator==(const GateRequest&) const = default;
};

struct Gate {
    std::string provider = "laminarity";
    std::string model = "deepseek-ai/DeepSeek-V4-Flash-0731";
    GateRequest request;
    bool operator==(const Gate&) const = default;
};

struct Calib {
    double prior_n0 = 25;
    bool ville_guard = true;
    bool operator==(const Calib&) const = default;
};

struct DefaultRho {
    double model_model = 0.6;
    double model_other = 0.2;
    double other_other = 0.5;
    bool operator==(const DefaultRho&) const = default;
};

struct Combine {
    DefaultRho default_rho;
    bool operator==(const Combine&) const = default;
};

struct Delegate {
    int64_t max_attempts = 3;
    double budget_usd = 0.01;
    double wait_s = 45;
    double gonka_deadline_s = 20;
    double gate_background_s = 90;
    int64_t max_file_kb = 200;
    bool operator==(const Delegate&) const = default;
};

struct Router {
    double loss_usd = 2.0;
    double k_cost = 3.0;
    std::map<std::string, double> class_priors;
    double class_prior_strength = 4.0;
    std::array<double, 2> r_prior{9, 1};
    double dispute_band = 0.15;
    double explore_share = 0.1;
    double explore_min_r = 0.95;
    double h_default_usd = 0.017;
    double cg_default_usd = 0.0003;
    bool operator==(const Router&) const = default;
};

struct Sandbox {
    int64_t mem_mb = 4096;
    bool allow_unsandboxed = false;
    std::vector<std::string> link_dirs;
    std::vector<std::string> writable;
    // Variables that checks and git receive although their names say they
    // carry a credential.
    std::vector<std::string> pass_env;
    bool operator==(const Sandbox&) const = default;
};

struct Config {
    Consent consent;
    std::string user;
    std::string phase = "kov";
    std::map<std::string, Check> checks;
    std::vector<Provider> providers;
    Coder coder;
    Gate gate;
    Calib calib;
    Combine combine;
    Delegate delegate;
    Router router;
    Sandbox sandbox;
    std::string host_model = "claude-opus";

    // The first provider whose name matches exactly.
    std::optional<Provider> provider(const std::string& name) const;
    bool Consented(const std::string& repo) const;
    // What checks and git must not receive from the server's environment:
    // every provider's key variable; and what they receive regardless.
    base::EnvironmentPolicy EnvironmentPolicy() const;
    // Check names sorted by byte order.
    std::vector<std::string> CheckNames() const;
    Status Save(const std::string& root) const;
    bool operator==(const Config&) const = default;
};

Config Default();
std::vector<Provider> DefaultProviders();
std::string Path(const std::string& root);
// The file over the defaults; a missing file gives the defaults.
Result<Config> Load(const std::string& root);
// The YAML text over the defaults (what Load does after reading the file).
Result<Config> Decode(const std::string& text);
std::string Encode(const Config& cfg);
// A mapping of settings over the defaults, as Decode reads a document; a key
// that is not a setting is an error naming its path ("router.los_usd is not
// a setting").
Result<Config> DecodeSettings(const YAML::Node& node);

}  // namespace kov::config
