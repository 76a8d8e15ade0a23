// Cancellation with optional deadlines, modelled on Go's context package.
//
// A Context is a cheap handle to shared state. It ends when its cancel
// function is called, when its deadline passes, or when its parent ends;
// once ended it stays ended and Err() tells why (Canceled() or
// DeadlineExceeded(), recognisable with Error::Is through any wrapping).
// Every wait on a device, a process or the network takes a Context.
//
// Thread-safety: all operations may be called from any thread. Callbacks
// registered with OnDone run exactly once, on the thread that ends the
// context (the canceller, or the shared deadline timer thread), outside any
// lock of the context; they must be short and must not block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"

namespace kestrom::base {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::milliseconds;

// "context canceled"
const Error& Canceled();
// "context deadline exceeded"
const Error& DeadlineExceeded();

class Context;
using CancelFunc = std::function<void()>;

class Context {
 public:
  struct State;

  // The background context: never ends.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // "no error" while running; Canceled() or DeadlineExceeded() once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until the context ends or `d` passes. True when it ended.
  bool WaitFor(Duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Removes its callback when destroyed, waiting for the callback to finish
  // if another thread is running it at that moment.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  // Runs `fn` once when the context ends; at once (on this thread) when it
  // has already ended. The callback stays registered while the returned
  // Registration lives.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                     Clock::time_point deadline);
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A child that ends when `cancel` is called or the parent ends. Call cancel
// when done with the child to release what it holds in the parent.
[[nodiscard]] std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline` (or the parent's, if earlier).
[[nodiscard]] std::pair<Context, CancelFunc> WithDeadline(const Context& parent,
                                                          Clock::time_point deadline);
[[nodiscard]] std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

// Waits `d` unless the context ends first. Returns true when the full time
// passed, false when the context ended.
bool SleepFor(const Context& ctx, Duration d);

}  // namespace kestrom::base
