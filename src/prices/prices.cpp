/*
 * Loads per-model token prices from the repository's settings file and answers cost questions from
 * them. Load reads the file, falling back to the built-in template when it does not exist. Parse
 * turns either text into a Table, checking each field's type, and Table::For picks the rate for a
 * model name.
 */
#include "prices/prices.hpp"

#include <yaml-cpp/yaml.h>

#include "base/files.hpp"
#include "config/yaml.hpp"

namespace kov::prices {

// Its verified field is false, so a table loaded from the template reports unverified prices.
const char* const kTemplate =
    "date: 2026-10-21\n"
    "verified: false\n"
    "models:\n"
    "  claude-opus:   {in: 5.00, out: 25.00, cache_read: 0.50, cache_write: 6.25}\n"
    "  claude-sonnet: {in: 3.00, out: 15.00, cache_read: 0.30, cache_write: 3.75}\n"
    "  claude-haiku:  {in: 1.00, out: 5.00, cache_read: 0.10, cache_write: 1.25}\n"
    "  gpt-5:         {in: 1.25, out: 10.00, cache_read: 0.125, cache_write: 0}\n"
    "  default:       {in: 5.00, out: 25.00, cache_read: 0.50, cache_write: 6.25}\n";

std::tuple<double, double, double> Rate::PerToken() const {
    return {in / 1e6, out / 1e6, cache_read / 1e6};
}

double Rate::Cost(double input, double output, double cacheRead, double cacheWrite) const {
    // Rates are per million tokens: at in 3 and out 15, 2000 input and 1000 output tokens cost
    // (6000 + 15000) / 1e6 = 0.021 dollars.
    return (in * input + out * output + cache_read * cacheRead + cache_write * cacheWrite) / 1e6;
}

Rate Table::For(const std::string& model) const {
    const Rate* best = nullptr;
    size_t bestLen = 0;
    for (const auto& [key, rate] : models) {
        if (key == "default") continue;
        // The longest prefix wins: with keys "ab" and "ab-x", model "ab-x-2" matches both and
        // takes "ab-x"; "default" serves only as the fallback.
        if (model.compare(0, key.size(), key) == 0 && (!best || key.size() > bestLen)) {
            best = &rate;
            bestLen = key.size();
        }
    }
    if (best) return *best;
    if (auto it = models.find("default"); it != models.end()) return it->second;
    // With no matching key and no "default" entry, every rate is zero.
    return Rate{};
}

std::string Path(const std::string& root) { return base::joinPath(root, ".kov/prices.yaml"); }

Result<Table> Parse(const std::string& text) {
    namespace yaml = config::yaml;
    Table t;
    try {
        auto doc = TRY(yaml::parse(text));
        // An empty document yields an empty table rather than an error.
        if (!yaml::given(doc)) return t;
        if (!doc.IsMap()) return yaml::typeError(doc, "a mapping", "the document");
        TRY(yaml::decode(doc["date"], "date", t.date));
        TRY(yaml::decode(doc["verified"], "verified", t.verified));
        const auto models = doc["models"];
        // A missing models key passes this check and leaves the table empty; a model whose entry
        // is empty keeps a zero rate.
        TRY(yaml::requireMap(models, "models"));
        if (yaml::given(models)) {
            for (const auto& kv : models) {
                const std::string name = kv.first.Scalar();
                const std::string key = "models." + name;
                TRY(yaml::requireMap(kv.second, key));
                Rate r;
                if (yaml::given(kv.second)) {
                    TRY(yaml::decode(kv.second["in"], key + ".in", r.in));
                    TRY(yaml::decode(kv.second["out"], key + ".out", r.out));
                    TRY(yaml::decode(kv.second["cache_read"], key + ".cache_read", r.cache_read));
                    TRY(yaml::decode(kv.second["cache_write"], key + ".cache_write", r.cache_write));
                }
                t.models[name] = r;
            }
        }
    } catch (const YAML::Exception& e) {
        // yaml-cpp marks are zero-based, hence the +1.
        return errorf("yaml: line {}: {}", e.mark.line + 1, e.msg);
    }
    return t;
}

Result<Table> Load(const std::string& root) {
    const std::string path = Path(root);
    auto text = config::yaml::readSettings(path);
    if (!text) {
        if (is(text.error(), base::kNotExist)) return Parse(kTemplate);
        return std::move(text).error();
    }
    auto table = Parse(*text);
    // Parse errors are prefixed with the file's path; read errors are returned as they are.
    if (!table) return base::wrap(path + ": ", std::move(table).error());
    return table;
}

}  // namespace kov::prices
