// The observed source's detection state follows its inner source: a failed
// start, events handed on, an end while the service runs, and a stop.
#include "health/observed_source.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/channel.h"

namespace kestrom::health {
namespace {

// A source whose start fails while `fail` is set, and otherwise hands out
// the channel the test feeds and closes.
class scriptedSource : public events::Source {
 public:
  base::Result<std::shared_ptr<events::EventChannel>> Events(const base::Context&) override {
    if (fail) return base::Error::New("subscribe Security: RPC server unavailable");
    ch = std::make_shared<events::EventChannel>(0);
    return ch;
  }
  std::string Name() const override { return "rdp"; }
  std::atomic<bool> fail{false};
  std::shared_ptr<events::EventChannel> ch;
};

TEST(ObservedSourceTest, StateFollowsStartsEventsAndEnds) {
  auto inner = std::make_shared<scriptedSource>();
  std::atomic<int64_t> now{100};
  ObservedSource obs(inner, "Security log", true, [&] { return now.load(); });
  EXPECT_FALSE(obs.State().subscribed);

  inner->fail = true;
  EXPECT_FALSE(obs.Events(base::Context()).ok());
  now = 105;
  EXPECT_FALSE(obs.Events(base::Context()).ok());  // the streak keeps its start
  SourceHealth s = obs.State();
  EXPECT_FALSE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 100);
  EXPECT_EQ(s.last_error, "subscribe Security: RPC server unavailable");

  inner->fail = false;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto out = obs.Events(ctx);
  ASSERT_TRUE(out.ok());
  s = obs.State();
  EXPECT_TRUE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 0);
  EXPECT_EQ(s.last_error, "");
  EXPECT_EQ(s.log, "Security log");

  now = 200;
  ASSERT_TRUE(inner->ch->Send(ctx, events::Event{"203.0.113.5", "rdp", 10, 200}));
  std::optional<events::Event> ev = (*out)->Recv(ctx);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->IP, "203.0.113.5");
  EXPECT_EQ(obs.State().last_record_time, 200);

  // The reader ends while the service runs: detection has stopped.
  now = 300;
  inner->ch->Close();
  EXPECT_FALSE((*out)->Recv(ctx).has_value());  // closed after the state is set
  s = obs.State();
  EXPECT_FALSE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 300);
  EXPECT_EQ(s.last_error, "the reader ended");
  cancel();
}

// Started again after every end, as its retrying wrapper does: each start
// is subscribed again and each end a failure, however many there are.
TEST(ObservedSourceTest, ManyRestartsEachSeenAsTheyHappen) {
  auto inner = std::make_shared<scriptedSource>();
  std::atomic<int64_t> now{1};
  ObservedSource obs(inner, "Security log", true, [&] { return now.load(); });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  for (int i = 0; i < 200; ++i) {
    auto out = obs.Events(ctx);
    ASSERT_TRUE(out.ok());
    ASSERT_TRUE(obs.State().subscribed) << i;
    now = 10 + i;
    inner->ch->Close();
    ASSERT_FALSE((*out)->Recv(ctx).has_value());
    SourceHealth s = obs.State();
    ASSERT_FALSE(s.subscribed) << i;
    ASSERT_EQ(s.retrying_since, 10 + i) << i;
  }
  cancel();
}

TEST(ObservedSourceTest, AStopIsNotAFailure) {
  auto inner = std::make_shared<scriptedSource>();
  ObservedSource obs(inner, "Security log", true, [] { return int64_t{7}; });
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto out = obs.Events(ctx);
  ASSERT_TRUE(out.ok());
  cancel();
  EXPECT_FALSE((*out)->Recv(base::Context()).has_value());
  SourceHealth s = obs.State();
  EXPECT_FALSE(s.subscribed);
  EXPECT_EQ(s.retrying_since, 0);
  EXPECT_EQ(s.last_error, "");
}

}  // namespace
}  // namespace kestrom::health
