// The one serializer for replies and stored JSON.
//
// Compact, keys in insertion order for ordered_json (sorted for json), the
// characters <, > and & written as \u003c, \u003e, \u0026, invalid UTF-8 as
// U+FFFD, numbers in shortest round-trip form (1 not 1.0), non-finite
// numbers as null.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace kov::base {

using Json = nlohmann::ordered_json;

std::string writeJson(const Json& value);
std::string writeJson(const nlohmann::json& value);
// Two-space indented, for files people read.
std::string writeJsonIndented(const Json& value);

// Shortest text that reads back as the same double.
std::string formatNumber(double v);

// Rounds to the given decimals, halves away from zero (replies round beliefs
// to 3 and dollars to 6).
double roundTo(double v, int decimals);

}  // namespace kov::base
