/*
 * Implements the provider client: request encoding, strict response decoding, the error
 * constructors, and the call path behind Chat. Chat checks the offline switch and the breaker,
 * encodes the request, refuses bodies holding secrets, and takes a concurrency slot. It then runs
 * withRetries, which repeats attempt, a single POST that returns a response, a retryable error
 * with a wait hint, or a final error. breakerOpen, recordFailure and recordSuccess share the
 * breaker state consecutive_ and openUntil_ under mu_. A success resets that state, while only
 * Unavailable errors or a failed slot acquisition count as failures.
 */
#include "gonka/client.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_read.hpp"
#include "base/strings.hpp"
#include "gonka/retry.hpp"
#include "secrets/secrets.hpp"

namespace kov::gonka {

using base::Json;

namespace {

constexpr size_t kExcerptBytes = 300;
constexpr Duration kDefaultBreakerCool = std::chrono::seconds(60);
constexpr int kDefaultBreakerFails = 3;
constexpr int kDefaultConcurrency = 4;
// Longer sleeps are cut to this; the token ends them anyway.
constexpr Duration kLongestSleep = std::chrono::hours(24 * 365 * 100);

int64_t wholeSeconds(Duration d) {
    using namespace std::chrono;
    // Rounds half away from zero before truncating: 1.5 s gives 2, 1.4 s gives 1 (1.9 truncated),
    // and -1.5 s gives -2.
    return duration_cast<seconds>(d + (d >= Duration::zero() ? milliseconds(500) : -milliseconds(500))).count();
}

}  // namespace

// ---- errors ----------------------------------------------------------------

Error makeError(NetworkError e) {
    std::string text = "gonka unavailable: " + e.Cause;
    return Error(std::move(text), &kNetworkError).withPayload(std::move(e));
}

Error makeError(BreakerError e) {
    // Only the text rounds Remaining to whole seconds; the payload keeps the exact duration.
    std::string text = fmt::format("circuit breaker open after {} Gonka failures in a row, closes in {} s",
                                   e.Failures, wholeSeconds(e.Remaining));
    return Error(std::move(text), &kBreakerError).withPayload(std::move(e));
}

Error makeError(ProviderError e) {
    std::string text = fmt::format("provider status {}: {}", e.Status, e.Body);
    return Error(std::move(text), &kProviderError).withPayload(std::move(e));
}

Error makeError(BalanceError e) {
    // An empty configured message falls back to the fixed text, and the payload keeps the empty
    // one.
    std::string text = e.Message.empty() ? "provider balance is empty: top up the account" : e.Message;
    return Error(std::move(text), &kBalanceError).withPayload(std::move(e));
}

Error makeError(KeyRejectedError e) {
    std::string text = e.Message.empty() ? "the provider rejected the API key" : e.Message;
    return Error(std::move(text), &kKeyRejectedError).withPayload(std::move(e));
}

Error offlineError() { return Error(std::string(kOfflineText), &kOffline); }
Error refusedSecretError() { return Error(std::string(kRefusedSecretText), &kRefusedSecret); }
Error badResponseError() { return Error(std::string(kBadResponseText), &kBadResponse); }

// Chat uses this test to decide whether a failed call counts toward opening the breaker.
bool Unavailable(const Error& err) { return base::is(err, kNetworkError) || base::is(err, kBreakerError); }

bool FuelUnavailable(const Error& err) {
    return Unavailable(err) || base::is(err, kBalanceError) || base::is(err, kKeyRejectedError);
}

Status SleepContext(const Context& ctx, Duration d) {
    if (auto err = ctx.err()) return *err;
    if (d <= Duration::zero()) return {};
    return ctx.sleepFor(std::min(d, kLongestSleep));
}

// ---- request and response ----------------------------------------------------

std::string encodeRequest(const Request& req) {
    Json body = Json::object();
    body["model"] = req.model;
    Json messages = Json::array();
    for (const auto& m : req.messages) messages.push_back(Json{{"role", m.role}, {"content", m.content}});
    body["messages"] = std::move(messages);
    // A zero max_tokens is left out, but temperature is optional, so an explicit 0.0 is still
    // written.
    if (req.max_tokens != 0) body["max_tokens"] = req.max_tokens;
    if (req.temperature) body["temperature"] = *req.temperature;
    if (req.logprobs) body["logprobs"] = true;
    if (req.top_logprobs != 0) body["top_logprobs"] = req.top_logprobs;
    if (req.chat_template_kwargs.is_object() && !req.chat_template_kwargs.empty()) {
        // Keys of the arguments map in sorted order, as the map holds them.
        body["chat_template_kwargs"] = Json::parse(req.chat_template_kwargs.dump());
    }
    if (!req.reasoning_effort.empty()) body["reasoning_effort"] = req.reasoning_effort;
    return base::writeJson(body);
}

namespace {

using base::JsonFields;

// Each token must be an object; the byte values are read as int64 and then stored narrowed to int,
// and an absent top_logprobs leaves the list empty.
Result<TokenLogprob> decodeToken(const Json& t) {
    const JsonFields f = TRY(JsonFields::of(t, "content"));
    TokenLogprob tok;
    TRY(f.get("token", tok.token));
    TRY(f.get("logprob", tok.logprob));
    std::vector<int64_t> bytes;
    TRY(f.get("bytes", bytes));
    tok.bytes.assign(bytes.begin(), bytes.end());
    if (const Json* tops = TRY(f.array("top_logprobs"))) {
        for (const auto& top : *tops) {
            const JsonFields alt = TRY(JsonFields::of(top, "top_logprobs"));
            TopLogprob& added = tok.top_logprobs.emplace_back();
            TRY(alt.get("token", added.token));
            TRY(alt.get("logprob", added.logprob));
        }
    }
    return tok;
}

Result<Choice> decodeChoice(const Json& c) {
    const JsonFields f = TRY(JsonFields::of(c, "choices"));
    Choice choice;
    // An absent message leaves all three texts empty.
    if (const Json* m = TRY(f.object("message"))) {
        const JsonFields message(*m);
        TRY(message.get("content", choice.message.content));
        TRY(message.get("reasoning", choice.message.reasoning));
        TRY(message.get("reasoning_content", choice.message.reasoning_content));
    }
    // A present logprobs object yields a set ChoiceLogprobs even when its content array is absent.
    if (const Json* lp = TRY(f.object("logprobs"))) {
        ChoiceLogprobs logprobs;
        if (const Json* content = TRY(JsonFields(*lp).array("content"))) {
            for (const auto& t : *content) logprobs.content.push_back(TRY(decodeToken(t)));
        }
        choice.logprobs = std::move(logprobs);
    }
    return choice;
}

Result<Response> decodeDocument(const Json& doc) {
    const JsonFields f(doc);
    Response r;
    // A missing choices array gives an empty list, which attempt then treats as a bad response.
    if (const Json* choices = TRY(f.array("choices"))) {
        for (const auto& c : *choices) r.choices.push_back(TRY(decodeChoice(c)));
    }
    if (const Json* u = TRY(f.object("usage"))) {
        const JsonFields usage(*u);
        TRY(usage.get("prompt_tokens", r.usage.prompt_tokens));
        TRY(usage.get("completion_tokens", r.usage.completion_tokens));
    }
    return r;
}

}  // namespace

// A wrong type anywhere fails the decode, as a strict reader would; null and
// absent keys leave the zero value.
Result<Response> decodeResponse(std::string_view body) {
    Json doc;
    try {
        // An invalid body makes parse throw, and the exception becomes an ordinary error here.
        doc = Json::parse(body);
    } catch (const std::exception& e) {
        return Error(std::string("response is not JSON: ") + e.what());
    }
    if (!doc.is_object()) return Error("response is not a JSON object");
    auto r = decodeDocument(doc);
    if (!r.ok()) return Error("response has a value of the wrong type: " + r.error().message());
    return r;
}

std::string Response::Content() const { return choices.empty() ? "" : choices.front().message.content; }

// ---- client ------------------------------------------------------------------

std::shared_ptr<Client> NewClient(Config cfg) { return std::make_shared<Client>(std::move(cfg)); }

namespace {

Config withDefaults(Config cfg) {
    while (!cfg.BaseURL.empty() && cfg.BaseURL.back() == '/') cfg.BaseURL.pop_back();
    if (cfg.MaxRetries < 0) cfg.MaxRetries = 0;
    if (cfg.Concurrency <= 0) cfg.Concurrency = kDefaultConcurrency;
    if (cfg.BreakerFails <= 0) cfg.BreakerFails = kDefaultBreakerFails;
    if (cfg.BreakerCool <= Duration::zero()) cfg.BreakerCool = kDefaultBreakerCool;
    if (!cfg.HTTP) cfg.HTTP = NewCurlClient();
    if (!cfg.Now) cfg.Now = base::systemNow;
    if (!cfg.Sleep) cfg.Sleep = SleepContext;
    return cfg;
}

}  // namespace

// slots_ is declared after cfg_, so it is built from the Concurrency value that the defaults have
// already fixed.
Client::Client(Config cfg) : cfg_(withDefaults(std::move(cfg))), slots_(cfg_.Concurrency) {}

std::string Client::redact(std::string_view text) const {
    return base::replaceAll(std::string(text), cfg_.APIKey, "[redacted]");
}

std::string Client::excerpt(std::string_view body) const {
    std::string text = redact(base::trimSpace(body));
    if (text.size() > kExcerptBytes) {
        text.resize(kExcerptBytes);
        text += "…";
    }
    return text;
}

// The clock is read before the lock is taken. Because the epoch value of openUntil_ precedes any
// real time, the breaker counts as closed until recordFailure sets it.
std::optional<Error> Client::breakerOpen() const {
    const auto now = cfg_.Now();
    std::lock_guard lock(mu_);
    if (now < openUntil_) return makeError(BreakerError{consecutive_, openUntil_ - now});
    return std::nullopt;
}

// Once the count reaches BreakerFails, every further failure moves the close time to now plus
// BreakerCool. With 3 fails and 60 s, the third failure at t opens the breaker until t+60.
// consecutive_ resets only on success, so after the breaker closes a single failure reopens it.
void Client::recordFailure() {
    const auto now = cfg_.Now();
    std::lock_guard lock(mu_);
    ++consecutive_;
    if (consecutive_ >= cfg_.BreakerFails) {
        openUntil_ = now + std::chrono::duration_cast<base::WallTime::duration>(cfg_.BreakerCool);
    }
}

void Client::recordSuccess() {
    std::lock_guard lock(mu_);
    consecutive_ = 0;
    openUntil_ = base::WallTime{};
}

Status Client::Available() const {
    if (cfg_.Offline) return offlineError();
    if (auto err = breakerOpen()) return *err;
    return {};
}

// Four checks run in turn: the key in the raw body, the key as JSON-escaped text, a secret scan of
// the body, and a check of each message's text. Any match refuses the request.
bool Client::holdsSecret(const Request& req, const std::string& body) const {
    if (!cfg_.APIKey.empty()) {
        if (base::contains(body, cfg_.APIKey)) return true;
        // The key as it reads inside a JSON string, should it hold characters
        // that the encoder escapes.
        const std::string escaped = base::writeJson(Json(cfg_.APIKey));
        // writeJson yields the key as a quoted JSON string, and the substring drops the two
        // quotes; a key a"b is searched for as a\"b.
        if (base::contains(body, std::string_view(escaped).substr(1, escaped.size() - 2))) return true;
    }
    if (!secrets::Scan("request", body).empty()) return true;
    // The encoded body escapes quotes and newlines: a quoted assignment reads
    // `= \"...`, and a token at the start of a line follows the letter n of
    // "\n", so no word boundary precedes it. Scan the texts as written too.
    for (const auto& m : req.messages) {
        if (!secrets::Scan("request", m.content).empty()) return true;
        if (!cfg_.APIKey.empty() && base::contains(m.content, cfg_.APIKey)) return true;
        if (cfg_.Credentials.Finds(m.content)) return true;
    }
    return false;
}

// Each return in attempt sets exactly one of response and err. A hint of zero means retry after
// backoff, and a positive hint means wait that long.
struct Client::Attempt {
    std::optional<Response> response;
    std::optional<Error> err;
    Duration hint{};  // negative: no retry
};

namespace {

constexpr Duration kNoRetry = Duration(-1);

// The provider's error code: the JSON string at error.code, else empty.
std::string errorCode(std::string_view body) {
    try {
        const auto doc = nlohmann::json::parse(body);
        if (!doc.is_object()) return "";
        auto e = doc.find("error");
        if (e == doc.end() || !e->is_object()) return "";
        auto code = e->find("code");
        if (code == e->end() || !code->is_string()) return "";
        return code->get<std::string>();
    } catch (const std::exception&) {
        return "";
    }
}

// What the provider says it charged, when it says so plainly.
std::optional<double> chargedUSD(const std::string& header) {
    // A leading plus is allowed, so "+0.25" gives 0.25. Trailing text, a negative value, inf or
    // nan (which from_chars accepts, but isfinite rejects), or an empty header give none, and the
    // price is then computed from the tokens.
    std::string_view v = base::trimSpace(header);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    double usd = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), usd);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(usd) || usd < 0) return std::nullopt;
    return usd;
}

}  // namespace

Client::Attempt Client::attempt(const Context& ctx, const std::string& body) {
    HttpRequest req;
    req.method = "POST";
    req.url = cfg_.BaseURL + "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + cfg_.APIKey}};
    req.body = body;
    req.maxBody = kMaxBody;

    auto res = cfg_.HTTP->Do(ctx, req);
    if (!res) {
        const Error& err = res.error();
        // An invalid request is not retried, and its message is redacted because it may quote the
        // Authorization header.
        if (base::is(err, kRequestInvalid)) return {std::nullopt, Error(redact(err.message())), kNoRetry};
        // Once the token has fired, a further attempt cannot succeed, so this network error
        // carries no retry.
        if (auto ctxErr = ctx.err()) {
            return {std::nullopt, makeError(NetworkError{"deadline: " + ctxErr->message()}), kNoRetry};
        }
        // Any other transport failure is retried after the computed backoff.
        return {std::nullopt, makeError(NetworkError{redact(err.message())}), Duration::zero()};
    }
    HttpResponse& resp = *res;

    if (resp.status == 429 || resp.status >= 500) {
        auto err = makeError(NetworkError{fmt::format("status {}: {}", resp.status, excerpt(resp.body))});
        // 429 and 5xx count as network failures, so they feed the breaker, and the wait hint comes
        // from the Retry-After header.
        return {std::nullopt, std::move(err), retryAfter(resp.header("Retry-After"), cfg_.Now())};
    }

    if (resp.status == 200) {
        auto decoded = decodeResponse(resp.body);
        // A 200 response whose body cannot be decoded, or that has no choices, is final and is not
        // a network error, so the breaker ignores it.
        if (!decoded || decoded->choices.empty()) {
            Error err(fmt::format("{}: {}", kBadResponseText, excerpt(resp.body)), &kBadResponse);
            return {std::nullopt, std::move(err), kNoRetry};
        }
        Response r = std::move(decoded).value();
        if (auto usd = chargedUSD(resp.header(kChargeHeader))) {
            r.USD = *usd;
        } else {
            // Example: 1000 prompt tokens at 2.0 per million plus 500 completion tokens at 6.0 per
            // million gives (2000 + 3000) / 1e6 = 0.005 dollars.
            r.USD = (static_cast<double>(r.usage.prompt_tokens) * cfg_.PriceInPerM +
                     static_cast<double>(r.usage.completion_tokens) * cfg_.PriceOutPerM) /
                    1'000'000.0;
        }
        return {std::move(r), std::nullopt, kNoRetry};
    }

    const std::string code = errorCode(resp.body);
    // The balance check comes first, so a 401 whose error code is insufficient_balance is reported
    // as a balance error, not a rejected key.
    if (code == "insufficient_balance" || resp.status == 402) {
        return {std::nullopt, makeError(BalanceError{resp.status, cfg_.EmptyBalanceMessage}), kNoRetry};
    }
    if (code == "invalid_api_key" || resp.status == 401) {
        return {std::nullopt, makeError(KeyRejectedError{resp.status, cfg_.RejectedKeyMessage}), kNoRetry};
    }
    return {std::nullopt, makeError(ProviderError{resp.status, excerpt(resp.body)}), kNoRetry};
}

Result<Response> Client::withRetries(const Context& ctx, const std::string& body) {
    // i counts retries, so MaxRetries 2 allows up to three attempts. Both a final hint and an
    // exhausted retry count return the last attempt's error.
    for (int i = 0;; ++i) {
        Attempt a = attempt(ctx, body);
        if (a.response) return std::move(*a.response);
        if (a.hint < Duration::zero() || i >= cfg_.MaxRetries) return std::move(*a.err);
        const Duration wait = a.hint > Duration::zero() ? a.hint : backoff(i);
        // A sleep cut short by the token becomes a NetworkError, which Chat counts as a breaker
        // failure.
        if (auto slept = cfg_.Sleep(ctx, wait); !slept) {
            return makeError(NetworkError{slept.error().message()});
        }
    }
}

Result<Response> Client::Chat(const Context& ctx, const Request& req) {
    if (cfg_.Offline) return offlineError();
    if (auto err = breakerOpen()) return *err;

    std::string body;
    try {
        body = encodeRequest(req);
    } catch (const std::exception& e) {
        return Error(std::string("encode request: ") + e.what());
    }
    // Secrets are checked before a slot is taken, so a refused request neither waits for a slot
    // nor touches the breaker.
    if (holdsSecret(req, body)) return refusedSecretError();

    if (auto took = slots_.acquire(ctx); !took) {
        // Failing to get a slot, for example when the token fires while waiting, counts as a
        // breaker failure.
        recordFailure();
        return makeError(NetworkError{took.error().message()});
    }
    SemaphoreSlot slot(slots_);

    auto res = withRetries(ctx, body);
    if (res) {
        recordSuccess();
        return res;
    }
    // Provider, balance, rejected-key and bad-response errors neither reset the failure count nor
    // add to it.
    if (Unavailable(res.error())) recordFailure();
    return res;
}

}  // namespace kov::gonka
