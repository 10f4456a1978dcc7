/*
 * Runs the reader side of the server. run polls the input and a wake pipe, splits the bytes into
 * lines and hands each to handleLine. handleLine checks the JSON-RPC envelope, turns a
 * notifications/cancelled into State::cancel, and dispatches requests through findMethod after
 * opening the catalogue if the method needs it. Call threads and the reader share State; a failed
 * write or stop pokes the wake pipe to end the loop. When the loop ends, run cancels the calls'
 * context and waits until no call is running or queued.
 */
#include "server/mcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.hpp"
#include "server/era.hpp"
#include "server/methods.hpp"
#include "server/session.hpp"

namespace kov::server {

namespace {

// Nesting depth of a JSON text, counted without parsing so that a deeply
// nested message is refused before a recursive parser sees it.
int maxDepth(std::string_view s) {
    // Brackets inside strings are skipped, and an escaped quote does not end a string: for
    // {"a":[1,"]"]} the result is 2.
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (char c : s) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
        else if (c == ']' || c == '}') --depth;
    }
    return deepest;
}

// JSON-RPC ids may be strings or integers; null, fractional numbers, booleans, arrays and objects
// are refused.
bool validID(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

}  // namespace

// The opener returns a copy of the fixed tool list each time it is called.
McpServer::McpServer(Implementation impl, std::vector<ToolEntry> tools)
    : McpServer(std::move(impl), [tools = std::move(tools)]() -> Result<std::vector<ToolEntry>> { return tools; }) {}

McpServer::McpServer(Implementation impl, OpenCatalogue open) : state_(std::make_shared<State>()) {
    state_->impl = std::move(impl);
    state_->open = std::move(open);
}

void McpServer::handleLine(const Context& ctx, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    State& st = *state_;
    // After a fatal error every further line is dropped unanswered.
    if (line.empty() || st.fatal) return;

    // Parse failures are answered with a null id, since no id can be read yet.
    if (maxDepth(line) > kMaxJsonDepth) return st.fail(nullptr, {kParseError, "Parse error: nesting too deep", nullptr});
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded()) return st.fail(nullptr, {kParseError, "Parse error", nullptr});
    if (!msg.is_object()) return st.fail(nullptr, {kInvalidRequest, "Invalid Request", nullptr});

    const bool hasID = msg.contains("id");
    const Json id = hasID ? msg["id"] : Json();
    auto methodIt = msg.find("method");
    if (methodIt == msg.end()) {
        // A message with result or error but no method is dropped without a reply.
        if (msg.contains("result") || msg.contains("error")) return;  // a response to us: we sent no requests
        return st.fail(hasID && validID(id) ? id : Json(), {kInvalidRequest, "Invalid Request", nullptr});
    }
    // A malformed envelope without an id is treated as a notification and gets no reply.
    if (!methodIt->is_string() || msg.value("jsonrpc", Json()) != "2.0" || (hasID && !validID(id))) {
        if (!hasID) return;
        return st.fail(validID(id) ? id : Json(), {kInvalidRequest, "Invalid Request", nullptr});
    }
    const std::string method = methodIt->get<std::string>();
    // An absent params becomes an empty object; a params of another type is passed on as it
    // stands.
    const Json params = msg.value("params", Json::object());

    if (!hasID) {
        if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
            st.cancel(params["requestId"]);
        }
        return;  // notifications/initialized and every other notification need nothing
    }

    const Era era = eraOf(params);
    if (era.error) return st.fail(id, *era.error);
    const Method* m = findMethod(method);
    // The method must be in the table and flagged for this request's era: server/discover sent
    // without a _meta version gets Method not found.
    if (!m || !(era.stateless ? m->stateless : m->legacy)) {
        return st.fail(id, {kMethodNotFound, "Method not found: " + method, nullptr});
    }
    if (m->needsCatalogue) {
        // A catalogue that cannot be opened gets an internal error reply, then stop records the
        // error as fatal and wakes the reader so run returns it.
        if (auto opened = st.openCatalogue(); !opened) {
            st.fail(id, {kInternalError, "Internal error: " + opened.error().message(), nullptr});
            return st.stop(std::move(opened).error());
        }
    }
    // The shared State pointer is passed so that call threads started by the answer keep State
    // alive.
    m->answer(state_, Request{ctx, id, params, era.stateless});
}

Status McpServer::run(const Context& ctx, int inFd, int outFd) {
    State& st = *state_;
    // A cancel callback may still run after this call returns, so every
    // copy of poke owns the pipe and it closes with the last of them.
    auto wake = std::make_shared<base::Pipe>(TRY(base::makePipe(O_NONBLOCK)));
    auto poke = [wake] {
        char b = 1;
        ssize_t ignored = ::write(wake->write.get(), &b, 1);
        (void)ignored;
    };
    {
        std::lock_guard lock(st.writeMu);
        st.outFd = outFd;
        st.wakeReader = poke;
        st.lasting = ctx;
    }
    // Cancelling ctx pokes the wake pipe; the registration lasts until it is reset just before run
    // returns.
    auto reg = ctx.onCancel(poke);
    // The calls' context: when the loop ends (the host closed the input,
    // a signal, a failed output) the calls in flight end with it, as the
    // host that made them is gone.
    const Context calls = ctx.withCancel();

    std::string buf;
    bool skipping = false;  // inside a message that was too long
    std::vector<char> chunk(1 << 16);
    Status result;
    while (!st.fatal) {
        pollfd fds[2] = {{inFd, POLLIN, 0}, {wake->read.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            result = Error("poll: standard input failed");
            break;
        }
        // A readable wake pipe ends the loop before any more input is read.
        if (fds[1].revents) break;  // cancelled, or the output failed
        ssize_t n = ::read(inFd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            result = Error("read: standard input failed");
            break;
        }
        // At end of input a last line without a newline is still handled, unless it belonged to an
        // overlong message.
        if (n == 0) {
            if (!skipping && !buf.empty()) handleLine(calls, buf);
            break;
        }
        // The newline search starts at the new bytes, because the bytes kept from earlier reads
        // hold no newline.
        size_t start = buf.size();
        buf.append(chunk.data(), static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl = buf.find('\n', start); nl != std::string::npos; nl = buf.find('\n', nl + 1)) {
            if (!skipping) handleLine(calls, std::string_view(buf).substr(from, nl - from));
            // The newline ends an overlong message, so the lines after it are handled again.
            skipping = false;
            from = nl + 1;
        }
        // Only the unterminated tail stays buffered.
        buf.erase(0, from);
        // A message longer than kMaxMessageBytes gets one parse error; its bytes are discarded up
        // to the next newline.
        if (buf.size() > kMaxMessageBytes) {
            if (!skipping) st.fail(nullptr, {kParseError, "Parse error: message too long", nullptr});
            skipping = true;
            buf.clear();
        }
    }

    // Calls under this context are cancelled; outlivesInput calls run under lasting and keep
    // going.
    calls.cancel();
    {
        std::unique_lock lock(st.callsMu);
        // Waits for queued calls too, since runCalls keeps starting them until the queue is empty.
        st.callsIdle.wait(lock, [&] { return st.running == 0 && st.waiting.empty(); });
    }
    {
        std::lock_guard lock(st.writeMu);
        // Cleared under the write lock so that a late failed write or stop no longer pokes the
        // pipe.
        st.wakeReader = nullptr;
        if (st.outFailed) result = Error("write: standard output closed");
    }
    // A fatal error takes precedence over a failed output, which in turn takes precedence over a
    // read or poll error.
    if (st.fatal) result = *st.fatal;
    reg = Context::Registration();
    return result;
}

}  // namespace kov::server
