// The requests the server answers, one table for both eras.
#pragma once

#include <string_view>

#include "server/session.hpp"

namespace kov::server {

struct Request {
    const Context& ctx;
    const Json& id;
    const Json& params;  // an object, or null when the request had none
    bool stateless = false;
};

struct Method {
    std::string_view name;
    bool legacy;            // served in the initialize handshake's era
    bool stateless;         // served under the stateless revision
    bool needsCatalogue;    // opens the catalogue before answering
    void (*answer)(const std::shared_ptr<McpServer::State>&, const Request&);
};

// The method of that name, or none.
const Method* findMethod(std::string_view name);

}  // namespace kov::server
