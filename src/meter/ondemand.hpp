// Reading the few keys the meter needs out of one log line with simdjson's
// On-Demand parser: nothing is materialised but what is asked for.
//
// A key that is missing or null reads as the empty or zero value, the way a
// decoder into fixed records treats it; a key of another type is a shape
// error (Shape), which the callers handle as the record they were reading
// failing to decode.
#pragma once

#include <simdjson.h>

#include <string_view>

#include "meter/lines.hpp"

namespace kov::meter::json {

namespace od = simdjson::ondemand;

static_assert(simdjson::SIMDJSON_PADDING <= kLinePadding, "the line reader must leave the parser's padding readable");

enum class Got { Ok, Shape, Broken };

inline Got fromError(simdjson::error_code e) {
    if (!e) return Got::Ok;
    return e == simdjson::INCORRECT_TYPE ? Got::Shape : Got::Broken;
}

// The field's value, or false when it is missing or null.
template <class Obj>
inline Got field(Obj& obj, std::string_view key, od::value& out, bool& present) {
    present = false;
    auto e = obj.find_field_unordered(key).get(out);
    if (e == simdjson::NO_SUCH_FIELD) return Got::Ok;
    if (e) return fromError(e);
    bool isNull = false;
    if (auto ne = out.is_null().get(isNull)) return fromError(ne);
    present = !isNull;
    return Got::Ok;
}

template <class Obj>
inline Got text(Obj& obj, std::string_view key, std::string_view& out) {
    out = {};
    od::value v;
    bool present;
    if (Got g = field(obj, key, v, present); g != Got::Ok || !present) return g;
    return fromError(v.get_string().get(out));
}

template <class Obj>
inline Got integer(Obj& obj, std::string_view key, int64_t& out) {
    out = 0;
    od::value v;
    bool present;
    if (Got g = field(obj, key, v, present); g != Got::Ok || !present) return g;
    return fromError(v.get_int64().get(out));
}

// Worse of two outcomes.
inline Got worst(Got a, Got b) { return a > b ? a : b; }

}  // namespace kov::meter::json
