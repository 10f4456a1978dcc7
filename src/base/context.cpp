/*
 * Implements trees of cancellation tokens. Each Context shares one State, guarded by its own
 * mutex. A child holds its parent strongly, so a live child keeps its ancestors alive, while a
 * parent lists its children only as weak pointers, so a cancel walks down without keeping finished
 * children alive. Cancelling swaps the callbacks and children out under the lock and runs them
 * after releasing it, so a callback may call back into the context without deadlocking. Deadlines
 * are stored but never timed: err() compares them with the clock on each call, and sleepFor waits
 * until the earlier of its duration and the deadline, woken sooner by an onCancel registration.
 */
#include "base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace kov::base {

struct Context::State {
    std::mutex mu;
    bool canceled = false;
    SteadyTime canceledAt;
    std::optional<SteadyTime> deadline;
    std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
    std::vector<std::weak_ptr<State>> children;
    // Size of the children list at which expired weak pointers are swept; it never drops below 16.
    size_t pruneAt = 16;
    std::map<uint64_t, std::function<void()>> callbacks;
    uint64_t nextID = 1;
};

namespace {

// The canceled flag makes this run once per State, so a second cancel returns at the check.
// Callbacks run in ascending id order, which is registration order, and before the children are
// cancelled.
void cancelState(const std::shared_ptr<Context::State>& s) {
    std::vector<std::weak_ptr<Context::State>> children;
    std::map<uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(s->mu);
        if (s->canceled) return;
        s->canceled = true;
        // Recorded so err() can tell whether the deadline had already passed when the cancel came.
        s->canceledAt = SteadyClock::now();
        children.swap(s->children);
        callbacks.swap(s->callbacks);
    }
    for (auto& [id, fn] : callbacks) fn();
    for (auto& w : children) {
        if (auto c = w.lock()) cancelState(c);
    }
}

// The child's deadline is the earlier of the parent's and the requested one: a parent due in 5s
// and a request for 10s give 5s. A child of an already cancelled parent is not listed in it and is
// cancelled before being returned.
std::shared_ptr<Context::State> derive(const std::shared_ptr<Context::State>& parent,
                                       std::optional<SteadyTime> deadline) {
    auto child = std::make_shared<Context::State>();
    child->parent = parent;
    bool parentCanceled = false;
    {
        std::lock_guard lock(parent->mu);
        if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
        if (parent->canceled) {
            parentCanceled = true;
        } else {
            // Long-lived parents (the engine's token) see many short children:
            // drop the dead ones whenever the list has doubled.
            if (parent->children.size() >= parent->pruneAt) {
                std::erase_if(parent->children, [](const auto& w) { return w.expired(); });
                // With 16 children of which 10 expired, 6 remain and pruneAt stays max(16, 12) =
                // 16; with 40 still alive it becomes 80.
                parent->pruneAt = std::max<size_t>(16, parent->children.size() * 2);
            }
            parent->children.push_back(child);
        }
    }
    child->deadline = deadline;
    // Runs after the parent's lock is released, since cancelState takes only the child's mutex.
    if (parentCanceled) cancelState(child);
    return child;
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const { return Context(derive(s_, std::nullopt)); }

Context Context::withDeadline(SteadyTime deadline) const { return Context(derive(s_, deadline)); }

Context Context::withTimeout(SteadyClock::duration timeout) const {
    return withDeadline(SteadyClock::now() + timeout);
}

void Context::cancel() const { cancelState(s_); }

bool Context::done() const { return err().has_value(); }

bool Context::deadlineExceeded() const {
    std::lock_guard lock(s_->mu);
    return s_->deadline && SteadyClock::now() >= *s_->deadline;
}

std::optional<Error> Context::err() const {
    std::lock_guard lock(s_->mu);
    const auto now = SteadyClock::now();
    const bool pastDeadline = s_->deadline && now >= *s_->deadline;
    // A cancel is reported unless the deadline had already passed at the moment of cancelling.
    // With a deadline at t=5 and a cancel at t=7, the result is deadline exceeded; with a cancel
    // at t=3, checked at t=8, it is canceled.
    if (s_->canceled && !(pastDeadline && *s_->deadline <= s_->canceledAt)) {
        return Error(std::string(kCanceled.name), &kCanceled);
    }
    if (pastDeadline) return Error(std::string(kDeadlineExceeded.name), &kDeadlineExceeded);
    return std::nullopt;
}

Status Context::check() const {
    if (auto e = err()) return *e;
    return {};
}

std::optional<SteadyTime> Context::deadline() const {
    std::lock_guard lock(s_->mu);
    return s_->deadline;
}

// The wait state lives in shared pointers captured by the callback. The predicate covers spurious
// wakeups and a context cancelled before the wait starts, whose callback sets fired at once. The
// registration is dropped when reg goes out of scope. A sleep cut short at the deadline returns
// kDeadlineExceeded through check(), because the clock has reached the deadline.
Status Context::sleepFor(SteadyClock::duration d) const {
    auto until = SteadyClock::now() + d;
    if (auto dl = deadline(); dl && *dl < until) until = *dl;
    auto wake = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto fired = std::make_shared<bool>(false);
    auto reg = onCancel([wake, fired] {
        std::lock_guard lock(wake->first);
        *fired = true;
        wake->second.notify_all();
    });
    {
        std::unique_lock lock(wake->first);
        wake->second.wait_until(lock, until, [&] { return *fired; });
    }
    return check();
}

Context::Registration Context::onCancel(std::function<void()> fn) const {
    Registration r;
    {
        std::lock_guard lock(s_->mu);
        // On an already cancelled context fn runs synchronously outside the lock, and the returned
        // handle is empty, so destroying it does nothing.
        if (!s_->canceled) {
            r.state_ = s_.get();
            // keep_ holds the State so that state_ stays valid until release().
            r.keep_ = s_;
            r.id_ = s_->nextID++;
            s_->callbacks.emplace(r.id_, std::move(fn));
            return r;
        }
    }
    fn();
    return r;
}

Context::Registration::Registration(Registration&& o) noexcept
    : state_(o.state_), keep_(std::move(o.keep_)), id_(o.id_) {
    // Nulling the source leaves only one handle able to erase the callback.
    o.state_ = nullptr;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
    if (this != &o) {
        release();
        state_ = o.state_;
        keep_ = std::move(o.keep_);
        id_ = o.id_;
        o.state_ = nullptr;
    }
    return *this;
}

void Context::Registration::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mu);
        // After a cancel this erase finds nothing, as cancelState has already swapped the map out.
        state_->callbacks.erase(id_);
    }
    state_ = nullptr;
    keep_.reset();
}

Context::Registration::~Registration() { release(); }

}  // namespace kov::base
