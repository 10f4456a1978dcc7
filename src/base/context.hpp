// Cancellation tokens with optional deadlines, derived from a parent.
//
// Cancelling a context cancels every context derived from it. A deadline
// never fires callbacks by itself: everything that waits takes the deadline
// into its own wait (see sleepFor and the process runner), and done()/err()
// report it as soon as it has passed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.hpp"

namespace kov::base {

inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

class Context {
public:
    struct State;

    // The root of every tree: never cancelled, no deadline.
    static Context background();

    Context withCancel() const;
    Context withDeadline(SteadyTime deadline) const;
    Context withTimeout(SteadyClock::duration timeout) const;

    // Cancels this context and everything derived from it. Idempotent.
    void cancel() const;

    bool done() const;
    // Why the context ended: "context canceled" or "context deadline exceeded".
    std::optional<Error> err() const;
    // ok while the context is live, its error once it ended.
    Status check() const;
    std::optional<SteadyTime> deadline() const;
    // True when the deadline (if any) has passed; a cancel does not count.
    bool deadlineExceeded() const;

    // Waits for the duration; returns the context's error if it ends first.
    Status sleepFor(SteadyClock::duration d) const;

    // Calls fn once when the context is cancelled (at once if it already is).
    // The registration ends when the returned handle is destroyed.
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();

    private:
        friend class Context;
        void release();
        State* state_ = nullptr;
        std::shared_ptr<void> keep_;
        uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

private:
    explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
};

}  // namespace kov::base

namespace kov {
using base::Context;
}
