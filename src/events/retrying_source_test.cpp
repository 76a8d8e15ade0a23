// The source wrapper that brings a failed or ended live source back.
#include "events/retrying_source.h"

#include <gtest/gtest.h>

#include <deque>
#include <variant>

#include "testing/log/captured_log.h"

namespace kestrom::events {
namespace {

using namespace std::chrono_literals;

// Each Events() call takes the next step of a script: an error, or events
// handed over and then the channel closed (the source ended) or kept open
// until ctx ends.
struct Step {
  base::Error error;
  std::vector<Event> events;
  bool stays_open = false;
};

class scriptedSource : public Source {
 public:
  explicit scriptedSource(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}
  ~scriptedSource() override {
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.clear();
  }
  base::Result<std::shared_ptr<EventChannel>> Events(const base::Context& ctx) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++calls_;
    if (steps_.empty()) return base::Error::New("script exhausted");
    Step step = steps_.front();
    steps_.pop_front();
    if (!step.error.ok()) return step.error;
    auto ch = std::make_shared<EventChannel>(0);
    tasks_.emplace_back([ctx, ch, step] {
      for (const Event& e : step.events) {
        if (!ch->Send(ctx, e)) break;
      }
      if (step.stays_open) ctx.Wait();
      ch->Close();
    });
    return ch;
  }
  std::string Name() const override { return "scripted"; }
  int Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  int calls_ = 0;
  std::vector<std::jthread> tasks_;
};

Event ev(const std::string& ip) { return Event{ip, "rdp", 10, 0}; }

constexpr RetryPolicy kFast{1ms, 4ms, 5};

// Each test ends the context before its source goes out of scope (the
// source's destructor waits for its task).
class RetryingSourceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    cancel_();
    src_.reset();
  }
  RetryingSource& Make(std::shared_ptr<Source> inner, RetryPolicy policy) {
    src_ = std::make_unique<RetryingSource>(std::move(inner), log_.logf(), policy);
    return *src_;
  }
  std::unique_ptr<RetryingSource> src_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Context());
  base::Context& ctx_ = cc_.first;
  base::CancelFunc& cancel_ = cc_.second;
  testing::CapturedLog log_;
};

TEST_F(RetryingSourceTest, SourceThatFailsToStartIsStartedAgainAndLoggedOncePerStreak) {
  auto inner = std::make_shared<scriptedSource>(std::vector<Step>{
      {base::Error::New("event log not running"), {}, false},
      {base::Error::New("event log not running"), {}, false},
      {{}, {ev("203.0.113.1")}, true}});
  RetryingSource& src = Make(inner, kFast);
  auto ch = src.Events(ctx_);
  ASSERT_TRUE(ch.ok());
  auto got = (*ch)->Recv(ctx_);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->IP, "203.0.113.1");
  EXPECT_EQ(inner->Calls(), 3);
  ASSERT_TRUE(log_.WaitForLine("source scripted is running again"));
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "source scripted failed to start: event log not running (retrying)",
                              "source scripted is running again"}));
  cancel_();
  EXPECT_FALSE((*ch)->Recv(base::Context()).has_value()) << "closed once ctx ended";
}

TEST_F(RetryingSourceTest, SourceThatEndsIsStartedAgain) {
  auto inner = std::make_shared<scriptedSource>(std::vector<Step>{
      {{}, {ev("203.0.113.1")}, false},  // delivers one event, then its reader dies
      {{}, {ev("203.0.113.2")}, true}});
  RetryingSource& src = Make(inner, kFast);
  auto ch = src.Events(ctx_);
  ASSERT_TRUE(ch.ok());
  EXPECT_EQ((*ch)->Recv(ctx_)->IP, "203.0.113.1");
  EXPECT_EQ((*ch)->Recv(ctx_)->IP, "203.0.113.2");
  ASSERT_TRUE(log_.WaitForLine("source scripted is running again"));
  EXPECT_EQ(log_.Count("source scripted ended; starting it again"), 1u);
}

TEST_F(RetryingSourceTest, GivesUpAfterTheBoundAndClosesItsChannel) {
  std::vector<Step> failing(10, Step{base::Error::New("no such channel"), {}, false});
  auto inner = std::make_shared<scriptedSource>(failing);
  RetryingSource& src = Make(inner, kFast);
  auto ch = src.Events(ctx_);
  ASSERT_TRUE(ch.ok());
  EXPECT_FALSE((*ch)->Recv(ctx_).has_value());
  EXPECT_EQ(inner->Calls(), kFast.give_up_after);
  EXPECT_EQ(log_.Count("source scripted failed to start: "), 1u);
  EXPECT_TRUE(log_.Contains("source scripted failed to start 5 times; giving up: no such channel"));
}

TEST_F(RetryingSourceTest, CancelDuringTheWaitEndsAtOnce) {
  auto inner = std::make_shared<scriptedSource>(
      std::vector<Step>{{base::Error::New("down"), {}, false}});
  RetryingSource& src = Make(inner, RetryPolicy{std::chrono::hours(1), std::chrono::hours(1), 0});
  auto ch = src.Events(ctx_);
  ASSERT_TRUE(ch.ok());
  ASSERT_TRUE(log_.WaitForLine("source scripted failed to start"));
  cancel_();
  EXPECT_FALSE((*ch)->Recv(base::Context()).has_value());
}

}  // namespace
}  // namespace kestrom::events
