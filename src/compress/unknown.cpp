// The fallback for output that no parser recognised: the informative lines
// before the tail, then the tail itself, de-duplicated and clipped.
#include "compress/internal.hpp"

namespace kov::compress {

Result parseUnknown(Lines lines) {
    constexpr size_t kTailLines = 60;
    static const auto failureWords = compilePattern(R"((?i)error|fail|panic|exception)");
    size_t tailStart = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
    std::vector<std::string> kept;
    for (size_t i = 0; i < tailStart; ++i) {
        if (search(*failureWords, lines[i])) kept.emplace_back(lines[i]);
    }
    for (size_t i = tailStart; i < lines.size(); ++i) {
        if (!lines[i].empty()) kept.emplace_back(lines[i]);
    }
    Result r;
    for (auto& line : dedupe(kept)) r.Tail.push_back(clip(line));
    return r;
}

}  // namespace kov::compress
