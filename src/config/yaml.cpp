/*
 * Reads and writes YAML values for the settings decoders on top of yaml-cpp, with its own rules
 * for plain scalars. A quoted scalar is always text; a plain one is tried as null, boolean,
 * integer, then float. The typed decode overloads leave their output alone when the node is absent
 * or null, except that a null string list empties it. parse bounds a document before yaml-cpp
 * builds nodes by counting its values with every alias expanded, and readSettings reads the file
 * with a size cap.
 */
#include "config/yaml.hpp"

#include <charconv>
#include <cmath>
#include <sstream>

#include <yaml-cpp/eventhandler.h>

#include "base/files.hpp"
#include "base/strings.hpp"

namespace kov::config::yaml {

using base::formatNumber;
using base::quote;
using base::readRegular;
using base::refuseLink;
using base::replaceAll;

namespace {

// yaml-cpp gives quoted scalars the non-specific tag "!".
bool isQuoted(const YAML::Node& n) { return n.Tag() == "!"; }

// A plain scalar spelling a boolean, by yaml-cpp's own rules (true, yes, on,
// y and their negations, in lower, upper or title case), for typed keys and
// free-form values alike.
std::optional<bool> plainBool(const YAML::Node& n) {
    bool b = false;
    if (isQuoted(n) || !YAML::convert<bool>::decode(n, b)) return std::nullopt;
    return b;
}

// Underscores are dropped and one sign is allowed. A 0x prefix selects hex and anything else is
// decimal, so "010" is 10. Examples: "1_000" gives 1000, "-0x10" gives -16, and "0x" or "1.5"
// gives nothing.
std::optional<int64_t> plainInt(std::string s) {
    if (s.empty()) return std::nullopt;
    s = replaceAll(s, "_", "");
    size_t start = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    int base = 10;
    if (s.size() > start + 2 && s[start] == '0' && (s[start + 1] == 'x' || s[start + 1] == 'X')) {
        base = 16;
    }
    std::string digits = s.substr(start + (base == 16 ? 2 : 0));
    if (digits.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    // The magnitude is parsed unsigned so that -9223372036854775808, one past INT64_MAX, still
    // fits; 0 - v wraps to it.
    if (s[0] == '-') {
        if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
        return static_cast<int64_t>(0 - v);
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
}

std::optional<double> plainFloat(const std::string& s) {
    if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf") return INFINITY;
    if (s == "-.inf" || s == "-.Inf" || s == "-.INF") return -INFINITY;
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return NAN;
    // Integers go first so that hex and underscored forms count as numbers: "0x10" gives 16.0.
    if (auto i = plainInt(s)) return static_cast<double>(*i);
    if (s.empty()) return std::nullopt;
    std::string t = replaceAll(s, "_", "");
    const char* b = t.data();
    // std::from_chars takes a leading minus but not a plus, so the plus is skipped here; "+1.5e3"
    // gives 1500.
    if (*b == '+') ++b;
    double v = 0;
    auto [p, ec] = std::from_chars(b, t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
    return v;
}

bool plainNull(const std::string& s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Counts the values of the first document with every alias expanded, in one
// pass over the parser's events, before any node is built. Each anchored
// node's expanded size is known when it ends; an alias adds that size.
class ExpandedSize : public YAML::EventHandler {
public:
    uint64_t total = 0;
    bool recursive = false;  // an alias to a node that contains it

    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { finish(anchor, 1); }
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string&) override {
        finish(anchor, 1);
    }
    void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
        auto it = sizes_.find(anchor);
        // Sizes are recorded only when a node ends, so an anchor not yet in the map belongs to a
        // node still open, one that contains this alias.
        if (it == sizes_.end()) {
            recursive = true;
            return;
        }
        add(it->second);
    }
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                         YAML::EmitterStyle::value) override {
        // A collection counts itself as one value and grows as its children finish.
        open_.push_back({anchor, 1});
    }
    void OnSequenceEnd() override { close(); }
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
        open_.push_back({anchor, 1});
    }
    void OnMapEnd() override { close(); }

private:
    struct Open {
        YAML::anchor_t anchor;
        uint64_t size;
    };
    std::vector<Open> open_;
    std::map<YAML::anchor_t, uint64_t> sizes_;

    // Sizes saturate rather than wrap: doubling aliases overflow 64 bits.
    static uint64_t sum(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
    void add(uint64_t n) {
        uint64_t& into = open_.empty() ? total : open_.back().size;
        into = sum(into, n);
    }
    // Example: for a: &x [1, 2] and b: *x, the list counts 3 (itself and two items) when it ends,
    // and the alias adds 3 more. With the mapping and its two keys, the total is 9.
    void finish(YAML::anchor_t anchor, uint64_t size) {
        if (anchor != YAML::NullAnchor) sizes_[anchor] = size;
        add(size);
    }
    void close() {
        if (open_.empty()) return;
        const Open done = open_.back();
        open_.pop_back();
        finish(done.anchor, done.size);
    }
};

Status checkExpandedSize(const std::string& text) {
    std::istringstream in(text);
    YAML::Parser parser(in);
    ExpandedSize count;
    // Only the first document is counted, which is the one YAML::Load builds.
    parser.HandleNextDocument(count);
    // Checked before the size, since such an alias adds nothing and total alone would understate
    // the document.
    if (count.recursive) return Error("yaml: an alias refers to a node that contains it");
    if (count.total > kMaxValues) {
        return errorf("yaml: more than {} values once aliases are expanded", kMaxValues);
    }
    return {};
}

}  // namespace

Error typeError(const YAML::Node& node, std::string_view want, std::string_view key) {
    std::string shown;
    if (node.IsScalar()) {
        shown = quote(node.Scalar());
    } else if (node.IsSequence()) {
        shown = "a list";
    } else if (node.IsMap()) {
        shown = "a mapping";
    } else {
        shown = "null";
    }
    return errorf("yaml: line {}: cannot unmarshal {} into {} ({})", node.Mark().line + 1, shown, want, key);
}

bool given(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull()) return false;
    return true;
}

Status requireMap(const YAML::Node& node, std::string_view key) {
    // Absent or null passes and leaves the section at its defaults; only a present non-mapping is
    // an error.
    if (!given(node) || node.IsMap()) return {};
    return typeError(node, "a mapping", key);
}

namespace {

// A plain (unquoted) scalar read by parse into out; anything else, or a
// scalar parse refuses, is a type error naming want.
template <class T, class Parse>
Status decodePlain(const YAML::Node& node, std::string_view key, T& out, std::string_view want, Parse parse) {
    if (!given(node)) return {};
    std::optional<T> value;
    // Quoted scalars are refused for typed values: timeout_s: "30" is a type error, not 30.
    if (node.IsScalar() && !isQuoted(node)) value = parse(node.Scalar());
    if (!value) return typeError(node, want, key);
    out = *value;
    return {};
}

}  // namespace

Status decode(const YAML::Node& node, std::string_view key, bool& out) {
    // plainBool needs the node, not just its text, to see the quoting and use yaml-cpp's
    // conversion, so the text argument goes unused.
    return decodePlain(node, key, out, "a boolean", [&](const std::string&) { return plainBool(node); });
}

Status decode(const YAML::Node& node, std::string_view key, int64_t& out) {
    return decodePlain(node, key, out, "an integer", plainInt);
}

Status decode(const YAML::Node& node, std::string_view key, double& out) {
    return decodePlain(node, key, out, "a number", plainFloat);
}

Status decode(const YAML::Node& node, std::string_view key, std::string& out) {
    // Any scalar is taken as text, quoted or plain, so user: 123 gives "123"; a null value keeps
    // the previous one.
    if (!given(node)) return {};
    if (!node.IsScalar()) return typeError(node, "a string", key);
    out = node.Scalar();
    return {};
}

Status decode(const YAML::Node& node, std::string_view key, std::vector<std::string>& out) {
    if (!node.IsDefined()) return {};
    // Unlike the scalar overloads, null empties the list here, so link_dirs: with no value removes
    // the default entry.
    if (node.IsNull()) {
        out.clear();
        return {};
    }
    if (!node.IsSequence()) return typeError(node, "a list of strings", key);
    // Built aside and moved in at the end, so a bad item leaves out as it was.
    std::vector<std::string> items;
    for (const auto& item : node) {
        std::string s;
        if (!item.IsScalar()) return typeError(item, "a string", key);
        TRY(decode(item, key, s));
        items.push_back(std::move(s));
    }
    out = std::move(items);
    return {};
}

Status decode(const YAML::Node& node, std::string_view key, std::array<double, 2>& out) {
    if (!given(node)) return {};
    if (!node.IsSequence()) return typeError(node, "a list of two numbers", key);
    // Exactly two items are needed: r_prior: [9] is an error, not [9, 0].
    if (node.size() != out.size()) {
        return errorf("invalid array: want {} elements but got {}", out.size(), node.size());
    }
    std::array<double, 2> v{};
    for (size_t i = 0; i < v.size(); ++i) TRY(decode(node[i], key, v[i]));
    out = v;
    return {};
}

Status decode(const YAML::Node& node, std::string_view key, std::map<std::string, double>& out) {
    if (!given(node)) return {};
    if (!node.IsMap()) return typeError(node, "a mapping", key);
    // Entries merge into the existing map, so class_priors: {tests: 0.9} keeps the other default
    // classes. Errors name the entry, as in router.class_priors.tests.
    for (const auto& kv : node) {
        double v = 0;
        std::string name = kv.first.Scalar();
        TRY(decode(kv.second, fmt::format("{}.{}", key, name), v));
        out[name] = v;
    }
    return {};
}

Status decode(const YAML::Node& node, std::string_view key, Json& out) {
    if (!given(node)) return {};
    if (!node.IsMap()) return typeError(node, "a mapping", key);
    // Also merged by top-level key: a key the file names replaces its value whole, and the other
    // keys stay.
    for (const auto& kv : node) out[kv.first.Scalar()] = toJson(kv.second);
    return {};
}

Json toJson(const YAML::Node& node) {
    if (!node.IsDefined() || node.IsNull()) return nullptr;
    if (node.IsSequence()) {
        Json a = Json::array();
        for (const auto& item : node) a.push_back(toJson(item));
        return a;
    }
    if (node.IsMap()) {
        Json o = Json::object();
        for (const auto& kv : node) o[kv.first.Scalar()] = toJson(kv.second);
        return o;
    }
    const std::string& s = node.Scalar();
    // Order matters: a quoted scalar is always text, then null, boolean, integer and float are
    // tried. "yes" gives true, "0x1F" gives 31, a quoted 'yes' stays text, and anything unmatched
    // stays text.
    if (isQuoted(node)) return s;
    if (plainNull(s)) return nullptr;
    if (auto b = plainBool(node)) return *b;
    if (auto i = plainInt(s)) return *i;
    if (auto f = plainFloat(s)) return *f;
    return s;
}

void emitJson(YAML::Emitter& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
            out << YAML::BeginMap;
            for (auto it = value.begin(); it != value.end(); ++it) {
                out << YAML::Key << it.key() << YAML::Value;
                emitJson(out, it.value());
            }
            out << YAML::EndMap;
            break;
        case Json::value_t::array:
            out << YAML::BeginSeq;
            for (const auto& item : value) emitJson(out, item);
            out << YAML::EndSeq;
            break;
        case Json::value_t::string:
            // Strings are quoted so that toJson reads them back as text.
            out << YAML::DoubleQuoted << value.get<std::string>();
            break;
        case Json::value_t::boolean:
            out << (value.get<bool>() ? "true" : "false");
            break;
        case Json::value_t::number_float:
            out << formatNumber(value.get<double>());
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            out << value.dump();
            break;
        default:
            out << YAML::Null;
    }
}

Result<std::string> readSettings(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // The parent directory is refused when it is a link, so a committed link cannot point the read
    // outside the repository. A path with no slash, or only a leading one, skips this check.
    if (slash != std::string::npos && slash > 0) TRY(refuseLink(path.substr(0, slash)));
    return readRegular(path, kMaxFileBytes);
}

Result<YAML::Node> parse(const std::string& text) {
    try {
        // The expansion bound runs on the raw text before YAML::Load, so a document whose aliases
        // would pass kMaxValues is refused before walkers such as toJson copy aliased nodes.
        TRY(checkExpandedSize(text));
        return YAML::Load(text);
    } catch (const YAML::Exception& e) {
        // yaml-cpp counts lines and columns from 0.
        return errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg);
    } catch (const std::exception& e) {
        return errorf("yaml: {}", e.what());
    }
}

}  // namespace kov::config::yaml
