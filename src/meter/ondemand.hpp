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

// A token count: an integer, 0 or more. A negative count would lower the
// spend the report shows, so it is a shape error like a count written as text.
template <class Obj>
inline Got count(Obj& obj, std::string_view key, int64_t& out) {
    out = 0;
    od::value v;
    bool present;
    if (Got g = field(obj, key, v, present); g != Got::Ok || !present) return g;
    if (Got g = fromError(v.get_int64().get(out)); g != Got::Ok) return g;
    return out < 0 ? Got::Shape : Got::Ok;
}

// Whether a line the scanner has no use for is still a JSON object. It is
// read no deeper than its keys (the values are skipped by their brackets),
// which is enough to tell a cut-off or binary line from a record; a blank
// line is nothing.
inline bool isObjectLine(od::parser& parser, std::string_view line) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return true;
    od::document doc;
    if (parser.iterate(line.data(), line.size(), line.size() + kLinePadding).get(doc)) return false;
    od::object obj;
    if (doc.get_object().get(obj)) return false;
    for (auto member : obj) {
        od::field f;
        if (std::move(member).get(f)) return false;
    }
    return true;
}

// Worse of two outcomes.
inline Got worst(Got a, Got b) { return a > b ? a : b; }

}  // namespace kov::meter::json
