#include "tokens/merge.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>

namespace kov::tokens {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Positions are 32-bit. A piece longer than this (no input of this program
// comes near it) is merged in slices of this size.
constexpr size_t kMaxPiece = size_t(1) << 31;

// Scratch arrays kept per thread between long pieces; anything grown past
// this many entries is released after use so one huge input does not pin
// its memory.
constexpr size_t kKeepEntries = size_t(1) << 20;

// The parts of a long piece as a doubly linked list over byte positions: a
// live part starting at i spans [i, next[i]); pairRank[i] is the rank of
// that part joined with the following one, kNoRank when there is none or
// the part is gone.
struct Chain {
    std::vector<uint32_t> next, prev, pairRank;

    void init(const Ranks& ranks, const char* s, uint32_t n) {
        next.resize(n);
        prev.resize(n);
        pairRank.resize(n);
        for (uint32_t i = 0; i < n; ++i) {
            next[i] = i + 1;
            prev[i] = i - 1;  // kNone for the first
            pairRank[i] = i + 1 < n ? ranks.find(s + i, 2) : kNoRank;
        }
    }

    // Joins the part at pos with the next one, recomputes the two pair ranks
    // that changed and hands each new pair to push(position, rank).
    template <class Push>
    void join(const Ranks& ranks, const char* s, uint32_t n, uint32_t pos, Push&& push) {
        uint32_t gone = next[pos];
        uint32_t after = next[gone];
        pairRank[gone] = kNoRank;
        next[pos] = after;
        if (after < n) prev[after] = pos;
        uint32_t r = after < n ? ranks.find(s + pos, next[after] - pos) : kNoRank;
        pairRank[pos] = r;
        if (r != kNoRank) push(pos, r);
        uint32_t before = prev[pos];
        if (before != kNone) {
            uint32_t rb = ranks.find(s + before, after - before);
            pairRank[before] = rb;
            if (rb != kNoRank) push(before, rb);
        }
    }

    size_t emit(const Ranks& ranks, const char* s, uint32_t n, std::vector<uint32_t>* ids) const {
        size_t count = 0;
        for (uint32_t i = 0; i < n; i = next[i]) {
            ++count;
            if (ids) ids->push_back(ranks.find(s + i, next[i] - i));
        }
        return count;
    }

    void trim() {
        if (next.capacity() > kKeepEntries) {
            next = {};
            prev = {};
            pairRank = {};
        }
    }
};

struct BucketScratch {
    Chain chain;
    std::vector<uint32_t> bucketOf;               // rank -> bucket index, kNone when none
    std::vector<std::vector<uint32_t>> buckets;   // positions waiting, per bucket
    std::vector<uint32_t> freeBuckets;
    std::vector<uint32_t> rankHeap;               // ranks that have a bucket, min-heap

    uint32_t bucketFor(uint32_t rank) {
        uint32_t b = bucketOf[rank];
        if (b != kNone) return b;
        if (freeBuckets.empty()) {
            b = uint32_t(buckets.size());
            buckets.emplace_back();
        } else {
            b = freeBuckets.back();
            freeBuckets.pop_back();
        }
        bucketOf[rank] = b;
        rankHeap.push_back(rank);
        std::push_heap(rankHeap.begin(), rankHeap.end(), std::greater<>());
        return b;
    }

    void release(uint32_t rank) {
        uint32_t b = bucketOf[rank];
        bucketOf[rank] = kNone;
        buckets[b].clear();
        if (buckets[b].capacity() > kKeepEntries) buckets[b] = {};
        freeBuckets.push_back(b);
    }

    // Leaves every bucket empty and free, ready for the next piece.
    void reset() {
        for (uint32_t r : rankHeap) release(r);
        rankHeap.clear();
        chain.trim();
    }
};

BucketScratch& bucketScratch(const Ranks& ranks) {
    thread_local BucketScratch scratch;
    if (scratch.bucketOf.size() < ranks.rankLimit()) scratch.bucketOf.assign(ranks.rankLimit(), kNone);
    return scratch;
}

struct Part {
    uint32_t start;
    uint32_t rank;  // of this part joined with the next
};

}  // namespace

size_t mergeQuadratic(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids) {
    const char* s = piece.data();
    size_t n = piece.size();
    if (n < 2) {
        if (n == 1 && ids) ids->push_back(ranks.byteRank(static_cast<unsigned char>(s[0])));
        return n;
    }
    Part local[kShortPiece + 1];
    std::vector<Part> big;
    Part* parts = local;
    if (n > kShortPiece) {
        big.resize(n + 1);
        parts = big.data();
    }
    for (size_t i = 0; i + 1 < n; ++i) parts[i] = {uint32_t(i), ranks.find(s + i, 2)};
    parts[n - 1] = {uint32_t(n - 1), kNoRank};
    parts[n] = {uint32_t(n), kNoRank};
    size_t m = n + 1;  // entries, the last one marking the end
    // The rank of part i joined with part i + 1, read before part i + 1 goes.
    auto joinedRank = [&](size_t i) {
        return i + 3 < m ? ranks.find(s + parts[i].start, parts[i + 3].start - parts[i].start) : kNoRank;
    };
    for (;;) {
        uint32_t best = kNoRank;
        size_t at = 0;
        for (size_t i = 0; i + 2 < m; ++i) {
            if (parts[i].rank < best) {
                best = parts[i].rank;
                at = i;
            }
        }
        if (best == kNoRank) break;
        if (at > 0) parts[at - 1].rank = joinedRank(at - 1);
        parts[at].rank = joinedRank(at);
        std::memmove(parts + at + 1, parts + at + 2, (m - at - 2) * sizeof(Part));
        --m;
    }
    if (ids) {
        for (size_t i = 0; i + 1 < m; ++i) ids->push_back(ranks.find(s + parts[i].start, parts[i + 1].start - parts[i].start));
    }
    return m - 1;
}

std::optional<size_t> mergeBuckets(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids) {
    const char* s = piece.data();
    auto n = uint32_t(piece.size());
    BucketScratch& sc = bucketScratch(ranks);
    Chain& chain = sc.chain;
    chain.init(ranks, s, n);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (chain.pairRank[i] != kNoRank) sc.buckets[sc.bucketFor(chain.pairRank[i])].push_back(i);
    }
    bool monotone = true;
    while (!sc.rankHeap.empty() && monotone) {
        std::pop_heap(sc.rankHeap.begin(), sc.rankHeap.end(), std::greater<>());
        uint32_t rank = sc.rankHeap.back();
        sc.rankHeap.pop_back();
        // Pairs arrive in runs of rising position; equal ranks merge left first.
        uint32_t b = sc.bucketOf[rank];
        if (!std::is_sorted(sc.buckets[b].begin(), sc.buckets[b].end())) {
            std::sort(sc.buckets[b].begin(), sc.buckets[b].end());
        }
        auto push = [&](uint32_t pos, uint32_t r) {
            if (r <= rank) {
                monotone = false;
                return;
            }
            sc.buckets[sc.bucketFor(r)].push_back(pos);
        };
        // The bucket's vector may move while new buckets are made, so index it.
        for (size_t k = 0; k < sc.buckets[b].size() && monotone; ++k) {
            uint32_t pos = sc.buckets[b][k];
            if (chain.pairRank[pos] != rank) continue;  // joined or changed since
            chain.join(ranks, s, n, pos, push);
        }
        sc.release(rank);
    }
    std::optional<size_t> result;
    if (monotone) result = chain.emit(ranks, s, n, ids);
    sc.reset();
    return result;
}

size_t mergeHeap(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids) {
    const char* s = piece.data();
    auto n = uint32_t(piece.size());
    Chain chain;
    chain.init(ranks, s, n);
    std::vector<uint64_t> keys;
    keys.reserve(n);
    for (uint32_t i = 0; i + 1 < n; ++i) {
        if (chain.pairRank[i] != kNoRank) keys.push_back(uint64_t(chain.pairRank[i]) << 32 | i);
    }
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> heap(std::greater<>(), std::move(keys));
    auto push = [&](uint32_t pos, uint32_t r) { heap.push(uint64_t(r) << 32 | pos); };
    while (!heap.empty()) {
        uint64_t key = heap.top();
        heap.pop();
        auto rank = uint32_t(key >> 32);
        auto pos = uint32_t(key);
        if (chain.pairRank[pos] != rank) continue;  // joined or changed since
        chain.join(ranks, s, n, pos, push);
    }
    return chain.emit(ranks, s, n, ids);
}

size_t mergePiece(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids) {
    if (piece.size() <= kShortPiece) return mergeQuadratic(ranks, piece, ids);
    if (piece.size() > kMaxPiece) {
        size_t count = 0;
        for (size_t at = 0; at < piece.size(); at += kMaxPiece) count += mergePiece(ranks, piece.substr(at, kMaxPiece), ids);
        return count;
    }
    if (auto count = mergeBuckets(ranks, piece, ids)) return *count;
    return mergeHeap(ranks, piece, ids);
}

}  // namespace kov::tokens
