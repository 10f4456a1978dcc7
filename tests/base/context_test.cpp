/*
 * Tests base::Context: cancellation reaching down the tree of derived contexts, deadline
 * inheritance, sleeping that wakes on cancel or deadline, and how long onCancel registrations
 * last.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.hpp"

namespace kov::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenButNotParents) {
    auto root = Context::background();
    auto parent = root.withCancel();
    // child has its own hour-long timeout but still ends when its parent is cancelled.
    auto child = parent.withTimeout(1h);
    auto grandchild = child.withCancel();
    EXPECT_FALSE(grandchild.done());
    parent.cancel();
    EXPECT_TRUE(child.done());
    ASSERT_TRUE(grandchild.err().has_value());
    EXPECT_EQ(grandchild.err()->message(), "context canceled");
    EXPECT_TRUE(is(*grandchild.err(), kCanceled));
    EXPECT_FALSE(root.done());
    // Deriving from a cancelled context gives a cancelled one.
    EXPECT_TRUE(parent.withCancel().done());
}

TEST(Context, DeadlineIsInheritedAndReported) {
    auto parent = Context::background().withTimeout(20ms);
    auto child = parent.withTimeout(1h);
    ASSERT_TRUE(child.deadline().has_value());
    // The hour the child asked for ends later than the parent's 20ms, so the child keeps the
    // parent's earlier deadline.
    EXPECT_EQ(*child.deadline(), *parent.deadline());
    // The sleep ends with an error after about 20ms, when the inherited deadline passes, not after
    // 10s.
    auto slept = child.sleepFor(10s);
    ASSERT_FALSE(slept.ok());
    EXPECT_EQ(slept.error().message(), "context deadline exceeded");
    EXPECT_TRUE(child.deadlineExceeded());
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
    auto ctx = Context::background().withCancel();
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        ctx.cancel();
    });
    auto slept = ctx.sleepFor(1h);
    t.join();
    ASSERT_FALSE(slept.ok());
    EXPECT_TRUE(is(slept.error(), kCanceled));
}

TEST(Context, CallbacksRunOnceAndNotAfterRegistrationEnds) {
    auto ctx = Context::background().withCancel();
    int fired = 0, dropped = 0;
    auto keep = ctx.onCancel([&] { ++fired; });
    { auto gone = ctx.onCancel([&] { ++dropped; }); }
    ctx.cancel();
    ctx.cancel();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(dropped, 0);
    auto late = ctx.onCancel([&] { ++fired; });
    // Registering on a context that is already cancelled runs the callback at once.
    EXPECT_EQ(fired, 2);
}

TEST(Context, ReassigningARegistrationEndsTheOldOne) {
    auto a = Context::background().withCancel();
    auto b = Context::background().withCancel();
    int fromA = 0, fromB = 0;
    auto reg = a.onCancel([&] { ++fromA; });
    reg = b.onCancel([&] { ++fromB; });
    // Assigning a new registration ends the old one, and the empty one ends the last, so neither
    // callback fires.
    reg = Context::Registration();
    a.cancel();
    b.cancel();
    EXPECT_EQ(fromA, 0);
    EXPECT_EQ(fromB, 0);
}

}  // namespace
}  // namespace kov::base
