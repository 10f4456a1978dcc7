/*
 * Writes a Config back as YAML text by walking the same key lists that decoding reads, so the
 * output holds every key in fields.hpp order, defaults included. Each value type has its own
 * encodeValue overload: texts and free keys are double-quoted, and doubles go through
 * base::formatNumber. Save puts the text at .kov/agent.yaml and refuses links on the way.
 */
#include <yaml-cpp/yaml.h>

#include "base/files.hpp"
#include "config/config.hpp"
#include "config/fields.hpp"
#include "config/yaml.hpp"

namespace kov::config {

namespace {

// Encoding is overloaded by the value's type; declared first because
// sections hold sections. Texts are double-quoted so that no value is read
// back as another type.
void encodeValue(YAML::Emitter& out, bool v);
void encodeValue(YAML::Emitter& out, int64_t v);
void encodeValue(YAML::Emitter& out, double v);
void encodeValue(YAML::Emitter& out, const std::string& v);
void encodeValue(YAML::Emitter& out, const std::vector<std::string>& list);
void encodeValue(YAML::Emitter& out, const std::array<double, 2>& pair);
void encodeValue(YAML::Emitter& out, const std::map<std::string, double>& map);
void encodeValue(YAML::Emitter& out, const base::Json& extra);
void encodeValue(YAML::Emitter& out, const std::map<std::string, Check>& checks);
void encodeValue(YAML::Emitter& out, const std::vector<Provider>& providers);

// Every key of the section, empty ones included.
template <Section S>
void encodeValue(YAML::Emitter& out, const S& section) {
    // Empty values are written too, so the file shows every setting, not only the ones that differ
    // from the defaults.
    out << YAML::BeginMap;
    fields(section, [&](const char* name, const auto& value, auto...) {
        out << YAML::Key << name << YAML::Value;
        encodeValue(out, value);
    });
    out << YAML::EndMap;
}

void encodeValue(YAML::Emitter& out, bool v) { out << v; }

void encodeValue(YAML::Emitter& out, int64_t v) { out << v; }

void encodeValue(YAML::Emitter& out, double v) { out << base::formatNumber(v); }

// Quoting keeps a text like "yes" or "1e3" from reading back as a boolean or a number wherever a
// value is read by its form, as toJson does.
void encodeValue(YAML::Emitter& out, const std::string& v) { out << YAML::DoubleQuoted << v; }

void encodeValue(YAML::Emitter& out, const std::vector<std::string>& list) {
    out << YAML::Flow << YAML::BeginSeq;
    for (const auto& s : list) encodeValue(out, s);
    out << YAML::EndSeq;
}

void encodeValue(YAML::Emitter& out, const std::array<double, 2>& pair) {
    out << YAML::Flow << YAML::BeginSeq;
    for (double v : pair) encodeValue(out, v);
    out << YAML::EndSeq;
}

void encodeValue(YAML::Emitter& out, const std::map<std::string, double>& map) {
    out << YAML::BeginMap;
    for (const auto& [name, v] : map) {
        out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value;
        encodeValue(out, v);
    }
    out << YAML::EndMap;
}

void encodeValue(YAML::Emitter& out, const base::Json& extra) {
    // A non-object extra is written as an empty mapping because decoding accepts only a mapping
    // there; anything else would make the saved file fail to load.
    yaml::emitJson(out, extra.is_object() ? extra : base::Json::object());
}

void encodeValue(YAML::Emitter& out, const std::map<std::string, Check>& checks) {
    out << YAML::BeginMap;
    for (const auto& [name, check] : checks) {
        out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value;
        encodeValue(out, check);
    }
    out << YAML::EndMap;
}

void encodeValue(YAML::Emitter& out, const std::vector<Provider>& providers) {
    out << YAML::BeginSeq;
    // Order is kept because the first provider of a name is the one used. The list written is the
    // merged one, defaults included.
    for (const auto& p : providers) encodeValue(out, p);
    out << YAML::EndSeq;
}

}  // namespace

std::string Encode(const Config& c) {
    YAML::Emitter out;
    encodeValue(out, c);
    return std::string(out.c_str()) + "\n";
}

Status Config::Save(const std::string& root) const {
    std::string text = Encode(*this);
    const std::string dir = base::joinPath(root, ".kov");
    // A committed link must not turn the write into one outside the repository.
    TRY(base::refuseLink(dir));
    TRY(base::makeIgnoredDir(dir));
    // Checked apart from the directory, so a committed agent.yaml that is itself a link cannot
    // redirect the write either.
    TRY(base::refuseLink(Path(root)));
    return base::writeFile(Path(root), text);
}

}  // namespace kov::config
