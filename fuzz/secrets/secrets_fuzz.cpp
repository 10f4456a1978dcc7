// Any text, as a path or as content: the guard answers without crashing, and
// its findings point at lines that exist.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secrets/secrets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)kov::secrets::SecretPath(text);
    const auto found = kov::secrets::Scan("fuzz", text);
    const auto lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    int last = 0;
    for (const auto& f : found) {
        if (f.Line <= last || f.Line > lines) __builtin_trap();
        last = f.Line;
    }
    return 0;
}
