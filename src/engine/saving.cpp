// What an applied delegation saved the host: the tokens it would have
// written, less what reading the delegation's replies costs it.
#include "engine/engine.hpp"
#include "tokens/tokens.hpp"

namespace kov::engine {

double Engine::reviewCost(const Context& ctx, const std::string& id, int64_t callTokens, int64_t replyTokens,
                          double turns) {
    const auto [in, out, cache] = hostRates();
    // A result token is read once and then stays in the context for the
    // remaining turns; a call token is written once.
    const double perResult = cache * turns + in;
    double cost = static_cast<double>(replyTokens) * perResult + static_cast<double>(callTokens) * out;
    auto earlier = DB->query(ctx, "SELECT call_tokens, result_tokens FROM tool_calls WHERE ref = ? AND tool = 'kov_delegate'",
                             {id});
    if (earlier.ok()) {
        for (const auto& row : *earlier) {
            cost += static_cast<double>(row.integer(0)) * out + static_cast<double>(row.integer(1)) * perResult;
        }
    }
    return cost;
}

void Engine::fillSaving(const Context& ctx, const std::string& id, int64_t callTokens, DelegateReply& reply) {
    int64_t patchTokens = 0, added = 0, removed = 0;
    std::string type;
    auto row = DB->queryRow(ctx, "SELECT patch_tokens, lines_added, lines_removed, type FROM changes WHERE id = ?", {id});
    if (row.ok() && *row) {
        patchTokens = (*row)->integer(0);
        added = (*row)->integer(1);
        removed = (*row)->integer(2);
        type = (*row)->text(3);
    }
    const double out = std::get<1>(hostRates());
    const double turns = RemainingTurns(ctx);
    reply.EstSavingUSD = 0;
    reply.EstSavingKData = "null";
    const auto replyTokens = static_cast<int64_t>(tokens::Count(base::writeJson(reply.toJson())));
    const double cost = reviewCost(ctx, id, callTokens, replyTokens, turns);
    reply.EstSavingUSD = base::roundTo(static_cast<double>(patchTokens) * out - cost, 6);
    if (OutputPerLine) {
        if (auto perLine = OutputPerLine(ctx, type)) {
            reply.EstSavingKData =
                base::formatNumber(base::roundTo(static_cast<double>(added + removed) * *perLine * out - cost, 6));
        }
    }
}

}  // namespace kov::engine
