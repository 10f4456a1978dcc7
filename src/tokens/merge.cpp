#include "tokens/merge.hpp"

#include <algorithm>
#include <functional>
#include <queue>

#include "tokens/block.hpp"

namespace kov::tokens {
namespace {

constexpr uint32_t kNone = UINT32_MAX;

// Positions are 32-bit. A piece longer than this (no input of this program
// comes near it) is merged in slices of this size.
constexpr size_t kMaxPiece = size_t(1) << 31;

// Scratch kept per thread between long pieces, so the next one does not
// allocate again: at most this many nodes and this many bucket entries
// (12 MiB); anything more is released after the piece.
constexpr size_t kKeepEntries = size_t(1) << 20;

// One byte position of a long piece. A live part starting there spans len
// bytes and follows a part of prevLen bytes (0 for the first part); rank is
// the rank of the part joined with the next one, kNoRank when there is none
// or when the position is no longer the start of a part. Every part is a
// token or a single byte, so lengths fit in a byte (the table holds no token
// longer than 255 bytes).
struct Node {
    uint32_t rank;
    uint8_t len;
    uint8_t prevLen;
};
static_assert(sizeof(Node) == 8);

// Sets up the single-byte parts; push(position, rank) receives every pair
// that is a token.
template <class Push>
void initNodes(Node* node, const Ranks& ranks, const char* s, uint32_t n, Push&& push) {
    for (uint32_t i = 0; i + 1 < n; ++i) {
        uint32_t r = ranks.find(s + i, 2);
        node[i] = {r, 1, uint8_t(i > 0)};
        if (r != kNoRank) push(i, r);
    }
    node[n - 1] = {kNoRank, 1, uint8_t(n > 1)};
}

// Joins the part at pos with the next one, recomputes the two pair ranks
// that changed and hands each new pair to push(position, rank).
template <class Push>
inline void join(Node* node, const Ranks& ranks, const char* s, uint32_t n, uint32_t pos, Push&& push) {
    uint32_t gone = pos + node[pos].len;
    uint32_t len = node[pos].len + node[gone].len;  // a token, so at most 255
    node[gone].rank = kNoRank;
    node[pos].len = uint8_t(len);
    uint32_t after = pos + len;
    uint32_t r = kNoRank;
    if (after < n) {
        node[after].prevLen = uint8_t(len);
        r = ranks.find(s + pos, len + node[after].len);
    }
    node[pos].rank = r;
    if (r != kNoRank) push(pos, r);
    if (uint32_t prevLen = node[pos].prevLen) {
        uint32_t before = pos - prevLen;
        uint32_t rb = ranks.find(s + before, prevLen + len);
        node[before].rank = rb;
        if (rb != kNoRank) push(before, rb);
    }
}

size_t emitParts(const Node* node, const Ranks& ranks, const char* s, uint32_t n, std::vector<uint32_t>* ids) {
    size_t count = 0;
    for (uint32_t i = 0; i < n; i += node[i].len) {
        ++count;
        if (ids) ids->push_back(ranks.find(s + i, node[i].len));
    }
    return count;
}

// Bucket storage: fixed-size chunks carved from 2 MiB slabs, returned to a
// free list when their bucket has been worked, so a long piece needs about
// as much of it as it has pairs waiting at once.
constexpr size_t kChunk = 256;                      // positions per chunk
constexpr size_t kSlabChunks = (size_t(2) << 20) / (kChunk * sizeof(uint32_t));

struct ChunkPool {
    std::vector<BlockArray<uint32_t>> slabs;
    std::vector<uint32_t*> free;

    uint32_t* take() {
        if (free.empty()) {
            slabs.emplace_back(kSlabChunks * kChunk);
            uint32_t* slab = slabs.back().data();
            for (size_t i = kSlabChunks; i-- > 0;) free.push_back(slab + i * kChunk);
        }
        uint32_t* chunk = free.back();
        free.pop_back();
        return chunk;
    }
    void give(uint32_t* chunk) { free.push_back(chunk); }
    size_t entries() const { return slabs.size() * kSlabChunks * kChunk; }
    void clear() {
        slabs.clear();
        free.clear();
    }
};

// Positions of pairs of one rank, in the order they arrived.
struct Bucket {
    std::vector<uint32_t*> chunks;
    uint32_t* tail = nullptr;  // next free entry of the last chunk
    size_t room = 0;           // entries left in the last chunk
    size_t size = 0;
    uint32_t last = 0;
    bool unsorted = false;  // a position arrived below the one before it
};

// Pairs waiting to be joined, one bucket per rank, with the ranks that have a
// bucket in a min-heap. Kept per thread: the rank-indexed array is as long
// as the table's rank range, and storage is reused from piece to piece.
struct BucketQueue {
    BlockArray<Node> nodes;
    ChunkPool pool;
    std::vector<uint32_t> bucketOf;  // rank -> bucket, kNone when none
    std::vector<Bucket> buckets;
    std::vector<uint32_t> freeBuckets;
    std::vector<uint32_t> rankHeap;
    std::vector<uint32_t> sorted;  // an unsorted bucket's positions, sorted
    std::vector<uint32_t*> working;  // chunks of the bucket being drained

    Node* nodesFor(size_t n) {
        if (nodes.size() < n) nodes = BlockArray<Node>(n);
        return nodes.data();
    }

    [[gnu::always_inline]] void push(uint32_t pos, uint32_t rank) {
        uint32_t index = bucketOf[rank];
        if (index == kNone) index = newBucket(rank);
        Bucket& b = buckets[index];
        if (b.room == 0) {
            b.tail = pool.take();
            b.chunks.push_back(b.tail);
            b.room = kChunk;
        }
        if (pos < b.last) b.unsorted = true;
        b.last = pos;
        *b.tail++ = pos;
        --b.room;
        ++b.size;
    }

    [[gnu::noinline]] uint32_t newBucket(uint32_t rank) {
        uint32_t b;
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

    uint32_t popLowestRank() {
        std::pop_heap(rankHeap.begin(), rankHeap.end(), std::greater<>());
        uint32_t rank = rankHeap.back();
        rankHeap.pop_back();
        return rank;
    }

    // Takes the bucket of rank out of the queue, so that it is safe to
    // push while working it (new pairs rank higher than it), and calls
    // visit(position) for its positions in rising order until visit returns
    // false. Its storage then goes back to the pool.
    template <class Visit>
    void drain(uint32_t rank, Visit&& visit) {
        uint32_t index = bucketOf[rank];
        bucketOf[rank] = kNone;
        Bucket& b = buckets[index];
        working.clear();
        std::swap(working, b.chunks);
        size_t size = b.size;
        bool unsorted = b.unsorted;
        b = Bucket{.chunks = std::move(b.chunks)};
        freeBuckets.push_back(index);

        auto chunkSize = [&](size_t i) { return std::min(kChunk, size - i * kChunk); };
        if (unsorted) {
            sorted.clear();
            for (size_t i = 0; i < working.size(); ++i) sorted.insert(sorted.end(), working[i], working[i] + chunkSize(i));
            std::sort(sorted.begin(), sorted.end());
            for (uint32_t pos : sorted) {
                if (!visit(pos)) break;
            }
        } else {
            bool more = true;
            for (size_t i = 0; i < working.size() && more; ++i) {
                const uint32_t* chunk = working[i];
                for (size_t k = 0, count = chunkSize(i); k < count && more; ++k) more = visit(chunk[k]);
            }
        }
        for (uint32_t* chunk : working) pool.give(chunk);
    }

    void release(uint32_t rank) {
        uint32_t index = bucketOf[rank];
        bucketOf[rank] = kNone;
        Bucket& b = buckets[index];
        for (uint32_t* chunk : b.chunks) pool.give(chunk);
        b.chunks.clear();
        b = Bucket{.chunks = std::move(b.chunks)};
        freeBuckets.push_back(index);
    }

    // Leaves every bucket empty and free, ready for the next piece, and
    // releases scratch beyond what is kept.
    void reset() {
        for (uint32_t r : rankHeap) release(r);
        rankHeap.clear();
        if (nodes.size() > kKeepEntries) nodes = {};
        if (pool.entries() > kKeepEntries) pool.clear();
        if (sorted.capacity() > kKeepEntries) sorted = {};
    }
};

BucketQueue& bucketQueue(const Ranks& ranks) {
    thread_local BucketQueue queue;
    if (queue.bucketOf.size() < ranks.rankLimit()) queue.bucketOf.assign(ranks.rankLimit(), kNone);
    return queue;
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
        // Part at joins part at + 1; the pairs on either side change. Their
        // ends are read before part at + 1 goes.
        if (at > 0) parts[at - 1].rank = ranks.find(s + parts[at - 1].start, parts[at + 2].start - parts[at - 1].start);
        parts[at].rank = at + 3 < m ? ranks.find(s + parts[at].start, parts[at + 3].start - parts[at].start) : kNoRank;
        for (size_t i = at + 1; i + 1 < m; ++i) parts[i] = parts[i + 1];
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
    BucketQueue& q = bucketQueue(ranks);
    Node* node = q.nodesFor(n);
    initNodes(node, ranks, s, n, [&](uint32_t pos, uint32_t r) { q.push(pos, r); });
    bool monotone = true;
    while (!q.rankHeap.empty() && monotone) {
        uint32_t rank = q.popLowestRank();
        auto push = [&](uint32_t pos, uint32_t r) {
            if (r <= rank) {
                monotone = false;
                return;
            }
            q.push(pos, r);
        };
        // Equal ranks join left first.
        q.drain(rank, [&](uint32_t pos) {
            if (node[pos].rank == rank) join(node, ranks, s, n, pos, push);  // else joined or changed since
            return monotone;
        });
    }
    std::optional<size_t> result;
    if (monotone) result = emitParts(node, ranks, s, n, ids);
    q.reset();
    return result;
}

size_t mergeHeap(const Ranks& ranks, std::string_view piece, std::vector<uint32_t>* ids) {
    const char* s = piece.data();
    auto n = uint32_t(piece.size());
    BlockArray<Node> nodes(n);
    Node* node = nodes.data();
    std::vector<uint64_t> keys;
    keys.reserve(n);
    initNodes(node, ranks, s, n, [&](uint32_t pos, uint32_t r) { keys.push_back(uint64_t(r) << 32 | pos); });
    std::priority_queue<uint64_t, std::vector<uint64_t>, std::greater<>> heap(std::greater<>(), std::move(keys));
    auto push = [&](uint32_t pos, uint32_t r) { heap.push(uint64_t(r) << 32 | pos); };
    while (!heap.empty()) {
        uint64_t key = heap.top();
        heap.pop();
        auto rank = uint32_t(key >> 32);
        auto pos = uint32_t(key);
        if (node[pos].rank != rank) continue;  // joined or changed since
        join(node, ranks, s, n, pos, push);
    }
    return emitParts(node, ranks, s, n, ids);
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
