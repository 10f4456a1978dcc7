// Count and Encode against the reference encoder: the npm tiktoken package
// (the WebAssembly build of the original encoder), driven by node.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "base/ids.hpp"
#include "base/strings.hpp"
#include "corpus.hpp"
#include "support/testsupport.hpp"
#include "tokens/tokens.hpp"

namespace kov::tokens::test {
namespace {

using RankLists = std::vector<std::vector<uint32_t>>;

std::string nodeModules() { return kov::test::sourceDir() + "/tests/node/node_modules"; }

// The reference ranks of each text from the named npm package.
RankLists referenceRanks(const std::vector<std::string>& texts, const std::string& package) {
    if (!base::pathExists(nodeModules() + "/" + package)) {
        ADD_FAILURE() << "npm package " << package << " is missing: run npm ci --prefix tests/node";
        return {};
    }
    kov::test::TempDir dir;
    std::string input = dir / "texts.json";
    EXPECT_TRUE(base::writeFile(input, nlohmann::json(texts).dump()).ok());
    auto r = kov::test::run(
        {"node", kov::test::sourceDir() + "/tests/tokens/reference.cjs", nodeModules(), package, input});
    if (!r.success()) {
        ADD_FAILURE() << "reference encoder failed (" << r.statusText() << "): " << r.err;
        return {};
    }
    return nlohmann::json::parse(r.out).get<RankLists>();
}

std::string showRanks(const std::vector<uint32_t>& ranks) {
    std::string s = "[";
    for (size_t i = 0; i < ranks.size() && i < 40; ++i) s += (i ? "," : "") + std::to_string(ranks[i]);
    return s + (ranks.size() > 40 ? ",...]" : "]");
}

// The text quoted, and its bytes in hex when short, since white space and
// marks do not show.
std::string shorten(const std::string& text) {
    if (text.size() > 300) return base::quote(text.substr(0, 300)) + "... (" + std::to_string(text.size()) + " bytes)";
    std::string s = base::quote(text);
    if (text.size() <= 64) s += " (bytes " + base::hexEncode(text) + ")";
    return s;
}

// Fails, naming the smallest differing text, unless Count and Encode agree
// with the reference on every text.
void expectSameAsReference(const std::vector<std::string>& texts, const std::string& package = "tiktoken") {
    RankLists want = referenceRanks(texts, package);
    ASSERT_EQ(want.size(), texts.size());
    std::vector<size_t> differing;
    for (size_t i = 0; i < texts.size(); ++i) {
        if (Count(texts[i]) != want[i].size() || Encode(texts[i]) != want[i]) differing.push_back(i);
    }
    if (differing.empty()) return;
    size_t smallest = *std::min_element(differing.begin(), differing.end(),
                                        [&](size_t a, size_t b) { return texts[a].size() < texts[b].size(); });
    const std::string& text = texts[smallest];
    ADD_FAILURE() << differing.size() << " of " << texts.size() << " texts differ from " << package
                  << "; the smallest is " << shorten(text) << "\n  count " << Count(text) << ", reference "
                  << want[smallest].size() << "\n  ranks     " << showRanks(Encode(text)) << "\n  reference "
                  << showRanks(want[smallest]);
}

TEST(TokensReference, CorpusMatchesTiktoken) { expectSameAsReference(referenceCorpus()); }

TEST(TokensReference, LongPiecesMatchTiktoken) { expectSameAsReference(longPieceCorpus()); }

// One megabyte without white space: the cases where a merge that rescans the
// whole piece goes quadratic. The reference package is itself quadratic on a
// megabyte of one letter, so that one is checked against gpt-tokenizer.
TEST(TokensReference, MegabyteRunsWithoutWhiteSpace) {
    constexpr size_t kMegabyte = 1 << 20;
    std::mt19937 rng(11);
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string base64, digits;
    for (size_t i = 0; i < kMegabyte; ++i) {
        base64 += alphabet[rng() % 64];
        digits += char('0' + rng() % 10);
    }
    expectSameAsReference({base64, digits});
    expectSameAsReference({std::string(kMegabyte, 'a')}, "gpt-tokenizer");
}

}  // namespace
}  // namespace kov::tokens::test
