/*
 * Sends HTTP requests through the run-time loaded libcurl, and reduces URLs to their origin. Do
 * parses the URL with libcurl's URL parser and borrows an easy handle from a pool. It sets every
 * option through a checking lambda and performs the transfer while three callbacks fill a Transfer
 * on the stack: onBody appends the body up to the limit, onHeader collects lower-cased headers,
 * and onProgress abandons the transfer once the context is done. After each request the handle is
 * reset and returned to the pool under a mutex, and the pool is emptied only by the client's
 * destructor.
 */
#include "gonka/http.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "gonka/curl_api.hpp"

namespace kov::gonka {

// onHeader stores names lower-cased, so lowering the wanted name is enough for a case-free match;
// the first pair in arrival order wins.
std::string HttpResponse::header(std::string_view name) const {
    const std::string want = base::toLower(name);
    for (const auto& [k, v] : headers) {
        if (k == want) return v;
    }
    return "";
}

namespace {

// What one transfer fills in from libcurl's callbacks.
struct Transfer {
    const Context* ctx = nullptr;
    HttpResponse resp;
    size_t maxBody = 0;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    // A limit of 0 means no limit. With maxBody 10, 8 bytes held and a 5-byte chunk, 2 bytes are
    // kept and the body ends at exactly 10.
    if (t->maxBody > 0 && t->resp.body.size() + len > t->maxBody) {
        // Keep what fits and stop reading: the rest of the body is never read.
        t->resp.body.append(data, t->maxBody - t->resp.body.size());
        t->resp.truncated = true;
        return 0;  // makes libcurl abandon the transfer with CURLE_WRITE_ERROR
    }
    t->resp.body.append(data, len);
    return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new response head (after a 100 Continue): earlier headers are not its own.
        t->resp.headers.clear();
        return len;
    }
    // Lines without a colon, such as the blank line that ends the head, are passed over; the name
    // is trimmed and lower-cased, and the value is trimmed.
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
        t->resp.headers.emplace_back(base::toLower(base::trimSpace(line.substr(0, colon))),
                                     base::trim(line.substr(colon + 1)));
    }
    return len;
}

// Called by libcurl while the transfer runs (at least about once a second):
// a non-zero answer abandons it.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->ctx->done() ? 1 : 0;
}

class CurlClient final : public HttpClient {
public:
    ~CurlClient() override {
        // Handles exist only once the library was loaded.
        if (idle_.empty()) return;
        const CurlApi* curl = *curlApi();
        for (CURL* h : idle_) curl->easy_cleanup(h);
    }

    Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) override {
        // A context that has already ended fails before libcurl is even loaded.
        if (auto err = ctx.err()) return *err;
        auto api = curlApi();
        if (!api) return api.error();
        const CurlApi& curl = **api;

        CURLU* url = curl.url();
        if (!url) return Error("out of memory");
        // Parsing before the transfer lets a malformed URL come back as kRequestInvalid rather
        // than as a transport error.
        const CURLUcode uc = curl.url_set(url, CURLUPART_URL, req.url.c_str(), 0);
        if (uc != CURLUE_OK) {
            curl.url_cleanup(url);
            return Error(fmt::format("invalid request: {}", curl.url_strerror(uc)), &kRequestInvalid);
        }

        CURL* h = acquire(curl);
        if (!h) {
            curl.url_cleanup(url);
            return Error("curl: cannot create a handle");
        }

        Transfer t;
        t.ctx = &ctx;
        t.maxBody = req.maxBody;
        // libcurl writes its detailed message here, and a non-empty message is preferred over
        // easy_strerror's generic text.
        char errbuf[CURL_ERROR_SIZE] = {0};

        curl_slist* headers = nullptr;
        for (const auto& [k, v] : req.headers) headers = curl.slist_append(headers, (k + ": " + v).c_str());
        // No "Expect: 100-continue" round trip before larger bodies.
        headers = curl.slist_append(headers, "Expect:");

        // Every option is checked: a protocol limit or a callback that did
        // not take must stop the transfer, not leave it running without.
        CURLcode set = CURLE_OK;
        // Once one option fails, the later ones are skipped, and set keeps the first failure code,
        // which then stands in for the perform result.
        auto option = [&](CURLoption o, auto value) {
            if (set == CURLE_OK) set = curl.easy_setopt(h, o, value);
        };
        option(CURLOPT_CURLU, url);
        // Only http and https are accepted, whatever scheme the URL carries.
        option(CURLOPT_PROTOCOLS_STR, "http,https");
        option(CURLOPT_NOSIGNAL, 1L);
        option(CURLOPT_ERRORBUFFER, static_cast<char*>(errbuf));
        option(CURLOPT_HTTPHEADER, headers);
        if (req.method == "GET") {
            option(CURLOPT_HTTPGET, 1L);
        } else {
            option(CURLOPT_POST, 1L);
            // libcurl reads the body straight from req.body without copying it, so req must
            // outlive easy_perform, which it does within this call.
            option(CURLOPT_POSTFIELDS, req.body.data());
            option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            // A method other than GET or POST keeps the POST body setup but sends its own verb,
            // such as PUT.
            if (req.method != "POST") option(CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        option(CURLOPT_WRITEFUNCTION, onBody);
        option(CURLOPT_WRITEDATA, static_cast<void*>(&t));
        option(CURLOPT_HEADERFUNCTION, onHeader);
        option(CURLOPT_HEADERDATA, static_cast<void*>(&t));
        option(CURLOPT_NOPROGRESS, 0L);
        option(CURLOPT_XFERINFOFUNCTION, onProgress);
        option(CURLOPT_XFERINFODATA, static_cast<void*>(&t));

        const CURLcode code = set == CURLE_OK ? curl.easy_perform(h) : set;
        long status = 0;
        // Read even when an option failed or the transfer broke; status stays 0 when libcurl has
        // no response code.
        curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

        curl.slist_free_all(headers);
        release(curl, h);
        // The URL handle is freed last, after release has reset the easy handle that referred to
        // it.
        curl.url_cleanup(url);

        // A write error caused by onBody's own cut counts as success, and the truncated body comes
        // back with its status.
        if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && t.resp.truncated)) {
            t.resp.status = static_cast<int>(status);
            return std::move(t.resp);
        }
        if (code == CURLE_ABORTED_BY_CALLBACK) {
            // An abort while the context is still alive falls through to the generic error below.
            if (auto err = ctx.err()) return *err;
        }
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl.easy_strerror(code));
        // The error names the method and the URL with any user:password part removed.
        return Error(fmt::format("{} {}: {}", req.method, redactUserinfo(req.url), text));
    }

private:
    // The URL as error texts show it, without any user:password part.
    static std::string redactUserinfo(const std::string& u) {
        const size_t scheme = u.find("://");
        if (scheme == std::string::npos) return u;
        const size_t hostStart = scheme + 3;
        const size_t at = u.find('@', hostStart);
        const size_t slash = u.find('/', hostStart);
        if (at == std::string::npos || (slash != std::string::npos && at > slash)) return u;
        return u.substr(0, hostStart) + u.substr(at + 1);
    }

    // Reuses the most recently released handle and otherwise creates one outside the lock; a null
    // result from easy_init reaches Do as an error.
    CURL* acquire(const CurlApi& curl) {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                CURL* h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        return curl.easy_init();
    }

    // A handle keeps its connection cache across curl_easy_reset, so the next
    // request to the same host reuses the connection.
    void release(const CurlApi& curl, CURL* h) {
        // The reset happens before the lock is taken, so the critical section covers only the
        // push.
        curl.easy_reset(h);
        std::lock_guard lock(mu_);
        idle_.push_back(h);
    }

    std::mutex mu_;
    std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<HttpClient> NewCurlClient() { return std::make_shared<CurlClient>(); }

Result<std::string> Origin(const std::string& url) {
    const CurlApi& curl = *TRY(curlApi());
    // The unique_ptr frees the parsed URL on every return path.
    std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl.url(), curl.url_cleanup);
    if (!u) return Error("out of memory");
    if (const CURLUcode uc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
        return Error(curl.url_strerror(uc));
    }
    auto part = [&](CURLUPart which) -> std::string {
        char* text = nullptr;
        // A failed lookup yields an empty string, so a URL without an explicit port gets no ':'
        // suffix.
        if (curl.url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return "";
        std::string out = text;
        curl.free(text);
        return out;
    };
    const std::string port = part(CURLUPART_PORT);
    return part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) + (port.empty() ? "" : ":" + port);
}

}  // namespace kov::gonka
