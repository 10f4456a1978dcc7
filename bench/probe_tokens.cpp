#include <cstdio>

#include "probe.hpp"

namespace kov::probe {

int tokens(const std::vector<std::string>&) {
    std::fputs("kov-probe: tokens is not built yet\n", stderr);
    return 1;
}

}  // namespace kov::probe
