// Provider answers are untrusted: a body of any bytes must decode or fail
// cleanly, and the log-probability reader and the Retry-After reader must
// never crash on what they are given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gonka/logprobs.hpp"
#include "gonka/retry.hpp"
#include "gonka/transistor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kov::gonka;
    static const Labels labels = *LabelsFor("deepseek-ai/DeepSeek-V4-Flash-0731");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    (void)retryAfter(text, kov::base::fromUnixMillis(1'735'689'600'000));
    auto resp = decodeResponse(text);
    if (resp.ok()) (void)Extract(*resp, labels);
    return 0;
}
