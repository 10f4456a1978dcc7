// The MCP face of the engine: the tool catalogue, the call wrapper that
// counts and journals every call, and the server itself.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/engine.hpp"
#include "server/mcp.hpp"

namespace kov::server {

inline constexpr const char* kServerName = "kov-mcp";

// {"type":"object","properties":…,"required":…} with keys sorted at every
// level; "required" only when the list is not empty.
std::string schema(const nlohmann::json& properties, const std::vector<std::string>& required);

// The tool entries in catalogue order. With no engine the handlers are not
// callable; the catalogue is still complete (counted by doctor and report).
std::vector<ToolEntry> Tools(engine::Engine* engine, const std::vector<std::string>& checks);

}  // namespace kov::server
