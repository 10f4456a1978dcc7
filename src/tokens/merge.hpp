// Byte-pair merging of one piece: start from single bytes and repeatedly join
// the adjacent pair whose joined bytes have the lowest rank (the leftmost one
// among equals) until no adjacent pair is a token.
//
// Every function returns the number of tokens and, when ids is given,
// appends the tokens' ranks in order. They differ only in cost:
// - mergeQuadratic rescans all pairs after each merge; cheapest for short
//   pieces, quadratic for long ones.
// - mergeBuckets is near-linear: pairs wait in one bucket per rank, buckets
//   are taken in rank order and each bucket left to right. That order is the
//   plain algorithm's order as long as a merge only ever creates pairs of
//   higher rank than the one being merged, which trained tables satisfy; when
//   a table breaks that, it reports failure and the caller falls back.
// - mergeHeap keeps all pairs in one heap keyed by (rank, position):
//   O(n log n) for any table.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tokens/ranks.hpp"

namespace kov::tokens {

// Pieces up to this many bytes use the quadratic scan.
inline constexpr size_t kShortPiece = 96;

// Merges a piece of two or more bytes, picking the method by length.
size_t mergePiece(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids);

size_t mergeQuadratic(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids);
std::optional<size_t> mergeBuckets(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids);
size_t mergeHeap(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids);

}  // namespace kov::tokens
