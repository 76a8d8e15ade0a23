// The agents' API without the network: enrollment, identity checks,
// signed and bound answers, the heartbeat's hold decisions, policy and
// feeds, event upload with range bans, the manifest, and hostile bodies.
#include <gtest/gtest.h>

#include "base/util.h"
#include "cabinet/api/api.h"
#include "cabinet/cabinet_fixture.h"
#include "cabinet/http/tls.h"
#include "platform/crypto/crypto.h"
#include "wire/binding.h"
#include "wire/enrollment.h"
#include "wire/events.h"
#include "wire/heartbeat.h"

#include <zlib.h>

namespace kestrom::cabinet {
namespace {

using testing::NewStore;
using testing::ScratchDir;

std::string Gzip(const std::string& text) {
  z_stream zs = {};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = NewStore(dir_);
    signer_ = Signer::Generate().value();
    ApiOptions opts;
    opts.public_url = "https://cabinet.test:8443";
    opts.now = [this] { return now_; };
    api_ = std::make_shared<AgentAPI>(store_, signer_, opts);
    ASSERT_TRUE(store_->CreateToken({HashSecret("tok"), -1, 0, 0, ""}).ok());
  }

  Response Call(const Request& req) {
    Outcome out = api_->Handle(req);
    if (auto* r = std::get_if<Response>(&out)) return *r;
    held_ = std::get<Hold>(out);
    return Response{0, "", "", {}};
  }

  wire::EnrollResponse Enroll(const std::string& fp = "fp") {
    wire::EnrollRequest er;
    er.Token = " tok ";
    er.Hostname = "web1";
    er.MachineFP = fp;
    er.ServicePorts = {{"rdp", {3389}}};
    Request req{"POST", "/enroll", "", {}, base::DumpCompact(wire::EnrollRequestToJson(er)), "198.51.100.1"};
    Response r = Call(req);
    EXPECT_EQ(r.status, 200) << r.body;
    return wire::EnrollResponseFromJson(base::Json::parse(r.body)).value();
  }

  Request V1(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& nonce = "") {
    Request req{method, path, "", {}, body, "198.51.100.1"};
    req.headers = {{"X-Protocol-Version", "1"},
                   {"X-Agent-Id", creds_.AgentID},
                   {"X-Agent-Key", creds_.AgentKey},
                   {"X-Timestamp", std::to_string(now_)},
                   {"X-Nonce", nonce.empty() ? base::RandomID() : nonce}};
    return req;
  }

  // Checks the signature and binding of a 2xx answer and returns its JSON.
  base::Json Verified(const Request& req, const Response& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    std::string sig;
    for (const auto& [k, v] : r.headers) {
      if (k == "X-Signature") sig = v;
    }
    EXPECT_TRUE(platform::Ed25519Verify(base::HexDecode(signer_->PublicKeyHex()).value(), r.body,
                                        base::Base64Decode(sig).value_or(""))
                    .ok());
    EXPECT_TRUE(wire::CheckAnswerBinding(r.body, creds_.AgentID, req.Header("X-Nonce"), now_).ok());
    return base::Json::parse(r.body);
  }

  wire::HeartbeatResponse Beat(bool long_poll, const std::string& hash, bool paused = false,
                               std::vector<std::string> acked = {}) {
    wire::HeartbeatRequest hb;
    hb.AgentID = creds_.AgentID;
    hb.ConfigHash = hash;
    hb.LongPoll = long_poll;
    hb.Paused = paused;
    hb.Acked = std::move(acked);
    Request req = V1("POST", "/v1/heartbeat", base::DumpCompact(wire::HeartbeatRequestToJson(hb)));
    held_.reset();
    Response r = Call(req);
    if (held_) {
      auto now = held_->check(false);
      if (!now) now = held_->check(true);
      r = *now;
    }
    return wire::DecodeHeartbeatResponse(Verified(req, r)).value();
  }

  ScratchDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Signer> signer_;
  std::shared_ptr<AgentAPI> api_;
  int64_t now_ = 1700000000;
  wire::EnrollResponse creds_;
  std::optional<Hold> held_;
};

TEST_F(ApiTest, EnrollmentGivesCredentialsAndKeepsOnlyAKeyHash) {
  creds_ = Enroll();
  EXPECT_TRUE(creds_.AgentID.starts_with("ag-"));
  EXPECT_EQ(creds_.AgentKey.size(), 64u);
  EXPECT_EQ(creds_.ServerPub, signer_->PublicKeyHex());
  EXPECT_EQ(creds_.Policy.Version, 1);
  auto rec = store_->GetAgent(creds_.AgentID).value();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Hostname, "web1");
  EXPECT_EQ(rec->KeyHash.find(creds_.AgentKey), std::string::npos);
  EXPECT_NE(rec->KeyHash, creds_.AgentKey);

  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"token":"wrong"})", 401},
      {R"({"token":"  "})", 401},
      {R"({"token":5})", 400},
      {"not json", 400},
      {std::string(100000, '[') + std::string(100000, ']'), 400},
      {std::string(2 << 20, ' '), 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call({"POST", "/enroll", "", {}, c.body, "198.51.100.2"}).status, c.status)
        << c.body.substr(0, 40);
  }
}

TEST_F(ApiTest, EnrollmentIsRateLimitedPerAddress) {
  int limited = 0;
  for (int i = 0; i < 30; ++i) {
    if (Call({"POST", "/enroll", "", {}, R"({"token":"guess"})", "192.0.2.66"}).status == 429) ++limited;
  }
  EXPECT_EQ(limited, 10);
  // Another address is not affected; the next minute starts afresh.
  EXPECT_EQ(Call({"POST", "/enroll", "", {}, R"({"token":"guess"})", "192.0.2.67"}).status, 401);
  now_ += 60;
  EXPECT_EQ(Call({"POST", "/enroll", "", {}, R"({"token":"guess"})", "192.0.2.66"}).status, 401);
}

TEST_F(ApiTest, ClaimGivesAOneTimeToken) {
  ASSERT_TRUE(store_->CreateClaim({HashSecret("claim-1"), 1, 0, 0, ""}).ok());
  Response r = Call({"POST", "/enroll/claim", "", {}, R"({"claim_id":" claim-1 "})", "x"});
  ASSERT_EQ(r.status, 200) << r.body;
  std::string token = base::Json::parse(r.body)["token"].get<std::string>();
  EXPECT_EQ(Call({"POST", "/enroll/claim", "", {}, R"({"claim_id":"claim-1"})", "x"}).status, 401);
  wire::EnrollRequest er;
  er.Token = token;
  Request enroll{"POST", "/enroll", "", {}, base::DumpCompact(wire::EnrollRequestToJson(er)), "x"};
  EXPECT_EQ(Call(enroll).status, 200);
  EXPECT_EQ(Call(enroll).status, 401);  // one-time
}

TEST_F(ApiTest, V1RequestsNeedAKnownAgentItsKeyAFreshNonceAndTime) {
  creds_ = Enroll();
  Request ok = V1("GET", "/v1/policy");
  Verified(ok, Call(ok));
  struct Case {
    std::string name;
    std::function<void(Request&)> change;
    int status;
  } cases[] = {
      {"unknown agent", [](Request& r) { r.headers[1].second = "ag-nobody"; }, 401},
      {"no key", [](Request& r) { r.headers.erase(r.headers.begin() + 2); }, 401},
      {"wrong key", [](Request& r) { r.headers[2].second = std::string(64, '0'); }, 401},
      {"key prefix", [](Request& r) { r.headers[2].second.pop_back(); }, 401},
      {"old time", [this](Request& r) { r.headers[3].second = std::to_string(now_ - 301); }, 400},
      {"future time", [this](Request& r) { r.headers[3].second = std::to_string(now_ + 301); }, 400},
      {"no time", [](Request& r) { r.headers[3].second = "12x"; }, 400},
      {"bad nonce", [](Request& r) { r.headers[4].second = "XYZ"; }, 400},
      {"protocol 2", [](Request& r) { r.headers[0].second = "2"; }, 400},
      {"unknown path", [](Request& r) { r.path = "/v1/nothing"; }, 404},
  };
  for (const auto& c : cases) {
    Request req = V1("GET", "/v1/policy");
    c.change(req);
    EXPECT_EQ(Call(req).status, c.status) << c.name;
  }
  // A replayed request (same nonce) is refused.
  Request first = V1("GET", "/v1/global-blocklist", "", "00112233445566778899aabbccddeeff");
  Verified(first, Call(first));
  EXPECT_EQ(Call(first).status, 401);
  // A revoked agent is refused.
  ASSERT_TRUE(store_->SetLifecycle(creds_.AgentID, kLifecycleRevoked).ok());
  EXPECT_EQ(Call(V1("GET", "/v1/policy")).status, 401);
}

TEST_F(ApiTest, HeartbeatAnswersAtOnceOrHolds) {
  creds_ = Enroll();
  // The first beat (no long poll) answers at once with the hash to pull.
  wire::HeartbeatResponse r = Beat(false, "");
  const std::string hash = r.ConfigHash;
  EXPECT_EQ(hash, ConfigHash(creds_.Policy));
  EXPECT_TRUE(r.IsActive());
  // A long poll with the current hash and nothing due is held.
  wire::HeartbeatRequest hb;
  hb.AgentID = creds_.AgentID;
  hb.ConfigHash = hash;
  hb.LongPoll = true;
  held_.reset();
  Call(V1("POST", "/v1/heartbeat", base::DumpCompact(wire::HeartbeatRequestToJson(hb))));
  ASSERT_TRUE(held_);
  EXPECT_EQ(held_->agent_id, creds_.AgentID);
  EXPECT_FALSE(held_->check(false));
  // A queued command makes the held request answer.
  ASSERT_TRUE(store_->Enqueue({creds_.AgentID}, "pause", "", now_ + 300, now_).ok());
  auto due = held_->check(false);
  ASSERT_TRUE(due);
  auto answer = wire::DecodeHeartbeatResponse(base::Json::parse(due->body)).value();
  ASSERT_EQ(answer.Commands.size(), 1u);
  EXPECT_EQ(answer.Commands[0].Type, "pause");
  EXPECT_FALSE(answer.IsActive());
  // Acknowledged, it is not sent again; the operator pause still holds.
  r = Beat(true, hash, true, {answer.Commands[0].ID});
  EXPECT_TRUE(r.Commands.empty());
  EXPECT_TRUE(r.Paused);
  // When the pause ends the agent is told to run again at once.
  now_ += 301;
  r = Beat(true, hash, true);
  EXPECT_TRUE(r.IsActive());
  // Without an operator pause a local pause is mirrored, not undone.
  r = Beat(true, hash, false);
  r = Beat(true, hash, false);
  r = Beat(true, hash, true);
  EXPECT_TRUE(r.Paused);
  // A policy change shows as a new hash at once.
  engine::Policy p = engine::DefaultPolicy();
  p.Version = 2;
  p.Mode = "strict";
  ASSERT_TRUE(store_->SetSetting("policy", base::DumpCompact(engine::PolicyToJson(p)), true).ok());
  r = Beat(true, hash, true);
  EXPECT_NE(r.ConfigHash, hash);
  EXPECT_EQ(r.ConfigHash, ConfigHash(p));
  EXPECT_EQ(r.PolicyVersion, 2);
  Request pol = V1("GET", "/v1/policy");
  EXPECT_EQ(Verified(pol, Call(pol))["mode"], "strict");
  // Suspension is a lifecycle answer.
  ASSERT_TRUE(store_->SetLifecycle(creds_.AgentID, kLifecycleSuspended).ok());
  r = Beat(true, r.ConfigHash, false);
  EXPECT_TRUE(r.Suspended);
  EXPECT_FALSE(r.IsActive());
}

// Each heartbeat's protection health is kept with the agent, bounded, and
// replaced by the next one (none when the next carries none).
TEST_F(ApiTest, HeartbeatKeepsTheAgentsProtectionHealth) {
  creds_ = Enroll();
  wire::HeartbeatRequest hb;
  hb.AgentID = creds_.AgentID;
  hb.ProtectionHealth = wire::Protection{
      false, "not_enforced", {"not enforced: the Public profile's firewall is off"}, 77};
  EXPECT_EQ(Call(V1("POST", "/v1/heartbeat", base::DumpCompact(wire::HeartbeatRequestToJson(hb))))
                .status,
            200);
  auto agent = store_->GetAgent(creds_.AgentID);
  ASSERT_TRUE(agent.ok() && agent->has_value());
  EXPECT_EQ((*agent)->Protection,
            R"({"protected":false,"state":"not_enforced","warnings":["not enforced: the Public )"
            R"(profile's firewall is off"],"changed_at":77})");
  // A rogue agent's flood is cut to the record's bounds.
  base::Json flood = wire::HeartbeatRequestToJson(hb);
  flood["protection"]["warnings"] = std::vector<std::string>(300, std::string(1000, 'w'));
  EXPECT_EQ(Call(V1("POST", "/v1/heartbeat", base::DumpCompact(flood))).status, 200);
  agent = store_->GetAgent(creds_.AgentID);
  ASSERT_TRUE(agent.ok() && agent->has_value());
  EXPECT_LE((*agent)->Protection.size(),
            wire::kMaxProtectionWarnings * (wire::kMaxProtectionLineBytes + 3) + 100);
  hb.ProtectionHealth.reset();
  EXPECT_EQ(Call(V1("POST", "/v1/heartbeat", base::DumpCompact(wire::HeartbeatRequestToJson(hb))))
                .status,
            200);
  agent = store_->GetAgent(creds_.AgentID);
  EXPECT_EQ((*agent)->Protection, "");
}

TEST_F(ApiTest, HeartbeatRefusesForeignOrHostileBodies) {
  creds_ = Enroll();
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {R"({"agent_id":"ag-other","long_poll":false})", 400},
      {R"({"acked":"x"})", 400},
      {"{", 400},
      {std::string(64 * 1024, '[') + std::string(64 * 1024, ']'), 400},
      {std::string((1 << 20) + 1, ' '), 400},
      {R"({"protection":"protected"})", 400},
      {R"({"protection":{"warnings":"all good"}})", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call(V1("POST", "/v1/heartbeat", c.body)).status, c.status) << c.body.substr(0, 30);
  }
}

TEST_F(ApiTest, EventsAreStoredOnceAndFleetBansComeBack) {
  creds_ = Enroll("fp-a");
  const auto first = creds_;
  creds_ = Enroll("fp-b");
  ASSERT_TRUE(store_->AddFleetBan({"192.0.2.0/24", "rdp", "", 1}).ok());
  wire::EventBatch b;
  b.AgentID = creds_.AgentID;
  b.Events.push_back({"e1", "203.0.113.10", "203.0.113.10/24", "rdp", "threshold", 1, 6, false});
  b.Events.push_back({"e2", "", "not a range", "rdp", "x", 1, 1, true});
  b.Events.push_back({"", "", "", "rdp", "no id", 1, 1, false});
  Request req = V1("POST", "/v1/events", Gzip(base::DumpCompact(wire::EventBatchToJson(b))));
  req.headers.emplace_back("Content-Encoding", "gzip");
  auto bans = wire::DecodeBanCIDRs(Verified(req, Call(req)));
  ASSERT_EQ(bans.size(), 1u);
  EXPECT_EQ(bans[0].CIDR, "192.0.2.0/24");
  auto events = store_->ListEvents(creds_.AgentID, 10).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Item.CIDR, "203.0.113.0/24");  // stored canonical
  // The same upload again stores nothing new.
  Request again = V1("POST", "/v1/events", Gzip(base::DumpCompact(wire::EventBatchToJson(b))));
  again.headers.emplace_back("Content-Encoding", "gzip");
  Verified(again, Call(again));
  EXPECT_EQ(store_->ListEvents(creds_.AgentID, 10).value().size(), 1u);

  // Hostile uploads.
  std::string bomb = Gzip(std::string(33 << 20, ' '));  // inflates past the 32 MiB cap
  Request r1 = V1("POST", "/v1/events", bomb);
  r1.headers.emplace_back("Content-Encoding", "gzip");
  EXPECT_EQ(Call(r1).status, 413);
  Request r2 = V1("POST", "/v1/events", "not gzip");
  r2.headers.emplace_back("Content-Encoding", "gzip");
  EXPECT_EQ(Call(r2).status, 413);
  Request r3 = V1("POST", "/v1/events", Gzip(base::DumpCompact(wire::EventBatchToJson(b))).substr(0, 20));
  r3.headers.emplace_back("Content-Encoding", "gzip");
  EXPECT_EQ(Call(r3).status, 413);
  Request r4 = V1("POST", "/v1/events", Gzip(R"({"events":[1,2]})"));
  r4.headers.emplace_back("Content-Encoding", "gzip");
  EXPECT_EQ(Call(r4).status, 400);
  (void)first;
}

TEST_F(ApiTest, FeedsAndManifest) {
  creds_ = Enroll();
  ASSERT_TRUE(store_->AddBlock({"192.0.2.0/24", "", "scanner", 1}).ok());
  Request bl = V1("GET", "/v1/global-blocklist");
  EXPECT_EQ(Verified(bl, Call(bl))["cidrs"], base::Json::parse(R"(["192.0.2.0/24"])"));
  Request rep = V1("GET", "/v1/reputation");
  EXPECT_TRUE(Verified(rep, Call(rep))["reputation"].empty());
  Request m1 = V1("GET", "/v1/update-manifest");
  EXPECT_EQ(Verified(m1, Call(m1))["version"], "");
  // A build recorded with the file of its bytes (as before the store kept
  // them).
  const std::string sha = base::HexEncode(platform::Sha256("MZ..."));
  ASSERT_TRUE(store_->AddRelease({"1.2.10", sha, 5, dir_.Path("b1"), 1}).ok());
  ASSERT_TRUE(store_->AddRelease({"1.2.9", std::string(64, 'b'), 5, dir_.Path("b2"), 2}).ok());
  Request m2 = V1("GET", "/v1/update-manifest");
  base::Json m = Verified(m2, Call(m2));
  EXPECT_EQ(m["version"], "1.2.10");
  EXPECT_EQ(m["url"], "https://cabinet.test:8443/releases/" + sha + "/kestrom.exe");
  EXPECT_EQ(m["sha256"], sha);
  ASSERT_TRUE(WriteFileWhole(dir_.Path("b1"), "MZ...", false).ok());
  Response dl = Call({"GET", "/releases/" + sha + "/kestrom.exe", "", {}, "", "x"});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.Body(), "MZ...");
  // A file that no longer holds the build published under its digest is
  // never handed out.
  ASSERT_TRUE(WriteFileWhole(dir_.Path("b2"), "MZ..", false).ok());
  EXPECT_EQ(Call({"GET", "/releases/" + std::string(64, 'b') + "/kestrom.exe", "", {}, "", "x"}).status, 500);
  EXPECT_EQ(Call({"GET", "/releases/" + std::string(64, 'c') + "/kestrom.exe", "", {}, "", "x"}).status, 404);
  Response ip = Call({"GET", "/ip", "", {}, "", "203.0.113.7"});
  EXPECT_EQ(ip.body, "203.0.113.7\n");
}

}  // namespace
}  // namespace kestrom::cabinet
