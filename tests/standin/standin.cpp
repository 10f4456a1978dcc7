// kov-standin: a model provider stand-in on 127.0.0.1 for the end-to-end
// tests and the offline demo. Every answer is scripted; no model runs here.
//
// It speaks the OpenAI-compatible chat completions kov-mcp uses: a request
// that asks for log-probabilities is a yes/no question, the routing question
// ("route") or the readiness question ("gate"); any other is a coder request.
// Answers come from a queue per kind that the caller fills through POST
// /_script, else from the defaults: the coder reply given with --coder (a
// file), and yes/no answers leaning yes by --gate log-odds (default 9).
// An item may carry a status, headers (Retry-After...), a body, a delay.
// GET /v1/models lists one model. GET /_requests lists what arrived, with its
// arrival time, model lists (kind "models") included.
//
//   kov-standin [--coder FILE] [--gate LOGODDS]
//
// Prints its base URL on the first line of standard output and serves until
// standard input closes.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* kModel = "deepseek-ai/DeepSeek-V4-Flash-0731";
// The model's token ids of "Yes" and "No".
constexpr const char* kYesToken = "10240";
constexpr const char* kNoToken = "4484";
constexpr const char* kChargeHeader = "x-openrelay-charged-usd";

struct State {
    std::mutex mu;
    std::map<std::string, std::deque<json>> queues;  // scripted answers per kind, in order
    json requests = json::array();
    std::string defaultCoder = "(scripted stand-in: no coder reply configured)";
    double defaultGate = 9.0;
};

json chat(const std::string& content, int promptTokens, int completionTokens) {
    return {{"id", "standin"},
            {"object", "chat.completion"},
            {"model", kModel},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}},
            {"usage", {{"prompt_tokens", promptTokens}, {"completion_tokens", completionTokens}}}};
}

// A one-token answer whose log-odds of yes against no are raw.
json gateAnswer(double raw) {
    const double yes = raw >= 0 ? -0.01 : -0.01 + raw;
    const double no = raw >= 0 ? -0.01 - raw : -0.01;
    json tops = {{{"token", kYesToken}, {"logprob", yes}}, {{"token", kNoToken}, {"logprob", no}}};
    json token = {{"token", raw >= 0 ? kYesToken : kNoToken}, {"bytes", json::array()}, {"logprob", std::max(yes, no)},
                  {"top_logprobs", tops}};
    json doc = chat(raw >= 0 ? "Yes" : "No", 400, 1);
    doc["choices"][0]["logprobs"] = {{"content", json::array({token})}};
    return doc;
}

void answer(httplib::Response& res, const json& item, bool isGate, const State& st) {
    if (item.contains("delay_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(item["delay_ms"].get<int>()));
    res.status = item.value("status", 200);
    res.set_header(kChargeHeader, item.value("usd", isGate ? "0.0002" : "0.0012"));
    // Held by name: iterating the items of a temporary would read freed
    // memory. A number (Retry-After: 2) is sent as its digits.
    const json headers = item.value("headers", json::object());
    for (const auto& [k, v] : headers.items()) res.set_header(k, v.is_string() ? v.get<std::string>() : v.dump());
    if (item.contains("body")) {
        res.set_content(item["body"].is_string() ? item["body"].get<std::string>() : item["body"].dump(),
                        "application/json");
    } else if (isGate) {
        res.set_content(gateAnswer(item.value("raw", st.defaultGate)).dump(), "application/json");
    } else {
        res.set_content(chat(item.value("content", st.defaultCoder), 1200, 300).dump(), "application/json");
    }
}

}  // namespace

int main(int argc, char** argv) {
    State st;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--coder") {
            std::ifstream in(argv[i + 1]);
            std::stringstream text;
            text << in.rdbuf();
            st.defaultCoder = text.str();
        } else if (flag == "--gate") {
            st.defaultGate = std::stod(argv[i + 1]);
        } else {
            std::cerr << "usage: kov-standin [--coder FILE] [--gate LOGODDS]\n";
            return 2;
        }
    }

    httplib::Server server;
    server.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        const bool isGate = body.is_object() && body.value("logprobs", false);
        const bool isRoute = isGate && req.body.find("QUESTION: Can this change be made") != std::string::npos;
        const std::string kind = isRoute ? "route" : isGate ? "gate" : "coder";
        json item = json::object();
        {
            std::lock_guard lock(st.mu);
            const auto now = std::chrono::system_clock::now().time_since_epoch();
            st.requests.push_back({{"kind", kind},
                                   {"body", body},
                                   {"authorization", req.get_header_value("Authorization")},
                                   {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()}});
            auto& queue = st.queues[kind];
            if (!queue.empty()) {
                item = queue.front();
                queue.pop_front();
            }
        }
        answer(res, item, isGate, st);
    });
    server.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
        {
            std::lock_guard lock(st.mu);
            st.requests.push_back({{"kind", "models"}, {"authorization", req.get_header_value("Authorization")}});
        }
        res.set_content(json{{"object", "list"}, {"data", {{{"id", kModel}, {"object", "model"}}}}}.dump(),
                        "application/json");
    });
    server.Post("/_script", [&](const httplib::Request& req, httplib::Response& res) {
        json body = json::parse(req.body, nullptr, false);
        std::lock_guard lock(st.mu);
        for (const char* kind : {"coder", "gate", "route"}) {
            if (!body.is_object() || !body.contains(kind)) continue;
            for (const auto& item : body[kind]) st.queues[kind].push_back(item);
        }
        res.set_content("{}", "application/json");
    });
    server.Get("/_requests", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(st.mu);
        res.set_content(st.requests.dump(), "application/json");
    });
    server.Post("/_reset", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(st.mu);
        st.queues.clear();
        st.requests = json::array();
        res.set_content("{}", "application/json");
    });

    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::cerr << "kov-standin: cannot listen on 127.0.0.1\n";
        return 1;
    }
    std::cout << "http://127.0.0.1:" << port << std::endl;
    std::thread serving([&] { server.listen_after_bind(); });
    // The parent ends us by closing our input (or by a signal).
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    server.stop();
    serving.join();
    return 0;
}
