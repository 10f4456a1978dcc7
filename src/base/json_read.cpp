/*
 * Reads typed fields of one JSON object through JsonFields. find treats an absent or null key as
 * no value. Each get overload then leaves its target alone, fills it, or returns an error from
 * mismatch naming the field and the wanted type. Whole numbers go through wholeNumber, so integers
 * written as floats such as 3.0 are accepted. object and array hand back nested values for a
 * further JsonFields::of.
 */
#include "base/json_read.hpp"

#include <cmath>

namespace kov::base {

namespace {

// want is the type as the message shows it, such as "[]string", and the found kind comes from
// jsonKind.
Error mismatch(const Json& v, std::string_view key, std::string_view want) {
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), key, want);
}

// The value at key as a T when the type test passes; strings, numbers as
// float64 and bools.
template <class T>
Status scalar(const Json* v, std::string_view key, T& out, bool (Json::*is)() const noexcept, std::string_view want) {
    // A null pointer means the key was absent or null, so out keeps its value.
    if (!v) return {};
    if (!(v->*is)()) return mismatch(*v, key, want);
    out = v->get<T>();
    return {};
}

std::optional<int64_t> wholeNumber(const Json& v) {
    // is_number_integer is also true for unsigned values, hence the second test. An unsigned value
    // above INT64_MAX, such as 9223372036854775808, fails.
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<int64_t>(v.get<uint64_t>());
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // A float counts only without a fraction and with a magnitude below 9.2e18, under
        // INT64_MAX, so the cast cannot overflow: 3.0 gives 3, while 3.5 and 1e19 fail.
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

}  // namespace

std::string jsonKind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::null: return "null";
        // Integer, unsigned and float values all read as "number", as do binary and discarded
        // ones.
        default: return "number";
    }
}

Result<JsonFields> JsonFields::of(const Json& v, std::string_view key) {
    if (!v.is_object()) return mismatch(v, key, "object");
    return JsonFields(v);
}

const Json* JsonFields::find(std::string_view key) const {
    auto it = obj_.find(key);
    // A key present with the value null is treated like a missing one.
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
}

Status JsonFields::get(std::string_view key, std::string& out) const {
    return scalar(find(key), key, out, &Json::is_string, "string");
}

Status JsonFields::get(std::string_view key, int64_t& out) const {
    const Json* v = find(key);
    if (!v) return {};
    const auto n = wholeNumber(*v);
    if (!n) return mismatch(*v, key, "int64");
    out = *n;
    return {};
}

Status JsonFields::get(std::string_view key, double& out) const {
    // is_number also accepts integers, so 3 reads as 3.0.
    return scalar(find(key), key, out, &Json::is_number, "float64");
}

Status JsonFields::get(std::string_view key, std::optional<double>& out) const {
    double v = 0;
    // Presence is noted before the read so that out is set only when the key held a number; an
    // absent or null key leaves the optional as it was.
    const bool present = find(key) != nullptr;
    TRY(get(key, v));
    if (present) out = v;
    return {};
}

Status JsonFields::get(std::string_view key, bool& out) const {
    return scalar(find(key), key, out, &Json::is_boolean, "bool");
}

Status JsonFields::get(std::string_view key, std::vector<std::string>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(*v, key, "[]string");
    std::vector<std::string> list;
    for (const auto& item : *v) {
        // A null item keeps its slot as an empty string, so positions match the JSON array.
        if (item.is_null()) {
            list.emplace_back();
            continue;
        }
        if (!item.is_string()) return mismatch(item, key, "string");
        list.push_back(item.get<std::string>());
    }
    // The list is built apart and moved in only at the end, so a bad item leaves out unchanged.
    out = std::move(list);
    return {};
}

Status JsonFields::get(std::string_view key, std::vector<int64_t>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(*v, key, "[]int64");
    std::vector<int64_t> list;
    for (const auto& item : *v) {
        const auto n = wholeNumber(item);
        if (!n) return mismatch(item, key, "int64");
        list.push_back(*n);
    }
    out = std::move(list);
    return {};
}

Result<const Json*> JsonFields::object(std::string_view key) const {
    const Json* v = find(key);
    // An absent or null key gives a null pointer rather than an error.
    if (v && !v->is_object()) return mismatch(*v, key, "object");
    return v;
}

Result<const Json*> JsonFields::array(std::string_view key) const {
    const Json* v = find(key);
    if (v && !v->is_array()) return mismatch(*v, key, "array");
    return v;
}

}  // namespace kov::base
