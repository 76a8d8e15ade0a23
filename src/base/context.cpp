#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace kestrom::base {

const Error& Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                         // Guarded by mu.
  Error err;                                 // Guarded by mu.
  std::optional<Clock::time_point> deadline; // Set before sharing.
  uint64_t next_id = 1;                      // Guarded by mu.
  std::map<uint64_t, std::function<void()>> callbacks;  // Guarded by mu.
  bool firing = false;                       // Guarded by mu.
  std::thread::id firing_thread;             // Guarded by mu.
  Registration parent_registration;          // Released when this state ends.

  // Ends the state with `why`; runs the callbacks outside the lock.
  void End(const Error& why) {
    std::map<uint64_t, std::function<void()>> fns;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = why;
      fns.swap(callbacks);
      firing = true;
      firing_thread = std::this_thread::get_id();
    }
    cv.notify_all();
    for (auto& [id, fn] : fns) fn();
    Registration parent;
    {
      std::lock_guard<std::mutex> lock(mu);
      firing = false;
      parent = std::move(parent_registration);
    }
    cv.notify_all();
    // `parent` is released here, outside our lock.
  }
};

namespace {

// One thread serves every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  void Schedule(Clock::time_point when, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.push(Item{when, std::move(state)});
      if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    }
    cv_.notify_all();
  }

  ~DeadlineTimer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Item {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Item& o) const { return when > o.when; }
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Clock::time_point when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = queue_.top().state;
      queue_.pop();
      lock.unlock();
      if (auto state = weak.lock()) state->End(DeadlineExceeded());
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Item, std::vector<Item>, std::greater<Item>> queue_;  // Guarded by mu_.
  bool stop_ = false;                                                        // Guarded by mu_.
  std::thread thread_;
};

std::shared_ptr<Context::State> BackgroundState() {
  static const std::shared_ptr<Context::State> kState = std::make_shared<Context::State>();
  return kState;
}

}  // namespace

Context::Context() : state_(BackgroundState()) {}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

bool Context::WaitFor(Duration d) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (!state_->done) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (!state_) return;
  std::shared_ptr<State> state = std::move(state_);
  std::unique_lock<std::mutex> lock(state->mu);
  state->callbacks.erase(id_);
  // A callback being run by another thread may still use what it captured;
  // wait for it so the caller can safely destroy those objects.
  if (state->firing && state->firing_thread != std::this_thread::get_id()) {
    state->cv.wait(lock, [&] { return !state->firing; });
  }
  id_ = 0;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.Deadline();
  std::weak_ptr<Context::State> weak = state;
  Context::Registration reg = parent.OnDone([weak, parent_state = parent.state_] {
    if (auto s = weak.lock()) {
      Error why;
      {
        std::lock_guard<std::mutex> lock(parent_state->mu);
        why = parent_state->err;
      }
      s->End(why);
    }
  });
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->done) state->parent_registration = std::move(reg);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->End(Canceled());
  };
  return {Context(state), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
    ctx.state_->deadline = deadline;
    if (Clock::now() >= deadline) {
      ctx.state_->End(DeadlineExceeded());
    } else {
      DeadlineTimer::Get().Schedule(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool SleepFor(const Context& ctx, Duration d) { return !ctx.WaitFor(d); }

}  // namespace kestrom::base
