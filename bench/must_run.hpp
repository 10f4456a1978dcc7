// A command a benchmark's set-up needs: when it fails the figures would mean
// nothing, so the suite stops with what the command said.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace kov::bench {

inline void mustRun(const std::vector<std::string>& argv, const std::string& dir = "") {
    base::ProcessOptions opts;
    opts.argv = argv;
    opts.dir = dir;
    auto r = base::runProcess(Context::background(), opts);
    if (!r || !r->success()) {
        std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), r ? r->err.c_str() : r.error().message().c_str());
        std::exit(1);
    }
}

}  // namespace kov::bench
