/*
 * Implements each method's answer and the table that findMethod searches. Most answers reply at
 * once on the reader thread. tools/call registers a Flight under the id text, then either starts a
 * detached thread or queues the call when kMaxConcurrentCalls are already running. Each such
 * thread runs calls one after another until the queue is empty. Stateless requests get their
 * result wrapped by statelessResult.
 */
#include "server/methods.hpp"

#include <array>
#include <thread>

#include "server/era.hpp"

namespace kov::server {

namespace {

using StatePtr = std::shared_ptr<McpServer::State>;

bool validToken(const Json& t) { return t.is_string() || t.is_number_integer() || t.is_number_unsigned(); }

void initialize(const StatePtr& st, const Request& req) {
    // The requested version is echoed when it is supported, otherwise the newest is sent:
    // "2025-06-18" stays "2025-06-18", an unknown "2030-01-01" becomes "2025-11-25".
    std::string version = kProtocolVersions[0];
    if (req.params.is_object()) {
        auto asked = req.params.value("protocolVersion", Json());
        for (const char* v : kProtocolVersions) {
            if (asked == v) version = v;
        }
    }
    Json result;
    result["protocolVersion"] = version;
    result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    result["serverInfo"] = Json{{"name", st->impl.name}, {"version", st->impl.version}};
    if (!st->impl.instructions.empty()) result["instructions"] = st->impl.instructions;
    st->reply(req.id, std::move(result));
}

void ping(const StatePtr& st, const Request& req) { st->reply(req.id, Json::object()); }

void discover(const StatePtr& st, const Request& req) {
    Json body;
    body["supportedVersions"] = Json::array({kStatelessVersion});
    body["capabilities"] = Json{{"tools", Json::object()}};
    if (!st->impl.instructions.empty()) body["instructions"] = st->impl.instructions;
    body["ttlMs"] = kCacheTtlMs;
    body["cacheScope"] = kCacheScope;
    st->reply(req.id, statelessResult(std::move(body), st->impl));
}

void listTools(const StatePtr& st, const Request& req) {
    // In the older era the list is sent plain and any cursor is ignored.
    if (!req.stateless) return st->reply(req.id, Json{{"tools", st->listed}});
    // The list is never split into pages, so no cursor names a page of it.
    if (auto cursor = req.params.find("cursor"); cursor != req.params.end() && !cursor->is_null()) {
        return st->fail(req.id, {kInvalidParams, "Invalid params: unknown cursor", nullptr});
    }
    Json body{{"tools", st->listed}, {"ttlMs", kCacheTtlMs}, {"cacheScope", kCacheScope}};
    st->reply(req.id, statelessResult(std::move(body), st->impl));
}

// Runs calls until none wait, then frees its slot.
void runCalls(StatePtr st, McpServer::State::Call call) {
    while (true) {
        auto reports = call.flight->reports;
        Progress progress = [st, reports](const std::string& message) { st->progress(*reports, message); };
        // The handler runs under the flight's context, which notifications/cancelled or the end of
        // run cancels.
        ToolResult r = st->tool(call.name)->handler(call.flight->ctx, call.args, progress);
        {
            std::lock_guard lock(reports->mu);
            // Closed once the handler returns, so a report made after that through a kept Progress
            // is dropped.
            reports->closed = true;
        }
        bool cancelled = false;
        {
            std::lock_guard lock(st->callsMu);
            cancelled = call.flight->cancelled;
            auto it = st->inflight.find(call.id.dump());
            // Erased only if the entry is still this flight: a later call reusing the same id may
            // have replaced it.
            if (it != st->inflight.end() && it->second == call.flight) st->inflight.erase(it);
        }
        // A cancelled call's response is suppressed, but its handler has already run to its end.
        if (!cancelled) {
            Json body{{"content", Json::array({Json{{"type", "text"}, {"text", r.text}}})}, {"isError", r.isError}};
            st->reply(call.id, call.stateless ? statelessResult(std::move(body), st->impl) : std::move(body));
        }
        std::lock_guard lock(st->callsMu);
        if (st->waiting.empty()) {
            --st->running;
            st->callsIdle.notify_all();
            return;
        }
        // The next queued call takes over this slot, so running is left unchanged.
        call = std::move(st->waiting.front());
        st->waiting.pop_front();
    }
}

void callTool(const StatePtr& st, const Request& req) {
    const Json& params = req.params;
    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        return st->fail(req.id, {kInvalidParams, "Invalid params: tools/call needs a tool name", nullptr});
    }
    const std::string name = params["name"].get<std::string>();
    const ToolEntry* tool = st->tool(name);
    if (!tool) return st->fail(req.id, {kInvalidParams, "Unknown tool: " + name, nullptr});
    std::string args;
    // Arguments are re-serialized to text; with no arguments key the handler gets an empty string.
    if (auto a = params.find("arguments"); a != params.end()) args = base::writeJson(*a);

    auto reports = std::make_shared<McpServer::State::Reports>();
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        // A token of another type is ignored and the call sends no progress.
        if (auto token = meta->find("progressToken"); token != meta->end() && validToken(*token)) {
            reports->token = *token;
        }
    }
    // lasting is only set by run; when handleLine is driven directly, outlivesInput calls fall
    // back to the request's context.
    const Context& parent = tool->outlivesInput && st->lasting ? *st->lasting : req.ctx;
    auto flight = std::make_shared<McpServer::State::Flight>(McpServer::State::Flight{parent.withCancel(), reports});
    McpServer::State::Call call{req.id, name, std::move(args), req.stateless, flight};
    {
        std::lock_guard lock(st->callsMu);
        // Registered before queueing, so a queued call can be cancelled too; it still runs later
        // under a cancelled context and gets no response. A duplicate id replaces the earlier
        // entry.
        st->inflight[req.id.dump()] = flight;
        if (st->running >= kMaxConcurrentCalls) {
            st->waiting.push_back(std::move(call));
            return;
        }
        ++st->running;
    }
    // The thread holds its own copy of the State pointer.
    std::thread(runCalls, st, std::move(call)).detach();
}

// initialize opens the catalogue although its answer does not need it: a
// repository that cannot be opened is then reported at the handshake, as
// early as the older revisions allow.
constexpr std::array kMethods = {
    Method{"initialize", true, false, true, initialize},
    Method{"ping", true, false, false, ping},
    Method{"server/discover", false, true, false, discover},
    Method{"tools/list", true, true, true, listTools},
    Method{"tools/call", true, true, true, callTool},
};

}  // namespace

// Linear search over five entries with exact name comparison.
const Method* findMethod(std::string_view name) {
    for (const auto& m : kMethods) {
        if (m.name == name) return &m;
    }
    return nullptr;
}

}  // namespace kov::server
