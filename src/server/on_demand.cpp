/*
 * Builds the served McpServer with its fixed identity and instructions, deferring open and Tools
 * until the first request that needs the catalogue; an open failure is passed back through TRY.
 */
#include "server/on_demand.hpp"

#include "server/instructions.hpp"
#include "server/server.hpp"

namespace kov::server {

std::unique_ptr<McpServer> NewOnDemand(const std::string& version, std::function<Result<engine::Engine*>()> open) {
    Implementation impl{kServerName, version, kInstructions};
    return std::make_unique<McpServer>(std::move(impl), [open = std::move(open)]() -> Result<std::vector<ToolEntry>> {
        engine::Engine* engine = TRY(open());
        return Tools(engine, engine->Cfg.CheckNames());
    });
}

}  // namespace kov::server
