// ApplyContent over arbitrary content and arbitrary hunks.
//
// Input: the file content, a NUL byte, then the hunks one line each: a line
// starting with "@" opens a hunk whose OldStart is the number after it (its
// sign kept), any other line is a body line taken as it is, whatever its
// first character.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patch/content.hpp"

namespace {

int64_t number(std::string_view s) {
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9' || v > (int64_t{1} << 50)) break;
        v = v * 10 + (c - '0');
    }
    return negative ? -v : v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string_view content = input.substr(0, nul);
    std::string_view spec = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    std::vector<kov::patch::Hunk> hunks;
    size_t start = 0;
    while (start < spec.size()) {
        size_t end = spec.find('\n', start);
        if (end == std::string_view::npos) end = spec.size();
        std::string_view line = spec.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line[0] == '@') {
            hunks.emplace_back();
            hunks.back().OldStart = number(line.substr(1));
        } else if (!hunks.empty()) {
            hunks.back().Lines.emplace_back(line);
        }
    }

    auto out = kov::patch::ApplyContent(content, hunks);
    if (hunks.empty() && (!out || *out != content)) __builtin_trap();
    if (out && out->size() > content.size() + spec.size() + 1) __builtin_trap();
    return 0;
}
