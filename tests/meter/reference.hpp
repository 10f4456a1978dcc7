// A plain reading of the meter's rules, written independently of the
// scanner: whole files read at once, every line decoded fully with
// nlohmann::json, each rule applied in the order it is stated. The
// differential tests compare the scanner with it record by record.
#pragma once

#include <string>
#include <vector>

#include "meter/meter.hpp"

namespace kov::meter::reference {

struct Claude {
    std::vector<Usage> usages;
    std::vector<Read> reads;
};

Claude ClaudeCode(const std::string& home, const Window& w);
std::vector<Usage> Codex(const std::string& home, const Window& w);

}  // namespace kov::meter::reference
