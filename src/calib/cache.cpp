/*
 * Caches Pair objects built by NewPair, each keyed by a text form of its name, gate specs and
 * strength. Both paths feed the cached pair only the outcomes it has not yet observed. Build
 * checks a stored hash of the outcomes already observed, and Use checks a caller-given epoch and
 * count. Entries live in entries_ under mu_.
 */
#include "calib/cache.hpp"

#include <bit>
#include <cstring>

#include "base/strings.hpp"

namespace kov::calib {

namespace {

constexpr uint64_t kSeed = 0x9e3779b97f4a7c15ull;

// Each call folds v into h and then scrambles the bits, so the order of the mixed values changes
// the result.
uint64_t mix(uint64_t h, uint64_t v) {
    h ^= v + kSeed + (h << 6) + (h >> 2);
    h *= 0xff51afd7ed558ccdull;
    return h ^ (h >> 33);
}

uint64_t mix(uint64_t h, std::string_view s) {
    for (unsigned char c : s) h = mix(h, c);
    // Mixing the length after the bytes marks where one string ends: "ab" then "c" hashes
    // differently from "a" then "bc".
    return mix(h, s.size());
}

// The raw bit pattern is hashed, so 0.0 and -0.0 give different hashes.
uint64_t mix(uint64_t h, double d) { return mix(h, std::bit_cast<uint64_t>(d)); }

// Chained hashes of every prefix: prefix[i] covers outcomes[0, i).
std::vector<uint64_t> prefixHashes(const std::vector<Outcome>& outcomes) {
    std::vector<uint64_t> out(outcomes.size() + 1);
    uint64_t h = kSeed;
    out[0] = h;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        h = mix(h, static_cast<uint64_t>(outcomes[i].D));
        for (const auto& [gate, raw] : outcomes[i].Raws) h = mix(mix(h, gate), raw);
        // The count of raws after them separates one outcome from the next, as the length does for
        // strings.
        h = mix(h, outcomes[i].Raws.size());
        out[i + 1] = h;
    }
    return out;
}

// Everything NewPair is built from.
std::string keyOf(const std::string& name, const std::vector<GateSpec>& specs, double strength) {
    std::string key = name + "\n" + base::formatNumber(strength);
    for (const auto& s : specs) {
        const Prior& p = s.Prior;
        key += fmt::format("\n{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", s.Name, static_cast<int>(s.Kind), s.Independent,
                           base::formatNumber(p.A), base::formatNumber(p.B), p.BaseMilli, base::formatNumber(p.Iaa),
                           base::formatNumber(p.Iab), base::formatNumber(p.Ibb), p.N);
    }
    // Each spec adds one line of '|'-separated fields, so any change to a prior field yields a
    // different key and a separate entry.
    return key;
}

}  // namespace

Result<Pair> PairCache::Build(const std::string& name, const std::vector<GateSpec>& specs, double strength,
                              const std::vector<Outcome>& outcomes) {
    const std::string key = keyOf(name, specs, strength);
    const auto hashes = prefixHashes(outcomes);

    std::optional<Pair> pair;
    size_t seen = 0;
    {
        std::lock_guard lock(mu_);
        // The entry is reused only when its count fits and the hash of that many leading outcomes
        // matches. Changed earlier outcomes therefore force a fresh pair.
        auto it = entries_.find(key);
        if (it != entries_.end() && it->second.count <= outcomes.size() &&
            hashes[it->second.count] == it->second.hash) {
            pair = it->second.pair;
            seen = it->second.count;
        }
    }
    if (!pair) pair = TRY(NewPair(name, specs, strength));
    // Observation runs without the lock. Two callers may build the same key at once, and the later
    // insert_or_assign wins.
    for (size_t i = seen; i < outcomes.size(); ++i) pair->Observe(outcomes[i].Raws, outcomes[i].D);

    std::lock_guard lock(mu_);
    // Entries stored here carry epoch 0, which Use always treats as stale.
    entries_.insert_or_assign(key, Entry{*pair, outcomes.size(), hashes.back(), 0});
    return std::move(*pair);
}

Status PairCache::Use(const std::string& name, const std::vector<GateSpec>& specs, double strength, size_t size,
                      uint64_t epoch, const std::function<Outcome(size_t)>& at,
                      const std::function<void(const Pair&)>& use) {
    const std::string key = keyOf(name, specs, strength);
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // A count above size means the outcomes shrank, and the pair cannot un-observe them, so it
    // starts over.
    if (it == entries_.end() || it->second.epoch == 0 || it->second.epoch != epoch || it->second.count > size) {
        Pair fresh = TRY(NewPair(name, specs, strength));
        it = entries_.insert_or_assign(key, Entry{std::move(fresh), 0, 0, epoch}).first;
    }
    Entry& e = it->second;
    for (size_t i = e.count; i < size; ++i) {
        const Outcome o = at(i);
        e.pair.Observe(o.Raws, o.D);
    }
    e.count = size;
    // Both use and the at calls above run with mu_ held.
    use(e.pair);
    return {};
}

}  // namespace kov::calib
