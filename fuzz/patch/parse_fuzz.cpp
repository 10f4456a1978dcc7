// Extract and Parse over arbitrary model replies: no crash, no hang, and
// every parsed section is something the applier can take.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "patch/parse.hpp"

namespace {

void checkParsed(std::string_view diff) {
    auto files = kov::patch::Parse(diff);
    if (!files) return;
    if (files->empty()) __builtin_trap();
    for (const auto& f : *files) {
        if (f.Hunks.empty() && !f.Creates()) __builtin_trap();
        for (const auto& h : f.Hunks) {
            for (const auto& line : h.Lines) {
                if (!line.empty() && line[0] != ' ' && line[0] != '+' && line[0] != '-') __builtin_trap();
            }
            (void)h.oldBlock();
            (void)h.newBlock();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view reply(reinterpret_cast<const char*>(data), size);
    if (auto diff = kov::patch::Extract(reply)) {
        if (diff->size() > reply.size()) __builtin_trap();
        checkParsed(*diff);
    }
    checkParsed(reply);
    return 0;
}
