#include "server/decode.hpp"

#include <cmath>

#include "base/strings.hpp"

namespace kov::server {

using base::Json;

namespace {

std::string jsonKind(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::array: return "array";
        case Json::value_t::object: return "object";
        case Json::value_t::null: return "null";
        default: return "number";
    }
}

Error mismatch(const Json& v, const char* key, const char* want) {
    return errorf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), key, want);
}

}  // namespace

const Json* Fields::find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
}

Status Fields::get(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get<std::string>();
    return {};
}

Status Fields::get(const char* key, int64_t& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (v->is_number_integer()) {
        out = v->get<int64_t>();
        return {};
    }
    if (v->is_number_unsigned()) {
        if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return mismatch(*v, key, "int64");
        out = static_cast<int64_t>(v->get<uint64_t>());
        return {};
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        if (std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            out = static_cast<int64_t>(d);
            return {};
        }
    }
    return mismatch(*v, key, "int64");
}

Status Fields::get(const char* key, double& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_number()) return mismatch(*v, key, "float64");
    out = v->get<double>();
    return {};
}

Status Fields::get(const char* key, std::optional<double>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_number()) return mismatch(*v, key, "float64");
    out = v->get<double>();
    return {};
}

Status Fields::get(const char* key, bool& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->get<bool>();
    return {};
}

Status Fields::get(const char* key, std::vector<std::string>& out) const {
    const Json* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(*v, key, "[]string");
    std::vector<std::string> list;
    for (const auto& item : *v) {
        if (item.is_null()) {
            list.emplace_back();
            continue;
        }
        if (!item.is_string()) return mismatch(item, key, "string");
        list.push_back(item.get<std::string>());
    }
    out = std::move(list);
    return {};
}

Result<std::optional<Json>> parseArguments(const std::string& raw, std::string_view record) {
    std::string_view text = base::trimSpace(raw);
    if (text.empty() || text == "null") return std::optional<Json>();
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return Error("json: invalid arguments");
    if (!v.is_object()) return errorf("json: cannot unmarshal {} into {}", jsonKind(v), record);
    return std::optional<Json>(std::move(v));
}

Status decode(const std::string& raw, engine::TaskArgs& out) {
    auto obj = TRY(parseArguments(raw, "TaskArgs"));
    if (!obj) return {};
    Fields f(*obj);
    TRY(f.get("action", out.Action));
    TRY(f.get("title", out.Title));
    TRY(f.get("type", out.Type));
    TRY(f.get("size", out.Size));
    TRY(f.get("expect_fail", out.ExpectFail));
    TRY(f.get("test", out.Test));
    return {};
}

Status decode(const std::string& raw, engine::UndoArgs& out) {
    auto obj = TRY(parseArguments(raw, "UndoArgs"));
    if (!obj) return {};
    return Fields(*obj).get("change_id", out.ChangeID);
}

Status decode(const std::string& raw, engine::CheckArgs& out) {
    auto obj = TRY(parseArguments(raw, "CheckArgs"));
    if (!obj) return {};
    Fields f(*obj);
    TRY(f.get("cmd", out.Cmd));
    TRY(f.get("task_id", out.TaskID));
    return {};
}

Status decode(const std::string& raw, engine::DelegateArgs& out) {
    auto obj = TRY(parseArguments(raw, "DelegateArgs"));
    if (!obj) return {};
    Fields f(*obj);
    TRY(f.get("task", out.Task));
    TRY(f.get("files", out.Files));
    TRY(f.get("check", out.Check));
    TRY(f.get("type", out.Type));
    TRY(f.get("est_lines", out.EstLines));
    TRY(f.get("host_confidence", out.HostConfidence));
    TRY(f.get("max_attempts", out.MaxAttempts));
    TRY(f.get("budget_usd", out.BudgetUSD));
    TRY(f.get("change_id", out.ChangeID));
    TRY(f.get("expect_fail", out.ExpectFail));
    TRY(f.get("force_apply", out.ForceApply));
    return {};
}

}  // namespace kov::server
