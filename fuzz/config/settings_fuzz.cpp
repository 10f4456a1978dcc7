// Any text as .kov/agent.yaml and as .kov/prices.yaml, the files a cloned
// repository supplies: decoding ends without crashing, hanging or running out
// of memory, and a configuration it accepts is written back as YAML that
// decodes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.hpp"
#include "prices/prices.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto cfg = kov::config::Decode(text)) {
        if (!kov::config::Decode(kov::config::Encode(*cfg))) __builtin_trap();
    }
    if (auto table = kov::prices::Parse(text)) (void)table->For("claude-opus-4");
    return 0;
}
