// A small Model Context Protocol server: JSON-RPC 2.0, one message per line,
// on a pair of file descriptors (standard input and output under serve).
//
// It speaks both eras of the protocol on one process, deciding per request:
// a request whose params._meta names a protocol version is served
// statelessly under the 2026-07-28 revision (server/discover, tools/list,
// tools/call); any other request is served as in the initialize handshake of
// the older revisions (initialize, ping, tools/list, tools/call).
//
// Tool calls run concurrently on their own threads, each under a context
// that a notifications/cancelled for its request id cancels. Every response
// is written whole, on one line, under a write lock. Bad input never ends
// the loop: it gets a JSON-RPC error (or is ignored when it has no id).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::server {

struct ToolResult {
    std::string text;
    bool isError = false;
};

// Tells the host how a long call moves along. A call whose request carried a
// progressToken sends one notifications/progress per report, numbered in
// order; without a token, and once the call's response is written or the
// call was cancelled, a report is dropped. Safe to keep and call from any
// thread after the call returned.
using Progress = std::function<void(const std::string& message)>;

struct ToolEntry {
    std::string name;
    std::string description;
    std::string schema;        // the input schema, raw JSON
    std::string annotations;   // the tool's behaviour hints, raw JSON object; empty: none
    // Receives the raw "arguments" JSON text ("" when the call has none).
    std::function<ToolResult(const Context&, const std::string& rawArgs, const Progress&)> handler;
    // Runs to its end when the input ends: short local work that leaves
    // nothing half done. Any other call in flight is cancelled then, as its
    // host has left (only a signal still cancels these).
    bool outlivesInput = false;
};

struct Implementation {
    std::string name;
    std::string version;
    // Guidance for the host's model, sent by initialize and server/discover
    // alike; empty: none.
    std::string instructions = {};
};

// Protocol versions of the initialize handshake, newest first.
inline constexpr const char* kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
// The stateless revision, named by each of its requests in params._meta.
inline constexpr const char* kStatelessVersion = "2026-07-28";

// Limits on what one message may be.
inline constexpr size_t kMaxMessageBytes = 64u << 20;
inline constexpr int kMaxJsonDepth = 256;
// Tool calls running at once; further calls wait for a slot.
inline constexpr size_t kMaxConcurrentCalls = 64;

// Opens the tool catalogue (and whatever its handlers work on).
using OpenCatalogue = std::function<Result<std::vector<ToolEntry>>()>;

// The tools as tools/list shows them to the host, as one compact JSON list.
std::string CatalogueJson(const std::vector<ToolEntry>& tools);

class McpServer {
public:
    // A catalogue that is ready.
    McpServer(Implementation impl, std::vector<ToolEntry> tools);
    // The catalogue is opened by the first request that needs it
    // (initialize, tools/list, tools/call), never by server/discover or ping,
    // so a process that only answers a probe opens nothing. When opening
    // fails, that request gets an internal error and run returns the error.
    McpServer(Implementation impl, OpenCatalogue open);

    // Serves until the input ends, the context is cancelled, the output
    // fails or the catalogue cannot be opened; then cancels the calls still
    // running (their host is gone; see outlivesInput) and waits for them
    // before it returns.
    Status run(const Context& ctx, int inFd, int outFd);

    // Handles one line; responses go through write. Exposed for the fuzzer.
    void handleLine(const Context& ctx, std::string_view line);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace kov::server
