// Tool arguments decoded from their raw JSON text.
//
// An empty text or "null" leaves the record at its zero value; keys the
// record does not list are ignored; a value of the wrong JSON type fails with
// a message naming the field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "engine/records.hpp"

namespace kov::server {

// Parses the raw text as an object; none for an empty text or "null".
Result<std::optional<base::Json>> parseArguments(const std::string& raw, std::string_view record);

Status decode(const std::string& raw, engine::TaskArgs& out);
Status decode(const std::string& raw, engine::UndoArgs& out);
Status decode(const std::string& raw, engine::CheckArgs& out);
Status decode(const std::string& raw, engine::DelegateArgs& out);

}  // namespace kov::server
