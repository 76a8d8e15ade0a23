// The hub under concurrent registration, notification and removal: every
// waiter registered before a notification of its agent is woken exactly
// once (or sees Fired) and none is woken twice. (A Notify that took a
// waiter just before its removal may still call its wake function once
// afterwards; the server's wake function only posts a timer cancel, which
// is harmless then.)
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "cabinet/hub/hub.h"

namespace kestrom::cabinet {
namespace {

TEST(HubTest, NotifyWakesTheAgentsWaitersOnce) {
  Hub hub;
  int a = 0, b = 0;
  auto wa = hub.Register("a", [&] { ++a; });
  auto wb = hub.Register("b", [&] { ++b; });
  EXPECT_EQ(hub.Held(), 2u);
  hub.Notify("a");
  hub.Notify("a");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(wa->Fired());
  EXPECT_FALSE(wb->Fired());
  hub.Notify("*");
  EXPECT_EQ(b, 1);
  hub.Unregister(wa);
  hub.Unregister(wb);
  EXPECT_EQ(hub.Held(), 0u);
  hub.Notify("*");
  EXPECT_EQ(a + b, 2);
}

TEST(HubTest, ConcurrentRegistrationNotificationAndRemoval) {
  // Invariant: a waiter whose registration happened before a Notify of its
  // agent began is Fired afterwards, and its wake function ran at most
  // once.
  Hub hub;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> double_wakes{0}, missed{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < kRounds; ++i) {
        const std::string agent = "agent" + std::to_string(rng() % 3);
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto w = hub.Register(agent, [calls, &double_wakes] {
          if (calls->fetch_add(1) > 0) ++double_wakes;
        });
        switch (rng() % 3) {
          case 0:
            hub.Notify(agent);
            if (!w->Fired()) ++missed;
            break;
          case 1:
            hub.Notify("*");
            if (!w->Fired()) ++missed;
            break;
          default:
            break;
        }
        hub.Unregister(w);
      }
    });
  }
  threads.clear();
  EXPECT_EQ(double_wakes.load(), 0);
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(hub.Held(), 0u);
}

}  // namespace
}  // namespace kestrom::cabinet
