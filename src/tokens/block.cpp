/*
 * Hands out raw memory. Blocks under 2 MiB come from plain malloc; larger ones are rounded up to
 * whole 2 MiB, aligned to it and given a huge-page hint. growBlock resizes with realloc and
 * advises the page-aligned inside, and freeBlock releases either kind.
 */
#include "tokens/block.hpp"

#include <cstdint>
#include <cstdlib>

#include <sys/mman.h>

namespace kov::tokens {

namespace {
constexpr size_t kHugePage = size_t(2) << 20;
constexpr uintptr_t kPage = 4096;
}

void* allocateBlock(size_t bytes) {
    if (bytes == 0) return nullptr;
    if (bytes < kHugePage) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // aligned_alloc needs a size that is a multiple of the alignment, so 3 MiB becomes 4 MiB.
    size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = std::aligned_alloc(kHugePage, rounded);
    if (!p) throw std::bad_alloc();
    // Advice only: without huge pages the block works the same.
    (void)madvise(p, rounded, MADV_HUGEPAGE);
    return p;
}

void freeBlock(void* p) { std::free(p); }

void* growBlock(void* p, size_t bytes) {
    void* q = std::realloc(p, bytes);
    if (!q) throw std::bad_alloc();
    if (bytes >= kHugePage) {
        // Advise the whole pages inside the block.
        auto begin = (reinterpret_cast<uintptr_t>(q) + kPage - 1) & ~(kPage - 1);
        auto end = (reinterpret_cast<uintptr_t>(q) + bytes) & ~(kPage - 1);
        if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return q;
}

}  // namespace kov::tokens
