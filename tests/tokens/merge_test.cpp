// The three merge methods must give the same tokens on every piece; the
// near-linear ones are only faster.
#include <gtest/gtest.h>

#include <random>

#include "corpus.hpp"
#include "tokens/merge.hpp"
#include "tokens/table.hpp"

namespace kov::tokens {
namespace {

// Result of one merge: the count the method returns and the ids it wrote, kept apart so their
// agreement can be checked.
struct Merged {
    size_t count;
    std::vector<uint32_t> ids;
};

// Runs mergeQuadratic, the baseline that every other merge method is compared against.
Merged quadratic(const Ranks& ranks, std::string_view piece) {
    Merged m;
    m.count = mergeQuadratic(ranks, piece, &m.ids);
    return m;
}

// Compares mergeHeap, mergePiece and mergeBuckets with the quadratic baseline on both the returned
// count and the written ids. The first assertion stops here if the baseline's count and its id
// list disagree, since nothing compared with it would then mean anything.
void expectAllMethodsAgree(const Ranks& ranks, std::string_view piece) {
    Merged want = quadratic(ranks, piece);
    ASSERT_EQ(want.count, want.ids.size());
    std::vector<uint32_t> heapIds, pieceIds, bucketIds;
    EXPECT_EQ(mergeHeap(ranks, piece, &heapIds), want.count);
    EXPECT_EQ(heapIds, want.ids);
    EXPECT_EQ(mergePiece(ranks, piece, &pieceIds), want.count);
    EXPECT_EQ(pieceIds, want.ids);
    // mergeBuckets returns an empty optional when it refuses a table, so on the embedded table an
    // empty result fails the test rather than being skipped.
    auto buckets = mergeBuckets(ranks, piece, &bucketIds);
    ASSERT_TRUE(buckets.has_value()) << "cl100k merges never lower a rank";
    EXPECT_EQ(*buckets, want.count);
    EXPECT_EQ(bucketIds, want.ids);
    // With a null output it must still return the same count, without writing ids.
    EXPECT_EQ(mergeBuckets(ranks, piece, nullptr), want.count) << "counting alone";
}

TEST(TokensMerge, MethodsAgreeOnLongPieces) {
    const Ranks& ranks = embeddedRanks();
    std::mt19937 rng(5);
    const std::vector<std::string> alphabets = {
        "a", "ab", "abc", "etaoinshrdlu", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", "=-_*#",
        test::utf8(0x4E2D) + test::utf8(0x6587) + test::utf8(0x5B57), test::utf8(0x1F600) + test::utf8(0x1F3FD),
    };
    for (const auto& alphabet : alphabets) {
        // Lengths 2 and 3 reach the shortest merges, and 1200 reaches long pieces.
        for (size_t len : {2, 3, 40, 97, 300, 1200}) {
            // Bytes are drawn one at a time, so the piece stops at exactly len bytes. For the
            // multi-byte alphabets the bytes of different code points get mixed, so those pieces
            // are mostly not valid UTF-8.
            std::string piece;
            while (piece.size() < len) piece += alphabet[rng() % alphabet.size()];
            SCOPED_TRACE(piece);
            expectAllMethodsAgree(ranks, piece);
        }
    }
    // Twenty pieces of arbitrary bytes, each 2 to 901 bytes long (rng() % 900 + 2).
    for (int i = 0; i < 20; ++i) {
        std::string bytes(rng() % 900 + 2, '\0');
        for (char& c : bytes) c = char(rng());
        expectAllMethodsAgree(ranks, bytes);
    }
}

// A table built by hand in which joining "a" and "b" makes a pair ("ab" with
// "c") that ranks below "ab" itself. Taking buckets in rank order would go
// wrong there, so that method must refuse and the others must still merge
// lowest rank first.
TEST(TokensMerge, TableWithFallingRanksUsesTheHeap) {
    std::string table;
    auto b64 = [](std::string_view s) {
        static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        // Base64 in groups of three input bytes. The group is packed into 24 bits and written as
        // four 6-bit digits, with '=' for each byte missing from a short last group.
        for (size_t i = 0; i < s.size(); i += 3) {
            uint32_t v = uint32_t(uint8_t(s[i])) << 16;
            if (i + 1 < s.size()) v |= uint32_t(uint8_t(s[i + 1])) << 8;
            if (i + 2 < s.size()) v |= uint8_t(s[i + 2]);
            out += digits[v >> 18];
            out += digits[(v >> 12) & 63];
            out += i + 1 < s.size() ? digits[(v >> 6) & 63] : '=';
            out += i + 2 < s.size() ? digits[v & 63] : '=';
        }
        return out;
    };
    // Every single byte, ranked by its own value. Ranks 256 to 259 are left unused.
    for (int b = 0; b < 256; ++b) table += b64(std::string(1, char(b))) + " " + std::to_string(b) + "\n";
    // "abc" gets 260, which is below "ab" at 300 and "bc" at 400.
    table += b64("abc") + " 260\n" + b64("ab") + " 300\n" + b64("bc") + " 400\n";
    auto ranks = Ranks::Load(table);
    ASSERT_TRUE(ranks.ok()) << ranks.error().message();

    // Traced in rank order: "ab" (300) joins before "bc" (400), and only then does the pair
    // "ab"+"c" exist, at 260, which is below a rank already taken. That is why mergeBuckets
    // refuses.
    EXPECT_FALSE(mergeBuckets(*ranks, "abc", nullptr).has_value());
    std::vector<uint32_t> ids;
    // The lowest-first merge joins "ab", then "ab"+"c", and ends with the single token 260.
    EXPECT_EQ(mergePiece(*ranks, "abc", &ids), 1u);
    EXPECT_EQ(ids, std::vector<uint32_t>{260});

    // A 500-byte mix of a, b and c gives many overlapping chances for the falling rank.
    // mergeBuckets is left out here because it refuses this table.
    std::mt19937 rng(9);
    std::string piece;
    while (piece.size() < 500) piece += "abc"[rng() % 3];
    Merged want = quadratic(*ranks, piece);
    std::vector<uint32_t> heapIds, pieceIds;
    EXPECT_EQ(mergeHeap(*ranks, piece, &heapIds), want.count);
    EXPECT_EQ(heapIds, want.ids);
    EXPECT_EQ(mergePiece(*ranks, piece, &pieceIds), want.count);
    EXPECT_EQ(pieceIds, want.ids);
}

}  // namespace
}  // namespace kov::tokens
