// What the world does on one request: the class, the size, and the truth of
// every attempt the model could make, drawn before the program decides
// anything. Each request has its own generator seeded from the run's seed
// and its index, so two runs of one scenario meet the same world whatever
// they decide, and a changed setting is compared on equal terms.
#pragma once

#include <array>
#include <cstdint>

#include "simulate/scenario.hpp"

namespace kov::simulate {

// The most attempts a delegation may make.
inline constexpr size_t kMostAttempts = 5;

struct Attempt {
    bool right = false;
    bool caught = false;  // the check catches it; only a wrong attempt can be caught
    double gateRaw = 0;   // the transistor's answer to the readiness question on it
};

struct Draw {
    size_t cls = 0;
    int64_t lines = 0;
    double intervalS = 0;  // simulated time since the previous request
    std::array<Attempt, kMostAttempts> attempts;
    double routeRaw = 0;   // the transistor's answer to the routing question
    bool undo = false;     // the user undoes the change even if it is right
};

Draw DrawRequest(const Scenario& s, uint64_t seed, int64_t index);
// The seed of request index's own generator.
uint64_t RequestSeed(uint64_t seed, int64_t index);

}  // namespace kov::simulate
