// The wire records written by one side read back the same by the other,
// and the answer binding refuses what does not answer the request.
#include <gtest/gtest.h>

#include "wire/binding.h"
#include "wire/enrollment.h"
#include "wire/events.h"
#include "wire/feeds.h"
#include "wire/heartbeat.h"

namespace kestrom::wire {
namespace {

TEST(WireTest, HeartbeatRequestRoundTripsInFieldOrder) {
  HeartbeatRequest r;
  r.AgentID = "ag1";
  r.AgentVersion = "1.2.3";
  r.Health = "ok";
  r.ServicePorts = {{"rdp", {3389}}, {"mssql", {1433, 1434}}};
  r.ConfigHash = "h";
  r.PolicyVersion = 7;
  r.LongPoll = true;
  EXPECT_EQ(base::DumpCompact(HeartbeatRequestToJson(r)),
            R"({"agent_id":"ag1","agent_version":"1.2.3","health":"ok","service_ports":)"
            R"({"mssql":[1433,1434],"rdp":[3389]},"config_hash":"h","policy_version":7,)"
            R"("long_poll":true,"paused":false})");
  r.Acked = {"c1", "c2"};
  auto back = DecodeHeartbeatRequest(HeartbeatRequestToJson(r));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->Acked, r.Acked);
  EXPECT_EQ(back->ServicePorts, r.ServicePorts);
  EXPECT_TRUE(back->LongPoll);
  EXPECT_FALSE(DecodeHeartbeatRequest(base::Json::parse(R"({"acked":"c1"})")).ok());
}

TEST(WireTest, HeartbeatCarriesTheProtectionHealth) {
  HeartbeatRequest r;
  r.AgentID = "ag1";
  r.ProtectionHealth = Protection{false, "not_enforced",
                                  {"not enforced: the Public profile's firewall is off"}, 1700};
  const std::string text = base::DumpCompact(HeartbeatRequestToJson(r));
  EXPECT_NE(text.find(R"("paused":false,"protection":{"protected":false,"state":"not_enforced",)"
                      R"("warnings":["not enforced: the Public profile's firewall is off"],)"
                      R"("changed_at":1700}})"),
            std::string::npos)
      << text;
  auto back = DecodeHeartbeatRequest(base::Json::parse(text));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ProtectionHealth, r.ProtectionHealth);
  // An older agent sends none.
  auto old = DecodeHeartbeatRequest(base::Json::parse(R"({"agent_id":"ag1","health":"ok"})"));
  ASSERT_TRUE(old.ok());
  EXPECT_FALSE(old->ProtectionHealth.has_value());
}

TEST(WireTest, ARogueAgentsProtectionIsBoundedOrRefused) {
  base::Json many = base::Json::object();
  many["warnings"] = std::vector<std::string>(10000, std::string(5000, 'x') + "\xc3\xa9");
  many["state"] = std::string(100000, 's');
  auto p = DecodeProtection(many);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Warnings.size(), kMaxProtectionWarnings);
  for (const std::string& w : p->Warnings) EXPECT_LE(w.size(), kMaxProtectionLineBytes);
  EXPECT_LE(p->State.size(), 32u);
  // A cut never splits a UTF-8 sequence.
  base::Json accents = base::Json::object();
  accents["warnings"] = std::vector<std::string>{std::string(399, 'a') + "\xc3\xa9"};
  auto cut = DecodeProtection(accents);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->Warnings[0], std::string(399, 'a'));
  for (const char* text : {R"({"protection":"yes"})", R"({"protection":{"warnings":"w"}})",
                           R"({"protection":{"protected":1}})", R"({"protection":[]})"}) {
    EXPECT_FALSE(DecodeHeartbeatRequest(base::Json::parse(text)).ok()) << text;
  }
  EXPECT_TRUE(DecodeHeartbeatRequest(base::Json::parse(R"({"protection":null})")).ok());
}

TEST(WireTest, HeartbeatResponseCarriesCommandsAndLifecycle) {
  HeartbeatResponse r;
  r.ConfigHash = "abc";
  r.Commands = {{"c1", "pause", ""}, {"c2", "unban", UnbanPayload("203.0.113.0/24", "rdp")}};
  r.Paused = true;
  const std::string text = base::DumpCompact(HeartbeatResponseToJson(r));
  EXPECT_EQ(text,
            R"({"policy_version":0,"config_hash":"abc","commands":[{"command_id":"c1","type":"pause"},)"
            R"({"command_id":"c2","type":"unban","payload":{"cidr":"203.0.113.0/24","service":"rdp"}}],)"
            R"("suspended":false,"paused":true,"revoked":false})");
  auto back = DecodeHeartbeatResponse(base::Json::parse(text));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Commands.size(), 2u);
  EXPECT_EQ(back->Commands[1].Payload, R"({"cidr":"203.0.113.0/24","service":"rdp"})");
  EXPECT_FALSE(back->IsActive());
}

TEST(WireTest, EnrollmentRoundTrips) {
  EnrollRequest req;
  req.Token = "t";
  req.Hostname = "host";
  req.OSVersion = "windows";
  req.Arch = "amd64";
  req.MachineFP = "fp";
  req.ServicePorts = {{"rdp", {3389}}};
  auto back = EnrollRequestFromJson(EnrollRequestToJson(req));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Token, "t");
  EXPECT_EQ(back->ServicePorts, req.ServicePorts);

  EnrollResponse res;
  res.AgentID = "a";
  res.AgentKey = "k";
  res.Policy = engine::DefaultPolicy();
  res.ServerPub = "00ff";
  res.RestoreBans = std::vector<std::string>{"198.51.100.0/24"};
  auto r2 = EnrollResponseFromJson(EnrollResponseToJson(res));
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(r2->AgentKey, "k");
  EXPECT_EQ(r2->Policy.Version, 1);
  EXPECT_EQ(r2->RestoreBans, res.RestoreBans);
}

TEST(WireTest, EventBatchAndAnswer) {
  EventBatch b;
  b.AgentID = "a";
  b.Events.push_back({"u1", "203.0.113.10", "203.0.113.0/24", "rdp", "threshold", 10, 6, false});
  b.Events.push_back({"u2", "", "203.0.113.0/24", "rdp", "repeat", 11, 3, true});
  auto back = DecodeEventBatch(EventBatchToJson(b));
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->Events.size(), 2u);
  EXPECT_TRUE(back->Events[1].Repeat);
  EXPECT_EQ(back->Events[0].Attempts, 6);
  EXPECT_FALSE(DecodeEventBatch(base::Json::parse(R"({"events":[1]})")).ok());
  EXPECT_FALSE(DecodeEventBatch(base::Json::parse(R"({"events":{}})")).ok());

  EventBatchResponse ans;
  ans.BanCIDRs.push_back({"198.51.100.0/24", "rdp", 0});
  auto bans = DecodeBanCIDRs(EventBatchResponseToJson(ans));
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].CIDR, "198.51.100.0/24");
}

TEST(WireTest, AnswerBinding) {
  base::Json j = UpdateManifestToJson({"1.2.4", "https://x/y", "ab"});
  BindAnswer(j, "agent", "nonce1", 1000);
  const std::string body = base::DumpCompact(j);
  struct Case {
    std::string body, agent, nonce;
    int64_t now;
    std::string want;  // empty: accepted
  } cases[] = {
      {body, "agent", "nonce1", 1000, ""},
      {body, "agent", "nonce1", 1300, ""},
      {body, "agent", "nonce1", 1301, "answer time 1000 is 301 s away from ours"},
      {body, "agent", "nonce1", 699, "answer time 1000 is 301 s away from ours"},
      {body, "other", "nonce1", 1000, "answer bound to another agent"},
      {body, "agent", "nonce2", 1000, "answer bound to another request"},
      {R"({"version":"1"})", "agent", "n", 0, ""},  // another control plane's answer
      {"", "agent", "n", 0, ""},
      {"[1,2]", "agent", "n", 0, ""},
      {R"({"request_nonce":"n"})", "agent", "n", 0, "answer bound to another agent"},
      {R"({"request_agent_id":"agent","request_nonce":"n"})", "agent", "n", 0,
       "answer carries no server time"},
  };
  for (const auto& c : cases) {
    base::Error err = CheckAnswerBinding(c.body, c.agent, c.nonce, c.now);
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want) << c.body;
  }
}

}  // namespace
}  // namespace kestrom::wire

namespace kestrom::wire {
namespace {

// The streaming decoder answers as the document decoder does for every
// upload both accept or refuse, and counts while it reads.
TEST(EventBatchTextTest, AgreesWithTheDocumentDecoder) {
  const char* cases[] = {
      R"({"agent_id":"a","events":[]})",
      R"({"events":null})",
      R"({})",
      R"({"agent_id":"a","events":[{"uuid":"u1","ip":"192.0.2.1","cidr":"192.0.2.1/32",)"
      R"("service":"rdp","reason":"r","ts":5,"attempts":2,"repeat":true,"extra":[1,{"x":2}]}]})",
      R"({"events":[{"uuid":"u1","uuid":"u2"}]})",
      R"({"other":{"deep":[[[1]]]},"events":[{}]})",
      R"({"events":[1]})",
      R"({"events":[[]]})",
      R"({"events":{}})",
      R"({"events":"x"})",
      R"({"events":[{"uuid":5}]})",
      R"({"events":[{"uuid":[]}]})",
      R"({"events":[{"ts":{}}]})",
      R"({"agent_id":7,"events":[]})",
      R"([])",
      R"("text")",
      R"({"events":[{}]} trailing)",
      R"({"events":[{})",
      R"({"events":[{"ts":1.5}]})",
  };
  for (const char* text : cases) {
    auto doc = base::ParseJson(text);
    base::Result<EventBatch> whole =
        doc.ok() ? DecodeEventBatch(doc.value()) : base::Result<EventBatch>(doc.error());
    bool too_many = false;
    auto streamed = DecodeEventBatchText(text, 100, &too_many);
    EXPECT_FALSE(too_many) << text;
    ASSERT_EQ(streamed.ok(), whole.ok()) << text << ": "
                                         << (streamed.ok() ? whole.error().message()
                                                           : streamed.error().message());
    if (!whole.ok()) continue;
    EXPECT_EQ(streamed->AgentID, whole->AgentID) << text;
    ASSERT_EQ(streamed->Events.size(), whole->Events.size()) << text;
    for (size_t i = 0; i < whole->Events.size(); ++i) {
      EXPECT_EQ(EventItemToJson(streamed->Events[i]), EventItemToJson(whole->Events[i])) << text;
    }
  }
}

TEST(EventBatchTextTest, StopsAtTheCapAndAtDepth) {
  std::string text = R"({"events":[)";
  for (int i = 0; i < 1000; ++i) text += i == 0 ? "{}" : ",{}";
  text += "]}";
  bool too_many = false;
  auto at_cap = DecodeEventBatchText(text, 1000, &too_many);
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  EXPECT_EQ(at_cap->Events.size(), 1000u);
  EXPECT_FALSE(too_many);
  auto over = DecodeEventBatchText(text, 999, &too_many);
  EXPECT_FALSE(over.ok());
  EXPECT_TRUE(too_many);

  // Nesting deeper than any document may have, inside an event or beside
  // the list: refused, not recursed into.
  for (const std::string& prefix : {std::string(R"({"events":[{"x":)"), std::string(R"({"y":)")}) {
    std::string deep = prefix + std::string(100000, '[');
    auto r = DecodeEventBatchText(deep, 10, &too_many);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(too_many);
    EXPECT_NE(r.error().message().find("nested deeper"), std::string::npos) << r.error().message();
  }
  // A second list cannot smuggle events past the count.
  EXPECT_FALSE(DecodeEventBatchText(R"({"events":[{}],"events":[{}]})", 10, &too_many).ok());
}

}  // namespace
}  // namespace kestrom::wire
