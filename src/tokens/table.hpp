// The embedded cl100k_base rank table.
#pragma once

#include <string_view>

#include "tokens/ranks.hpp"

namespace kov::tokens {

// The table, loaded from the program's embedded copy on first use. Exactly one
// thread loads; the others wait for it.
const Ranks& embeddedRanks();

// Loads a table or stops the process with
// "tokens: embedded cl100k encoding unavailable: " and the loader's error.
Ranks loadRanksOrDie(std::string_view text);

}  // namespace kov::tokens
