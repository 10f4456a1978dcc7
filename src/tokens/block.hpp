// Arrays for the big scratch and table memory of counting.
//
// Blocks of 2 MiB and more are aligned to 2 MiB and marked for transparent
// huge pages: touching fresh 4 KiB pages one by one costs more than the
// counting itself on some virtual machines, and a megabyte-long piece needs
// tens of megabytes of scratch.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace kov::tokens {

void* allocateBlock(size_t bytes);  // throws std::bad_alloc
void freeBlock(void* p);
// Resizes a block from allocateBlock's malloc range or growBlock (or nullptr),
// keeping its contents; big
// blocks grow by remapping, without copying. Throws std::bad_alloc.
void* growBlock(void* p, size_t bytes);

// A fixed-length array of trivially copyable T in one block.
template <class T>
class BlockArray {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    BlockArray() = default;
    explicit BlockArray(size_t n) : data_(static_cast<T*>(allocateBlock(n * sizeof(T)))), size_(n) {}
    BlockArray(BlockArray&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    BlockArray& operator=(BlockArray&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        return *this;
    }
    BlockArray(const BlockArray&) = delete;
    BlockArray& operator=(const BlockArray&) = delete;
    ~BlockArray() { freeBlock(data_); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    size_t size() const { return size_; }
    T& operator[](size_t i) { return data_[i]; }
    const T& operator[](size_t i) const { return data_[i]; }

    // A longer array with the same first elements; the rest uninitialised.
    void grow(size_t n) {
        BlockArray bigger(n);
        if (size_) std::memcpy(bigger.data_, data_, size_ * sizeof(T));
        *this = std::move(bigger);
    }

private:
    T* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace kov::tokens
