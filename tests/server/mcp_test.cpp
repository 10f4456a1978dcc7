// The protocol layer over real pipes, with tools of the test's own: progress
// reports and cancellation in both eras, and a catalogue opened on demand.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "server/mcp.hpp"

namespace kov::server {
namespace {

using base::Json;

constexpr const char* kStatelessMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{})";

// A server running on a pair of pipes, spoken to in lines.
class Wire {
public:
    explicit Wire(std::unique_ptr<McpServer> server) : server_(std::move(server)) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
        toServer_ = in[1];
        fromServer_ = out[0];
        done_ = std::async(std::launch::async, [this, rd = in[0], wr = out[1]] {
            Status s = server_->run(ctx_, rd, wr);
            ::close(rd);
            ::close(wr);
            return s;
        });
    }
    ~Wire() {
        closeInput();
        if (done_.valid()) done_.wait();
        ::close(fromServer_);
    }

    void send(const std::string& line) {
        std::string l = line + "\n";
        ASSERT_EQ(::write(toServer_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void closeInput() {
        if (toServer_ >= 0) ::close(toServer_);
        toServer_ = -1;
    }
    // The next message, or null when none comes within the wait.
    Json next(int waitMs = 10000) {
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                Json msg = Json::parse(buf_.substr(0, nl));
                buf_.erase(0, nl + 1);
                return msg;
            }
            pollfd p{fromServer_, POLLIN, 0};
            if (::poll(&p, 1, waitMs) <= 0) return nullptr;
            char chunk[4096];
            ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
            if (n <= 0) return nullptr;
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    Status finish() {
        closeInput();
        return done_.get();
    }

private:
    std::unique_ptr<McpServer> server_;
    Context ctx_ = Context::background();
    int toServer_ = -1, fromServer_ = -1;
    std::string buf_;
    std::future<Status> done_;
};

// "step": reports three steps, keeps its reporter and reports again after it
// returned (the test triggers that late report through `late`).
// "block": reports once, waits for its cancellation, then reports again.
struct TestTools {
    std::promise<Progress> late;
    std::vector<ToolEntry> entries() {
        ToolEntry step{"step", "three steps", R"({"type":"object"})", "", nullptr};
        step.handler = [this](const Context&, const std::string&, const Progress& progress) {
            for (const char* m : {"one", "two", "three"}) progress(m);
            late.set_value(progress);
            return ToolResult{"stepped", false};
        };
        ToolEntry block{"block", "until cancelled", R"({"type":"object"})", "", nullptr};
        block.handler = [](const Context& ctx, const std::string&, const Progress& progress) {
            progress("started");
            while (!ctx.done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            progress("after cancel");
            return ToolResult{"cancelled", true};
        };
        return {step, block};
    }
};

std::string call(const std::string& id, const std::string& tool, const std::string& meta) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":{})" + (meta.empty() ? "" : "," + meta) + "}}";
}

TEST(ServerMcp, ProgressIsNumberedAndEndsWithTheResponseInBothEras) {
    struct Case {
        const char* era;
        std::string meta;  // the request's _meta, "" for none
        Json token;        // null: no progress expected
        bool stateless;
    };
    const std::string stateless = kStatelessMeta;
    const std::vector<Case> cases = {
        {"legacy, string token", R"("_meta":{"progressToken":"p1"})", "p1", false},
        {"legacy, no token", "", nullptr, false},
        {"stateless, integer token", stateless + R"(,"progressToken":7})", 7, true},
        {"stateless, no token", stateless + "}", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.era);
        TestTools tools;
        Wire wire(std::make_unique<McpServer>(Implementation{"kov-mcp", "v1", ""}, tools.entries()));
        wire.send(call("1", "step", c.meta));
        std::vector<std::string> messages;
        Json msg;
        for (msg = wire.next(); !msg.is_null() && !msg.contains("id"); msg = wire.next()) {
            ASSERT_EQ(msg["method"], "notifications/progress");
            EXPECT_EQ(msg["params"]["progressToken"], c.token);
            EXPECT_EQ(msg["params"]["progress"], static_cast<int64_t>(messages.size() + 1));
            messages.push_back(msg["params"]["message"]);
        }
        ASSERT_FALSE(msg.is_null());
        const std::vector<std::string> expected =
            c.token.is_null() ? std::vector<std::string>{} : std::vector<std::string>{"one", "two", "three"};
        EXPECT_EQ(messages, expected);
        EXPECT_EQ(msg["result"]["content"][0]["text"], "stepped");
        EXPECT_EQ(msg["result"].contains("resultType"), c.stateless);

        // A report after the response goes nowhere; the next answer is the ping's.
        tools.late.get_future().get()("too late");
        wire.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list")" +
                  (c.stateless ? ",\"params\":{" + stateless + "}}}" : std::string("}")));
        EXPECT_EQ(wire.next()["id"], 2);
        EXPECT_TRUE(wire.finish().ok());
    }
}

TEST(ServerMcp, ACancelledCallWritesNothingMore) {
    for (const std::string& meta : {std::string(R"("_meta":{"progressToken":"b"})"),
                                   std::string(kStatelessMeta) + R"(,"progressToken":"b"})"}) {
        SCOPED_TRACE(meta);
        TestTools tools;
        Wire wire(std::make_unique<McpServer>(Implementation{"kov-mcp", "v1", ""}, tools.entries()));
        wire.send(call("\"c\"", "block", meta));
        Json started = wire.next();
        ASSERT_EQ(started["params"]["message"], "started");
        wire.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c"}})");
        // The queue is in order: whatever the cancelled call might still write
        // would come before the answer to a request sent after the cancel.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        wire.send(R"({"jsonrpc":"2.0","id":"after","method":"tools/list"})");
        Json after = wire.next();
        EXPECT_EQ(after["id"], "after") << after.dump();
        EXPECT_TRUE(wire.finish().ok());
        EXPECT_TRUE(wire.next(100).is_null());
    }
}

TEST(ServerMcp, TheCatalogueOpensOnTheFirstRequestThatNeedsIt) {
    std::atomic<int> opens = 0;
    auto server = std::make_unique<McpServer>(Implementation{"kov-mcp", "v1", "use the tools"},
                                              [&]() -> Result<std::vector<ToolEntry>> {
                                                  ++opens;
                                                  return TestTools().entries();
                                              });
    Wire wire(std::move(server));
    wire.send(std::string(R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)") + kStatelessMeta + "}}}");
    EXPECT_EQ(wire.next()["result"]["instructions"], "use the tools");
    wire.send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
    EXPECT_EQ(wire.next()["id"], 2);
    EXPECT_EQ(opens, 0);
    for (int id : {3, 4}) {
        wire.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/list"})");
        EXPECT_EQ(wire.next()["result"]["tools"].size(), 2u);
    }
    EXPECT_EQ(opens, 1);
    EXPECT_TRUE(wire.finish().ok());
}

TEST(ServerMcp, ACatalogueThatCannotOpenEndsTheServerWithItsError) {
    int opens = 0;
    auto server = std::make_unique<McpServer>(Implementation{"kov-mcp", "v1", ""},
                                              [&]() -> Result<std::vector<ToolEntry>> {
                                                  ++opens;
                                                  return Error("agent.yaml: bad key");
                                              });
    Wire wire(std::move(server));
    // Both lines arrive together; the second is never read.
    wire.send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
              "\n"
              R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    Json failed = wire.next();
    EXPECT_EQ(failed["error"], (Json{{"code", -32603}, {"message", "Internal error: agent.yaml: bad key"}}));
    Status ended = wire.finish();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message(), "agent.yaml: bad key");
    EXPECT_TRUE(wire.next(100).is_null());
    EXPECT_EQ(opens, 1);
}

// The host that closes the input has left: a call still running is
// cancelled, as on a signal, and the server returns once it ended.
TEST(ServerMcp, TheEndOfInputCancelsTheCallsInFlight) {
    TestTools tools;
    Wire wire(std::make_unique<McpServer>(Implementation{"kov-mcp", "v1", ""}, tools.entries()));
    wire.send(call("7", "block", R"("_meta":{"progressToken":"p"})"));
    Json started = wire.next();
    ASSERT_EQ(started["method"], "notifications/progress");
    EXPECT_EQ(started["params"]["message"], "started");
    // Without the cancellation the blocking call, and so the server, would never end.
    EXPECT_TRUE(wire.finish().ok());
}

}  // namespace
}  // namespace kov::server
