// A scripted event log for tests of the readers built on
// platform::EventLog: records are pushed as XML, wait outcomes and fetch
// errors can be queued, and every call the reader makes is recorded (with
// the size of each render buffer) so tests can check the wait/drain loop,
// buffer growth and the clean-up order in both builds.
//
// Header-only, so any test program that links the platform library can use
// it. Thread-safety: the test thread pushes and inspects while the reader
// task calls the subscription; every member is guarded by one mutex.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/eventlog/event_log.h"

namespace kestrom::testing {

class FakeEventLog : public platform::EventLog {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    base::Error subscribe_error;
    std::vector<std::string> subscriptions;           // "channel|query"
    std::deque<std::string> pending;                  // records not yet fetched
    bool signaled = false;                            // auto-reset signal
    std::deque<platform::EventWaitResult> waits;      // scripted wait outcomes
    std::deque<base::Error> next_errors;              // scripted EvtNext failures
    size_t render_failures = 0;                       // renders still to fail (RPC error)
    std::map<platform::EventRecordHandle, std::string> open;  // fetched, not closed
    platform::EventRecordHandle last = 0;
    std::vector<std::string> calls;                   // "wait", "next", "render", "close", ...
    std::vector<size_t> render_buffers;               // buffer units of each render call
    std::vector<size_t> batch_sizes;                  // slots offered to each Next
    bool closed = false;
    // Past records per channel, oldest first, for QueryRecent.
    std::map<std::string, std::vector<std::string>> history;
    std::vector<std::string> queries;                 // "channel|query" of QueryRecent
  };

  FakeEventLog() : state_(std::make_shared<State>()) {}

  // Appends a record and sets the signal.
  void Push(std::string xml) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->pending.push_back(std::move(xml));
    state_->signaled = true;
    state_->cv.notify_all();
  }
  // Appends a record without setting the signal (a missed notification).
  void PushSilently(std::string xml) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->pending.push_back(std::move(xml));
  }
  void QueueWait(platform::EventWaitResult r) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->waits.push_back(r);
    state_->cv.notify_all();
  }
  void QueueNextError(base::Error err) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->next_errors.push_back(std::move(err));
  }
  // The next `n` renders fail as over a broken connection to the service.
  void FailRenders(size_t n) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->render_failures = n;
  }
  void FailSubscribe(base::Error err) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->subscribe_error = std::move(err);
  }
  // Adds a past record to `channel` (read by QueryRecent, not delivered).
  void AddHistory(const std::string& channel, std::string xml) {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->history[channel].push_back(std::move(xml));
  }
  // Past records, newest first, that match the query as far as the
  // stand-ins evaluate it (platform::StandInQueryMatches); the query is
  // recorded.
  base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                     const std::string& query,
                                                     size_t max_records) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->queries.push_back(channel + "|" + query);
    const std::vector<std::string>& all = state_->history[channel];
    std::vector<std::string> out;
    for (auto it = all.rbegin(); it != all.rend() && out.size() < max_records; ++it) {
      if (platform::StandInQueryMatches(query, *it)) out.push_back(*it);
    }
    return out;
  }
  // Runs `fn` on the state under its lock.
  template <typename F>
  auto With(F fn) {
    std::lock_guard<std::mutex> lock(state_->mu);
    return fn(*state_);
  }

  base::Result<std::unique_ptr<platform::EventLogSubscription>> Subscribe(
      const std::string& channel, const std::string& query) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->subscribe_error.ok()) return state_->subscribe_error;
    state_->subscriptions.push_back(channel + "|" + query);
    return std::unique_ptr<platform::EventLogSubscription>(new Sub(state_));
  }

 private:
  class Sub : public platform::EventLogSubscription {
   public:
    explicit Sub(std::shared_ptr<State> s) : s_(std::move(s)) {}
    ~Sub() override { Close(); }

    platform::EventWaitResult Wait(int timeout_ms) override {
      std::unique_lock<std::mutex> lock(s_->mu);
      s_->calls.push_back("wait");
      s_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return s_->signaled || !s_->waits.empty(); });
      if (!s_->waits.empty()) {
        platform::EventWaitResult r = s_->waits.front();
        s_->waits.pop_front();
        return r;
      }
      if (s_->signaled) {
        s_->signaled = false;
        return platform::EventWaitResult::kSignaled;
      }
      return platform::EventWaitResult::kTimeout;
    }

    base::Result<size_t> Next(std::span<platform::EventRecordHandle> slots, int) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->calls.push_back("next");
      s_->batch_sizes.push_back(slots.size());
      if (!s_->next_errors.empty()) {
        base::Error err = s_->next_errors.front();
        s_->next_errors.pop_front();
        return err;
      }
      size_t n = 0;
      while (n < slots.size() && !s_->pending.empty()) {
        platform::EventRecordHandle h = ++s_->last;
        s_->open[h] = std::move(s_->pending.front());
        s_->pending.pop_front();
        slots[n++] = h;
      }
      return n;
    }

    platform::EventRenderResult Render(platform::EventRecordHandle record,
                                       std::span<char16_t> buffer) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->calls.push_back("render");
      s_->render_buffers.push_back(buffer.size());
      platform::EventRenderResult r;
      if (s_->render_failures > 0) {
        --s_->render_failures;
        r.error_code = platform::kRpcCallFailed;
        r.error = base::Error::New("fake: the remote procedure call failed");
        return r;
      }
      auto it = s_->open.find(record);
      if (it == s_->open.end()) {
        r.error_code = 6;
        r.error = base::Error::New("fake: invalid handle");
        return r;
      }
      std::u16string text = platform::Utf8ToUtf16(it->second);
      text.push_back(u'\0');
      r.bytes_used = static_cast<uint32_t>(text.size() * 2);
      if (text.size() > buffer.size()) {
        r.error_code = platform::kErrorInsufficientBuffer;
        r.error = base::Error::New("fake: insufficient buffer");
        return r;
      }
      std::copy(text.begin(), text.end(), buffer.begin());
      r.ok = true;
      return r;
    }

    void CloseRecord(platform::EventRecordHandle record) override {
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->calls.push_back("close-record");
      s_->open.erase(record);
    }

    void Close() override {
      std::lock_guard<std::mutex> lock(s_->mu);
      if (closed_) return;
      closed_ = true;
      s_->calls.push_back("close");
      s_->closed = true;
      s_->cv.notify_all();
    }

   private:
    std::shared_ptr<State> s_;
    bool closed_ = false;
  };

  std::shared_ptr<State> state_;
};

}  // namespace kestrom::testing
