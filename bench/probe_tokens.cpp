// kov-probe tokens FILE: counts the file's cl100k_base tokens and prints
// tokens=N bytes=B seconds=S, where S covers counting only (the table is
// loaded and the file read before the clock starts).
#include <chrono>
#include <cstdio>

#include "base/files.hpp"
#include "probe.hpp"
#include "tokens/table.hpp"
#include "tokens/tokens.hpp"

namespace kov::probe {

int tokens(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        std::fputs("usage: kov-probe tokens FILE\n", stderr);
        return 2;
    }
    auto text = base::readFile(args[0]);
    if (!text.ok()) {
        std::fprintf(stderr, "kov-probe: %s\n", text.error().message().c_str());
        return 1;
    }
    kov::tokens::embeddedRanks();
    auto start = std::chrono::steady_clock::now();
    size_t count = kov::tokens::Count(*text);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("tokens=%zu bytes=%zu seconds=%.6f\n", count, text->size(), took.count());
    return 0;
}

}  // namespace kov::probe
