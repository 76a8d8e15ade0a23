#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kestrom::base {
namespace {

using std::chrono::milliseconds;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().ok());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.WaitFor(milliseconds(5)));
}

TEST(ContextTest, CancelEndsChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  EXPECT_FALSE(parent.Done());
  cancel_parent();
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Err().Is(Canceled()));
  cancel_grandchild();
}

TEST(ContextTest, ParentCancelReachesWaitingChild) {
  auto [parent, cancel] = WithCancel(Context());
  auto [child, cancel_child] = WithTimeout(parent, std::chrono::hours(1));
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  auto start = Clock::now();
  child.Wait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(child.Err().Is(Canceled()));
  t.join();
  cancel_child();
}

TEST(ContextTest, DeadlineFiresAndIsInherited) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(30));
  auto [child, cancel_child] = WithCancel(ctx);
  ASSERT_TRUE(child.Deadline().has_value());
  EXPECT_EQ(*child.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(child.WaitFor(milliseconds(5000)));
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // A later deadline in a child does not extend the parent's.
  auto [late, cancel_late] = WithTimeout(Context(), milliseconds(20));
  auto [later, cancel_later] = WithTimeout(late, std::chrono::hours(1));
  EXPECT_EQ(*later.Deadline(), *late.Deadline());
  cancel();
  cancel_child();
  cancel_late();
  cancel_later();
}

TEST(ContextTest, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = WithDeadline(Context(), Clock::now() - milliseconds(1));
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  cancel();
}

TEST(ContextTest, OnDoneRunsOnceAndRegistrationRemoves) {
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<int> fired{0}, removed{0};
  auto reg = ctx.OnDone([&] { ++fired; });
  {
    auto gone = ctx.OnDone([&] { ++removed; });
  }
  cancel();
  cancel();
  EXPECT_EQ(fired.load(), 1);
  EXPECT_EQ(removed.load(), 0);
  int late = 0;
  auto after = ctx.OnDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, SleepForStopsEarly) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(20));
  auto start = Clock::now();
  EXPECT_FALSE(SleepFor(ctx, std::chrono::seconds(30)));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(SleepFor(Context(), milliseconds(1)));
  cancel();
}

TEST(ContextTest, ManyShortLivedChildrenDoNotAccumulate) {
  auto [parent, cancel] = WithCancel(Context());
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel_child] = WithCancel(parent);
    cancel_child();
  }
  std::atomic<int> fired{0};
  auto reg = parent.OnDone([&] { ++fired; });
  cancel();
  EXPECT_EQ(fired.load(), 1);
}

}  // namespace
}  // namespace kestrom::base
