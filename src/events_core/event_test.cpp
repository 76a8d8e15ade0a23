#include "events_core/event.h"

#include <gtest/gtest.h>

namespace kestrom::events {
namespace {

std::vector<Event> Drain(EventChannel& ch) {
  std::vector<Event> got;
  base::Context ctx;
  while (auto ev = ch.Recv(ctx)) got.push_back(*ev);
  return got;
}

TEST(EventTest, KnownServicesOrder) {
  EXPECT_EQ(KnownServices(), (std::vector<Service>{"rdp", "ftp", "mssql", "smb", "winrm"}));
}

TEST(SyntheticSourceTest, ReplaysInOrderOnEveryCall) {
  std::vector<Event> events = {{"203.0.113.1", "rdp", 10, 100},
                               {"203.0.113.2", "rdp", 3, 101},
                               {"198.51.100.9", "mssql", 0, 102}};
  SyntheticSource src("sim", events);
  EXPECT_EQ(src.Name(), "sim");
  for (int call = 0; call < 2; ++call) {
    auto ch = src.Events(base::Context());
    ASSERT_TRUE(ch.ok());
    EXPECT_EQ(Drain(*ch.value()), events);
    EXPECT_TRUE(ch.value()->closed());
  }
}

TEST(SyntheticSourceTest, EmptyListClosesAtOnce) {
  SyntheticSource src("empty", {});
  auto ch = src.Events(base::Context());
  ASSERT_TRUE(ch.ok());
  EXPECT_TRUE(Drain(*ch.value()).empty());
}

TEST(SyntheticSourceTest, CancelStopsMidList) {
  SyntheticSource src("sim", {{"203.0.113.1", "rdp", 10, 1}, {"203.0.113.2", "rdp", 10, 2},
                              {"203.0.113.3", "rdp", 10, 3}});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto ch = src.Events(ctx);
  ASSERT_TRUE(ch.ok());
  auto first = ch.value()->Recv(base::Context());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->IP, "203.0.113.1");
  cancel();
  // The task stops while offering the second event and closes the channel;
  // nothing more arrives.
  std::vector<Event> rest = Drain(*ch.value());
  EXPECT_LE(rest.size(), 1u);  // an offer already waiting may still be taken
  EXPECT_TRUE(ch.value()->closed());
}

}  // namespace
}  // namespace kestrom::events
