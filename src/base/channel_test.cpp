#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kestrom::base {
namespace {

using std::chrono::milliseconds;

TEST(ChannelTest, ZeroCapacitySendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(Context(), 1));
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(sent.load());  // nobody has taken it yet
  auto v = ch.Recv(Context());
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 1);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(ChannelTest, OrderIsKeptAcrossHandOffs) {
  Channel<int> ch;
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(ch.Send(Context(), i));
    ch.Close();
  });
  std::vector<int> got;
  while (auto v = ch.Recv(Context())) got.push_back(*v);
  sender.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChannelTest, CancelledSendIsNotDelivered) {
  Channel<int> ch;
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(30));
  EXPECT_FALSE(ch.Send(ctx, 7));  // no receiver: gives up at the deadline
  EXPECT_FALSE(ch.TryRecv().has_value());  // and the value was withdrawn
  cancel();
}

TEST(ChannelTest, CloseWakesReceiverAndFailsSenders) {
  Channel<int> ch;
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ch.Close();
  });
  EXPECT_FALSE(ch.Recv(Context()).has_value());
  closer.join();
  EXPECT_FALSE(ch.Send(Context(), 1));
  EXPECT_TRUE(ch.closed());
}

TEST(ChannelTest, CloseWakesBlockedSender) {
  Channel<int> ch;
  std::thread closer([&] {
    std::this_thread::sleep_for(milliseconds(20));
    ch.Close();
  });
  EXPECT_FALSE(ch.Send(Context(), 1));
  closer.join();
}

TEST(ChannelTest, RecvGivesUpWhenContextEnds) {
  Channel<int> ch;
  auto [ctx, cancel] = WithCancel(Context());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    cancel();
  });
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  t.join();
}

TEST(ChannelTest, BufferedDrainsAfterClose) {
  Channel<std::string> ch(2);
  EXPECT_TRUE(ch.Send(Context(), "a"));
  EXPECT_TRUE(ch.Send(Context(), "b"));
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(20));
  EXPECT_FALSE(ch.Send(ctx, "c"));  // full
  ch.Close();
  EXPECT_EQ(*ch.Recv(Context()), "a");
  EXPECT_EQ(*ch.Recv(Context()), "b");
  EXPECT_FALSE(ch.Recv(Context()).has_value());
  cancel();
}

TEST(ChannelTest, ManySendersManyReceivers) {
  Channel<int> ch;
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < 4; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 1; i <= 250; ++i) ASSERT_TRUE(ch.Send(Context(), s * 1000 + i));
    });
  }
  std::vector<std::thread> receivers;
  std::atomic<int> count{0};
  for (int r = 0; r < 3; ++r) {
    receivers.emplace_back([&] {
      while (auto v = ch.Recv(Context())) {
        sum += *v;
        ++count;
      }
    });
  }
  for (auto& t : threads) t.join();
  ch.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(count.load(), 1000);
  long want = 0;
  for (int s = 0; s < 4; ++s)
    for (int i = 1; i <= 250; ++i) want += s * 1000 + i;
  EXPECT_EQ(sum.load(), want);
}

}  // namespace
}  // namespace kestrom::base
