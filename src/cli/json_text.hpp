// JSON as the hosts' configuration files are written by people: with
// comments, trailing commas, or as JSON5. A file is checked whole first; a
// checked text is then read by byte offsets, so that an edit can replace or
// insert one member and leave every other byte where it was.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace kov::cli {

// What a host's reader accepts.
enum class Dialect {
    Json,   // JSON with // and /* */ comments (Claude Code's files)
    Jsonc,  // and a comma after the last member or element (OpenCode)
    Json5,  // JSON5: also unquoted keys, single quotes, hexadecimal and signed
            // numbers, Infinity, NaN, escaped line breaks (OpenClaw)
};

// Whether text is one value of the dialect and nothing else; the error says
// where: "line 3, column 7: expected ':' after the key".
Status checkJSONText(std::string_view text, Dialect dialect);

// A member of an object (with its key) or an element of an array.
struct JsonChild {
    std::string key;   // decoded; objects only
    size_t start = 0;  // the key (objects) or the value (arrays)
    size_t begin = 0;  // the value
    size_t end = 0;    // one past the value
};

struct JsonContainer {
    size_t open = 0;   // the { or [
    size_t close = 0;  // the } or ]
    std::vector<JsonChild> children;
};

// Positions in a text that checkJSONText accepted (in any dialect): it finds
// where things are and does not check them again. Nested values are skipped
// by counting brackets, so a deeply nested document costs no stack.
class JsonText {
public:
    explicit JsonText(std::string_view text) : s_(text) {}

    // Past white space and comments from i.
    size_t skipSpace(size_t i) const;
    // Past the value that starts at i.
    size_t skipValue(size_t i) const;
    // The members or elements of the container that opens at open.
    JsonContainer scan(size_t open) const;
    // The value that starts at i, decoded; an error when it nests deeper
    // than kMaxDecodeDepth.
    Result<base::Json> decode(size_t i) const;

private:
    size_t stringEnd(size_t i) const;
    size_t identifierEnd(size_t i) const;
    std::string stringAt(size_t i) const;
    std::string keyAt(size_t i, size_t& end) const;
    Result<base::Json> decode(size_t i, int depth) const;

    std::string_view s_;
};

// How deep a value read out of a host's file may nest.
inline constexpr int kMaxDecodeDepth = 64;

}  // namespace kov::cli
