// The server that serve runs: its identity and instructions up front, and a
// catalogue whose engine is opened by the first request that needs it. A
// process that only answers server/discover (a client's probe before it
// starts the real session) resolves nothing, opens no journal and loads no
// configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "server/mcp.hpp"

namespace kov::server {

// open is called at most once; the engine it returns stays the caller's.
std::unique_ptr<McpServer> NewOnDemand(const std::string& version, std::function<Result<engine::Engine*>()> open);

}  // namespace kov::server
