// Typed reads of the fields of one JSON object, shared by the tool arguments
// a peer sends and the responses the model provider returns.
//
// A field that is absent or null leaves its target as it was; a value of
// another JSON type fails with an error naming the field, such as
// "json: cannot unmarshal number into field title of type string"; keys
// nobody asks for are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kov::base {

// The JSON type of a value as the errors name it: "string", "number",
// "bool", "array", "object" or "null".
std::string jsonKind(const Json& v);

class JsonFields {
public:
    // object must be a JSON object and outlive the reader.
    explicit JsonFields(const Json& object) : obj_(object) {}
    // A reader of v, the value (or an item of the value) of the field key;
    // an error naming the field when v is not an object.
    static Result<JsonFields> of(const Json& v, std::string_view key);

    Status get(std::string_view key, std::string& out) const;
    // A whole number that fits, written as an integer or as a float (3.0).
    Status get(std::string_view key, int64_t& out) const;
    Status get(std::string_view key, double& out) const;
    Status get(std::string_view key, std::optional<double>& out) const;
    Status get(std::string_view key, bool& out) const;
    // Null items read as the empty string.
    Status get(std::string_view key, std::vector<std::string>& out) const;
    Status get(std::string_view key, std::vector<int64_t>& out) const;

    // The object or array at key, or null when it is absent or null.
    Result<const Json*> object(std::string_view key) const;
    Result<const Json*> array(std::string_view key) const;

private:
    const Json* find(std::string_view key) const;
    const Json& obj_;
};

}  // namespace kov::base
