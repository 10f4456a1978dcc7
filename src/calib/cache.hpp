// Pairs over a history that only grows at its end.
//
// A pair is rebuilt from the journal for every belief, and replaying n rows
// refits each gate over its whole history every fifth row: quadratic in n
// (seconds at 10,000 rows with a transistor signal). Between two beliefs the
// history usually gained a row or none, so the cache keeps the pair replayed
// over the last history it saw and, when that history is a prefix of the new
// one, replays only the new rows. The result is the pair a full Replay
// builds, to the bit; any other history is replayed from the start.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "calib/pair.hpp"

namespace kov::calib {

class PairCache {
public:
    // NewPair(name, specs, strength) after Replay(outcomes).
    Result<Pair> Build(const std::string& name, const std::vector<GateSpec>& specs, double strength,
                       const std::vector<Outcome>& outcomes);

private:
    struct Entry {
        Pair pair;
        size_t count = 0;    // outcomes the pair has seen
        uint64_t hash = 0;   // of those outcomes, in order
    };
    std::mutex mu_;  // guards entries_; never held while replaying
    std::map<std::string, Entry> entries_;
};

}  // namespace kov::calib
