// Which revision of the protocol a request speaks, decided per request.
//
// A request whose params._meta carries a protocol version belongs to the
// stateless revision: it must be servable from its own content, so it names
// the version and the client's capabilities every time. Any other request
// belongs to the initialize handshake of the older revisions.
#pragma once

#include <optional>

#include "server/session.hpp"

namespace kov::server {

inline constexpr const char* kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr const char* kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr const char* kMetaClientInfo = "io.modelcontextprotocol/clientInfo";
inline constexpr const char* kMetaServerInfo = "io.modelcontextprotocol/serverInfo";

// How long a host may cache a stateless answer: the catalogue is fixed for
// the life of a process. Private, because it names the repository's checks.
inline constexpr int64_t kCacheTtlMs = 300000;
inline constexpr const char* kCacheScope = "private";

struct Era {
    bool stateless = false;
    std::optional<RpcError> error;  // a stateless request whose _meta is unusable
};

Era eraOf(const Json& params);

// A stateless result: resultType first, the body, then the server's identity
// in _meta.
Json statelessResult(Json body, const Implementation& impl);

}  // namespace kov::server
