#include "firewall/manager.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_set>
#include <utility>

#include "firewall/com.h"

namespace kestrom::firewall {

// One request on its way over its triples.
struct Manager::chain {
  std::vector<triple> steps;
  std::shared_ptr<const addressList> list;
  bool stop_at_error = true;
  bool is_clear = false;
  uint64_t clears = 0;  // the manager's clear count when queued
  base::Error first;  // Only touched by the writer running the current step.
  WriteDone done;
};

// The task that carries out every write of one triple, oldest request
// first, coalescing what queued up while it was busy. After a failed write
// it writes the newest list again, after a back-off that doubles from the
// manager's first retry delay up to its longest, until a write succeeds;
// a request that arrives meanwhile is written at once.
class Manager::writer {
 public:
  writer(Manager* owner, triple t)
      : owner_(owner), t_(std::move(t)), thread_([this] { Loop(); }) {}

  ~writer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  // Queues one write of `list`; `then` receives its result, on this
  // writer's task. Never called after the writer began to stop.
  void Queue(std::shared_ptr<const addressList> list, std::function<void(const base::Error&)> then) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(request{std::move(list), std::move(then)});
    cv_.notify_all();
  }

 private:
  struct request {
    std::shared_ptr<const addressList> list;
    std::function<void(const base::Error&)> then;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      auto ready = [this] { return stopping_ || !queue_.empty(); };
      if (failed_ > 0) {
        cv_.wait_until(lock, retry_at_, ready);
      } else {
        cv_.wait(lock, ready);
      }
      if (stopping_ && queue_.empty()) return;
      std::deque<request> batch;
      batch.swap(queue_);
      const bool stopping = stopping_;
      // Only the newest list matters: it was computed after the others.
      if (!batch.empty()) {
        latest_ = batch.back().list;
      } else if (std::chrono::steady_clock::now() < retry_at_) {
        continue;  // woken early; the retry is not due yet
      }
      std::shared_ptr<const addressList> list = latest_;
      lock.unlock();
      base::Error err;
      if (stopping) {
        err = base::Error::New("firewall manager closed");
      } else {
        err = owner_->applier_->Replace(base::Context(), t_.direction, t_.category, t_.port, *list);
      }
      if (!stopping) {
        if (err.ok() && failed_ > 0) {
          owner_->recovered(t_, failed_);
          failed_ = 0;
        } else if (!err.ok()) {
          ++failed_;
          retry_at_ = std::chrono::steady_clock::now() + owner_->retryDelay(failed_);
        }
      }
      // In arrival order, so chains go on to their next triple in order.
      for (auto& r : batch) r.then(err);
      lock.lock();
    }
  }

  Manager* const owner_;
  const triple t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<request> queue_;  // Guarded by mu_.
  bool stopping_ = false;      // Guarded by mu_.
  // The newest list taken from the queue, written again after a failure.
  std::shared_ptr<const addressList> latest_;  // Only touched by the task.
  int64_t failed_ = 0;  // Failed writes since the last success; only touched by the task.
  std::chrono::steady_clock::time_point retry_at_{};  // Only touched by the task.
  std::thread thread_;
};

Manager::Manager() : Manager(SystemApplier(base::Logf(), FallbackHook())) {}

Manager::Manager(std::shared_ptr<Applier> applier) : applier_(std::move(applier)) {}

void Manager::SetRetryDelays(std::chrono::milliseconds first, std::chrono::milliseconds longest) {
  std::lock_guard<std::mutex> lock(mu_);
  retry_first_ = first;
  retry_longest_ = std::max(first, longest);
}

void Manager::SetRecoveryHook(WriteRecovered hook) {
  std::lock_guard<std::mutex> lock(mu_);
  recovered_ = std::move(hook);
}

std::chrono::milliseconds Manager::retryDelay(int64_t failed) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::chrono::milliseconds d = retry_first_;
  for (int64_t i = 1; i < failed && d < retry_longest_; ++i) d *= 2;
  return std::min(d, retry_longest_);
}

void Manager::recovered(const triple& t, int64_t failed) {
  WriteRecovered hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = recovered_;
  }
  if (hook) hook(t.direction, t.category, t.port, failed);
}

Manager::~Manager() {
  std::map<std::tuple<std::string, std::string, int64_t>, std::unique_ptr<writer>> writers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    writers.swap(writers_);
  }
  // Each writer finishes its write in progress; what is still queued, and
  // every step a chain would queue next, completes with an error.
  writers.clear();
}

void Manager::SetPorts(const events::Service& service, std::vector<int64_t> ports) {
  std::sort(ports.begin(), ports.end());
  std::lock_guard<std::mutex> lock(mu_);
  ports_[service] = std::move(ports);
}

std::vector<int64_t> Manager::protectedPorts() const {
  std::set<int64_t> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [service, ports] : ports_) all.insert(ports.begin(), ports.end());
  }
  return std::vector<int64_t>(all.begin(), all.end());
}

std::vector<int64_t> Manager::portsOf(const events::Service& service) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ports_.find(service);
  if (it == ports_.end()) return {};
  return it->second;
}

void Manager::step(const std::shared_ptr<chain>& c, size_t i) {
  if (i < c->steps.size()) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!closing_ && (c->is_clear || c->clears == clears_)) {
      auto& w = writers_[c->steps[i].key()];
      if (!w) w = std::make_unique<writer>(this, c->steps[i]);
      // Queueing under the lock: the writer cannot be destroyed meanwhile
      // (it only stops after closing_ is set), and it never runs `then`
      // here.
      w->Queue(c->list, [this, c, i](const base::Error& err) {
        if (!err.ok() && c->first.ok()) c->first = err;
        if (!err.ok() && c->stop_at_error) {
          if (c->done) c->done(c->first);
          return;
        }
        step(c, i + 1);
      });
      return;
    }
    if (closing_ && c->first.ok()) c->first = base::Error::New("firewall manager closed");
    // Otherwise a ClearAll queued since: the rest of this write is moot.
  }
  if (c->done) c->done(c->first);
}

void Manager::submitClear(std::vector<triple> steps, WriteDone done) {
  // Queued on every triple at once, under the lock: whatever is queued on a
  // triple later (a resume's writes) lands after the clear there, and a
  // chain queued before stops before its next triple.
  struct countdown {
    std::mutex mu;
    size_t left = 0;
    base::Error first;
    size_t first_step = SIZE_MAX;
    WriteDone done;
  };
  auto cd = std::make_shared<countdown>();
  cd->left = steps.size();
  cd->done = std::move(done);
  auto list = std::make_shared<addressList>();
  base::Error closed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++clears_;
    if (closing_) {
      closed = base::Error::New("firewall manager closed");
    } else {
      for (size_t i = 0; i < steps.size(); ++i) {
        auto& w = writers_[steps[i].key()];
        if (!w) w = std::make_unique<writer>(this, steps[i]);
        w->Queue(list, [cd, i](const base::Error& err) {
          WriteDone finish;
          base::Error result;
          {
            std::lock_guard<std::mutex> count_lock(cd->mu);
            if (!err.ok() && i < cd->first_step) {
              cd->first = err;
              cd->first_step = i;
            }
            if (--cd->left != 0) return;
            finish = std::move(cd->done);
            result = cd->first;
          }
          if (finish) finish(result);
        });
      }
    }
  }
  if (steps.empty() || !closed.ok()) {
    if (cd->done) cd->done(closed);
  }
}

void Manager::submit(std::vector<triple> steps, std::shared_ptr<const addressList> list,
                     bool stop_at_error, WriteDone done, bool is_clear) {
  auto c = std::make_shared<chain>();
  c->steps = std::move(steps);
  c->list = std::move(list);
  c->stop_at_error = stop_at_error;
  c->done = std::move(done);
  c->is_clear = is_clear;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (is_clear) ++clears_;
    c->clears = clears_;
  }
  step(c, 0);
}

namespace {

// The result of one queued write, waited for with a context.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;  // Guarded by mu.
  base::Error err;   // Guarded by mu.
};

}  // namespace

base::Error Manager::wait(const base::Context& ctx, const std::function<void(WriteDone)>& queue) {
  if (ctx.Done()) return ctx.Err();
  auto latch = std::make_shared<Latch>();
  queue([latch](const base::Error& err) {
    std::lock_guard<std::mutex> lock(latch->mu);
    latch->set = true;
    latch->err = err;
    latch->cv.notify_all();
  });
  base::Context::Registration reg = ctx.OnDone([latch] {
    std::lock_guard<std::mutex> lock(latch->mu);
    latch->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(latch->mu);
  latch->cv.wait(lock, [&] { return latch->set || ctx.Done(); });
  if (latch->set) return latch->err;
  return ctx.Err();
}

std::vector<Manager::triple> Manager::clearSteps() const {
  std::vector<triple> steps;
  std::lock_guard<std::mutex> lock(mu_);
  // Known services first, in their fixed order, then any other entry of the
  // table, so the walk is the same on every run.
  std::vector<events::Service> order = events::KnownServices();
  for (const auto& [service, ports] : ports_) {
    if (std::find(order.begin(), order.end(), service) == order.end()) order.push_back(service);
  }
  std::set<int64_t> distinct;
  std::vector<std::pair<std::string, int64_t>> pairs;
  for (const auto& service : order) {
    auto it = ports_.find(service);
    if (it == ports_.end()) continue;
    for (int64_t port : it->second) {
      pairs.emplace_back(service, port);
      distinct.insert(port);
    }
  }
  for (int64_t port : distinct) pairs.emplace_back(kBlocklistCategory, port);
  for (const auto& [svc, port] : pairs) {
    for (const char* direction : {kBlock, kAllow}) steps.push_back(triple{direction, svc, port});
  }
  return steps;
}

void Manager::SubmitBans(const events::Service& service, std::vector<Net> ranges, WriteDone done) {
  std::vector<triple> steps;
  for (int64_t port : portsOf(service)) steps.push_back(triple{kBlock, service, port});
  auto list = std::make_shared<addressList>();
  list->nets = std::move(ranges);
  list->typed = true;
  submit(std::move(steps), std::move(list), false, std::move(done));
}

void Manager::SubmitGlobalBlock(std::vector<Net> ranges, WriteDone done) {
  std::vector<triple> steps;
  for (int64_t port : protectedPorts()) steps.push_back(triple{kBlock, kBlocklistCategory, port});
  auto list = std::make_shared<addressList>();
  list->nets = std::move(ranges);
  list->typed = true;
  submit(std::move(steps), std::move(list), false, std::move(done));
}

void Manager::SubmitAllow(const events::Service& service, std::vector<Net> ranges,
                          WriteDone done) {
  std::vector<triple> steps;
  for (int64_t port : portsOf(service)) steps.push_back(triple{kAllow, service, port});
  auto list = std::make_shared<addressList>();
  list->nets = std::move(ranges);
  list->typed = true;
  submit(std::move(steps), std::move(list), false, std::move(done));
}

void Manager::SubmitClearAll(WriteDone done) { submitClear(clearSteps(), std::move(done)); }

void Manager::SubmitClearPorts(const events::Service& service, const std::vector<int64_t>& ports,
                               WriteDone done) {
  const std::vector<int64_t> still = protectedPorts();
  std::vector<triple> steps;
  for (int64_t port : ports) {
    for (const char* direction : {kBlock, kAllow}) steps.push_back(triple{direction, service, port});
    if (!std::binary_search(still.begin(), still.end(), port)) {
      for (const char* direction : {kBlock, kAllow}) {
        steps.push_back(triple{direction, kBlocklistCategory, port});
      }
    }
  }
  // Every removal is attempted, as for a clear of everything.
  submit(std::move(steps), std::make_shared<addressList>(), false, std::move(done));
}

base::Error Manager::ApplyBans(const base::Context& ctx, const events::Service& service,
                               const std::vector<std::string>& addresses) {
  std::vector<triple> steps;
  for (int64_t port : portsOf(service)) steps.push_back(triple{kBlock, service, port});
  auto list = std::make_shared<addressList>();
  list->texts = addresses;
  return wait(ctx, [&](WriteDone done) { submit(steps, list, false, std::move(done)); });
}

base::Error Manager::ApplyGlobalBlock(const base::Context& ctx,
                                      const std::vector<std::string>& addresses) {
  std::vector<triple> steps;
  for (int64_t port : protectedPorts()) steps.push_back(triple{kBlock, kBlocklistCategory, port});
  auto list = std::make_shared<addressList>();
  list->texts = addresses;
  return wait(ctx, [&](WriteDone done) { submit(steps, list, false, std::move(done)); });
}

base::Error Manager::ApplyAllow(const base::Context& ctx, const events::Service& service,
                                const std::vector<std::string>& addresses) {
  std::vector<triple> steps;
  for (int64_t port : portsOf(service)) steps.push_back(triple{kAllow, service, port});
  auto list = std::make_shared<addressList>();
  list->texts = addresses;
  return wait(ctx, [&](WriteDone done) { submit(steps, list, false, std::move(done)); });
}

base::Error Manager::ClearAll(const base::Context& ctx) {
  return wait(ctx, [&](WriteDone done) { SubmitClearAll(std::move(done)); });
}

ReadResult Manager::ReadBans(const base::Context& ctx, const events::Service& service) {
  ReadResult out;
  std::unordered_set<std::string> seen;
  for (int64_t port : portsOf(service)) {
    auto read = applier_->Read(ctx, kBlock, service, port);
    if (!read.ok()) {
      out.error = read.error();
      return out;
    }
    for (auto& addr : read.value()) {
      if (seen.insert(addr).second) out.addresses.push_back(std::move(addr));
    }
  }
  return out;
}

}  // namespace kestrom::firewall
