// The file-channel event log (the stand-in, compiled in both builds), the
// render-and-grow step and the UTF conversions. On Windows the real
// subscription is also checked to fail cleanly for an unknown channel.
#include "platform/eventlog/event_log.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>


namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;

class FileEventLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kestrom::testing::TestScratchDir();
  }
  void Append(const std::string& text) {
    std::ofstream f(fs::path(dir_) / "Security.xml", std::ios::binary | std::ios::app);
    f << text;
  }
  void Write(const std::string& text) {
    std::ofstream f(fs::path(dir_) / "Security.xml", std::ios::binary | std::ios::trunc);
    f << text;
  }
  // Every record available now, rendered.
  std::vector<std::string> Drain(EventLogSubscription& sub) {
    std::vector<std::string> out;
    std::vector<char16_t> buffer(64);
    for (;;) {
      EventRecordHandle slots[4] = {};
      auto n = sub.Next(slots, 0);
      EXPECT_TRUE(n.ok());
      if (!n.ok() || *n == 0) break;
      for (size_t i = 0; i < *n; ++i) {
        auto xml = RenderEventXML(sub, slots[i], buffer);
        EXPECT_TRUE(xml.ok()) << xml.error().message();
        out.push_back(xml.value_or(""));
        sub.CloseRecord(slots[i]);
      }
    }
    return out;
  }
  std::string dir_;
};

std::string Record(int id, const std::string& extra = "") {
  return "<Event><System><EventID>" + std::to_string(id) + "</EventID></System>" + extra +
         "</Event>";
}

TEST_F(FileEventLogTest, DeliversOnlyFutureMatchingCompleteLines) {
  Append(Record(4625, "old") + "\n");
  auto log = FileEventLog(dir_);
  auto sub = log->Subscribe("Security", "*[System[(EventID=4625)] and (EventData[...])]");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  EXPECT_EQ((*sub)->Wait(50), EventWaitResult::kTimeout);

  Append(Record(4624, "other") + "\n" + Record(4625, "a") + "\r\n\n" +
         "<Event><System><EventID Qualifiers='0'>4625</EventID></System>b</Event>\n" +
         Record(4625, "partial"));
  EXPECT_EQ((*sub)->Wait(1000), EventWaitResult::kSignaled);
  EXPECT_EQ(Drain(**sub), (std::vector<std::string>{
                              Record(4625, "a"),
                              "<Event><System><EventID Qualifiers='0'>4625</EventID></System>b</Event>"}));
  // The unfinished line is delivered once its line feed arrives.
  Append("\n");
  EXPECT_EQ(Drain(**sub), std::vector<std::string>{Record(4625, "partial")});
  EXPECT_TRUE(Drain(**sub).empty());
  (*sub)->Close();
  (*sub)->Close();
}

TEST_F(FileEventLogTest, LargeRecordGrowsTheBufferOnceAndKeepsIt) {
  auto sub = FileEventLog(dir_)->Subscribe("Security", "*[System[(EventID=4625)]]");
  ASSERT_TRUE(sub.ok());
  std::string big = Record(4625, std::string(40000, 'x') + "\xd0\x90\xf0\x9f\x98\x80");
  Append(big + "\n" + Record(4625, "small") + "\n");
  EventRecordHandle slots[2] = {};
  auto n = (*sub)->Next(slots, 0);
  ASSERT_EQ(n.value_or(0), 2u);
  std::vector<char16_t> buffer(16384);
  auto xml = RenderEventXML(**sub, slots[0], buffer);
  ASSERT_TRUE(xml.ok()) << xml.error().message();
  EXPECT_EQ(*xml, big);
  size_t grown = buffer.size();
  EXPECT_EQ(grown, Utf8ToUtf16(big).size() + 1 + 2);
  EXPECT_EQ(RenderEventXML(**sub, slots[1], buffer).value_or(""), Record(4625, "small"));
  EXPECT_EQ(buffer.size(), grown);
  (*sub)->CloseRecord(slots[0]);
  EXPECT_FALSE(RenderEventXML(**sub, slots[0], buffer).ok());
}

TEST_F(FileEventLogTest, RefusesChannelsThatLeaveTheDirectory) {
  auto log = FileEventLog(dir_);
  for (const char* channel : {"", "../etc/passwd", "a\\b", "..", "C:x", "/etc/passwd", "a/",
                              "a//b", "a%4b", "a/../../b"}) {
    EXPECT_FALSE(log->Subscribe(channel, "*").ok()) << channel;
  }
  // A query without EventID keeps every record.
  auto sub = log->Subscribe("Security", "*");
  ASSERT_TRUE(sub.ok());
  Append(Record(1) + "\n" + Record(2) + "\n");
  EXPECT_EQ(Drain(**sub).size(), 2u);
}

TEST_F(FileEventLogTest, ChannelWithSlashIsOneFileNamedAsWindowsNamesIt) {
  auto sub = FileEventLog(dir_)->Subscribe(
      "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS/Operational", "*[System[(EventID=140)]]");
  ASSERT_TRUE(sub.ok()) << sub.error().message();
  {
    std::ofstream f(fs::path(dir_) / "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS%4Operational.xml",
                    std::ios::binary | std::ios::app);
    f << Record(131) << "\n" << Record(140, "x") << "\n";
  }
  EXPECT_EQ(Drain(**sub), std::vector<std::string>{Record(140, "x")});
  EXPECT_FALSE(fs::exists(fs::path(dir_) / "Microsoft-Windows-RemoteDesktopServices-RdpCoreTS"));
}

std::string WithId(int event_id, int record_id, const std::string& extra = "") {
  return "<Event><System><EventID>" + std::to_string(event_id) + "</EventID><EventRecordID>" +
         std::to_string(record_id) + "</EventRecordID></System>" + extra + "</Event>";
}

// A subscription made after a record starts just past it, with the records
// already in the file; when the record is gone, past the one closest to it.
TEST_F(FileEventLogTest, SubscribeAfterStartsPastTheRecordOrTheClosestOne) {
  Append(WithId(4625, 10) + "\n" + WithId(4624, 11) + "\n" + WithId(4625, 12) + "\n" +
         WithId(4625, 20) + "\n");
  auto log = FileEventLog(dir_);
  struct Case {
    uint64_t after;
    std::vector<std::string> want;
  } cases[] = {
      {10, {WithId(4625, 12), WithId(4625, 20)}},
      {11, {WithId(4625, 12), WithId(4625, 20)}},  // a record the query does not match
      {12, {WithId(4625, 20)}},
      {20, {}},
      {15, {WithId(4625, 20)}},  // gone: 12 is closest (3 against 5)
      {16, {}},                  // gone: 20 is closest
      {1, {WithId(4625, 12), WithId(4625, 20)}},   // older than all: past 10
      {999999, {}},                                // newer than all: past 20
  };
  for (const Case& c : cases) {
    auto sub = log->SubscribeAfter("Security", "*[System[(EventID=4625)]]", c.after);
    ASSERT_TRUE(sub.ok()) << sub.error().message();
    EXPECT_EQ(Drain(**sub), c.want) << "after " << c.after;
  }
  // No record carries an id: from the start.
  Write(Record(4625, "a") + "\n");
  auto sub = log->SubscribeAfter("Security", "*[System[(EventID=4625)]]", 10);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(Drain(**sub), std::vector<std::string>{Record(4625, "a")});
}

// Injected faults break the subscriptions made before them, for good, and
// leave the records for the next one; a refused subscribe carries its code.
TEST_F(FileEventLogTest, InjectedFaultsAnswerAsABrokenHandleDoes) {
  auto log = FileEventLog(dir_);
  auto old_sub = log->Subscribe("Security", "*");
  ASSERT_TRUE(old_sub.ok());
  const std::string fault = FileChannelPath(dir_, "Security", ".fault");
  std::ofstream(fault, std::ios::binary) << "15011 #1";
  Append(WithId(4625, 1) + "\n");
  EventRecordHandle slots[4] = {};
  for (int i = 0; i < 3; ++i) {
    auto n = (*old_sub)->Next(slots, 0);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(EventLogErrorCode(n.error()), kErrorEvtQueryResultStale);
  }
  auto fresh = log->Subscribe("Security", "*");
  ASSERT_TRUE(fresh.ok());
  Append(WithId(4625, 2) + "\n");
  EXPECT_EQ(Drain(**fresh), std::vector<std::string>{WithId(4625, 2)}) << "healthy after the fault";
  auto resumed = log->SubscribeAfter("Security", "*", 0);
  ASSERT_TRUE(resumed.ok());
  EXPECT_EQ(Drain(**resumed), std::vector<std::string>{WithId(4625, 2)})
      << "after the record closest to a gone one (1), the records of the break";
  std::ofstream(fault, std::ios::binary | std::ios::trunc) << "1722 #2";
  EXPECT_EQ(EventLogErrorCode((*fresh)->Next(slots, 0).error()), kRpcServerUnavailable);
  // Garbage or a huge text is still a fault: an invalid handle.
  for (const std::string& text : {std::string("garbage"), std::string(1 << 20, '7'),
                                  std::string("0"), std::string("-5")}) {
    auto sub = log->Subscribe("Security", "*");
    ASSERT_TRUE(sub.ok());
    std::ofstream(fault, std::ios::binary | std::ios::trunc) << text;
    auto n = (*sub)->Next(slots, 0);
    ASSERT_FALSE(n.ok());
    uint32_t code = EventLogErrorCode(n.error());
    EXPECT_TRUE(code == kErrorInvalidHandle || code == 777777777u) << code;
  }
  std::ofstream(FileChannelPath(dir_, "Security", ".subscribe-fault"), std::ios::binary) << "1722";
  auto refused = log->Subscribe("Security", "*");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(EventLogErrorCode(refused.error()), kRpcServerUnavailable);
  EXPECT_FALSE(log->SubscribeAfter("Security", "*", 1).ok());
  EXPECT_TRUE(log->Subscribe("Application", "*").ok()) << "other channels are up";
}

// The part of a query the stand-ins evaluate, against hostile queries and
// records: never a crash, and a term that cannot be read matches nothing
// more than the rest of the query allows.
TEST(StandInQueryTest, Table) {
  const std::string rec =
      "<Event><System><EventID>4624</EventID><TimeCreated SystemTime='2026-12-15T20:01:39.5Z'/>"
      "</System><EventData><Data Name='TargetLogonId'>0x20</Data>"
      "<Data Name=\"LogonType\">10</Data></EventData></Event>";
  struct Case {
    std::string query;
    std::string record;
    bool want;
  } cases[] = {
      {"*[System[(EventID=4624)]]", rec, true},
      {"*[System[(EventID=4625)]]", rec, false},
      {"*", rec, true},
      {"*[EventData[Data[@Name='TargetLogonId']='0x20']]", rec, true},
      {"*[EventData[Data[@Name='TargetLogonId']='0x2']]", rec, false},
      {"*[(EventData[Data[@Name='LogonType']='3'] or EventData[Data[@Name='LogonType']='10'])]",
       rec, true},
      {"*[EventData[Data[@Name='LogonType']='3']]", rec, false},
      {"*[System[TimeCreated[@SystemTime>='2026-12-15T20:01:39.000Z']]]", rec, true},
      {"*[System[TimeCreated[@SystemTime>='2026-12-15T20:01:40.000Z']]]", rec, false},
      {"*[System[TimeCreated[@SystemTime>='2026-12-15T20:01:39.000Z']]]", "<Event/>", false},
      {"*[EventData[Data[@Name='TargetLogonId']='0x20", rec, true},  // cut off: term ignored
      {"*[EventData[Data[@Name='", rec, true},
      {"*[EventData[Data[@Name=']']", rec, true},
      {"EventID=", rec, true},
      {"EventID=99999999999999999999999", rec, false},
      {std::string(1 << 20, '['), rec, true},
      {"*[EventData[Data[@Name='TargetLogonId']='0x20']]",
       "<Event><Data Name='TargetLogonId'>0x20", false},  // cut-off record
      {"*[System[(EventID=4624)]]", "<EventID>4624", false},
      {"*[System[(EventID=4624)]]", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StandInQueryMatches(c.query, c.record), c.want) << c.query.substr(0, 120);
  }
}

TEST(Utf16Test, RoundTripsAndReplacesInvalidInput) {
  std::string text = "a\xc3\xa9\xd0\x90\xe4\xb8\xad\xf0\x9f\x98\x80";
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(text)), text);
  EXPECT_EQ(Utf8ToUtf16(text).size(), 6u);
  EXPECT_EQ(Utf16ToUtf8(std::u16string{u'a', char16_t(0xD800), u'b'}), "a\xef\xbf\xbd" "b");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("\xff\xc3")), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("\xed\xa0\x80")), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

#ifdef _WIN32
TEST(SystemEventLogTest, UnknownChannelIsAnError) {
  // Under Wine EvtSubscribe is a stub that fails for every channel; on
  // Windows the channel does not exist. Either way: an error, no crash.
  auto sub = SystemEventLog()->Subscribe("Kestrom-No-Such-Channel", "*[System[(EventID=1)]]");
  EXPECT_FALSE(sub.ok());
}
#endif

}  // namespace
}  // namespace kestrom::platform
