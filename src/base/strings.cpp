/*
 * Whitespace trimming, splitting, joining, ASCII lowercasing, substring replacement, quoting and
 * UTF-8-aware escaping and clipping of text. The functions are independent of one another except
 * that splitLines builds on split. Decoding goes through utf8proc, and hex escapes are formatted
 * with fmt.
 */
#include "base/strings.hpp"

#include <fmt/format.h>
#include <utf8proc.h>

namespace kov::base {

namespace {
// Only the six ASCII whitespace bytes count, so the bytes of a non-ASCII space such as U+00A0 are
// never trimmed.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

// The result is a view into s, so s must outlive it.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string trim(std::string_view s) { return std::string(trimSpace(s)); }

// The pieces are views into s, and n separators always give n+1 pieces: "a,,b" gives "a", "", "b",
// and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

std::vector<std::string> splitLines(std::string_view s) {
    std::vector<std::string> out;
    for (auto piece : split(s, '\n')) out.emplace_back(piece);
    // A trailing newline leaves a last empty piece: "a\nb\n" splits to "a", "b", "" and returns
    // "a", "b", while "" returns an empty vector. Carriage returns stay, so "a\r\n" gives "a\r".
    if (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Bytes outside A–Z are left alone, so UTF-8 sequences stay intact.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty from would match at every position and never advance.
    if (from.empty()) return s;
    size_t pos = 0;
    while ((pos = s.find(from, pos)) != std::string::npos) {
        s.replace(pos, from.size(), to);
        // Skipping past the inserted text stops a replacement that contains from from being
        // matched again: replaceAll("a", "a", "aa") gives "aa".
        pos += to.size();
    }
    return s;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

std::string quote(std::string_view s) {
    std::string out = "\"";
    // Bytes are taken as unsigned so that bytes of 0x80 and up pass through unchanged instead of
    // testing below 0x20.
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\a': out += "\\a"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\v': out += "\\v"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
                else out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string escapeControls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp = -1;
        const auto* at = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i);
        const utf8proc_ssize_t n = utf8proc_iterate(at, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // A byte that starts no valid character is escaped alone and decoding resumes at the next
        // byte, so "\xff" followed by "a" becomes \xff then a.
        if (n <= 0 || cp < 0) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x20 || cp == 0x7f) out += fmt::format("\\x{:02x}", cp);
        else if (cp >= 0x80 && cp <= 0x9f) out += fmt::format("\\u{:04x}", cp);
        else out.append(s.substr(i, static_cast<size_t>(n)));
        i += static_cast<size_t>(n);
    }
    return out;
}

size_t utf8Length(std::string_view s, size_t at) {
    utf8proc_int32_t cp = -1;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data() + at);
    const utf8proc_ssize_t n = utf8proc_iterate(p, static_cast<utf8proc_ssize_t>(s.size() - at), &cp);
    // The caller must pass at no greater than s.size().
    return n > 0 && cp >= 0 ? static_cast<size_t>(n) : 0;
}

std::string clipBytes(std::string_view s, size_t bytes) {
    constexpr std::string_view kEllipsis = "…";
    if (s.size() <= bytes) return std::string(s);
    size_t cut = bytes > kEllipsis.size() ? bytes - kEllipsis.size() : 0;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return std::string(s.substr(0, cut)) + std::string(kEllipsis);
}

}  // namespace kov::base
