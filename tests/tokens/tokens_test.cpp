// Count and Encode on their own: bytes that are not UTF-8, the first use from
// many threads at once, and the embedded table.
#include <gtest/gtest.h>

#include <barrier>
#include <random>
#include <thread>

#include "tokens/presplit.hpp"
#include "tokens/table.hpp"
#include "tokens/tokens.hpp"

namespace kov::tokens {
namespace {

// The tokens' bytes joined; Encode must give back every input byte for byte.
std::string decode(const std::vector<uint32_t>& ranks) {
    std::string out;
    for (uint32_t r : ranks) out += embeddedRanks().token(r);
    return out;
}

TEST(Tokens, EmptyTextIsZero) {
    EXPECT_EQ(Count(""), 0u);
    EXPECT_TRUE(Encode("").empty());
}

TEST(Tokens, EmbeddedTableIsCl100kWithinMemoryBudget) {
    const Ranks& ranks = embeddedRanks();
    EXPECT_EQ(ranks.size(), 100256u);
    EXPECT_EQ(ranks.rankLimit(), 100256u);
    EXPECT_LE(ranks.memoryBytes(), size_t(32) << 20);
    EXPECT_EQ(ranks.find("hello"), 15339u);
    EXPECT_EQ(ranks.token(15339), "hello");
    EXPECT_EQ(ranks.find(" hello world"), kNoRank);
}

// An invalid byte is one character of no class: it joins a following letter
// run like punctuation does, runs with other symbols, and never with white
// space or digits.
TEST(Tokens, InvalidUtf8SplitsAsCharactersOfNoClass) {
    struct Case {
        std::string text;
        std::vector<std::string_view> pieces;
    };
    const std::vector<Case> cases = {
        {"\xff", {"\xff"}},
        {"a\xff" "b", {"a", "\xff" "b"}},
        {"\x80\x80\x80", {"\x80\x80\x80"}},
        {"\xc3", {"\xc3"}},                                 // truncated two-byte sequence
        {"\xc3(x", {"\xc3(", "x"}},                         // bad continuation
        {"\xc0\xaf" "1", {"\xc0\xaf", "1"}},                // overlong slash
        {"\xed\xa0\x80z", {"\xed\xa0\x80", "z"}},          // UTF-16 surrogate: only a last byte joins
        {"\xf4\x90\x80\x80", {"\xf4\x90\x80\x80"}},         // past U+10FFFF
        {" \x80x", {" \x80", "x"}},
        {"\xe4\xb8 \xe4\xb8\xad", {"\xe4\xb8", " \xe4\xb8\xad"}},  // cut CJK, then a whole one
        {"x \xfe\n\n", {"x", " \xfe\n\n"}},
        {"\xff 12", {"\xff", " ", "12"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(splitPieces(c.text), c.pieces) << "text " << testing::PrintToString(c.text);
        EXPECT_EQ(decode(Encode(c.text)), c.text);
    }
    EXPECT_EQ(Encode("\xff"), std::vector<uint32_t>{embeddedRanks().byteRank(0xff)});
}

// Any bytes at all: no crash, and the tokens are the text cut into pieces.
TEST(Tokens, RandomBytesRoundTrip) {
    std::mt19937 rng(3);
    const std::string hot = "a Z0'\n\r\t\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x80\xbf\xc0\xed\xf4\xff";
    for (int i = 0; i < 3000; ++i) {
        std::string text(rng() % 64 + 1, '\0');
        for (char& c : text) c = rng() % 3 ? hot[rng() % hot.size()] : char(rng());
        auto ranks = Encode(text);
        ASSERT_EQ(decode(ranks), text) << testing::PrintToString(text);
        ASSERT_EQ(Count(text), ranks.size());
        ASSERT_LE(ranks.size(), text.size());
        std::string joined;
        for (auto piece : splitPieces(text)) {
            ASSERT_FALSE(piece.empty());
            joined += piece;
        }
        ASSERT_EQ(joined, text);
    }
}

// Each test runs in a fresh process, so the threads below race for the
// first load; every one of them must see the one complete table.
TEST(Tokens, FirstUseFromManyThreads) {
    constexpr int kThreads = 8;
    const std::string text = "Concurrent first use of the rank table, counted 8 times.\n";
    std::vector<size_t> counts(kThreads);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            counts[i] = Count(text);
        });
    }
    for (auto& t : threads) t.join();
    for (size_t c : counts) EXPECT_EQ(c, 14u);
}

}  // namespace
}  // namespace kov::tokens
