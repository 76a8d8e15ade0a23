#include "events_core/event.h"

#include <algorithm>
#include <utility>

namespace kestrom::events {

std::vector<Service> KnownServices() {
  return {kServiceRDP, kServiceFTP, kServiceMSSQL, kServiceSMB, kServiceWinRM};
}

SyntheticSource::SyntheticSource(std::string name, std::vector<Event> events)
    : name_(std::move(name)), events_(std::move(events)) {}

SyntheticSource::~SyntheticSource() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  // jthread joins on destruction.
}

base::Result<std::shared_ptr<EventChannel>> SyntheticSource::Events(const base::Context& ctx) {
  auto ch = std::make_shared<EventChannel>(0);
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The task owns copies of everything it touches, so it never reaches
  // into the source itself.
  std::jthread thread([ch, ctx, done, events = events_] {
    for (const Event& ev : events) {
      if (!ch->Send(ctx, ev)) break;
    }
    ch->Close();
    done->store(true);
  });
  std::lock_guard<std::mutex> lock(mu_);
  // Join finished tasks so a long-lived source does not accumulate them.
  std::erase_if(tasks_, [](const Task& t) { return t.done->load(); });
  tasks_.push_back(Task{std::move(done), std::move(thread)});
  return ch;
}

}  // namespace kestrom::events
