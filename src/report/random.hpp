// Draws from the report's seeded generator, written out here so the same
// seed gives the same intervals with any standard library.
#pragma once

#include <cmath>
#include <cstddef>

#include "report/report.hpp"

namespace kov::report {

__extension__ typedef unsigned __int128 Uint128;

// Uniform in [0, n), by multiply-and-shift with rejection (no modulo bias).
inline size_t uniformIndex(Rng& rng, size_t n) {
    const uint64_t range = n;
    for (;;) {
        const Uint128 m = static_cast<Uint128>(rng()) * range;
        const uint64_t low = static_cast<uint64_t>(m);
        if (low >= (-range) % range) return static_cast<size_t>(m >> 64);
    }
}

// Uniform in [0, 1) with 53 random bits.
inline double uniform01(Rng& rng) { return static_cast<double>(rng() >> 11) * 0x1.0p-53; }

// Standard normal by the polar method (the second value of a pair is not kept).
inline double standardNormal(Rng& rng) {
    for (;;) {
        const double u = 2 * uniform01(rng) - 1, v = 2 * uniform01(rng) - 1;
        const double s = u * u + v * v;
        if (s > 0 && s < 1) return u * std::sqrt(-2 * std::log(s) / s);
    }
}

}  // namespace kov::report
