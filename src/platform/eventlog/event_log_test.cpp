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
