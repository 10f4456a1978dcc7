// What one server shares between the reader and the call threads: the
// output and its lock, the catalogue, and the calls in flight.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "server/mcp.hpp"

namespace kov::server {

using base::Json;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

struct RpcError {
    int code = 0;
    std::string message;
    Json data;  // null: none
};

struct McpServer::State {
    Implementation impl;

    // The catalogue: opened once, on the reader thread, before any call
    // thread starts; read-only afterwards.
    OpenCatalogue open;
    // The context run was given: cancelled by a signal, not by the end of
    // the input. Calls that outlive the input run under it.
    std::optional<Context> lasting;
    std::optional<std::vector<ToolEntry>> tools;
    Json listed;  // the tools as tools/list shows them
    std::optional<Error> fatal;  // set when opening failed: the loop ends

    // Opens the catalogue when it is not open yet.
    Status openCatalogue();
    const ToolEntry* tool(std::string_view name) const;

    // Output: each message whole, on one line, under the lock.
    std::mutex writeMu;
    int outFd = -1;
    bool outFailed = false;
    std::function<void()> wakeReader;
    void send(const Json& msg);
    void reply(const Json& id, Json result);
    void fail(const Json& id, const RpcError& err);
    // Ends the loop with err (the reader wakes and stops reading).
    void stop(Error err);

    // The progress reports of one call: numbered from 1, none once the
    // response is out or the call was cancelled.
    struct Reports {
        std::mutex mu;
        Json token;  // null: the caller asked for no progress
        int64_t sent = 0;
        bool closed = false;
    };
    void progress(Reports& r, const std::string& message);

    // Calls in flight by id text; a cancelled one gets no response.
    struct Flight {
        Context ctx;
        std::shared_ptr<Reports> reports;
        bool cancelled = false;
    };
    struct Call {
        Json id;
        std::string name;
        std::string args;
        bool stateless = false;  // answered in the 2026-07-28 shape
        std::shared_ptr<Flight> flight;
    };
    std::mutex callsMu;
    std::condition_variable callsIdle;
    size_t running = 0;
    std::map<std::string, std::shared_ptr<Flight>> inflight;
    std::deque<Call> waiting;
    void cancel(const Json& requestID);
};

}  // namespace kov::server
