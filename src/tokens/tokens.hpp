// Token counting with the cl100k_base byte-pair encoding: the program's single
// measure of text size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kov::tokens {

// The number of cl100k_base tokens of text, encoded as ordinary text (markers
// such as "<|endoftext|>" are plain text). Any bytes are accepted: a byte that
// is not valid UTF-8 counts as a character of its own.
//
// The rank table is part of the program and is loaded on the first call, by
// whichever thread calls first; if it cannot be loaded the process stops.
size_t Count(std::string_view text);

// The token ranks of text, in order; Count(text) == Encode(text).size().
std::vector<uint32_t> Encode(std::string_view text);

}  // namespace kov::tokens
