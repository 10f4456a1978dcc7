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

constexpr const char* kTaskDescription =
    "Mark task boundaries for accounting: action start (title, type feature|bugfix|tests|refactor|other, size S|M|L) "
    "at the beginning, stop at the end. The task is bound to this worktree; every reply has repo.";
constexpr const char* kUndoDescription =
    "Revert an applied kov_delegate change by change_id. Refuses if the files were edited after apply.";

json typeEnum() { return json{{"type", "string"}, {"enum", {"tests", "bugfix", "refactor", "feature", "other"}}}; }

// What a tool does to the world, for the host's approval policy: whether it
// may overwrite the user's files and whether it reaches outside the machine.
std::string annotations(bool destructive, bool openWorld) {
    return base::writeJson(base::Json{{"readOnlyHint", false},
                                      {"destructiveHint", destructive},
                                      {"idempotentHint", false},
                                      {"openWorldHint", openWorld}});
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

ToolEntry undoTool(engine::Engine* engine) {
    json props = {{"change_id", {{"type", "string"}}}};
    return wrap(engine, "kov_undo", kUndoDescription, schema(props, {"change_id"}), annotations(true, false),
                [engine](const Context& ctx, const std::string& raw, int64_t, const Progress&) -> Result<Outcome> {
                    engine::UndoArgs args;
                    TRY(decode(raw, args));
                    auto reply = TRY(engine->Undo(ctx, args.ChangeID));
                    return Outcome{reply.toJson(), "undo:" + engine->ChangeTask(ctx, args.ChangeID)};
                });
}

ToolEntry taskTool(engine::Engine* engine) {
    json props = {
        {"action", {{"type", "string"}, {"enum", {"start", "stop"}}}},
        {"title", {{"type", "string"}}},
        {"type", typeEnum()},
        {"size", {{"type", "string"}, {"enum", {"S", "M", "L"}}}},
        {"expect_fail", {{"type", "array"}, {"items", {{"type", "string"}}}, {"description", "known failing tests"}}},
    };
    return wrap(engine, "kov_task", kTaskDescription, schema(props, {"action"}), annotations(false, false),
                [engine](const Context& ctx, const std::string& raw, int64_t, const Progress&) -> Result<Outcome> {
                    engine::TaskArgs args;
                    TRY(decode(raw, args));
                    auto reply = TRY(engine->TaskAction(ctx, args));
                    return Outcome{reply.toJson(), reply.TaskID};
                });
}

}  // namespace

std::string schema(const json& properties, const std::vector<std::string>& required) {
    // nlohmann::json keeps object keys sorted, which is the order we want.
    json s = {{"type", "object"}, {"properties", properties}};
    if (!required.empty()) s["required"] = required;
    return base::writeJson(s);
}

std::vector<ToolEntry> Tools(engine::Engine* engine, const std::vector<std::string>& checks) {
    (void)checks;  // the check-name schema joins with the tools that take a check
    return {undoTool(engine), taskTool(engine)};
}

std::unique_ptr<McpServer> New(engine::Engine& engine, const std::string& version) {
    return std::make_unique<McpServer>(Implementation{kServerName, version}, Tools(&engine, engine.Cfg.CheckNames()));
}

}  // namespace kov::server
