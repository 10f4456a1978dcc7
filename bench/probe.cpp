// kov-probe: exposes the pure parts of kov-mcp for measurement and inspection.
#include <cstdio>
#include <string>
#include <vector>

#include "probe.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty()) {
        std::string cmd = args.front();
        args.erase(args.begin());
        if (cmd == "tokens") return kov::probe::tokens(args);
        if (cmd == "compress") return kov::probe::compress(args);
    }
    std::fputs("usage:\n  kov-probe tokens FILE\n  kov-probe compress FILE -- ARGV...\n", stderr);
    return 2;
}
