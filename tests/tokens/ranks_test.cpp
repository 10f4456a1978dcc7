// Loading rank tables: malformed tables are errors, and the embedded one
// failing to load stops the process with its message.
#include <gtest/gtest.h>

#include "tokens/table.hpp"

namespace kov::tokens {
namespace {

// All 256 single bytes with ranks 0..255, which every table needs.
std::string byteLines() {
    // Base64 of one byte: the top six bits, then the low two bits shifted into a digit, then "==".
    // For b = 255 this gives digits[63], digits[48] and "==", that is "/w==".
    static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    for (int b = 0; b < 256; ++b) {
        s += digits[b >> 2];
        s += digits[(b & 3) << 4];
        s += "== " + std::to_string(b) + "\n";
    }
    return s;
}

TEST(TokensRanks, LoadsAWellFormedTable) {
    // A CRLF line ending and a trailing blank line are both accepted. The 258 tokens are the 256
    // bytes plus the two extra lines.
    auto ranks = Ranks::Load(byteLines() + "aGk= 256\r\naGV5 257\n\n");
    ASSERT_TRUE(ranks.ok()) << ranks.error().message();
    EXPECT_EQ(ranks->size(), 258u);
    EXPECT_EQ(ranks->find("hi"), 256u);
    EXPECT_EQ(ranks->find("hey"), 257u);
    // A string that is no whole token gives kNoRank.
    EXPECT_EQ(ranks->find("he"), kNoRank);
    EXPECT_EQ(ranks->byteRank('h'), uint32_t('h'));
    EXPECT_EQ(ranks->token(257), "hey");
}

TEST(TokensRanks, RejectsMalformedTables) {
    struct Case {
        std::string table;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "no tokens"},
        {byteLines() + "aGk=\n", "line 257: want \"BASE64 RANK\""},
        {byteLines() + "aG!= 256\n", "line 257: invalid base64"},
        {byteLines() + "aGk 256\n", "line 257: invalid base64"},
        {byteLines() + "aGk= x\n", "line 257: invalid rank"},
        {byteLines() + "aGk= -1\n", "line 257: invalid rank"},
        {byteLines() + "aGk= 99999999999\n", "line 257: invalid rank"},
        {byteLines() + "aGk= 256\naGk= 257\n", "duplicate token with rank 257"},
        {byteLines() + "aGk= 255\n", "rank 255 given twice"},
        {"YQ== 0\n", "no token for the single byte 0x00"},
    };
    for (const auto& c : cases) {
        auto ranks = Ranks::Load(c.table);
        ASSERT_FALSE(ranks.ok()) << c.error;
        EXPECT_EQ(ranks.error().message(), c.error);
    }
}

// loadRanksOrDie writes its error to stderr with a fixed prefix and exits with status 1. The regex
// is anchored, so it must match the whole output.
TEST(TokensRanksDeathTest, UnloadableTableStopsTheProcess) {
    EXPECT_EXIT(loadRanksOrDie("garbage\n"), testing::ExitedWithCode(1),
                "^tokens: embedded cl100k encoding unavailable: line 1: want \"BASE64 RANK\"\n$");
}

}  // namespace
}  // namespace kov::tokens
