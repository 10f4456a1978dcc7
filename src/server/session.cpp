/*
 * Implements the State shared by the reader and the call threads: opening and looking up the
 * catalogue, writing replies, errors and progress, and cancelling flights. Each message is
 * serialized before the lock and written whole under writeMu, so lines from concurrent threads
 * never interleave. A failed write marks the output failed, silences every later message and wakes
 * the reader.
 */
#include "server/session.hpp"

#include <unistd.h>

#include <cerrno>

namespace kov::server {

namespace {

Json listedTools(const std::vector<ToolEntry>& tools) {
    Json list = Json::array();
    for (const auto& t : tools) {
        Json entry;
        entry["name"] = t.name;
        entry["description"] = t.description;
        // Parsed without exceptions; the text is expected to be valid JSON.
        entry["inputSchema"] = Json::parse(t.schema, nullptr, false);
        if (!t.annotations.empty()) entry["annotations"] = Json::parse(t.annotations, nullptr, false);
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

std::string CatalogueJson(const std::vector<ToolEntry>& tools) { return base::writeJson(listedTools(tools)); }

Status McpServer::State::openCatalogue() {
    // Once opened, the catalogue is never reopened; after a failure stop has set fatal, so the
    // opener is not called again.
    if (tools) return {};
    if (fatal) return *fatal;
    // With no opener the catalogue is empty.
    auto opened = open ? open() : Result<std::vector<ToolEntry>>(std::vector<ToolEntry>{});
    if (!opened) return std::move(opened).error();
    listed = listedTools(*opened);
    tools = std::move(*opened);
    return {};
}

const ToolEntry* McpServer::State::tool(std::string_view name) const {
    // Before the catalogue is open every name is unknown.
    if (!tools) return nullptr;
    for (const auto& t : *tools) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

void McpServer::State::send(const Json& msg) {
    std::string line = base::writeJson(msg);
    line += '\n';
    std::lock_guard lock(writeMu);
    // Messages are dropped before run sets outFd (as when handleLine is driven directly) and after
    // any failed write.
    if (outFailed || outFd < 0) return;
    size_t off = 0;
    while (off < line.size()) {
        // Loops over partial writes until the whole line is out.
        ssize_t n = ::write(outFd, line.data() + off, line.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            outFailed = true;
            if (wakeReader) wakeReader();
            return;
        }
        off += static_cast<size_t>(n);
    }
}

void McpServer::State::reply(const Json& id, Json result) {
    Json msg;
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["result"] = std::move(result);
    send(msg);
}

void McpServer::State::fail(const Json& id, const RpcError& err) {
    Json error{{"code", err.code}, {"message", err.message}};
    // data is omitted when null.
    if (!err.data.is_null()) error["data"] = err.data;
    Json msg;
    msg["jsonrpc"] = "2.0";
    msg["id"] = id;
    msg["error"] = std::move(error);
    send(msg);
}

void McpServer::State::stop(Error err) {
    fatal = std::move(err);
    std::lock_guard lock(writeMu);
    if (wakeReader) wakeReader();
}

void McpServer::State::progress(Reports& r, const std::string& message) {
    std::lock_guard lock(r.mu);
    // sent only grows for reports actually written, so the progress values run 1, 2, 3 in order.
    if (r.closed || r.token.is_null()) return;
    Json params;
    params["progressToken"] = r.token;
    params["progress"] = ++r.sent;
    params["message"] = message;
    Json msg;
    msg["jsonrpc"] = "2.0";
    msg["method"] = "notifications/progress";
    msg["params"] = std::move(params);
    // Written while holding r.mu, so no report can slip out after closed is set; the lock order is
    // r.mu, then writeMu.
    send(msg);
}

void McpServer::State::cancel(const Json& requestID) {
    std::shared_ptr<Flight> flight;
    {
        std::lock_guard lock(callsMu);
        // Keyed by the id's JSON text, so the id 1 and the id "1" are different flights.
        auto it = inflight.find(requestID.dump());
        if (it == inflight.end()) return;
        flight = it->second;
        // The flight stays in inflight; runCalls removes it when the handler returns.
        flight->cancelled = true;
    }
    // Nothing more is written for a cancelled request, not even progress.
    {
        std::lock_guard lock(flight->reports->mu);
        flight->reports->closed = true;
    }
    // The context is cancelled after both locks are released.
    flight->ctx.cancel();
}

}  // namespace kov::server
