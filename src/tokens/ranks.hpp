// The byte-pair rank table: every token's bytes mapped to its rank.
//
// Lookups are the hot path of counting (one per piece of text, two per merge),
// so the table is an open-addressing hash over one arena of token bytes. A
// slot keeps the first eight bytes of its key inline, which settles almost
// every probe without touching the arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "tokens/block.hpp"

namespace kov::tokens {

inline constexpr uint32_t kNoRank = UINT32_MAX;

class Ranks {
public:
    // Reads the tiktoken text form: one "BASE64 RANK" line per token. Every
    // single byte must have a rank, so merging always ends in known tokens.
    static Result<Ranks> Load(std::string_view text);

    // The rank of the token with exactly these bytes, or kNoRank. Inlined
    // everywhere: it is most of the work of counting.
    [[gnu::always_inline]] uint32_t find(const char* p, size_t len) const {
        if (len <= 2) {
            if (len == 2) return pairRanks_[uint8_t(p[0]) | uint8_t(p[1]) << 8];
            return len == 1 ? byteRanks_[uint8_t(p[0])] : kNoRank;
        }
        return findInTable(p, len);
    }
    uint32_t find(std::string_view s) const { return find(s.data(), s.size()); }

    uint32_t byteRank(unsigned char b) const { return byteRanks_[b]; }
    // The bytes of the token with this rank; empty for a rank not in the table.
    std::string_view token(uint32_t rank) const {
        if (rank >= slotOfRank_.size() || slotOfRank_[rank] == kNoRank) return {};
        const Slot& s = slots_[slotOfRank_[rank]];
        return std::string_view(arena_.data() + s.offset, s.len);
    }
    size_t size() const { return count_; }
    size_t maxTokenLength() const { return maxLen_; }
    // One more than the largest rank; ranks are unique.
    uint32_t rankLimit() const { return rankLimit_; }
    // Bytes held by the table: slots and arena.
    size_t memoryBytes() const {
        return slots_.size() * sizeof(Slot) + arena_.capacity() + slotOfRank_.size() * sizeof(uint32_t) +
               pairRanks_.size() * sizeof(uint32_t) + filter_.size() * sizeof(uint64_t);
    }

private:
    struct Slot {
        uint64_t head = 0;       // first (up to) eight bytes, zero padded
        uint32_t rank = kNoRank; // kNoRank marks an empty slot
        uint32_t offset : 24 = 0;
        uint32_t len : 8 = 0;
    };
    static_assert(sizeof(Slot) == 16);

    // Any key, through the filter and the slots.
    [[gnu::always_inline]] uint32_t findInTable(const char* p, size_t len) const {
        if (len > maxLen_) return kNoRank;
        uint64_t head = loadHead(p, len);
        uint64_t h = hashOf(head, p, len);
        // Most lookups of a merge miss; the filter settles those in cache.
        if (!(filter_[(h >> 6) & filterMask_] & (uint64_t(1) << (h & 63)))) return kNoRank;
        for (size_t i = h >> shift_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.head == head && s.len == len && sameTail(s, p, len)) return s.rank;
            if (s.rank == kNoRank) return kNoRank;
        }
    }

    // The first min(len, 8) bytes as a little-endian word, zero padded,
    // never reading outside [p, p + len).
    static uint64_t loadHead(const char* p, size_t len) {
        uint64_t v = 0;
        if (len >= 8) {
            std::memcpy(&v, p, 8);
        } else if (len >= 4) {
            uint32_t lo, hi;
            std::memcpy(&lo, p, 4);
            std::memcpy(&hi, p + len - 4, 4);
            v = uint64_t(lo) | (uint64_t(hi) << ((len - 4) * 8));
        } else if (len > 0) {
            v = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[len / 2])) << (8 * (len / 2)) |
                uint64_t(uint8_t(p[len - 1])) << (8 * (len - 1));
        }
        return v;
    }

    // Hashes the length, the head and the last eight bytes: constant time for
    // the long keys a merge of a long run looks up. Keys that agree on all
    // three (longer than sixteen bytes, so rare) only share a probe sequence.
    static uint64_t hashOf(uint64_t head, const char* p, size_t len) {
        uint64_t x = head ^ (uint64_t(len) * 0x9e3779b97f4a7c15ULL);
        if (len > 8) {
            uint64_t tail;
            std::memcpy(&tail, p + len - 8, 8);
            x = (x ^ (x >> 29)) * 0xbf58476d1ce4e5b9ULL + tail;
        }
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 32;
        return x * 0x94d049bb133111ebULL;
    }

    // Whether the key of s (whose head and length already match) is p.
    bool sameTail(const Slot& s, const char* p, size_t len) const {
        if (len <= 8) return true;
        const char* key = arena_.data() + s.offset;
        uint64_t a, b;
        std::memcpy(&a, key + len - 8, 8);
        std::memcpy(&b, p + len - 8, 8);
        if (a != b) return false;
        return len <= 16 || std::memcmp(key + 8, p + 8, len - 16) == 0;
    }

    Ranks() = default;
    size_t insert(std::string_view key, uint32_t rank, uint32_t offset);

    BlockArray<Slot> slots_;
    std::vector<uint32_t> slotOfRank_;
    std::vector<uint32_t> pairRanks_;  // every two-byte key, indexed by its bytes
    std::vector<uint64_t> filter_;     // one hash bit per key longer than two bytes
    size_t filterMask_ = 0;
    std::string arena_;
    uint32_t byteRanks_[256] = {};
    size_t mask_ = 0;
    unsigned shift_ = 0;
    size_t count_ = 0;
    size_t maxLen_ = 0;
    uint32_t rankLimit_ = 0;
};

}  // namespace kov::tokens
