// A model provider played on 127.0.0.1 by a cpp-httplib server: it answers
// what the test scripts and records what it received.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::gonka::test {

struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;

    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

struct Reply {
    Reply() = default;
    Reply(int s, std::string b, std::vector<std::pair<std::string, std::string>> h = {})
        : status(s), body(std::move(b)), headers(std::move(h)) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A chat-completions answer with one choice.
inline std::string chatBody(const std::string& content, int promptTokens = 0, int completionTokens = 0) {
    nlohmann::json doc = {
        {"id", "cmpl-1"},
        {"object", "chat.completion"},
        {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
        {"usage", {{"prompt_tokens", promptTokens}, {"completion_tokens", completionTokens}}},
    };
    return doc.dump();
}

class FakeProvider {
public:
    FakeProvider() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only takes effect once the accept loop runs.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeProvider() {
        release();
        server_.stop();
        thread_.join();
    }
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    // Replies in order; when the script is used up, the fallback answers.
    void script(std::vector<Reply> replies) {
        std::lock_guard lock(mu_);
        for (auto& r : replies) script_.push_back(std::move(r));
    }
    void fallback(Reply r) {
        std::lock_guard lock(mu_);
        fallback_ = std::move(r);
    }
    // Requests wait in the server until release() (or the server stops).
    void hold() {
        std::lock_guard lock(mu_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Runs inside the server for every request, before it answers.
    void onRequest(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        onRequest_ = std::move(fn);
    }

    std::vector<Recorded> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    size_t count() const {
        std::lock_guard lock(mu_);
        return requests_.size();
    }
    // Waits (up to a generous limit) until at least n requests arrived.
    bool waitForRequests(size_t n) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return requests_.size() >= n; });
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        Reply reply;
        std::function<void()> hook;
        {
            std::unique_lock lock(mu_);
            requests_.push_back(Recorded{req.method, req.path, req.body, req.headers});
            cv_.notify_all();
            if (!script_.empty()) {
                reply = std::move(script_.front());
                script_.pop_front();
            } else {
                reply = fallback_;
            }
            hook = onRequest_;
        }
        if (hook) hook();
        {
            std::unique_lock lock(mu_);
            cv_.wait(lock, [&] { return !held_; });
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        res.set_content(reply.body, "application/json");
    }

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Reply> script_;
    Reply fallback_{200, chatBody("ok")};
    bool held_ = false;
    std::function<void()> onRequest_;
    std::vector<Recorded> requests_;
};

// A wall clock that moves only when the test moves it.
class FakeClock {
public:
    base::WallTime now() const { return base::WallTime(std::chrono::milliseconds(ms_.load())); }
    void advance(std::chrono::milliseconds d) { ms_ += d.count(); }
    base::Clock fn() {
        return [this] { return now(); };
    }

private:
    std::atomic<int64_t> ms_{1'735'689'600'000};  // 2025-01-01T00:00:00Z
};

// A back-off sleep that only records what it was asked to wait.
class RecordingSleep {
public:
    std::function<Status(const Context&, std::chrono::nanoseconds)> fn() {
        return [this](const Context& ctx, std::chrono::nanoseconds d) -> Status {
            {
                std::lock_guard lock(mu_);
                waits_.push_back(d);
            }
            return ctx.check();
        };
    }
    std::vector<std::chrono::nanoseconds> waits() const {
        std::lock_guard lock(mu_);
        return waits_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace kov::gonka::test
