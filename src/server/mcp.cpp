#include "server/mcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace kov::server {

using base::Json;

namespace {

constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Nesting depth of a JSON text, counted without parsing so that a deeply
// nested message is refused before a recursive parser sees it.
int maxDepth(std::string_view s) {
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

bool validID(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

}  // namespace

struct McpServer::State {
    std::mutex writeMu;
    int outFd = -1;
    bool outFailed = false;

    std::mutex callsMu;
    std::condition_variable callsIdle;
    size_t running = 0;
    // Calls in flight by id text; a cancelled one gets no response.
    struct Flight {
        Context ctx;
        bool cancelled = false;
    };
    std::map<std::string, std::shared_ptr<Flight>> inflight;
    // The progress reports of one call: numbered from 1, none once the
    // response is out.
    struct Reports {
        std::mutex mu;
        Json token;  // null: the caller asked for no progress
        int64_t sent = 0;
        bool closed = false;
    };
    struct Call {
        Json id;
        std::string name;
        std::string args;
        std::shared_ptr<Flight> flight;
        std::shared_ptr<Reports> reports;
    };
    std::deque<Call> waiting;

    std::function<void()> wakeReader;

    void send(const Json& msg) {
        std::string line = base::writeJson(msg);
        line += '\n';
        std::lock_guard lock(writeMu);
        if (outFailed || outFd < 0) return;
        size_t off = 0;
        while (off < line.size()) {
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

    void reply(const Json& id, Json result) {
        Json msg;
        msg["jsonrpc"] = "2.0";
        msg["id"] = id;
        msg["result"] = std::move(result);
        send(msg);
    }

    void progress(Reports& r, const std::string& message) {
        std::lock_guard lock(r.mu);
        if (r.closed || r.token.is_null()) return;
        Json params;
        params["progressToken"] = r.token;
        params["progress"] = ++r.sent;
        params["message"] = message;
        Json msg;
        msg["jsonrpc"] = "2.0";
        msg["method"] = "notifications/progress";
        msg["params"] = std::move(params);
        send(msg);
    }

    void fail(const Json& id, int code, const std::string& message) {
        Json msg;
        msg["jsonrpc"] = "2.0";
        msg["id"] = id;
        msg["error"] = Json{{"code", code}, {"message", message}};
        send(msg);
    }
};

McpServer::McpServer(Implementation impl, std::vector<ToolEntry> tools)
    : impl_(std::move(impl)), tools_(std::move(tools)), state_(std::make_shared<State>()) {}

void McpServer::handleLine(const Context& ctx, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty()) return;
    State& st = *state_;

    if (maxDepth(line) > kMaxJsonDepth) return st.fail(nullptr, kParseError, "Parse error: nesting too deep");
    Json msg = Json::parse(line, nullptr, false);
    if (msg.is_discarded()) return st.fail(nullptr, kParseError, "Parse error");
    if (!msg.is_object()) return st.fail(nullptr, kInvalidRequest, "Invalid Request");

    const bool hasID = msg.contains("id");
    const Json id = hasID ? msg["id"] : Json();
    auto methodIt = msg.find("method");
    if (methodIt == msg.end()) {
        if (msg.contains("result") || msg.contains("error")) return;  // a response to us: we sent no requests
        return st.fail(hasID && validID(id) ? id : Json(), kInvalidRequest, "Invalid Request");
    }
    if (!methodIt->is_string() || msg.value("jsonrpc", Json()) != "2.0" || (hasID && !validID(id))) {
        if (!hasID) return;
        return st.fail(validID(id) ? id : Json(), kInvalidRequest, "Invalid Request");
    }
    const std::string method = methodIt->get<std::string>();
    const Json params = msg.value("params", Json::object());

    if (!hasID) {
        if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
            std::lock_guard lock(st.callsMu);
            auto it = st.inflight.find(params["requestId"].dump());
            if (it != st.inflight.end()) {
                it->second->cancelled = true;
                it->second->ctx.cancel();
            }
        }
        return;  // notifications/initialized and every other notification need nothing
    }

    if (method == "initialize") {
        std::string version = kProtocolVersions[0];
        if (params.is_object()) {
            auto asked = params.value("protocolVersion", Json());
            for (const char* v : kProtocolVersions) {
                if (asked == v) version = v;
            }
        }
        Json result;
        result["protocolVersion"] = version;
        result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
        result["serverInfo"] = Json{{"name", impl_.name}, {"version", impl_.version}};
        return st.reply(id, std::move(result));
    }
    if (method == "ping") return st.reply(id, Json::object());
    if (method == "tools/list") {
        Json list = Json::array();
        for (const auto& t : tools_) {
            Json entry;
            entry["name"] = t.name;
            entry["description"] = t.description;
            entry["inputSchema"] = Json::parse(t.schema, nullptr, false);
            if (!t.annotations.empty()) entry["annotations"] = Json::parse(t.annotations, nullptr, false);
            list.push_back(std::move(entry));
        }
        return st.reply(id, Json{{"tools", std::move(list)}});
    }
    if (method != "tools/call") return st.fail(id, kMethodNotFound, "Method not found: " + method);

    if (!params.is_object() || !params.contains("name") || !params["name"].is_string()) {
        return st.fail(id, kInvalidParams, "Invalid params: tools/call needs a tool name");
    }
    const std::string name = params["name"].get<std::string>();
    const ToolEntry* tool = nullptr;
    for (const auto& t : tools_) {
        if (t.name == name) tool = &t;
    }
    if (!tool) return st.fail(id, kInvalidParams, "Unknown tool: " + name);
    std::string args;
    if (auto a = params.find("arguments"); a != params.end()) args = base::writeJson(*a);

    auto flight = std::make_shared<State::Flight>(State::Flight{ctx.withCancel(), false});
    auto reports = std::make_shared<State::Reports>();
    if (auto meta = params.find("_meta"); meta != params.end() && meta->is_object()) {
        if (auto token = meta->find("progressToken"); token != meta->end() && validID(*token)) reports->token = *token;
    }
    State::Call call{id, name, std::move(args), flight, reports};
    bool start = false;
    {
        std::lock_guard lock(st.callsMu);
        st.inflight[id.dump()] = flight;
        if (st.running < kMaxConcurrentCalls) {
            ++st.running;
            start = true;
        } else {
            st.waiting.push_back(std::move(call));
        }
    }
    if (!start) return;

    // The thread keeps running queued calls until none wait, then frees its slot.
    std::thread([this, state = state_, call = std::move(call)]() mutable {
        while (true) {
            const ToolEntry* entry = nullptr;
            for (const auto& t : tools_) {
                if (t.name == call.name) entry = &t;
            }
            Progress progress = [state, reports = call.reports](const std::string& message) {
                state->progress(*reports, message);
            };
            ToolResult r = entry->handler(call.flight->ctx, call.args, progress);
            {
                std::lock_guard lock(call.reports->mu);
                call.reports->closed = true;
            }
            bool cancelled = false;
            {
                std::lock_guard lock(state->callsMu);
                cancelled = call.flight->cancelled;
                auto it = state->inflight.find(call.id.dump());
                if (it != state->inflight.end() && it->second == call.flight) state->inflight.erase(it);
            }
            if (!cancelled) {
                Json content = Json::array({Json{{"type", "text"}, {"text", r.text}}});
                state->reply(call.id, Json{{"content", std::move(content)}, {"isError", r.isError}});
            }
            std::lock_guard lock(state->callsMu);
            if (state->waiting.empty()) {
                --state->running;
                state->callsIdle.notify_all();
                return;
            }
            call = std::move(state->waiting.front());
            state->waiting.pop_front();
        }
    }).detach();
}

Status McpServer::run(const Context& ctx, int inFd, int outFd) {
    State& st = *state_;
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) return Error("pipe: cannot create");
    auto wakeWrite = std::make_shared<int>(wake[1]);
    {
        std::lock_guard lock(st.writeMu);
        st.outFd = outFd;
        st.wakeReader = [wakeWrite] {
            char b = 1;
            ssize_t ignored = ::write(*wakeWrite, &b, 1);
            (void)ignored;
        };
    }
    auto reg = ctx.onCancel([wakeWrite] {
        char b = 1;
        ssize_t ignored = ::write(*wakeWrite, &b, 1);
        (void)ignored;
    });

    std::string buf;
    bool skipping = false;  // inside a message that was too long
    std::vector<char> chunk(1 << 16);
    Status result;
    while (true) {
        pollfd fds[2] = {{inFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            result = Error("poll: standard input failed");
            break;
        }
        if (fds[1].revents) break;  // cancelled, or the output failed
        ssize_t n = ::read(inFd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            result = Error("read: standard input failed");
            break;
        }
        if (n == 0) {
            if (!skipping && !buf.empty()) handleLine(ctx, buf);
            break;
        }
        size_t start = buf.size();
        buf.append(chunk.data(), static_cast<size_t>(n));
        size_t from = 0;
        for (size_t nl = buf.find('\n', start); nl != std::string::npos; nl = buf.find('\n', nl + 1)) {
            if (!skipping) handleLine(ctx, std::string_view(buf).substr(from, nl - from));
            skipping = false;
            from = nl + 1;
        }
        buf.erase(0, from);
        if (buf.size() > kMaxMessageBytes) {
            if (!skipping) st.fail(nullptr, kParseError, "Parse error: message too long");
            skipping = true;
            buf.clear();
        }
    }

    {
        std::unique_lock lock(st.callsMu);
        st.callsIdle.wait(lock, [&] { return st.running == 0 && st.waiting.empty(); });
    }
    {
        std::lock_guard lock(st.writeMu);
        st.wakeReader = nullptr;
        if (st.outFailed) result = Error("write: standard output closed");
    }
    reg = Context::Registration();
    ::close(wake[0]);
    ::close(*wakeWrite);
    return result;
}

}  // namespace kov::server
