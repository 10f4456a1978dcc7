// The provider client: OpenAI-compatible chat completions for one provider
// on the Gonka network.
//
// Around each call it refuses any request that holds the API key or
// secret-looking text, bounds the requests in flight, retries with back-off
// and the server's Retry-After, keeps a circuit breaker over consecutive
// network failures, honours the offline switch, sorts failures into a few
// kinds with user-facing texts, and prices each answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "gonka/http.hpp"
#include "gonka/semaphore.hpp"
#include "secrets/values.hpp"

namespace kov::gonka {

using Duration = std::chrono::nanoseconds;

// Error kinds; each carries the payload of the same name.
inline constexpr ErrorKind kNetworkError{"NetworkError"};
inline constexpr ErrorKind kBreakerError{"BreakerError"};
inline constexpr ErrorKind kProviderError{"ProviderError"};
inline constexpr ErrorKind kBalanceError{"BalanceError"};
inline constexpr ErrorKind kKeyRejectedError{"KeyRejectedError"};
// Plain errors with fixed texts.
inline constexpr ErrorKind kOffline{"offline"};
inline constexpr ErrorKind kRefusedSecret{"refused secret"};
inline constexpr ErrorKind kBadResponse{"bad_response"};

inline constexpr std::string_view kOfflineText = "offline: KOV_OFFLINE=1 forbids model calls";
inline constexpr std::string_view kRefusedSecretText = "refused: request body contains a secret";
inline constexpr std::string_view kBadResponseText = "bad_response";

// The provider could not be reached, or answered 429 or 5xx.
struct NetworkError {
    std::string Cause;
};
// The breaker is open: calls fail at once until it closes.
struct BreakerError {
    int Failures = 0;
    Duration Remaining{};
};
// Any other status the provider answered.
struct ProviderError {
    int Status = 0;
    std::string Body;
};
// The account has no balance left.
struct BalanceError {
    int Status = 0;
    std::string Message;
};
// The provider rejected the API key.
struct KeyRejectedError {
    int Status = 0;
    std::string Message;
};

Error makeError(NetworkError e);
Error makeError(BreakerError e);
Error makeError(ProviderError e);
Error makeError(BalanceError e);
Error makeError(KeyRejectedError e);
Error offlineError();
Error refusedSecretError();
Error badResponseError();

// The network is out of reach for now: a NetworkError or a BreakerError.
bool Unavailable(const Error& err);
// No model call can succeed until something changes: Unavailable, or the
// balance is empty, or the key was rejected.
bool FuelUnavailable(const Error& err);

// Waits for the duration; the token's error when it fires first.
using SleepFunc = std::function<Status(const Context&, Duration)>;
// The built-in cancellable sleep.
Status SleepContext(const Context& ctx, Duration d);

struct Config {
    std::string BaseURL;              // trailing "/" removed by NewClient
    std::string APIKey;               // never logged, never in an error text
    std::string EmptyBalanceMessage;  // carried by BalanceError
    std::string RejectedKeyMessage;   // carried by KeyRejectedError
    double PriceInPerM = 0;           // dollars per million prompt tokens
    double PriceOutPerM = 0;          // dollars per million completion tokens
    int MaxRetries = 0;               // retries after the first attempt; below 0 becomes 0
    int Concurrency = 0;              // most requests in flight; 0 or less becomes 4
    int BreakerFails = 0;             // failures in a row that open the breaker; 0 or less: 3
    Duration BreakerCool{};           // how long the breaker stays open; 0 or less: 60 s
    bool Offline = false;             // refuse every call
    // Credentials of the environment, refused like the key in any of their
    // encodings (plain, base64, hex).
    secrets::ValueGuard Credentials;
    std::shared_ptr<HttpClient> HTTP;  // absent: libcurl without a time limit of its own
    base::Clock Now;                  // absent: the system clock
    SleepFunc Sleep;                  // absent: SleepContext
};

struct Message {
    std::string role;
    std::string content;
    bool operator==(const Message&) const = default;
};

// The body of one chat-completions request.
struct Request {
    std::string model;
    std::vector<Message> messages;
    int max_tokens = 0;                          // written when not 0
    std::optional<double> temperature;           // written when given (0 included)
    bool logprobs = false;                       // written when true
    int top_logprobs = 0;                        // written when not 0
    nlohmann::json chat_template_kwargs = nlohmann::json::object();  // written when not empty
    std::string reasoning_effort;                // written when not empty
};

// The body as sent: keys in the fixed order, the omission rules above.
std::string encodeRequest(const Request& req);

struct TopLogprob {
    std::string token;
    double logprob = 0;
};

struct TokenLogprob {
    std::string token;
    std::vector<int> bytes;  // the token's bytes
    double logprob = 0;
    std::vector<TopLogprob> top_logprobs;
};

struct ChoiceLogprobs {
    std::vector<TokenLogprob> content;
};

struct ChoiceMessage {
    std::string content;
    std::string reasoning;
    std::string reasoning_content;
};

struct Choice {
    ChoiceMessage message;
    std::optional<ChoiceLogprobs> logprobs;  // none when absent or null
};

struct Usage {
    int64_t prompt_tokens = 0;
    int64_t completion_tokens = 0;
};

struct Response {
    std::vector<Choice> choices;
    Usage usage;
    double USD = 0;  // what the answer cost, from the charge header or the prices

    // The first choice's message text; empty when there is no choice.
    std::string Content() const;
};

// Reads a chat-completions answer; keys it does not know are ignored.
Result<Response> decodeResponse(std::string_view body);

// The largest response body read; the rest is not read.
inline constexpr size_t kMaxBody = 8u << 20;
// The response header that states what the provider charged, in dollars.
inline constexpr std::string_view kChargeHeader = "x-openrelay-charged-usd";

class Client;
std::shared_ptr<Client> NewClient(Config cfg);

class Client {
public:
    // Use NewClient.
    explicit Client(Config cfg);
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Result<Response> Chat(const Context& ctx, const Request& req);

    // The offline error, else the breaker's error while it is open, else ok.
    Status Available() const;

    const Config& config() const { return cfg_; }
    base::WallTime now() const { return cfg_.Now(); }

    // The body's text as error texts show it: trimmed, the key redacted, at
    // most 300 bytes followed by "…".
    std::string excerpt(std::string_view body) const;
    // The text with every occurrence of the API key replaced by "[redacted]".
    std::string redact(std::string_view text) const;

private:
    struct Attempt;
    Attempt attempt(const Context& ctx, const std::string& body);
    Result<Response> withRetries(const Context& ctx, const std::string& body);
    std::optional<Error> breakerOpen() const;
    void recordFailure();
    void recordSuccess();
    bool holdsSecret(const Request& req, const std::string& body) const;

    Config cfg_;
    Semaphore slots_;
    mutable std::mutex mu_;
    int consecutive_ = 0;
    base::WallTime openUntil_{};  // the epoch: closed
};

}  // namespace kov::gonka
