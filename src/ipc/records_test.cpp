#include "ipc/records.h"

#include <gtest/gtest.h>

namespace kestrom::ipc {
namespace {

TEST(RecordsTest, EncodingTable) {
  Status empty_status;
  Status full_status;
  full_status.state = "protected";
  full_status.plan = "pro <&>";
  full_status.server_online = true;
  full_status.rdp_port = std::vector<int64_t>{3389, 3390};
  full_status.banned_today = 1;
  full_status.banned_total = 2;
  full_status.banned_last_24h = 3;
  full_status.attempts_total = 4;
  full_status.attempts_last_24h = 5;
  full_status.paused = true;
  full_status.agent_version = "1.2.3";
  full_status.recent = {{"203.0.113.0/24", "", "rdp", "threshold", 1700000000}};
  full_status.hourly = {0, 7};
  full_status.update_available = "1.2.4";
  full_status.enrolled = true;
  full_status.ever_enrolled = true;
  full_status.enrollment_known = true;
  full_status.server_rejected = true;

  PolicyView view;
  view.mode = "soft";
  view.attempts = 5;
  view.window_seconds = 600;
  view.always_on = true;
  view.always_on_lockout_threshold = 10;
  PolicyView view_accounts = view;
  view_accounts.always_on_accounts = {"Administrator"};

  struct Case {
    const char* name;
    Json json;
    const char* want;
  } cases[] = {
      {"empty status: recent is [], rdp_port null, no hourly or update", ToJson(empty_status),
       R"({"state":"","plan":"","server_online":false,"rdp_port":null,"banned_today":0,)"
       R"("banned_total":0,"banned_last_24h":0,"attempts_total":0,"attempts_last_24h":0,)"
       R"("paused":false,"agent_version":"","recent":[],"enrolled":false,"ever_enrolled":false,)"
       R"("enrollment_known":false,"server_rejected":false})"},
      {"full status, html characters escaped", ToJson(full_status),
       R"({"state":"protected","plan":"pro \u003c\u0026\u003e","server_online":true,)"
       R"("rdp_port":[3389,3390],"banned_today":1,"banned_total":2,"banned_last_24h":3,)"
       R"("attempts_total":4,"attempts_last_24h":5,"paused":true,"agent_version":"1.2.3",)"
       R"("recent":[{"cidr":"203.0.113.0/24","country":"","service":"rdp",)"
       R"("reason":"threshold","banned_at":1700000000}],"hourly":[0,7],)"
       R"("update_available":"1.2.4","enrolled":true,"ever_enrolled":true,)"
       R"("enrollment_known":true,"server_rejected":true})"},
      {"settings", ToJson(Settings{true, false, "de", "C:\\Brakmor", true}),
       R"({"tray_autostart":true,"windows_notifications":false,"language":"de",)"
       R"("log_path":"C:\\Brakmor","auto_restart_disabled":true})"},
      {"policy view without accounts", ToJson(view),
       R"({"mode":"soft","attempts":5,"window_seconds":600,"enrolled":false,)"
       R"("ever_enrolled":false,"enrollment_known":false,"server_managed":false,)"
       R"("always_on":true,"always_on_lockout_threshold":10})"},
      {"policy view with accounts", ToJson(view_accounts),
       R"({"mode":"soft","attempts":5,"window_seconds":600,"enrolled":false,)"
       R"("ever_enrolled":false,"enrollment_known":false,"server_managed":false,)"
       R"("always_on":true,"always_on_lockout_threshold":10,)"
       R"("always_on_accounts":["Administrator"]})"},
      {"policy edit, always_on absent", ToJson(PolicyEdit{"strict", 3, 60, std::nullopt}),
       R"({"mode":"strict","attempts":3,"window_seconds":60})"},
      {"policy edit, always_on false", ToJson(PolicyEdit{"", 0, 0, false}),
       R"({"mode":"","attempts":0,"window_seconds":0,"always_on":false})"},
      {"enroll args without server", ToJson(EnrollArgs{"tok", ""}), R"({"token":"tok"})"},
      {"enroll args with server", ToJson(EnrollArgs{"tok", "https://cp.example"}),
       R"({"token":"tok","server":"https://cp.example"})"},
      {"enroll result", ToJson(EnrollResult{"a1", "host"}),
       R"({"agent_id":"a1","hostname":"host"})"},
      {"request without args", ToJson(Request{"status", std::nullopt}), R"({"command":"status"})"},
      {"request with args", ToJson(Request{"pause", ToJson(PauseArgs{15})}),
       R"({"command":"pause","args":{"minutes":15}})"},
      {"set_setting args", ToJson(SetSettingArgs{"language", "ru"}),
       R"({"key":"language","value":"ru"})"},
      {"protect_my_ip args", ToJson(ProtectIPArgs{"198.51.100.7"}), R"({"ip":"198.51.100.7"})"},
      {"plain success", ToJson(Response{true, "", std::nullopt}), R"({"ok":true})"},
      {"refusal", ToJson(Response{false, "invalid IP", std::nullopt}),
       R"({"ok":false,"error":"invalid IP"})"},
      {"success with data", ToJson(Response{true, "", ToJson(EnrollResult{"a", "h"})}),
       R"({"ok":true,"data":{"agent_id":"a","hostname":"h"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeWire(c.json), c.want) << c.name;
  }
  // An empty (but set) port list is [], not null.
  EXPECT_EQ(ToJson(Status{.rdp_port = std::vector<int64_t>{}})["rdp_port"], Json::array());
}

TEST(RecordsTest, StatusSurvivesARoundTrip) {
  Status s;
  s.state = "paused";
  s.rdp_port = std::vector<int64_t>{3389};
  s.recent = {{"2001:db8::/64", "DE", "rdp", "threshold", 42}, {"198.51.100.0/24", "", "mssql", "feed", 7}};
  s.hourly = std::vector<int64_t>(24, 1);
  s.update_available = "9.9.9";
  s.enrollment_known = true;
  Status back;
  ASSERT_TRUE(FromJson(ToJson(s), back).ok());
  EXPECT_EQ(EncodeWire(ToJson(back)), EncodeWire(ToJson(s)));
}

TEST(RecordsTest, LenientDecoding) {
  // Unknown keys are ignored, absent keys keep zero values, a wrong type is
  // reported but the other fields are still read.
  auto doc = base::ParseJson(R"({"mode":"soft","attempts":"many","window_seconds":60,
                                 "always_on":null,"extra":{"x":1}})");
  ASSERT_TRUE(doc.ok());
  PolicyEdit edit;
  base::Error err = FromJson(*doc, edit);
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(edit.mode, "soft");
  EXPECT_EQ(edit.attempts, 0);
  EXPECT_EQ(edit.window_seconds, 60);
  EXPECT_FALSE(edit.always_on.has_value()) << "null means keep";

  struct AlwaysOnCase {
    const char* json;
    std::optional<bool> want;
  } cases[] = {{R"({})", std::nullopt},
               {R"({"always_on":true})", true},
               {R"({"always_on":false})", false},
               {R"({"always_on":1})", std::nullopt}};
  for (const auto& c : cases) {
    PolicyEdit e;
    (void)FromJson(*base::ParseJson(c.json), e);
    EXPECT_EQ(e.always_on, c.want) << c.json;
  }

  Status s;
  auto st = base::ParseJson(R"({"state":"protected","recent":null,"rdp_port":null})");
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(FromJson(*st, s).ok());
  EXPECT_EQ(s.state, "protected");
  EXPECT_TRUE(s.recent.empty());
  EXPECT_FALSE(s.rdp_port.has_value());
}

}  // namespace
}  // namespace kestrom::ipc

namespace kestrom::ipc {
namespace {

Protection notEnforced() {
  Protection p;
  p.is_protected = false;
  p.state = "not_enforced";
  p.warnings = {"not enforced: the Public profile's firewall is off"};
  p.detection = {"ok", "", 100};
  p.sources = {{"rdp", "Security log", true, true, 0, 150, ""},
               {"rdp-nla", "RdpCoreTS log", false, false, 90, 0, "channel not found"}};
  p.enforcement = {"failed", "the Public profile's firewall is off", 200};
  p.auditing = {"unknown", "read audit policy: Call not implemented", 100};
  p.changed_at = 200;
  return p;
}

TEST(ProtectionRecordTest, EncodesInFieldOrderAndReadsBack) {
  Status st;
  st.state = "not_enforced";
  st.protection = notEnforced();
  const std::string wire = EncodeWire(ToJson(st));
  EXPECT_NE(wire.find(
                R"("server_rejected":false,"protection":{"protected":false,"state":"not_enforced",)"
                R"("warnings":["not enforced: the Public profile's firewall is off"],)"
                R"("detection":{"verdict":"ok","changed_at":100},"sources":[{"source":"rdp",)"
                R"("log":"Security log","required":true,"subscribed":true,"retrying_since":0,)"
                R"("last_record_time":150},{"source":"rdp-nla","log":"RdpCoreTS log",)"
                R"("required":false,"subscribed":false,"retrying_since":90,"last_record_time":0,)"
                R"("last_error":"channel not found"}],"enforcement":{"verdict":"failed",)"
                R"("reason":"the Public profile's firewall is off","changed_at":200},)"
                R"("auditing":{"verdict":"unknown","reason":"read audit policy: Call not )"
                R"(implemented","changed_at":100},"changed_at":200}})"),
            std::string::npos)
      << wire;
  Status back;
  ASSERT_TRUE(FromJson(*base::ParseJson(wire), back).ok());
  ASSERT_TRUE(back.protection.has_value());
  EXPECT_EQ(EncodeWire(ToJson(back)), wire);
}

TEST(ProtectionRecordTest, AbsentIsOmittedAndAnOlderAnswerHasNone) {
  Status st;
  EXPECT_EQ(EncodeWire(ToJson(st)).find("protection"), std::string::npos);
  Status back;
  ASSERT_TRUE(FromJson(*base::ParseJson(R"({"state":"protected"})"), back).ok());
  EXPECT_FALSE(back.protection.has_value());
}

TEST(ProtectionRecordTest, ForgedAnswersAreBoundedAndNeverCrash) {
  std::string many = R"({"protection":{"warnings":[)";
  for (int i = 0; i < 10000; ++i) many += std::string(i ? "," : "") + "\"w\"";
  many += R"(],"sources":[)";
  for (int i = 0; i < 10000; ++i) many += std::string(i ? "," : "") + R"({"source":"x"})";
  many += "]}}";
  const std::string cases[] = {
      many,
      R"({"protection":"protected"})",
      R"({"protection":{"protected":"yes","warnings":[1,null,{"a":1}],"sources":[3,"x"]}})",
      R"({"protection":{"enforcement":[],"detection":"ok","auditing":{"verdict":7}}})",
  };
  for (const std::string& text : cases) {
    Status back;
    (void)FromJson(*base::ParseJson(text), back);
    if (!back.protection) continue;
    EXPECT_LE(back.protection->warnings.size(), kMaxProtectionItems);
    EXPECT_LE(back.protection->sources.size(), kMaxProtectionItems);
    EXPECT_FALSE(back.protection->is_protected);
  }
}

}  // namespace
}  // namespace kestrom::ipc
