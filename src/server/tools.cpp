#include <functional>

#include "base/json.hpp"
#include "server/decode.hpp"
#include "server/server.hpp"
#include "tokens/tokens.hpp"

namespace kov::server {

using nlohmann::json;

namespace {

// What a tool's own function gives back to the wrapper.
struct Outcome {
    base::Json reply;
    std::string ref;
};
using ToolFn = std::function<Result<Outcome>(const Context&, const std::string& raw, int64_t callTokens,
                                             const Progress& progress)>;

constexpr const char* kDelegateDescription =
    "Give every self-contained subtask that has a check to this tool (with type and est_lines). kov-mcp decides who "
    "does it: a cheap Gonka model in a clean copy, verified by the whitelisted check and applied only if KOV belief "
    "\u2265 0.8 (snapshot kept), or you. Success is judged against the same check on the original tree "
    "(base_failures, new_failures). status: self | escalate \u2014 do it yourself, no retry, or force_apply with "
    "change_id after review; applied \u2014 done; pending \u2014 call again with change_id. Full diff in diff_path.";
constexpr const char* kCheckDescription =
    "Run a whitelisted check (tests, linter, typecheck) and get a compressed result: failures with file:line, belief "
    "that the task diff is ready, full log in log_path. Use instead of running tests in a shell.";
constexpr const char* kTaskDescription =
    "Mark task boundaries for accounting: action start (title, type feature|bugfix|tests|refactor|other, size S|M|L) "
    "at the beginning, stop at the end. The task is bound to this worktree; every reply has repo.";
constexpr const char* kUndoDescription =
    "Revert an applied kov_delegate change by change_id. Refuses if the files were edited after apply.";

// The whitelisted check names as an enumeration, once there are any.
json checkNameSchema(const std::vector<std::string>& checks) {
    if (checks.empty()) return json{{"type", "string"}, {"description", "whitelisted check name"}};
    return json{{"type", "string"}, {"enum", checks}};
}

json typeEnum() { return json{{"type", "string"}, {"enum", {"tests", "bugfix", "refactor", "feature", "other"}}}; }

// What a tool does to the world, for the host's approval policy: whether it
// may overwrite the user's files and whether it reaches outside the machine.
// A destructive tool leaves destructiveHint at its default (the catalogue's
// tokens are paid on every host turn); openWorldHint is always written, so
// every tool carries annotations and a host that asks before a tool without
// any has no reason to.
std::string annotations(bool destructive, bool openWorld) {
    base::Json hints = base::Json::object();
    if (!destructive) hints["destructiveHint"] = false;
    hints["openWorldHint"] = openWorld;
    return base::writeJson(hints);
}

// Counts, runs and journals one call; errors become "error: " results.
ToolEntry wrap(engine::Engine* engine, std::string name, std::string description, std::string inputSchema,
               std::string hints, ToolFn fn) {
    ToolEntry t;
    t.name = name;
    t.description = std::move(description);
    t.schema = std::move(inputSchema);
    t.annotations = std::move(hints);
    t.handler = [engine, name, fn = std::move(fn)](const Context& ctx, const std::string& raw,
                                                   const Progress& progress) {
        const auto callTokens = static_cast<int64_t>(tokens::Count(name) + tokens::Count(raw));
        auto out = fn(ctx, raw, callTokens, progress);
        // The call is journaled even when the host cancelled it.
        const Context record = Context::background();
        if (!out) {
            std::string text = "error: " + out.error().message();
            engine->recordToolCall(record, "", name, callTokens, static_cast<int64_t>(tokens::Count(text)));
            return ToolResult{text, true};
        }
        std::string text = base::writeJson(out->reply);
        engine->recordToolCall(record, out->ref, name, callTokens, static_cast<int64_t>(tokens::Count(text)));
        return ToolResult{text, false};
    };
    return t;
}

ToolEntry delegateTool(engine::Engine* engine, const std::vector<std::string>& checks) {
    auto strings = [](const char* description) {
        return json{{"type", "array"}, {"items", {{"type", "string"}}}, {"description", description}};
    };
    json props = {
        {"task", {{"type", "string"}, {"description", "what to change, 1-5 sentences"}}},
        {"files", strings("paths the coder may edit or create")},
        {"check", checkNameSchema(checks)},
        {"type", typeEnum()},
        {"est_lines", {{"type", "integer"}}},
        {"host_confidence", {{"type", "number"}}},
        {"max_attempts", {{"type", "integer"}}},
        {"budget_usd", {{"type", "number"}}},
        {"change_id", {{"type", "string"}, {"description", "poll a pending change"}}},
        {"expect_fail", strings("known failing tests")},
        {"force_apply", {{"type", "boolean"}, {"description", "with change_id: apply a reviewed escalated diff"}}},
    };
    // A delegation sends code to a model provider and writes the user's files.
    return wrap(engine, "kov_delegate", kDelegateDescription, schema(props, {}), annotations(true, true),
                [engine](const Context& ctx, const std::string& raw, int64_t callTokens,
                         const Progress& progress) -> Result<Outcome> {
                    engine::DelegateArgs args;
                    TRY(decode(raw, args));
                    auto reply = engine::fitDelegate(TRY(engine->Delegate(ctx, callTokens, args, progress)));
                    return Outcome{reply.toJson(), reply.ChangeID};
                });
}

ToolEntry checkTool(engine::Engine* engine, const std::vector<std::string>& checks) {
    json props = {{"cmd", checkNameSchema(checks)}, {"task_id", {{"type", "string"}}}};
    // A check runs sandboxed without network and changes no file of the
    // user's, but with an open task and consent the call asks the gate model
    // about the task diff in the background.
    return wrap(engine, "kov_check", kCheckDescription, schema(props, {"cmd"}), annotations(false, true),
                [engine](const Context& ctx, const std::string& raw, int64_t callTokens,
                         const Progress& progress) -> Result<Outcome> {
                    engine::CheckArgs args;
                    TRY(decode(raw, args));
                    auto reply = TRY(engine->Check(ctx, args.Cmd, args.TaskID, callTokens, progress));
                    return Outcome{reply.toJson(), engine->TaskRef(ctx, args.TaskID)};
                });
}

ToolEntry undoTool(engine::Engine* engine) {
    json props = {{"change_id", {{"type", "string"}}}};
    ToolEntry t = wrap(engine, "kov_undo", kUndoDescription, schema(props, {"change_id"}), annotations(true, false),
                       [engine](const Context& ctx, const std::string& raw, int64_t, const Progress&) -> Result<Outcome> {
                           engine::UndoArgs args;
                           TRY(decode(raw, args));
                           auto reply = TRY(engine->Undo(ctx, args.ChangeID));
                           return Outcome{reply.toJson(), "undo:" + engine->ChangeTask(ctx, args.ChangeID)};
                       });
    t.outlivesInput = true;
    return t;
}

ToolEntry taskTool(engine::Engine* engine) {
    json props = {
        {"action", {{"type", "string"}, {"enum", {"start", "stop"}}}},
        {"title", {{"type", "string"}}},
        {"type", typeEnum()},
        {"size", {{"type", "string"}, {"enum", {"S", "M", "L"}}}},
        {"expect_fail", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "known failing tests"}}},
    };
    ToolEntry t = wrap(engine, "kov_task", kTaskDescription, schema(props, {"action"}), annotations(false, false),
                       [engine](const Context& ctx, const std::string& raw, int64_t, const Progress&) -> Result<Outcome> {
                           engine::TaskArgs args;
                           TRY(decode(raw, args));
                           auto reply = TRY(engine->TaskAction(ctx, args));
                           return Outcome{reply.toJson(), reply.TaskID};
                       });
    t.outlivesInput = true;
    return t;
}

}  // namespace

std::string schema(const json& properties, const std::vector<std::string>& required) {
    // nlohmann::json keeps object keys sorted, which is the order we want.
    json s = {{"type", "object"}, {"properties", properties}};
    if (!required.empty()) s["required"] = required;
    return base::writeJson(s);
}

std::vector<ToolEntry> Tools(engine::Engine* engine, const std::vector<std::string>& checks) {
    return {delegateTool(engine, checks), checkTool(engine, checks), undoTool(engine), taskTool(engine)};
}

}  // namespace kov::server
