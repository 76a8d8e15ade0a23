// Waiting for the real service manager in tests. The manager changes a
// service's state on its own schedule and offers no portable notification,
// so these poll; the bound (a minute) is far above what a healthy manager
// takes and only ends a broken run.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "platform/service/service_control.h"

namespace kestrom::testing {

inline constexpr int kServicePolls = 2400;
inline constexpr std::chrono::milliseconds kServicePollEvery{25};

// True once the service `name` is in state `want`.
inline bool WaitForServiceState(platform::ServiceManager& scm, const std::string& name,
                                platform::ServiceState want) {
  for (int i = 0; i < kServicePolls; ++i) {
    auto st = scm.QueryState(name);
    if (st.ok() && *st == want) return true;
    std::this_thread::sleep_for(kServicePollEvery);
  }
  return false;
}

// True once the service `name` is gone (a deletion completes when the last
// handle to the service is closed).
inline bool WaitForServiceGone(platform::ServiceManager& scm, const std::string& name) {
  for (int i = 0; i < kServicePolls; ++i) {
    if (platform::IsServiceNotFound(scm.QueryState(name).error())) return true;
    std::this_thread::sleep_for(kServicePollEvery);
  }
  return false;
}

}  // namespace kestrom::testing
