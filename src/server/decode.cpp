/*
 * Turns the raw argument text of a tool call into the engine's argument records. Absent arguments
 * (empty, only blanks, or "null") leave the record untouched. Text that is not a JSON object is an
 * error that names the record. Fields are then read one by one through JsonFields, and the first
 * failing field ends decoding with the fields before it already set.
 */
#include "server/decode.hpp"

#include "base/json_read.hpp"
#include "base/strings.hpp"

namespace kov::server {

using base::Json;
using base::JsonFields;
using base::jsonKind;

// Parsing runs with exceptions off, so invalid JSON comes back as a discarded value, not a throw.
// An empty optional means there were no arguments.
Result<std::optional<Json>> parseArguments(const std::string& raw, std::string_view record) {
    std::string_view text = base::trimSpace(raw);
    if (text.empty() || text == "null") return std::optional<Json>();
    Json v = Json::parse(text, nullptr, false);
    if (v.is_discarded()) return Error("json: invalid arguments");
    // For example, "[1]" into TaskArgs fails with the array's kind and the name "TaskArgs".
    if (!v.is_object()) return errorf("json: cannot unmarshal {} into {}", jsonKind(v), record);
    return std::optional<Json>(std::move(v));
}

Status decode(const std::string& raw, engine::TaskArgs& out) {
    auto obj = TRY(parseArguments(raw, "TaskArgs"));
    if (!obj) return {};
    JsonFields f(*obj);
    // Each get runs in turn; on an error, out keeps the fields read before it.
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
    // UndoArgs has a single field, so its status is returned directly.
    return JsonFields(*obj).get("change_id", out.ChangeID);
}

Status decode(const std::string& raw, engine::CheckArgs& out) {
    auto obj = TRY(parseArguments(raw, "CheckArgs"));
    if (!obj) return {};
    JsonFields f(*obj);
    TRY(f.get("cmd", out.Cmd));
    TRY(f.get("task_id", out.TaskID));
    return {};
}

Status decode(const std::string& raw, engine::DelegateArgs& out) {
    auto obj = TRY(parseArguments(raw, "DelegateArgs"));
    if (!obj) return {};
    JsonFields f(*obj);
    // Keys are snake_case in JSON and map onto the record's own field names one by one.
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
