// The live-session guard's addresses: the server's logon record decides,
// never the address the client reports, and only protected accounts count.
#include "events/live_sessions.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/eventlog/fake_event_log.h"

namespace kestrom::events {
namespace {

using Strings = std::vector<std::string>;

// A 4624 record as EvtRender writes it.
std::string Xml4624(const std::string& logon_id, const std::string& type, const std::string& ip) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4624</EventID></System>"
         "<EventData><Data Name='TargetUserName'>alice</Data>"
         "<Data Name='TargetLogonId'>" + logon_id + "</Data>"
         "<Data Name='LogonType'>" + type + "</Data>"
         "<Data Name='IpAddress'>" + ip + "</Data></EventData></Event>";
}

platform::RdpSession Session(uint64_t logon_id, std::string user, bool admin,
                             std::string reported) {
  platform::RdpSession s;
  s.session_id = 2;
  s.logon_id = logon_id;
  s.user = std::move(user);
  s.domain = "HOST";
  s.administrator = admin;
  s.reported_address = std::move(reported);
  return s;
}

struct Fixture {
  std::shared_ptr<testing::FakeEventLog> log = std::make_shared<testing::FakeEventLog>();
  platform::RdpSessions sessions;
  LiveSessionAddresses addresses{log, [this]() -> base::Result<platform::RdpSessions> {
                                   return sessions;
                                 }};
  // The answer once the look-ups the first Query queued are done.
  base::Result<platform::SessionClients> Settled(const Strings& accounts = {}) {
    base::Result<platform::SessionClients> first = addresses.Query(accounts);
    if (!first.ok()) return first;
    EXPECT_TRUE(addresses.WaitIdle(base::Context()));
    return addresses.Query(accounts);
  }
};

TEST(ParseLogonRecordTest, Table) {
  struct Case {
    std::string xml;
    std::optional<LogonRecord> want;
  } cases[] = {
      {Xml4624("0x1a2b3c", "10", "198.51.100.4"), LogonRecord{0x1a2b3c, 10, "198.51.100.4"}},
      {Xml4624("0X3E7", "7", "::ffff:198.51.100.4"), LogonRecord{0x3e7, 7, "198.51.100.4"}},
      {Xml4624("0x10", "2", "-"), LogonRecord{0x10, 2, ""}},
      {Xml4624("0xffffffffffffffff", "10", "2001:DB8::1"),
       LogonRecord{0xffffffffffffffffull, 10, "2001:db8::1"}},
      {Xml4624("0x1", "10", "any"), LogonRecord{1, 10, ""}},
      {Xml4624("0x1", "10", "198.51.100.0/24"), LogonRecord{1, 10, ""}},
      {Xml4624("0x10000000000000000", "10", "198.51.100.4"), std::nullopt},  // 17 digits
      {Xml4624("26", "10", "198.51.100.4"), std::nullopt},
      {Xml4624("0x", "10", "198.51.100.4"), std::nullopt},
      {Xml4624("0x1g", "10", "198.51.100.4"), std::nullopt},
      {Xml4624("0x1", "", "198.51.100.4"), std::nullopt},
      {Xml4624("0x1", "99999", "198.51.100.4"), std::nullopt},
      {Xml4624("0x1", "-1", "198.51.100.4"), std::nullopt},
      {"<Event><System><EventID>4625</EventID></System></Event>", std::nullopt},
      {Xml4624("0x1", "10", "198.51.100.4").substr(0, 150), std::nullopt},  // cut off
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLogonRecord(c.xml), c.want) << c.xml;
  }
}

// The client reports one address, the server's logon record says another:
// the logon's address is spared, the reported one never.
TEST(LiveSessionAddressesTest, TheLogonRecordsAddressNotTheReportedOne) {
  Fixture f;
  f.log->AddHistory("Security", Xml4624("0x5000", "10", "198.51.100.4"));
  f.log->AddHistory("Security", Xml4624("0x6000", "10", "192.0.2.9"));  // another logon
  f.sessions.sessions = {Session(0x5000, "alice", true, "203.0.113.66")};
  base::Result<platform::SessionClients> r = f.Settled();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->addresses, Strings{"198.51.100.4"});
  EXPECT_TRUE(r->problems.empty());
  EXPECT_EQ(f.log->With([](auto& s) { return s.queries; }),
            Strings{"Security|*[System[(EventID=4624)] and "
                    "EventData[Data[@Name='TargetLogonId']='0x5000'] and "
                    "(EventData[Data[@Name='LogonType']='10'] or "
                    "EventData[Data[@Name='LogonType']='7'])]"});
}

TEST(LiveSessionAddressesTest, OnlyProtectedAccountsAndRemoteLogons) {
  struct Case {
    const char* name;
    platform::RdpSession session;
    Strings always_on;
    std::vector<std::string> records;
    Strings want;
  };
  const Case cases[] = {
      {"an ordinary user shields nothing", Session(0x10, "bob", false, "198.51.100.4"), {},
       {Xml4624("0x10", "10", "198.51.100.4")}, {}},
      {"an always-on account counts", Session(0x10, "Bob", false, ""), {"bob"},
       {Xml4624("0x10", "10", "198.51.100.4")}, {"198.51.100.4"}},
      {"named with its domain", Session(0x10, "bob", false, ""), {"host\\BOB"},
       {Xml4624("0x10", "10", "198.51.100.4")}, {"198.51.100.4"}},
      {"another domain is another account", Session(0x10, "bob", false, ""), {"OTHER\\bob"},
       {Xml4624("0x10", "10", "198.51.100.4")}, {}},
      {"a reconnect (type 7)", Session(0x10, "alice", true, ""), {},
       {Xml4624("0x10", "7", "198.51.100.5")}, {"198.51.100.5"}},
      {"a console logon (type 2) spares nothing", Session(0x10, "alice", true, "198.51.100.4"),
       {}, {Xml4624("0x10", "2", "198.51.100.4")}, {}},
      {"a network logon (type 3) spares nothing", Session(0x10, "alice", true, "198.51.100.4"),
       {}, {Xml4624("0x10", "3", "198.51.100.4")}, {}},
      {"no record: the reported address is not taken",
       Session(0x10, "alice", true, "198.51.100.4"), {}, {}, {}},
      {"a record of another logon", Session(0x10, "alice", true, "198.51.100.4"), {},
       {Xml4624("0x11", "10", "198.51.100.4")}, {}},
      {"the newest record of the logon wins", Session(0x10, "alice", true, ""), {},
       {Xml4624("0x10", "10", "198.51.100.4"), Xml4624("0x10", "7", "198.51.100.8")},
       {"198.51.100.8"}},
      {"no logon id", Session(0, "alice", true, "198.51.100.4"), {},
       {Xml4624("0x0", "10", "198.51.100.4")}, {}},
  };
  for (const Case& c : cases) {
    Fixture f;
    for (const std::string& xml : c.records) f.log->AddHistory("Security", xml);
    f.sessions.sessions = {c.session};
    base::Result<platform::SessionClients> r = f.Settled(c.always_on);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->addresses, c.want) << c.name;
  }
}

TEST(LiveSessionAddressesTest, ProblemsAndFailures) {
  Fixture f;
  f.sessions.problems = {"query session user token: access denied"};
  f.sessions.sessions = {Session(0x10, "alice", true, "198.51.100.4"),
                         Session(0x11, "carol", true, "198.51.100.5")};
  base::Result<platform::SessionClients> r = f.Settled();
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->addresses.empty());
  EXPECT_EQ(r->problems, (Strings{"query session user token: access denied",
                                  "a protected session has no remote logon record"}));

  // A log that cannot read past records spares nothing and says why once.
  class NoHistory : public testing::FakeEventLog {
   public:
    base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                       const std::string& query,
                                                       size_t max) override {
      return platform::EventLog::QueryRecent(channel, query, max);
    }
  };
  platform::RdpSessions sessions = f.sessions;
  LiveSessionAddresses none(std::make_shared<NoHistory>(),
                            [sessions]() -> base::Result<platform::RdpSessions> { return sessions; });
  ASSERT_TRUE(none.Query({}).ok());
  ASSERT_TRUE(none.WaitIdle(base::Context()));
  r = none.Query({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->addresses.empty());
  // A failed read is no "no record": it is tried again at the next Query.
  EXPECT_EQ(r->problems,
            (Strings{"query session user token: access denied",
                     "reading logon records failed: event log: Security: reading past records is "
                     "not supported"}));

  LiveSessionAddresses failing(f.log, []() -> base::Result<platform::RdpSessions> {
    return base::Error::New("enumerate sessions: no service");
  });
  EXPECT_EQ(failing.Query({}).error().message(), "enumerate sessions: no service");
}

// A found address is cached while its session lasts and forgotten after.
TEST(LiveSessionAddressesTest, AddressesAreCachedPerLiveLogon) {
  Fixture f;
  f.log->AddHistory("Security", Xml4624("0x10", "10", "198.51.100.4"));
  f.sessions.sessions = {Session(0x10, "alice", true, "")};
  ASSERT_EQ(f.Settled()->addresses, Strings{"198.51.100.4"});
  ASSERT_EQ(f.addresses.Query({})->addresses, Strings{"198.51.100.4"});
  EXPECT_EQ(f.log->With([](auto& s) { return s.queries.size(); }), 1u);
  f.sessions.sessions.clear();
  EXPECT_TRUE(f.addresses.Query({})->addresses.empty());
  f.sessions.sessions = {Session(0x10, "alice", true, "")};
  EXPECT_EQ(f.Settled()->addresses, Strings{"198.51.100.4"});
  EXPECT_EQ(f.log->With([](auto& s) { return s.queries.size(); }), 2u);
}

// A logon session without a remote record (a console logon, a record
// rolled out of the log) is looked for once while it lives, not on every
// ban: each look-up is a scan of the Security log.
TEST(LiveSessionAddressesTest, MissesAreRememberedPerLogon) {
  Fixture f;
  f.log->AddHistory("Security", Xml4624("0x10", "2", "198.51.100.4"));
  f.sessions.sessions = {Session(0x10, "alice", true, "198.51.100.4")};
  for (int i = 0; i < 3; ++i) {
    base::Result<platform::SessionClients> r = f.Settled();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->addresses.empty());
    EXPECT_EQ(r->problems, Strings{"a protected session has no remote logon record"});
  }
  EXPECT_EQ(f.log->With([](auto& s) { return s.queries.size(); }), 1u);
}

// The look-up asks for one record no older than the session's logon time
// (less the slack) and runs on the guard's task: Query never waits for it,
// and the callback tells when an address was found.
TEST(LiveSessionAddressesTest, LookupIsBoundedAndRunsOffTheCallersThread) {
  // The log answers only when the test lets it: a scan of a large log.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::thread::id lookup_thread;
  size_t asked_for = 0;
  class Slow : public testing::FakeEventLog {
   public:
    std::function<void(size_t)> before;
    base::Result<std::vector<std::string>> QueryRecent(const std::string& channel,
                                                       const std::string& query,
                                                       size_t max) override {
      before(max);
      return testing::FakeEventLog::QueryRecent(channel, query, max);
    }
  };
  auto slow = std::make_shared<Slow>();
  // Written before the session's logon time was taken, within the slack;
  // an older record of the same logon id (before a restart) is out of bounds.
  std::string timed = Xml4624("0x20", "10", "198.51.100.9");
  timed.replace(timed.find("</System>"), 0, "<TimeCreated SystemTime='2026-12-15T20:01:39.512Z'/>");
  std::string older = Xml4624("0x20", "10", "203.0.113.66");
  older.replace(older.find("</System>"), 0, "<TimeCreated SystemTime='2026-12-15T19:50:00.000Z'/>");
  slow->AddHistory("Security", timed);
  slow->AddHistory("Security", older);
  slow->before = [&](size_t max) {
    std::unique_lock<std::mutex> lock(mu);
    lookup_thread = std::this_thread::get_id();
    asked_for = max;
    // Bounded, so a guard that looks up on the caller's thread fails the
    // test below instead of hanging it.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return release; });
  };
  platform::RdpSessions sessions;
  sessions.sessions = {Session(0x20, "alice", true, "")};
  sessions.sessions[0].logon_time = 1797364900;
  std::promise<void> found;
  LiveSessionAddresses addresses(
      slow, [&]() -> base::Result<platform::RdpSessions> { return sessions; },
      [&](const base::Context&) { found.set_value(); });
  base::Result<platform::SessionClients> r = addresses.Query({});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->addresses.empty()) << "answered before the look-up ended";
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_EQ(found.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_NE(lookup_thread, std::this_thread::get_id());
  EXPECT_EQ(asked_for, 1u);
  EXPECT_EQ(addresses.Query({})->addresses, Strings{"198.51.100.9"});
  EXPECT_EQ(slow->With([](auto& s) { return s.queries; }),
            Strings{"Security|*[System[(EventID=4624) and "
                    "TimeCreated[@SystemTime>='2026-12-15T19:56:40.000Z']] and "
                    "EventData[Data[@Name='TargetLogonId']='0x20'] and "
                    "(EventData[Data[@Name='LogonType']='10'] or "
                    "EventData[Data[@Name='LogonType']='7'])]"});
}

TEST(EventLogTimeTest, Table) {
  EXPECT_EQ(EventLogTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(EventLogTime(951782400), "2000-02-29T00:00:00.000Z");
  EXPECT_EQ(EventLogTime(1797365200), "2026-12-15T20:06:40.000Z");
  EXPECT_EQ(EventLogTime(4102444799), "2099-12-31T23:59:59.000Z");
  EXPECT_EQ(EventLogTime(-5), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace kestrom::events
