#include <cstdio>

#include "probe.hpp"

namespace kov::probe {

int compress(const std::vector<std::string>&) {
    std::fputs("kov-probe: compress is not built yet\n", stderr);
    return 1;
}

}  // namespace kov::probe
