// kov-probe subcommands; each lives in its own file.
#pragma once

#include <string>
#include <vector>

namespace kov::probe {

// kov-probe tokens FILE: prints tokens=N bytes=B seconds=S.
int tokens(const std::vector<std::string>& args);
// kov-probe compress FILE -- ARGV...: prints the result as JSON, then its text.
int compress(const std::vector<std::string>& args);

}  // namespace kov::probe
