// What the host agent's own model costs, from .kov/prices.yaml.
#pragma once

#include <map>
#include <string>
#include <tuple>

#include "base/error.hpp"

namespace kov::prices {

// US dollars per million tokens.
struct Rate {
    double in = 0;
    double out = 0;
    double cache_read = 0;
    double cache_write = 0;

    // (input, output, cache read) in dollars per token.
    std::tuple<double, double, double> PerToken() const;
    double Cost(double input, double output, double cacheRead, double cacheWrite) const;
    bool operator==(const Rate&) const = default;
};

struct Table {
    std::string date;
    bool verified = false;
    std::map<std::string, Rate> models;

    // The rate of the longest key that prefixes the model, else "default".
    Rate For(const std::string& model) const;
};

// The built-in template, written into repositories by set-up.
extern const char* const kTemplate;

std::string Path(const std::string& root);
Result<Table> Parse(const std::string& text);
// The file, or the template when there is none.
Result<Table> Load(const std::string& root);

}  // namespace kov::prices
