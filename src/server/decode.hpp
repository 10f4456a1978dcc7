// Tool arguments decoded from their raw JSON text.
//
// An empty text or "null" leaves the record at its zero value; keys the
// record does not list are ignored; a value of the wrong JSON type fails with
// a message naming the field.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/records.hpp"

namespace kov::server {

// Reads the fields of one JSON object into typed targets.
class Fields {
public:
    explicit Fields(const base::Json& object) : obj_(object) {}
    Status get(const char* key, std::string& out) const;
    Status get(const char* key, int64_t& out) const;
    Status get(const char* key, double& out) const;
    Status get(const char* key, bool& out) const;
    Status get(const char* key, std::optional<double>& out) const;
    Status get(const char* key, std::vector<std::string>& out) const;

private:
    const base::Json* find(const char* key) const;
    const base::Json& obj_;
};

// Parses the raw text as an object; none for an empty text or "null".
Result<std::optional<base::Json>> parseArguments(const std::string& raw, std::string_view record);

Status decode(const std::string& raw, engine::TaskArgs& out);
Status decode(const std::string& raw, engine::UndoArgs& out);
Status decode(const std::string& raw, engine::CheckArgs& out);
Status decode(const std::string& raw, engine::DelegateArgs& out);

}  // namespace kov::server
