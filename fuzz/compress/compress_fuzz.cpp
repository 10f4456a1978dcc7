// Compress over arbitrary output and argv. The input is split at the first
// zero byte: before it, the argv words separated by newlines (so that every
// runner's parser is reached); after it, the output. Besides crashes and
// sanitizer reports, it checks what callers rely on: the rendered text
// starts with the runner's header, a result that is not parsed carries
// nothing but its tail, and every message stays within its clip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "compress/compress.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t zero = in.find('\0');
    std::string_view head = zero == std::string_view::npos ? std::string_view() : in.substr(0, zero);
    std::string_view output = zero == std::string_view::npos ? in : in.substr(zero + 1);

    std::vector<std::string> argv;
    size_t start = 0;
    while (start <= head.size() && !head.empty()) {
        size_t nl = head.find('\n', start);
        if (nl == std::string_view::npos) nl = head.size();
        argv.emplace_back(head.substr(start, nl - start));
        start = nl + 1;
    }

    kov::compress::Result r = kov::compress::Compress(argv, output, "/work/repo");
    std::string text = kov::compress::Text(r);
    std::string header = r.Runner.empty() ? "output" : r.Runner;
    if (text.compare(0, header.size(), header) != 0) std::abort();
    if (!r.Parsed && (!r.Failures.empty() || !r.Summary.empty())) std::abort();
    for (const auto& f : r.Failures) {
        if (f.Msg.size() > 200 + 3) std::abort();  // 200 bytes and the ellipsis
        (void)kov::compress::Key(f);
    }
    for (const auto& line : r.Tail) {
        if (line.size() > 200 + 3) std::abort();
    }
    return 0;
}
