// Our entry in the host's own configuration files. Those files belong to
// the user: their other servers, keys, comments and layout stay byte for
// byte; only our entry is written. A file that does not parse is reported
// and left alone, and a file is replaced whole or not at all.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "base/files.hpp"
#include "base/strings.hpp"
#include "cli/init.hpp"
#include "cli/json_text.hpp"

namespace kov::cli {

Result<std::string> readOrEmpty(const std::string& path) {
    // A repository's files are outside input: a FIFO must not block us and
    // a device must not feed us without end.
    if (!base::pathExists(path)) return std::string();
    return base::readRegular(TRY(base::resolveLinks(path)), kMaxHostFileBytes);
}

Status replaceFile(const std::string& path, const std::string& text, FileModes modes) {
    std::string target = path;
    unsigned mode = modes.file;
    if (base::pathExists(path)) {
        target = TRY(base::resolveLinks(path));
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    } else if (const auto slash = path.find_last_of('/'); slash != std::string::npos && slash > 0) {
        const std::string dir = path.substr(0, slash);
        if (!base::pathExists(dir)) {
            TRY(base::makeDirs(dir));
            if (::chmod(dir.c_str(), modes.dir) != 0) return base::osError("chmod", dir, errno);
        }
    }
    std::string tmp = target + ".kov-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return base::osError("create", tmp, errno);
    auto written = [&]() -> Status {
        if (::fchmod(fd, mode) != 0) return base::osError("chmod", tmp, errno);
        TRY(base::writeFd(fd, text, tmp));
        if (::fsync(fd) != 0) return base::osError("sync", tmp, errno);
        return {};
    }();
    ::close(fd);
    if (written && ::rename(tmp.c_str(), target.c_str()) != 0) written = base::osError("rename", target, errno);
    if (!written) ::unlink(tmp.c_str());
    return written;
}

namespace {

// ---- JSON edited in place ----

// The whitespace that starts the line holding pos.
std::string lineIndent(std::string_view s, size_t pos) {
    const auto nl = s.rfind('\n', pos == 0 ? 0 : pos - 1);
    size_t i = nl == std::string_view::npos ? 0 : nl + 1;
    const size_t from = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return std::string(s.substr(from, i - from));
}

// value written with two-space indentation, its later lines under indent.
std::string render(const base::Json& value, const std::string& indent) {
    return base::replaceAll(base::writeJsonIndented(value), "\n", "\n" + indent);
}

base::Json nested(const std::vector<std::string>& keys, size_t from, const base::Json& value) {
    base::Json v = value;
    for (size_t k = keys.size(); k-- > from;) v = base::Json{{keys[k], v}};
    return v;
}

// Whether the container's children stand on lines of their own (an empty
// container counts as laid out on lines).
bool multiline(std::string_view doc, const JsonContainer& c) {
    if (c.children.empty()) return true;
    return doc.substr(c.open, c.children.front().start - c.open).find('\n') != std::string_view::npos;
}

// Where a new line may go after pos: past spaces and a comment that end the
// line, so that a note written after the last member stays beside it.
size_t lineEndAfter(std::string_view doc, size_t pos) {
    auto blank = [&](size_t i) {
        while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t')) ++i;
        return i;
    };
    size_t i = blank(pos);
    if (doc.substr(i, 2) == "//") {
        i = doc.find_first_of("\r\n", i);
        return i == std::string_view::npos ? doc.size() : i;
    }
    if (doc.substr(i, 2) == "/*") {
        const auto close = doc.find("*/", i + 2);
        const auto nl = doc.find_first_of("\r\n", i);
        if (close == std::string_view::npos || (nl != std::string_view::npos && close > nl)) return pos;
        i = blank(close + 2);
    }
    if (i == doc.size() || doc[i] == '\n' || doc[i] == '\r') return i;
    return pos;
}

// Adds a member (objects: key given) or an element to the container at
// open, after its last child, in the layout its children already have. A
// comma after the last child (JSONC, JSON5) is kept after the new one.
std::string insertInto(std::string doc, size_t open, const std::optional<std::string>& key, const base::Json& value) {
    const JsonContainer c = JsonText(doc).scan(open);
    auto item = [&](const std::string& indent) {
        std::string out = key ? base::writeJson(base::Json(*key)) + ": " : "";
        return out + render(value, indent);
    };
    if (c.children.empty()) {
        const std::string outer = lineIndent(doc, open);
        const std::string inner = outer + "  ";
        const std::string_view between = std::string_view(doc).substr(open + 1, c.close - open - 1);
        if (base::trimSpace(between).empty()) {
            doc.replace(open + 1, c.close - open - 1, "\n" + inner + item(inner) + "\n" + outer);
        } else {
            doc.insert(open + 1, "\n" + inner + item(inner));
        }
        return doc;
    }
    const JsonChild& last = c.children.back();
    if (!multiline(doc, c)) {
        std::string compact = key ? base::writeJson(base::Json(*key)) + ":" : "";
        doc.insert(last.end, "," + compact + base::writeJson(value));
        return doc;
    }
    const std::string indent = lineIndent(doc, c.children.front().start);
    const size_t after = JsonText(doc).skipSpace(last.end);
    const bool trailing = after < doc.size() && doc[after] == ',';
    size_t at = trailing ? after + 1 : last.end;
    if (!trailing) doc.insert(at++, ",");
    at = lineEndAfter(doc, at);
    doc.insert(at, "\n" + indent + item(indent) + (trailing ? "," : ""));
    return doc;
}

// Where a key path ends in the document: the innermost object on the path
// that exists, the index of the first key it lacks as an object, and that
// key's member when there is one (a value that is not an object, or, for
// the last key, the value to replace).
struct Place {
    size_t object = 0;
    size_t k = 0;
    std::optional<JsonChild> member;
};

Place locate(const std::string& doc, const std::vector<std::string>& keys) {
    const JsonText text(doc);
    Place p;
    p.object = text.skipSpace(0);
    for (p.k = 0; p.k < keys.size(); ++p.k) {
        const JsonContainer c = text.scan(p.object);
        p.member.reset();
        // A repeated key means its last occurrence, as parsers read it.
        for (const JsonChild& ch : c.children) {
            if (ch.key == keys[p.k]) p.member = ch;
        }
        if (!p.member || p.k + 1 == keys.size() || doc[p.member->begin] != '{') return p;
        p.object = p.member->begin;
    }
    return p;
}

// Whether text is a JSON object of the dialect, or nothing ("" stands for
// an empty object); the error names the file.
Status checkObject(const std::string& path, const std::string& text, Dialect dialect) {
    if (base::trimSpace(text).empty()) return {};
    if (auto checked = checkJSONText(text, dialect); !checked) {
        return errorf("{} is not valid {}: {}", path, dialect == Dialect::Json5 ? "JSON5" : "JSON",
                      checked.error().message());
    }
    if (text[JsonText(text).skipSpace(0)] != '{') {
        return errorf("{} is not valid JSON: the document is not an object", path);
    }
    return {};
}

// The value at the key path, nothing where there is none.
Result<std::optional<base::Json>> valueAt(const std::string& text, const std::vector<std::string>& keys) {
    if (base::trimSpace(text).empty()) return std::optional<base::Json>();
    const Place p = locate(text, keys);
    if (p.k + 1 != keys.size() || !p.member || p.member->key != keys.back()) return std::optional<base::Json>();
    return std::optional<base::Json>(TRY(JsonText(text).decode(p.member->begin)));
}

// The list at the key path of text, nothing where there is none; a value
// there that is not a list is an error.
Result<std::optional<base::Json>> listAt(const std::string& path, const std::string& text,
                                         const std::vector<std::string>& keys) {
    auto list = valueAt(text, keys);
    if (!list) return base::wrap(path + ": ", std::move(list).error());
    if (*list && !(*list)->is_array()) {
        return errorf("{}: {} is not a list: left as it is", path, base::join(keys, "."));
    }
    return list;
}

// Sets value at the key path in text; text is a JSON object (or empty).
std::string setAt(std::string doc, const std::vector<std::string>& keys, const base::Json& value) {
    if (base::trimSpace(doc).empty()) return base::writeJsonIndented(nested(keys, 0, value)) + "\n";
    const Place p = locate(doc, keys);
    if (p.member) {
        const base::Json v = nested(keys, p.k + 1, value);
        const bool lines = multiline(doc, JsonText(doc).scan(p.object));
        const std::string text = lines ? render(v, lineIndent(doc, p.member->begin)) : base::writeJson(v);
        doc.replace(p.member->begin, p.member->end - p.member->begin, text);
        return doc;
    }
    return insertInto(std::move(doc), p.object, keys[p.k], nested(keys, p.k + 1, value));
}

// ---- TOML ----

// The table a header line opens ("a.b" for "[ a . \"b\" ] # note"), or
// nothing for a line that opens none.
std::optional<std::string> headerName(std::string_view line) {
    line = base::trimSpace(line);
    if (line.empty() || line.front() != '[') return std::nullopt;
    const bool array = line.substr(0, 2) == "[[";
    const size_t from = array ? 2 : 1;
    const auto close = line.find(']', from);
    if (close == std::string_view::npos) return std::string(line);
    std::string name;
    for (char c : line.substr(from, close - from)) {
        if (c != ' ' && c != '\t' && c != '"' && c != '\'') name += c;
    }
    return name;
}

Result<toml::table> parseTOML(const std::string& path, const std::string& text, std::string_view what) {
    try {
        return toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        const auto& at = e.source().begin;
        return errorf("{} {}: line {}, column {}: {}", path, what, at.line, at.column, e.description());
    }
}

// The lines (numbered from 1) of the key/value pairs that define the table
// at target, or something in it, without a header line: `kov = { … }` under
// [mcp_servers], or a dotted key such as mcp_servers.kov.command = "…". A
// pair takes whole lines, from its key to the end of its value, so dropping
// those lines drops it and nothing else. path is where table t sits.
void pairsDefining(const toml::table& t, std::vector<std::string>& path, const std::vector<std::string>& target,
                   std::set<size_t>& lines) {
    for (auto&& [key, node] : t) {
        path.emplace_back(key.str());
        const size_t common = std::min(path.size(), target.size());
        const bool related = std::equal(path.begin(), path.begin() + common, target.begin());
        const bool inside = related && path.size() >= target.size();
        const auto* sub = node.as_table();
        // An array of tables written with [[…]] headers goes with its headers.
        const auto* array = node.as_array();
        const bool headed = array && array->is_array_of_tables() && !array->empty() &&
                            !array->front().as_table()->is_inline();
        if (sub && !sub->is_inline()) {
            if (related) pairsDefining(*sub, path, target, lines);
        } else if (inside && !headed) {
            for (size_t line = key.source().begin.line; line <= node.source().end.line; ++line) lines.insert(line);
        }
        path.pop_back();
    }
}

}  // namespace

std::string tomlString(std::string_view s) {
    std::ostringstream out;
    // Never a literal ('...') or multi-line string: the text is one value of
    // a line we write ourselves.
    out << toml::toml_formatter{toml::value<std::string>{std::string(s)}, toml::format_flags::allow_unicode_strings};
    return out.str();
}

Status checkJSONFile(const std::string& path, Dialect dialect) {
    return checkObject(path, TRY(readOrEmpty(path)), dialect);
}

Result<std::optional<base::Json>> readJSONAt(const std::string& path, const std::vector<std::string>& keys,
                                             Dialect dialect) {
    const std::string text = TRY(readOrEmpty(path));
    TRY(checkObject(path, text, dialect));
    auto value = valueAt(text, keys);
    if (!value) return base::wrap(path + ": ", std::move(value).error());
    return value;
}

Status mergeJSON(const std::string& path, const std::vector<std::string>& keys, const base::Json& value,
                 Dialect dialect, FileModes modes) {
    const std::string text = TRY(readOrEmpty(path));
    TRY(checkObject(path, text, dialect));
    return replaceFile(path, setAt(text, keys, value), modes);
}

Status checkJSONList(const std::string& path, const std::vector<std::string>& keys) {
    const std::string text = TRY(readOrEmpty(path));
    TRY(checkObject(path, text, Dialect::Json));
    TRY(listAt(path, text, keys));
    return {};
}

Status addToJSONList(const std::string& path, const std::vector<std::string>& keys,
                     const std::vector<std::string>& values) {
    std::string text = TRY(readOrEmpty(path));
    TRY(checkObject(path, text, Dialect::Json));
    const auto list = TRY(listAt(path, text, keys));
    if (!list) return replaceFile(path, setAt(text, keys, base::Json(values)));
    bool changed = false;
    for (const auto& v : values) {
        if (std::find(list->begin(), list->end(), base::Json(v)) != list->end()) continue;
        const Place p = locate(text, keys);
        text = insertInto(std::move(text), p.member->begin, std::nullopt, base::Json(v));
        changed = true;
    }
    if (!changed) return {};
    return replaceFile(path, text);
}

Result<std::string> withTOMLTable(const std::string& path, const std::string& table, const std::string& text) {
    const std::string old = TRY(readOrEmpty(path));
    const toml::table doc = TRY(parseTOML(path, old, "is not valid TOML"));
    std::set<size_t> pairs;
    const auto parts = base::split(table, '.');
    std::vector<std::string> at;
    pairsDefining(doc, at, std::vector<std::string>(parts.begin(), parts.end()), pairs);

    std::vector<std::string> kept;
    bool dropping = false;
    size_t number = 0;
    for (const auto& line : base::splitLines(old)) {
        ++number;
        if (const auto name = headerName(line)) {
            dropping = *name == table || name->starts_with(table + ".");
        }
        if (!dropping && !pairs.contains(number)) kept.push_back(line);
    }
    std::string out = base::join(kept, "\n");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    if (!out.empty()) out += "\n\n";
    out += text;
    // A definition init cannot take out alone (mcp_servers = { kov = … }
    // on one line with other servers) would leave ours a second one, which
    // Codex cannot read.
    TRY(parseTOML(path, out, fmt::format("already defines {} in a way init does not replace", table)));
    return out;
}

Status upsertTOMLTable(const std::string& path, const std::string& table, const std::string& text) {
    return replaceFile(path, TRY(withTOMLTable(path, table, text)));
}

}  // namespace kov::cli
