// The HTTP transport under the provider client: one request, one response,
// bound to a cancellation token. The default transport is libcurl with the
// system's CA bundle; tests and callers may plug in their own.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::gonka {

// The request could not be built (a malformed URL): not a network failure,
// never retried.
inline constexpr ErrorKind kRequestInvalid{"invalid request"};

struct HttpRequest {
    std::string method = "POST";  // "POST" or "GET"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    size_t maxBody = 0;  // most response-body bytes read; 0: no limit
};

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
    std::string body;
    bool truncated = false;  // the body was cut at maxBody and the rest not read

    // The first value of the header, matched without regard to case; empty
    // when absent.
    std::string header(std::string_view name) const;
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // A transport failure is an error (its text is the transport's); any
    // status the server answered is a response. When ctx ends the transfer is
    // abandoned and an error returned.
    virtual Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// Where a request to url goes, as libcurl reads the address: the scheme, the
// host and any port ("https://relay.example:8443"), without user name, path
// or query, so that an address dressed up as another host shows the host it
// reaches. An address libcurl cannot read is an error.
Result<std::string> Origin(const std::string& url);

// libcurl without a time limit of its own: only ctx ends a transfer.
// Connections are reused between requests; safe for concurrent use.
std::shared_ptr<HttpClient> NewCurlClient();

}  // namespace kov::gonka
