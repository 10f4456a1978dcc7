// Texts that exercise every branch of the pre-split and the merge, for the
// comparison with the reference encoder.
#pragma once

#include <string>
#include <vector>

namespace kov::tokens::test {

// The UTF-8 bytes of one code point.
std::string utf8(char32_t cp);

// Source code, prose in many scripts, emoji, white space of every kind,
// contractions, special-token markers, runs of all lengths and seeded random
// mixtures of all of these. Every text is valid UTF-8.
std::vector<std::string> referenceCorpus();

// Long runs without white space, whose merge takes the long-piece path; sized
// so the reference (quadratic on them) still finishes in a moment.
std::vector<std::string> longPieceCorpus();

}  // namespace kov::tokens::test
