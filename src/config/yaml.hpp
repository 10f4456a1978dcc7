// Type-directed decoding of YAML nodes into existing values: a key that the
// document gives replaces the value, every other key keeps it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kov::config::yaml {

using base::Json;

// "yaml: line 3: cannot unmarshal "abc" into an integer (delegate.max_attempts)"
Error typeError(const YAML::Node& node, std::string_view want, std::string_view key);

// Whether the node carries a value (not absent, not an explicit null).
bool given(const YAML::Node& node);

Status decode(const YAML::Node& node, std::string_view key, bool& out);
Status decode(const YAML::Node& node, std::string_view key, int64_t& out);
Status decode(const YAML::Node& node, std::string_view key, double& out);
Status decode(const YAML::Node& node, std::string_view key, std::string& out);
Status decode(const YAML::Node& node, std::string_view key, std::vector<std::string>& out);
Status decode(const YAML::Node& node, std::string_view key, std::array<double, 2>& out);
// Merged key by key into the existing map.
Status decode(const YAML::Node& node, std::string_view key, std::map<std::string, double>& out);
Status decode(const YAML::Node& node, std::string_view key, Json& out);

// Checks that the node is a mapping (or absent), for a section.
Status requireMap(const YAML::Node& node, std::string_view key);

// A YAML value as JSON: quoted scalars stay text, plain ones become the
// boolean, number or null they spell.
Json toJson(const YAML::Node& node);
// JSON written back as YAML.
void emitJson(YAML::Emitter& out, const Json& value);

// The largest settings file read, and the most values its document may hold
// once every alias is expanded: a few hundred bytes of nested aliases would
// otherwise become gigabytes when the document is walked.
inline constexpr size_t kMaxFileBytes = 1 << 20;
inline constexpr uint64_t kMaxValues = 100000;

// A settings file of a repository: neither it nor its directory a symbolic
// link, a regular file, at most kMaxFileBytes. A missing file is an error of
// kind base::kNotExist.
Result<std::string> readSettings(const std::string& path);

// Parses text into a document node, or the parser's error. Aliases to a
// node that is not complete yet, and documents of more than kMaxValues
// values with aliases expanded, are errors.
Result<YAML::Node> parse(const std::string& text);

}  // namespace kov::config::yaml
