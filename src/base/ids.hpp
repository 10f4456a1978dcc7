// Identifiers and digests.
#pragma once

#include <string>
#include <string_view>

namespace kov::base {

// prefix + 12 lowercase hex digits from 6 bytes of the OS's random source.
std::string newID(std::string_view prefix);

// SHA-256 as 64 lowercase hex digits.
std::string sha256Hex(std::string_view data);

std::string hexEncode(std::string_view bytes);

}  // namespace kov::base
