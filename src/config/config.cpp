/*
 * Turns the text of .kov/agent.yaml into a Config laid over Default() and answers questions about
 * the result. Decoding walks the key lists of fields.hpp and picks a decodeValue overload by each
 * value's type, so any key the YAML leaves out keeps its built-in value. Decode and DecodeSettings
 * both finish by appending each default provider the file does not name, and DecodeSettings first
 * rejects keys that are not settings. Load adds reading the file, and a missing file gives the
 * defaults.
 */
#include "config/config.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "config/fields.hpp"
#include "config/yaml.hpp"

namespace kov::config {

namespace {

// Decoding is overloaded by the value's type; declared first because
// sections hold sections.
template <class T>
Status decodeValue(const YAML::Node& node, const std::string& key, T& value);
template <Section S>
Status decodeValue(const YAML::Node& node, const std::string& key, S& section);
Status decodeValue(const YAML::Node& node, const std::string& key, std::map<std::string, Check>& checks);
Status decodeValue(const YAML::Node& node, const std::string& key, std::vector<Provider>& providers);

// Each key of the section the node gives, over the section's values.
template <Section S>
Status decodeFields(const YAML::Node& node, const std::string& prefix, S& section) {
    // The first failure sticks: later fields are still visited but not decoded, so the error
    // reported is the first in key-list order. At the top level the prefix is empty and a key is
    // named bare ("user"); below that it is dotted ("gate.request").
    Status status;
    fields(section, [&](const char* name, auto& value, auto...) {
        if (status.ok()) status = decodeValue(node[name], prefix.empty() ? name : prefix + "." + name, value);
    });
    return status;
}

template <class T>
Status decodeValue(const YAML::Node& node, const std::string& key, T& value) {
    return yaml::decode(node, key, value);
}

template <Section S>
Status decodeValue(const YAML::Node& node, const std::string& key, S& section) {
    // An absent or null section passes requireMap and stays at its defaults, so "sandbox:" with no
    // value changes nothing.
    TRY(yaml::requireMap(node, key));
    if (!yaml::given(node)) return {};
    return decodeFields(node, key, section);
}

// Checks merge by name into the defaults (there are none built in).
Status decodeValue(const YAML::Node& node, const std::string& key, std::map<std::string, Check>& checks) {
    TRY(yaml::requireMap(node, key));
    if (!yaml::given(node)) return {};
    // Each entry starts from an empty Check, so a field it omits is zero or empty. An entry whose
    // name is already present replaces the old one whole.
    for (const auto& kv : node) {
        const std::string name = kv.first.Scalar();
        Check check;
        TRY(decodeValue(kv.second, key + "." + name, check));
        checks[name] = std::move(check);
    }
    return {};
}

// A providers list replaces the default list whole (see withDefaultProviders).
Status decodeValue(const YAML::Node& node, const std::string& key, std::vector<Provider>& providers) {
    // Absent keeps the default list; null gives an empty one. Decode then appends the default
    // providers either way, so a null list ends up as the defaults.
    if (!node.IsDefined()) return {};
    std::vector<Provider> list;
    if (yaml::given(node)) {
        if (!node.IsSequence()) return yaml::typeError(node, "a list of providers", key);
        for (size_t i = 0; i < node.size(); ++i) {
            const std::string at = fmt::format("{}[{}]", key, i);
            if (!node[i].IsMap()) return yaml::typeError(node[i], "a provider mapping", at);
            // Each entry starts from an empty Provider, not from the default of that name: {name:
            // X, concurrency: 2} has an empty base_url and key_env.
            Provider p;
            TRY(decodeFields(node[i], at, p));
            list.push_back(std::move(p));
        }
    }
    providers = std::move(list);
    return {};
}

// The file's providers in its order, then each default provider whose name
// the file does not use. A file entry replaces a default whole.
std::vector<Provider> withDefaultProviders(std::vector<Provider> providers) {
    // Example: file [a, b] with defaults [c, b] yields [a, b (the file's), c]. Names repeated
    // within the file are all kept, and Config::provider returns the first.
    for (auto& d : DefaultProviders()) {
        bool present = std::any_of(providers.begin(), providers.end(),
                                   [&](const Provider& p) { return p.name == d.name; });
        if (!present) providers.push_back(std::move(d));
    }
    return providers;
}

// Keys of a section that it does not have, named by their path. Values that
// hold free keys (check names, class names, request extras) are not walked
// further than their own sections.
template <class T>
Status unknownKeys(const YAML::Node&, const std::string&, const T&) {
    // Scalars, string lists, number maps and free-form JSON have no keys of their own to check; a
    // mistyped value is left for decoding to report.
    return {};
}
template <Section S>
Status unknownKeys(const YAML::Node& node, const std::string& key, const S& section);
Status unknownKeys(const YAML::Node& node, const std::string& key, const std::map<std::string, Check>&) {
    if (!node.IsMap()) return {};
    for (const auto& kv : node) TRY(unknownKeys(kv.second, key + "." + kv.first.Scalar(), Check{}));
    return {};
}
Status unknownKeys(const YAML::Node& node, const std::string& key, const std::vector<Provider>&) {
    if (!node.IsSequence()) return {};
    // Each entry is checked against Provider's keys, so an error names its place, such as
    // "providers[1].base_ur is not a setting".
    for (size_t i = 0; i < node.size(); ++i) TRY(unknownKeys(node[i], fmt::format("{}[{}]", key, i), Provider{}));
    return {};
}
template <Section S>
Status unknownKeys(const YAML::Node& node, const std::string& key, const S& section) {
    if (!node.IsMap()) return {};
    for (const auto& kv : node) {
        const std::string name = kv.first.Scalar();
        const std::string at = key.empty() ? name : key + "." + name;
        bool known = false;
        Status inner;
        fields(section, [&](const char* field, const auto& value, auto...) {
            if (known || name != field) return;
            known = true;
            inner = unknownKeys(kv.second, at, value);
        });
        // Keys are visited in the YAML's order, so the first unknown key met is the one reported.
        if (!known) return errorf("{} is not a setting", at);
        TRY(std::move(inner));
    }
    return {};
}

// An empty or null document leaves c as it is, the defaults; a top-level scalar or list is a type
// error.
Status decodeDocument(const YAML::Node& doc, Config& c) {
    if (!yaml::given(doc)) return {};
    if (!doc.IsMap()) return yaml::typeError(doc, "a mapping", "the document");
    return decodeFields(doc, "", c);
}

}  // namespace

std::chrono::seconds Check::Timeout() const {
    // Example: timeout_s 0 or -5 gives 300 seconds; 60 gives 60.
    return std::chrono::seconds(timeout_s > 0 ? timeout_s : 300);
}

std::vector<Provider> DefaultProviders() {
    // Positional in Provider's field order: logprobs on, concurrency 4, max_retries 3, timeout_s
    // 180, then the input and output prices per million.
    return {
        Provider{"laminarity", kLaminarityBaseURL, "LAMINARITY_API_KEY", true, 4, 3, 180, 0.15, 0.15},
        Provider{"openbroker", kOpenBrokerBaseURL, "OPENBROKER_API_KEY", true, 4, 3, 180, 0.1, 0.1},
    };
}

Config Default() {
    Config c;
    c.providers = DefaultProviders();
    // Decoding extra merges by top-level key, so a file that adds other keys keeps these two flags
    // set to false.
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
    // Without this, a file with its own providers list would lose every default provider it does
    // not name.
    c.providers = withDefaultProviders(std::move(c.providers));
    return c;
}

Result<Config> DecodeSettings(const YAML::Node& node) {
    Config c = Default();
    try {
        // Unknown keys are looked for before decoding, so a misspelled key is reported even when
        // another value would also fail to decode.
        TRY(unknownKeys(node, "", c));
        TRY(decodeDocument(node, c));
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
        // Other read failures pass up unchanged, while decode errors get the file's path as a
        // prefix.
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
    // A repo path that cannot be resolved is compared as the empty string.
    const std::string want = abs ? *abs : std::string();
    for (const auto& r : consent.repos) {
        auto entry = base::absolutePath(r);
        // Entries are resolved too, so a relative entry and an absolute repo match when they
        // resolve to the same text; entries that fail to resolve are skipped.
        if (!entry) continue;
        if (*entry == want) return true;
    }
    return false;
}

base::EnvironmentPolicy Config::EnvironmentPolicy() const {
    // pass_env goes over as it is. Key variables are added on top and repeat when providers share
    // one.
    base::EnvironmentPolicy policy{.passThrough = sandbox.pass_env};
    for (const auto& p : providers) {
        if (!p.key_env.empty()) policy.hidden.push_back(p.key_env);
    }
    return policy;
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
    // Only this name gets a key prefix and a dashboard link; every other name gets a bare export
    // line.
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
