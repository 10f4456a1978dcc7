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
#include <functional>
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

    // Runs use on the pair replayed over a history that its keeper versions:
    // while epoch stays the same (never 0), the history only grew at its
    // end, so the entries from the last count seen on are replayed and
    // nothing is hashed or copied. at(i) gives entry i of size entries. use
    // runs under the cache's lock.
    Status Use(const std::string& name, const std::vector<GateSpec>& specs, double strength, size_t size,
               uint64_t epoch, const std::function<Outcome(size_t)>& at, const std::function<void(const Pair&)>& use);

private:
    struct Entry {
        Pair pair;
        size_t count = 0;    // outcomes the pair has seen
        uint64_t hash = 0;   // of those outcomes, in order
        uint64_t epoch = 0;  // the keeper's version of the history, for Use
    };
    std::mutex mu_;  // guards entries_; never held while replaying
    std::map<std::string, Entry> entries_;
};

}  // namespace kov::calib
