// The hosts' JSON dialects: one checker, iterative so that a file nested a
// million deep costs no stack, and a reader of positions for the edits.
#include "cli/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace kov::cli {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte length of the white-space character at i; 0 when there is none.
// JSON5 also counts the Unicode space separators, which editors and pasted
// text bring in.
size_t spaceLength(std::string_view s, size_t i, bool json5) {
    // The caller keeps i below s.size(): skip checks it in its loop, and delimiter returns before
    // calling when i is at the end.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return 1;
    // Outside JSON5, a byte-order mark is space only at offset 0; anywhere else it is not space in
    // JSON or Jsonc.
    if (s.substr(i, 3) == "\xEF\xBB\xBF" && (json5 || i == 0)) return 3;  // a byte-order mark
    if (!json5) return 0;
    if (c == '\v' || c == '\f') return 1;
    if (s.substr(i, 2) == "\xC2\xA0") return 2;
    // The remaining separators are all three bytes long, so fewer than three bytes left means none
    // of them is here.
    if (i + 2 >= s.size()) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
    // U+1680; U+2000 to U+200A, U+2028, U+2029, U+202F; U+205F; U+3000.
    if ((c == 0xE1 && b1 == 0x9A && b2 == 0x80) || (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) ||
        (c == 0xE3 && b1 == 0x80 && b2 == 0x80)) {
        return 3;
    }
    if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    return 0;
}

// Where the line comment or block comment at i ends; npos for a block
// comment that is never closed.
size_t commentEnd(std::string_view s, size_t i) {
    // Called only where startsComment holds, so s[i + 1] is '/' or '*'. A line comment ends before
    // its line break, which spaceLength then takes as space, or at the end of the text.
    if (s[i + 1] == '/') {
        const auto nl = s.find_first_of("\r\n", i + 2);
        return nl == std::string_view::npos ? s.size() : nl;
    }
    const auto e = s.find("*/", i + 2);
    return e == std::string_view::npos ? std::string_view::npos : e + 2;
}

bool startsComment(std::string_view s, size_t i) {
    return i + 1 < s.size() && s[i] == '/' && (s[i + 1] == '/' || s[i + 1] == '*');
}

bool identifierStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c == '\\' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// What may follow a number or a literal.
bool delimiter(std::string_view s, size_t i, bool json5) {
    return i >= s.size() || std::string_view(",]}/").find(s[i]) != std::string_view::npos ||
           spaceLength(s, i, json5) > 0;
}

// Picks one to four UTF-8 bytes by range; for example, 0xE9 gives C3 A9.
void appendUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads exactly digits characters from i in base 16. stringAt and keyAt call it only on text that
// checkJSONText accepted, where those digits were checked.
uint32_t hexValue(std::string_view s, size_t i, size_t digits) {
    uint32_t v = 0;
    std::from_chars(s.data() + i, s.data() + i + digits, v, 16);
    return v;
}

// The whole-text check: a state machine over a stack of open containers.
class Checker {
public:
    // Comments are skipped in every dialect. json5_ turns on the JSON5 syntax, and trailing_
    // (Jsonc and Json5) lets a close follow a comma.
    Checker(std::string_view s, Dialect d) : s_(s), json5_(d == Dialect::Json5), trailing_(d != Dialect::Json) {}

    // Walks the text once with no recursion: open brackets live in a vector on the heap, so
    // nesting costs memory, not call stack. Each pass reads one token at i, then either switches
    // state with continue or marks that a value ended and falls to the common step below.
    Status run() {
        // The ...OrClose states are where a close bracket may come instead: right after an opener,
        // or after a comma when trailing_ is set.
        enum class Want { Value, ValueOrClose, Key, KeyOrClose, CommaOrClose };
        std::vector<char> open;
        Want want = Want::Value;
        size_t i = TRY(skip(0));
        if (i == s_.size()) return fail(i, "no value");
        while (true) {
            // The stack is not empty here: the first pass is guarded above, and run returns as
            // soon as the stack empties after a value.
            if (i == s_.size()) return fail(i, open.back() == '{' ? "an object is not closed" : "a list is not closed");
            const char c = s_[i];
            bool ended = false;  // a whole value ended at i
            switch (want) {
            case Want::ValueOrClose:
            case Want::Value:
                if (want == Want::ValueOrClose && c == ']') {
                    open.pop_back();
                    ++i;
                    ended = true;
                } else if (c == '{' || c == '[') {
                    open.push_back(c);
                    // Space after the opener is skipped now, so the next pass starts on a member
                    // or the close; continue bypasses the ended step because no value has ended.
                    i = TRY(skip(i + 1));
                    want = c == '{' ? Want::KeyOrClose : Want::ValueOrClose;
                    continue;
                } else if (c == '"' || (json5_ && c == '\'')) {
                    i = TRY(string(i));
                    ended = true;
                } else {
                    i = TRY(scalar(i));
                    ended = true;
                }
                break;
            case Want::KeyOrClose:
            case Want::Key:
                if (want == Want::KeyOrClose && c == '}') {
                    open.pop_back();
                    ++i;
                    ended = true;
                    break;
                }
                if (c == '"' || (json5_ && c == '\'')) {
                    i = TRY(string(i));
                } else if (json5_ && identifierStart(c)) {
                    i = TRY(identifier(i));
                } else {
                    return fail(i, json5_ ? "expected a key" : "expected a key in double quotes");
                }
                i = TRY(skip(i));
                if (i == s_.size() || s_[i] != ':') return fail(i, "expected ':' after the key");
                i = TRY(skip(i + 1));
                // Value, not ValueOrClose: in {"a":} the close reaches scalar and fails with
                // "expected a value".
                want = Want::Value;
                continue;
            case Want::CommaOrClose: {
                // CommaOrClose is set only while the stack is non-empty, so back() is valid.
                const char close = open.back() == '{' ? '}' : ']';
                if (c == close) {
                    open.pop_back();
                    ++i;
                    ended = true;
                } else if (c == ',') {
                    i = TRY(skip(i + 1));
                    const bool object = open.back() == '{';
                    // With trailing_, [1,] closes the array; in Json the ] reaches scalar and
                    // fails.
                    want = object ? (trailing_ ? Want::KeyOrClose : Want::Key)
                                  : (trailing_ ? Want::ValueOrClose : Want::Value);
                    continue;
                } else {
                    return fail(i, std::string("expected ',' or '") + close + "'");
                }
                break;
            }
            }
            // Once the outermost value has closed and its trailing space and comments are skipped,
            // only the end of the text may follow.
            if (ended) {
                i = TRY(skip(i));
                if (open.empty()) {
                    if (i != s_.size()) return fail(i, "text after the end of the document");
                    return {};
                }
                want = Want::CommaOrClose;
            }
        }
    }

private:
    Error fail(size_t at, std::string_view what) const {
        const std::string_view before = s_.substr(0, at);
        const size_t line = 1 + std::count(before.begin(), before.end(), '\n');
        const auto nl = before.rfind('\n');
        const size_t column = 1 + (nl == std::string_view::npos ? at : at - nl - 1);
        return errorf("line {}, column {}: {}", line, column, what);
    }

    Result<size_t> skip(size_t i) const {
        while (i < s_.size()) {
            if (const size_t n = spaceLength(s_, i, json5_)) {
                i += n;
            } else if (startsComment(s_, i)) {
                const size_t e = commentEnd(s_, i);
                if (e == std::string_view::npos) return fail(i, "a comment is not closed");
                i = e;
            } else {
                break;
            }
        }
        return i;
    }

    // Starts on the opening quote and returns one past the matching close. Only the same quote
    // character closes, so "it's" is one string.
    Result<size_t> string(size_t i) const {
        const size_t at = i;
        const char quote = s_[i++];
        while (true) {
            // An unclosed string is reported at its opening quote.
            if (i >= s_.size()) return fail(at, "a string is not closed");
            const auto c = static_cast<unsigned char>(s_[i]);
            if (c == static_cast<unsigned char>(quote)) return i + 1;
            // A raw line break is refused in every dialect; JSON5 takes one only after a
            // backslash, below.
            if (c == '\n' || c == '\r') return fail(i, "a line break inside a string");
            if (c < 0x20 && !json5_) return fail(i, "a control character inside a string");
            if (c != '\\') {
                ++i;
                continue;
            }
            if (++i >= s_.size()) return fail(at, "a string is not closed");
            const char e = s_[i];
            if (e == 'u' || (json5_ && e == 'x')) {
                const size_t digits = e == 'u' ? 4 : 2;
                for (size_t k = 1; k <= digits; ++k) {
                    if (i + k >= s_.size() || !isHex(s_[i + k])) {
                        return fail(i - 1, "an escape with too few hex digits");
                    }
                }
                i += 1 + digits;
            } else if (!json5_) {
                if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return fail(i - 1, "an escape JSON does not have");
                }
                ++i;
            } else if ((e >= '1' && e <= '9') || (e == '0' && i + 1 < s_.size() && isDigit(s_[i + 1]))) {
                return fail(i - 1, "an escape JSON5 does not have");
            } else {
                ++i;  // any other character stands for itself; an escaped line break continues the string
                // A backslash before \r\n carries the string across both bytes.
                if (e == '\r' && i < s_.size() && s_[i] == '\n') ++i;
            }
        }
    }

    Result<size_t> identifier(size_t i) const {
        const size_t at = i;
        while (i < s_.size() && (identifierStart(s_[i]) || isDigit(s_[i])) && spaceLength(s_, i, true) == 0) {
            if (s_[i] != '\\') {
                ++i;
                continue;
            }
            if (i + 6 > s_.size() || s_[i + 1] != 'u' || !std::all_of(s_.begin() + i + 2, s_.begin() + i + 6, isHex)) {
                return fail(i, "an escape in a key that is not \\uXXXX");
            }
            i += 6;
        }
        if (i == at) return fail(i, "expected a key");
        return i;
    }

    // Advances i past a run of decimal digits and tells whether it took any.
    bool digits(size_t& i) const {
        const size_t from = i;
        while (i < s_.size() && isDigit(s_[i])) ++i;
        return i > from;
    }

    Result<size_t> scalar(size_t i) const {
        const size_t at = i;
        // A literal counts only before a delimiter, so truex falls through to the number rules and
        // fails with "expected a value".
        for (std::string_view word : {"true", "false", "null"}) {
            if (s_.substr(i).starts_with(word) && delimiter(s_, i + word.size(), json5_)) return i + word.size();
        }
        // '-' works in every dialect and '+' only in JSON5. A sign before a literal, as in -true,
        // leaves no digits and fails below.
        if (s_[i] == '-' || (json5_ && s_[i] == '+')) ++i;
        if (json5_) {
            for (std::string_view word : {"Infinity", "NaN"}) {
                if (s_.substr(i).starts_with(word)) return ended(at, i + word.size());
            }
            // A hex number needs at least one digit after 0x and has no fraction or exponent, as
            // in -0x1F.
            if (s_.substr(i, 2) == "0x" || s_.substr(i, 2) == "0X") {
                i += 2;
                const size_t from = i;
                while (i < s_.size() && isHex(s_[i])) ++i;
                if (i == from) return fail(i, "expected a hex digit");
                return ended(at, i);
            }
        }
        bool whole = false;
        // A leading 0 takes only itself, so in 01 the 1 is no delimiter and ended fails with "not
        // a value".
        if (i < s_.size() && s_[i] == '0') {
            ++i;
            whole = true;
        } else if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
            whole = digits(i);
        }
        bool fraction = false;
        // A dot with no whole part (.5) passes only in JSON5. A dot with no digits after a whole
        // part (5.) also passes only there.
        if (i < s_.size() && s_[i] == '.' && (whole || json5_)) {
            ++i;
            fraction = digits(i);
            if (!fraction && !(json5_ && whole)) return fail(i, "expected a digit after '.'");
        }
        if (!whole && !fraction) return fail(at, "expected a value");
        // The exponent takes an optional sign and needs a digit: 1e+5 passes, while 1e and 1e+
        // fail.
        if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
            ++i;
            if (i < s_.size() && (s_[i] == '+' || s_[i] == '-')) ++i;
            if (!digits(i)) return fail(i, "expected a digit in the exponent");
        }
        return ended(at, i);
    }

    // Reports a value that runs into a non-delimiter at the value's start.
    Result<size_t> ended(size_t at, size_t i) const {
        if (!delimiter(s_, i, json5_)) return fail(at, "not a value");
        return i;
    }

    std::string_view s_;
    bool json5_;
    bool trailing_;
};

}  // namespace

Status checkJSONText(std::string_view text, Dialect dialect) { return Checker(text, dialect).run(); }

// Always uses the JSON5 rules, which cover every dialect's space. A block comment never closed
// ends at the end of the text rather than at npos.
size_t JsonText::skipSpace(size_t i) const {
    while (i < s_.size()) {
        if (const size_t n = spaceLength(s_, i, true)) {
            i += n;
        } else if (startsComment(s_, i)) {
            i = std::min(commentEnd(s_, i), s_.size());
        } else {
            break;
        }
    }
    return i;
}

// A backslash skips the byte after it, so an escaped quote does not close the string. The result
// is one past the closing quote, clamped to the text's size.
size_t JsonText::stringEnd(size_t i) const {
    const char quote = s_[i];
    for (++i; i < s_.size() && s_[i] != quote; ++i) {
        if (s_[i] == '\\') ++i;
    }
    return std::min(i + 1, s_.size());
}

// An unquoted key ends at the colon, at space or at a comment.
size_t JsonText::identifierEnd(size_t i) const {
    while (i < s_.size() && s_[i] != ':' && spaceLength(s_, i, true) == 0 && !startsComment(s_, i)) ++i;
    return i;
}

size_t JsonText::skipValue(size_t i) const {
    if (s_[i] == '"' || s_[i] == '\'') return stringEnd(i);
    if (s_[i] == '{' || s_[i] == '[') {
        // The opener itself makes depth 1, and the match is where depth returns to 0: for [{}]
        // depth goes 1, 2, 1, 0 and the result is 4. Both bracket kinds share one counter, because
        // checked text closes them in order.
        size_t depth = 0;
        while (i < s_.size()) {
            const char c = s_[i];
            // Strings and comments are stepped over whole, so brackets inside them are not
            // counted.
            if (c == '"' || c == '\'') {
                i = stringEnd(i);
            } else if (startsComment(s_, i)) {
                i = skipSpace(i);
            } else {
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return i + 1;
                ++i;
            }
        }
        return i;
    }
    while (!delimiter(s_, i, true)) ++i;
    return i;
}

std::string JsonText::stringAt(size_t i) const {
    // stringEnd returns one past the closing quote, so end is the quote itself.
    const size_t end = stringEnd(i) - 1;
    std::string out;
    for (++i; i < end; ++i) {
        if (s_[i] != '\\') {
            out += s_[i];
            continue;
        }
        const char e = s_[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0': out += '\0'; break;
        case 'x':
            appendUTF8(out, hexValue(s_, i + 1, 2));
            // i lands on the last hex digit, and the loop's ++i steps past the escape.
            i += 2;
            break;
        case 'u': {
            uint32_t cp = hexValue(s_, i + 1, 4);
            i += 4;
            // A surrogate pair written as two escapes is one character.
            if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < end && s_[i + 1] == '\\' && s_[i + 2] == 'u') {
                const uint32_t low = hexValue(s_, i + 3, 4);
                if (low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
            }
            appendUTF8(out, cp);
            break;
        }
        // An escaped line break adds nothing, and \r\n counts as one break.
        case '\r':
            if (i + 1 < end && s_[i + 1] == '\n') ++i;
            break;
        case '\n': break;
        default:
            // An escaped U+2028 or U+2029 continues the line too.
            if (s_.substr(i, 3) == "\xE2\x80\xA8" || s_.substr(i, 3) == "\xE2\x80\xA9") {
                // i moves to the third byte, and the loop's ++i passes it.
                i += 2;
            } else {
                // Other escapes, such as \", \\, \/ and \', stand for the character itself.
                out += e;
            }
        }
    }
    return out;
}

std::string JsonText::keyAt(size_t i, size_t& end) const {
    if (s_[i] == '"' || s_[i] == '\'') {
        end = stringEnd(i);
        return stringAt(i);
    }
    end = identifierEnd(i);
    std::string key;
    for (size_t k = i; k < end; ++k) {
        if (s_[k] == '\\') {
            // The digits start at k + 2; k += 5 plus the loop's ++k steps over all six bytes.
            appendUTF8(key, hexValue(s_, k + 2, 4));
            k += 5;
        } else {
            key += s_[k];
        }
    }
    return key;
}

// Relies on checked text: after a key the next non-space byte is the colon, and after a value only
// a comma, a close or space follows. A trailing comma, as in [1,], ends the loop like any close.
// An empty container gives no children and close at its bracket.
JsonContainer JsonText::scan(size_t open) const {
    JsonContainer c;
    c.open = open;
    const bool object = s_[open] == '{';
    const char close = object ? '}' : ']';
    size_t i = skipSpace(open + 1);
    while (i < s_.size() && s_[i] != close) {
        JsonChild child;
        child.start = i;
        if (object) {
            size_t keyEnd = i;
            child.key = keyAt(i, keyEnd);
            i = skipSpace(skipSpace(keyEnd) + 1);  // past the colon
        }
        child.begin = i;
        child.end = skipValue(i);
        c.children.push_back(std::move(child));
        i = skipSpace(c.children.back().end);
        if (i < s_.size() && s_[i] == ',') i = skipSpace(i + 1);
    }
    c.close = i;
    return c;
}

Result<base::Json> JsonText::decode(size_t i) const { return decode(i, 0); }

// Recursion goes one call per level. A container at depth 64 or more fails, so 64 nested levels
// decode and the 65th does not.
Result<base::Json> JsonText::decode(size_t i, int depth) const {
    const char c = s_[i];
    if (c == '{' || c == '[') {
        if (depth >= kMaxDecodeDepth) return errorf("nested deeper than {} levels", kMaxDecodeDepth);
        base::Json out = c == '{' ? base::Json::object() : base::Json::array();
        for (const JsonChild& child : scan(i).children) {
            base::Json v = TRY(decode(child.begin, depth + 1));
            if (c == '{') out[child.key] = std::move(v);
            else out.push_back(std::move(v));
        }
        return out;
    }
    if (c == '"' || c == '\'') return base::Json(stringAt(i));
    std::string_view word = s_.substr(i, skipValue(i) - i);
    if (word == "true") return base::Json(true);
    if (word == "false") return base::Json(false);
    if (word == "null") return base::Json(nullptr);
    const bool negative = word.starts_with('-');
    if (word.starts_with('-') || word.starts_with('+')) word.remove_prefix(1);
    const double sign = negative ? -1 : 1;
    if (word == "Infinity") return base::Json(sign * std::numeric_limits<double>::infinity());
    // NaN drops its sign.
    if (word == "NaN") return base::Json(std::numeric_limits<double>::quiet_NaN());
    if (word.starts_with("0x") || word.starts_with("0X")) {
        uint64_t v = 0;
        std::from_chars(word.data() + 2, word.data() + word.size(), v, 16);
        // A hex value that fits int64_t becomes an integer, negated when signed (-0x10 gives -16);
        // a larger one becomes a double.
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            return base::Json(negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
        }
        return base::Json(sign * static_cast<double>(v));
    }
    // JSON5's .5 and 5. as JSON reads them.
    std::string plain = negative ? "-" : "";
    if (word.starts_with('.')) plain += '0';
    plain += word;
    const auto dot = plain.find('.');
    // A dot with no digit after it gets a 0: -.5 becomes -0.5, 5. becomes 5.0, and 5.e3 becomes
    // 5.0e3.
    if (dot != std::string::npos && (dot + 1 == plain.size() || !isDigit(plain[dot + 1]))) plain.insert(dot + 1, "0");
    try {
        // A parse failure comes back as an error naming the rewritten number rather than as an
        // exception.
        return base::Json::parse(plain);
    } catch (const base::Json::exception& e) {
        return errorf("number {}: {}", plain, e.what());
    }
}

}  // namespace kov::cli
