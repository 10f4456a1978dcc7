// A counting semaphore whose wait a cancellation token can cut short.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kov::gonka {

class Semaphore {
public:
    explicit Semaphore(int slots) : free_(slots) {}
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Takes a slot, waiting until one is free; the token's error when it
    // fires first (then no slot is taken).
    Status acquire(const Context& ctx) {
        auto reg = ctx.onCancel([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        while (free_ == 0) {
            if (auto err = ctx.err()) return *err;
            if (auto dl = ctx.deadline()) {
                cv_.wait_until(lock, *dl);
            } else {
                cv_.wait(lock);
            }
        }
        if (auto err = ctx.err()) return *err;
        --free_;
        return {};
    }

    void release() {
        {
            std::lock_guard lock(mu_);
            ++free_;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int free_;
};

// Gives the slot back when the scope ends.
class SemaphoreSlot {
public:
    explicit SemaphoreSlot(Semaphore& s) : s_(s) {}
    ~SemaphoreSlot() { s_.release(); }
    SemaphoreSlot(const SemaphoreSlot&) = delete;
    SemaphoreSlot& operator=(const SemaphoreSlot&) = delete;

private:
    Semaphore& s_;
};

}  // namespace kov::gonka
