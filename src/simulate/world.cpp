/*
 * Draws one request's world from its own generator, seeded from the run's seed and the request
 * index, so the draws never depend on other requests. DrawRequest picks a class by the shares in
 * force at that index, then the size, the interval, each attempt's truth, catch and readiness
 * answer, the routing answer and the undo, always in the same order.
 */
#include "simulate/world.hpp"

#include <algorithm>
#include <cmath>

#include "router/regress.hpp"

namespace kov::simulate {

namespace {

// splitmix64: neighbouring (seed, index) pairs give unrelated generators.
uint64_t mix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ull;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

double drawNormal(router::Generator& g, const Normal& n) { return n.mean + n.sd * g.normal(); }

}  // namespace

uint64_t RequestSeed(uint64_t seed, int64_t index) { return mix(mix(seed) ^ static_cast<uint64_t>(index)); }

Draw DrawRequest(const Scenario& s, uint64_t seed, int64_t index) {
    router::Generator g(RequestSeed(seed, index));
    Draw d;

    // Every draw is made whatever its outcome, in a fixed order.
    double total = 0;
    for (size_t c = 0; c < s.classes.size(); ++c) total += s.at(c, index).share;
    const double pick = g.uniform() * total;
    double upTo = 0;
    // A rounding remainder lands on the last class with a share.
    for (size_t c = 0; c < s.classes.size(); ++c) {
        if (s.at(c, index).share > 0) d.cls = c;
    }
    // With shares 1 and 3, the total is 4; a pick of 2.5 passes 1 but not 4, so this loop stops at
    // class 1.
    for (size_t c = 0; c < s.classes.size(); ++c) {
        const double share = s.at(c, index).share;
        upTo += share;
        if (share > 0 && pick < upTo) {
            d.cls = c;
            break;
        }
    }
    const Figures& f = s.at(d.cls, index);

    const auto span = static_cast<double>(f.linesHi - f.linesLo + 1);
    // With linesLo 20 and linesHi 30, the span is 11 and lines falls in 20..30; the min keeps a
    // product that rounds up to the span inside that range.
    d.lines = f.linesLo + std::min(static_cast<int64_t>(g.uniform() * span), f.linesHi - f.linesLo);
    d.intervalS = s.intervalLo + g.uniform() * (s.intervalHi - s.intervalLo);
    for (Attempt& a : d.attempts) {
        a.right = g.uniform() < f.right;
        // This is drawn even for a right attempt, so every later draw keeps its place in the
        // sequence.
        const bool caught = g.uniform() < f.caught;
        a.caught = !a.right && caught;
        a.gateRaw = drawNormal(g, a.right ? f.gate.right : f.gate.wrong);
    }
    d.routeRaw = drawNormal(g, d.attempts[0].right ? f.route.right : f.route.wrong);
    d.undo = g.uniform() < f.undo;
    return d;
}

}  // namespace kov::simulate
