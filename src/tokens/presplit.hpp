// The pre-split of cl100k_base: text is cut into pieces before byte-pair
// merging, and no token ever crosses a piece boundary.
//
// The encoder defines the pieces by the pattern
//   (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}|
//    ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
// matched leftmost-first. RE2 has no lookahead, so the pattern is followed by
// hand: one linear scan, table driven for ASCII, with the Unicode decoding
// and categories of utf8proc for the rest. A byte
// that does not start a valid UTF-8 sequence counts as one character of no
// class; its raw byte goes to the merge like any other.
#pragma once

#include <string_view>
#include <vector>

namespace kov::tokens {

// The end of the piece that starts at p; p < end. Always advances.
const char* pieceEnd(const char* p, const char* end);

// Every piece of text, in order (for tests and inspection).
std::vector<std::string_view> splitPieces(std::string_view text);

}  // namespace kov::tokens
