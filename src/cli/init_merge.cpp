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

namespace kov::cli {

using nlohmann::json;

Result<std::string> readOrEmpty(const std::string& path) {
    // A repository's files are outside input: a FIFO must not block us and
    // a device must not feed us without end.
    if (!base::pathExists(path)) return std::string();
    return base::readRegular(TRY(base::resolveLinks(path)), kMaxHostFileBytes);
}

Status replaceFile(const std::string& path, const std::string& text) {
    std::string target = path;
    unsigned mode = 0644;
    if (base::pathExists(path)) {
        target = TRY(base::resolveLinks(path));
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;
    } else {
        const auto slash = path.find_last_of('/');
        if (slash != std::string::npos && slash > 0) TRY(base::makeDirs(path.substr(0, slash)));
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

// A member of an object or an element of an array, by byte offsets.
struct Child {
    std::string key;       // objects only
    size_t start = 0;      // the key (objects) or the value (arrays)
    size_t begin = 0;      // the value
    size_t end = 0;        // one past the value
};

struct Container {
    size_t open = 0;
    size_t close = 0;
    std::vector<Child> children;
};

// Walks a document that nlohmann has already accepted (comments allowed),
// so it only has to find where things are, not check them.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    size_t skipSpace(size_t i) const {
        while (i < s_.size()) {
            const char c = s_[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i;
            } else if (s_.substr(i, 2) == "//") {
                while (i < s_.size() && s_[i] != '\n') ++i;
            } else if (s_.substr(i, 2) == "/*") {
                const auto e = s_.find("*/", i + 2);
                i = e == std::string_view::npos ? s_.size() : e + 2;
            } else if (s_.substr(i, 3) == "\xEF\xBB\xBF") {
                i += 3;
            } else {
                break;
            }
        }
        return i;
    }

    size_t skipString(size_t i) const {
        for (++i; i < s_.size() && s_[i] != '"'; ++i) {
            if (s_[i] == '\\') ++i;
        }
        return i + 1;
    }

    // Iterative, so that a file nested a million deep costs no stack.
    size_t skipValue(size_t i) const {
        if (s_[i] == '"') return skipString(i);
        if (s_[i] == '{' || s_[i] == '[') {
            size_t depth = 0;
            while (i < s_.size()) {
                const char c = s_[i];
                if (c == '"') {
                    i = skipString(i);
                } else if (c == '/') {
                    i = std::max(skipSpace(i), i + 1);
                } else {
                    if (c == '{' || c == '[') ++depth;
                    if ((c == '}' || c == ']') && --depth == 0) return i + 1;
                    ++i;
                }
            }
            return i;
        }
        while (i < s_.size() && std::string_view(",]} \t\r\n/").find(s_[i]) == std::string_view::npos) ++i;
        return i;
    }

    Container scan(size_t open) const {
        Container c;
        c.open = open;
        const bool object = s_[open] == '{';
        const char close = object ? '}' : ']';
        size_t i = skipSpace(open + 1);
        while (i < s_.size() && s_[i] != close) {
            Child child;
            child.start = i;
            if (object) {
                const size_t keyEnd = skipString(i);
                child.key = json::parse(s_.substr(i, keyEnd - i)).get<std::string>();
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

private:
    std::string_view s_;
};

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
bool multiline(std::string_view doc, const Container& c) {
    if (c.children.empty()) return true;
    return doc.substr(c.open, c.children.front().start - c.open).find('\n') != std::string_view::npos;
}

// Adds a member (objects: key given) or an element to the container at
// open, after its last child, in the layout its children already have.
std::string insertInto(std::string doc, size_t open, const std::optional<std::string>& key, const base::Json& value) {
    const Container c = Scanner(doc).scan(open);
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
    const Child& last = c.children.back();
    if (!multiline(doc, c)) {
        std::string compact = key ? base::writeJson(base::Json(*key)) + ":" : "";
        doc.insert(last.end, "," + compact + base::writeJson(value));
        return doc;
    }
    const std::string indent = lineIndent(doc, c.children.front().start);
    doc.insert(last.end, ",\n" + indent + item(indent));
    return doc;
}

// Where a key path ends in the document: the innermost object on the path
// that exists, the index of the first key it lacks as an object, and that
// key's member when there is one (a value that is not an object, or, for
// the last key, the value to replace).
struct Place {
    size_t object = 0;
    size_t k = 0;
    std::optional<Child> member;
};

Place locate(const std::string& doc, const std::vector<std::string>& keys) {
    Scanner sc(doc);
    Place p;
    p.object = sc.skipSpace(0);
    for (p.k = 0; p.k < keys.size(); ++p.k) {
        const Container c = sc.scan(p.object);
        p.member.reset();
        // A repeated key means its last occurrence, as parsers read it.
        for (const Child& ch : c.children) {
            if (ch.key == keys[p.k]) p.member = ch;
        }
        if (!p.member || p.k + 1 == keys.size() || doc[p.member->begin] != '{') return p;
        p.object = p.member->begin;
    }
    return p;
}

// The parsed document, or the error that names the file; "" parses as an
// empty object.
Result<json> parseObject(const std::string& path, const std::string& text) {
    if (base::trimSpace(text).empty()) return json::object();
    try {
        json doc = json::parse(text, nullptr, true, /*ignore_comments=*/true);
        if (!doc.is_object()) return errorf("{} is not valid JSON: the document is not an object", path);
        return doc;
    } catch (const json::exception& e) {
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at line 2, …"
        if (const auto b = what.find("] "); what.front() == '[' && b != std::string::npos) what.erase(0, b + 2);
        return errorf("{} is not valid JSON: {}", path, what);
    }
}

// The list at the key path of doc, nullptr where there is none; a value
// there that is not a list is an error.
Result<const json*> listAt(const std::string& path, const json& doc, const std::vector<std::string>& keys) {
    const json* list = &doc;
    for (const auto& k : keys) {
        list = list->is_object() && list->contains(k) ? &(*list)[k] : nullptr;
        if (!list) return list;
    }
    if (!list->is_array()) return errorf("{}: {} is not a list: left as it is", path, base::join(keys, "."));
    return list;
}

// Sets value at the key path in text; text is a JSON object (or empty).
std::string setAt(std::string doc, const std::vector<std::string>& keys, const base::Json& value) {
    if (base::trimSpace(doc).empty()) return base::writeJsonIndented(nested(keys, 0, value)) + "\n";
    const Place p = locate(doc, keys);
    if (p.member) {
        const base::Json v = nested(keys, p.k + 1, value);
        const bool lines = multiline(doc, Scanner(doc).scan(p.object));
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

Status checkJSONFile(const std::string& path) {
    TRY(parseObject(path, TRY(readOrEmpty(path))));
    return {};
}

Status mergeJSON(const std::string& path, const std::vector<std::string>& keys, const base::Json& value) {
    const std::string text = TRY(readOrEmpty(path));
    TRY(parseObject(path, text));
    return replaceFile(path, setAt(text, keys, value));
}

Status checkJSONList(const std::string& path, const std::vector<std::string>& keys) {
    const json doc = TRY(parseObject(path, TRY(readOrEmpty(path))));
    TRY(listAt(path, doc, keys));
    return {};
}

Status addToJSONList(const std::string& path, const std::vector<std::string>& keys,
                     const std::vector<std::string>& values) {
    std::string text = TRY(readOrEmpty(path));
    const json doc = TRY(parseObject(path, text));
    const json* list = TRY(listAt(path, doc, keys));
    if (!list) return replaceFile(path, setAt(text, keys, base::Json(values)));
    bool changed = false;
    for (const auto& v : values) {
        if (std::find(list->begin(), list->end(), json(v)) != list->end()) continue;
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
