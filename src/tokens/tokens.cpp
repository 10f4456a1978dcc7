#include "tokens/tokens.hpp"

#include <cstdio>
#include <cstdlib>

#include "assets/cl100k_base.hpp"
#include "tokens/merge.hpp"
#include "tokens/presplit.hpp"
#include "tokens/table.hpp"

namespace kov::tokens {
namespace {

// Counts (and lists, when ids is given) the tokens of text piece by piece. A
// piece that is itself a token is one token without merging, as in the
// reference encoder; this also settles most pieces of ordinary text with one
// lookup.
size_t encodeInto(std::string_view text, std::vector<uint32_t>* ids) {
    if (text.empty()) return 0;
    const Ranks& ranks = embeddedRanks();
    size_t count = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        const char* e = pieceEnd(p, end);
        auto len = size_t(e - p);
        uint32_t whole = ranks.find(p, len);
        if (whole != kNoRank) {
            ++count;
            if (ids) ids->push_back(whole);
        } else {
            count += mergePiece(ranks, std::string_view(p, len), ids);
        }
        p = e;
    }
    return count;
}

}  // namespace

Ranks loadRanksOrDie(std::string_view text) {
    auto ranks = Ranks::Load(text);
    if (!ranks.ok()) {
        std::fprintf(stderr, "tokens: embedded cl100k encoding unavailable: %s\n", ranks.error().message().c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    return std::move(ranks).value();
}

const Ranks& embeddedRanks() {
    static const Ranks ranks = loadRanksOrDie(assets::cl100k_base());
    return ranks;
}

size_t Count(std::string_view text) { return encodeInto(text, nullptr); }

std::vector<uint32_t> Encode(std::string_view text) {
    std::vector<uint32_t> ids;
    encodeInto(text, &ids);
    return ids;
}

}  // namespace kov::tokens
