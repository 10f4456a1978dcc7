/*
 * Counts the tokens that the server's tool catalogue, built for the configured check names, and
 * its instructions text take together.
 */
#include "cli/doctor.hpp"
#include "server/instructions.hpp"
#include "server/server.hpp"
#include "tokens/tokens.hpp"

namespace kov::cli {

int64_t ToolsTokens(const config::Config& cfg) {
    const std::string catalogue = server::CatalogueJson(server::Tools(nullptr, cfg.CheckNames()));
    return static_cast<int64_t>(tokens::Count(catalogue) + tokens::Count(server::kInstructions));
}

}  // namespace kov::cli
