// The instructions and the catalogue a host puts before its model in every
// session: their size in tokens, as our own counter measures it.
#include <gtest/gtest.h>

#include "server/instructions.hpp"
#include "server/mcp.hpp"
#include "server/server.hpp"
#include "tokens/tokens.hpp"

namespace kov::server {
namespace {

constexpr size_t kInstructionsBudget = 100;
// The doctor's limit on what the catalogue costs the host per session.
constexpr size_t kCatalogueBudget = 700;

TEST(ServerInstructions, AreShortAndNameEveryTool) {
    EXPECT_LE(tokens::Count(kInstructions), kInstructionsBudget);
    for (const char* tool : {"kov_delegate", "kov_check", "kov_task", "kov_undo"}) {
        EXPECT_NE(std::string_view(kInstructions).find(tool), std::string_view::npos) << tool;
    }
}

TEST(ServerInstructions, WithTheCatalogueStayWithinTheBudget) {
    // The checks that set-up detects for the common project kinds.
    const std::vector<std::vector<std::string>> checkSets = {{}, {"test"}, {"test", "vet"}, {"test", "typecheck"}};
    for (const auto& checks : checkSets) {
        const std::string listed = CatalogueJson(Tools(nullptr, checks));
        const size_t total = tokens::Count(listed) + tokens::Count(kInstructions);
        EXPECT_LE(total, kCatalogueBudget) << checks.size() << " checks: " << listed;
    }
}

}  // namespace
}  // namespace kov::server
