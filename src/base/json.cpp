/*
 * Serializes nlohmann JSON values by walking them itself, so escaping and number text are decided
 * here. writeString escapes strings and formatNumber renders doubles. The write template serves
 * both ordered_json and json through one body. The public writers differ only in the indent they
 * pass: -1 for compact output, 2 for indented.
 */
#include "base/json.hpp"

#include <charconv>
#include <cmath>

#include "base/strings.hpp"

namespace kov::base {

namespace {

// Bytes below 0x80 are escaped or copied one at a time. Longer sequences are measured with
// utf8Length, where a length of 0 marks an invalid sequence. Each such byte becomes one U+FFFD,
// and the scan resumes at the very next byte.
void writeString(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&':
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                    break;
                default:
                    if (c < 0x20) {
                        out += "\\u00";
                        out += kHex[c >> 4];
                        out += kHex[c & 15];
                    } else {
                        out += static_cast<char>(c);
                    }
            }
            ++i;
            continue;
        }
        size_t n = utf8Length(s, i);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        // U+2028 and U+2029 end lines in JavaScript.
        if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
            out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        } else {
            out.append(s.data() + i, n);
        }
        i += n;
    }
    out += '"';
}

template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
    // A negative indent means compact output with no newlines or padding; otherwise level d is
    // indented by indent*d spaces.
    auto newline = [&](int d) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += v.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: out += std::to_string(v.template get<int64_t>()); break;
        case nlohmann::json::value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); break;
        case nlohmann::json::value_t::number_float: out += formatNumber(v.template get<double>()); break;
        case nlohmann::json::value_t::string: writeString(out, v.template get_ref<const std::string&>()); break;
        // Binary values have no JSON form and are written as null, as discarded ones are.
        case nlohmann::json::value_t::binary: out += "null"; break;
        case nlohmann::json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                write(out, e, indent, depth + 1);
            }
            // An empty container gets no newline, so it reads [] or {} even when indenting.
            if (!first) newline(depth);
            out += ']';
            break;
        }
        case nlohmann::json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                writeString(out, it.key());
                // Only indented output puts a space after the colon.
                out += indent < 0 ? ":" : ": ";
                write(out, it.value(), indent, depth + 1);
            }
            if (!first) newline(depth);
            out += '}';
            break;
        }
    }
}

}  // namespace

std::string formatNumber(double v) {
    if (!std::isfinite(v)) return "null";
    // Zero is handled apart so a negative zero keeps its sign: -0.0 gives "-0".
    if (v == 0) return std::signbit(v) ? "-0" : "0";
    char buf[64];
    const double a = std::fabs(v);
    // Magnitudes from 1e-6 up to but not including 1e21 use fixed notation, others scientific.
    // to_chars without a precision gives the shortest text that reads back as the same double: 0.1
    // gives "0.1", and 1e21 gives "1e+21".
    const bool exponent = a < 1e-6 || a >= 1e21;
    auto res = std::to_chars(buf, buf + sizeof buf, v,
                             exponent ? std::chars_format::scientific : std::chars_format::fixed);
    std::string s(buf, res.ptr);
    if (exponent) {
        // "1e-07" reads as "1e-7".
        auto e = s.find('e');
        // s[e+2] is the first digit after the exponent sign, and it is dropped only when it is a
        // zero with another digit after it: "2.5e-08" becomes "2.5e-8", while "1e+21" stays.
        if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && e + 3 < s.size()) s.erase(e + 2, 1);
    }
    return s;
}

double roundTo(double v, int decimals) {
    // Halves go away from zero because std::round does, so roundTo(2.5, 0) is 3 and roundTo(-2.5,
    // 0) is -3. The division can leave the result off the exact decimal by the usual binary error.
    const double scale = std::pow(10.0, decimals);
    return std::round(v * scale) / scale;
}

std::string writeJson(const Json& value) {
    std::string out;
    write(out, value, -1, 0);
    return out;
}

std::string writeJson(const nlohmann::json& value) {
    std::string out;
    write(out, value, -1, 0);
    return out;
}

std::string writeJsonIndented(const Json& value) {
    std::string out;
    write(out, value, 2, 0);
    return out;
}

}  // namespace kov::base
