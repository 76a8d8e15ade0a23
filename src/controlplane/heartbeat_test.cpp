// The heartbeat task against the fake control plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "controlplane/loop_test_fixture.h"

namespace kestrom::controlplane {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using namespace std::chrono_literals;

base::Json J(const char* text) { return base::Json::parse(text); }

TEST_F(LoopTest, EveryHeartbeatCarriesTheHealthReadJustBeforeIt) {
  Script("POST", "/v1/heartbeat",
         {JsonReply(base::Json::object()), JsonReply(base::Json::object())});
  Config cfg = NewConfig();
  std::atomic<int> calls{0};
  cfg.ProtectionHealth = [&calls] {
    if (calls++ == 0) {
      return wire::Protection{false, "not_enforced",
                              {"not enforced: the Public profile's firewall is off"}, 50};
    }
    return wire::Protection{true, "protected", {}, 60};
  };
  ASSERT_TRUE(RunUntilWaits(Loop::New(cfg), 2));
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(base::DumpCompact(beats[0]["protection"]),
            R"({"protected":false,"state":"not_enforced","warnings":["not enforced: the )"
            R"(Public profile's firewall is off"],"changed_at":50})");
  EXPECT_EQ(beats[1]["protection"]["state"], "protected");
}

TEST_F(LoopTest, RequestBodyHeadersAndLongPoll) {
  // The second heartbeat fails: the one after it still long-polls.
  Script("POST", "/v1/heartbeat",
         {JsonReply(base::Json::object()), Status(500), JsonReply(base::Json::object())});
  ASSERT_TRUE(RunUntilWaits(Loop::New(NewConfig()), 3));

  auto reqs = cp_->Requests("POST", "/v1/heartbeat");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].body,
            R"({"agent_id":"agent-1","agent_version":"1.2.3","health":"ok",)"
            R"("service_ports":{"mssql":[1433],"rdp":[3389]},"config_hash":"",)"
            R"("policy_version":1,"long_poll":false,"paused":false})");
  EXPECT_EQ(reqs[0].Header("X-Agent-Id"), "agent-1");
  EXPECT_EQ(reqs[0].Header("X-Agent-Key"), "agent-secret");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  auto beats = Heartbeats();
  EXPECT_EQ(beats[1]["long_poll"], true);
  EXPECT_EQ(beats[2]["long_poll"], true);
  EXPECT_FALSE(beats[2].contains("acked"));
  // The policy was pulled once before the first heartbeat.
  ASSERT_EQ(cp_->Requests("GET", "/v1/policy").size(), 1u);
  EXPECT_EQ(Count("policy applied: version=1 mode=soft services=[rdp] reputation=false"), 1u);
  EXPECT_EQ(Online(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(Lines().front(), "control-plane sync starting: agent=agent-1 base=" + cp_->BaseURL());
  EXPECT_EQ(Lines().back(), "control-plane sync stopped");
}

TEST_F(LoopTest, WaitsBetweenHeartbeats) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<base::Duration> want;  // the waits; 0 marks the pacing wait
    std::vector<bool> rejected;        // OnRejected calls
  };
  const Reply ok = JsonReply(base::Json::object());
  const Reply refused = Status(401, "unknown agent");
  const std::vector<Case> cases = {
      {"transient failures back off and a success resets",
       {Status(500), Status(503), Status(500), Status(500), Status(500), Status(500), Status(500),
        ok, Status(500), Status(500)},
       {1s, 2s, 4s, 8s, 16s, 30s, 30s, 0s, 1s, 2s},
       {}},
      {"refusals wait 2 s until the fifth",
       {refused, refused, refused, refused, refused, ok},
       {2s, 2s, 2s, 2s, 900s, 0s},
       {true, false}},
      {"a 500 between refusals neither resets nor counts",
       {refused, refused, Status(500), refused, refused, refused, refused},
       {2s, 2s, 1s, 2s, 2s, 900s, 900s},
       {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Script("POST", "/v1/heartbeat", c.replies);
    auto loop = Loop::New(NewConfig());
    ASSERT_TRUE(RunUntilWaits(loop, c.want.size()));
    auto waits = Waits();
    ASSERT_EQ(waits.size(), c.want.size());
    for (size_t i = 0; i < waits.size(); ++i) {
      if (c.want[i] == 0s) {
        // After a quick empty answer: the rest of 3 s since the start.
        EXPECT_GT(waits[i], milliseconds(2000)) << i;
        EXPECT_LE(waits[i], seconds(3)) << i;
      } else {
        EXPECT_EQ(waits[i], c.want[i]) << i;
      }
    }
    EXPECT_EQ(RejectedCalls(), c.rejected);
    const std::string refusal =
        "control plane is refusing this agent (server status 401: unknown agent). The server "
        "row is gone, was revoked, or another machine enrolled over it. Protection keeps running "
        "locally on the last policy; reconnect the server in the app to resume syncing.";
    const bool was_rejected = !c.rejected.empty();
    EXPECT_EQ(Count(refusal), was_rejected ? 1u : 0u);
    EXPECT_EQ(Count("control plane accepted this agent again; syncing resumed"),
              c.rejected.size() == 2 ? 1u : 0u);
    // Refusals are not logged as failures.
    EXPECT_EQ(CountPrefix("heartbeat failed: server status 401"), 0u);
  }
}

TEST_F(LoopTest, FailuresOfEveryKindBackOffWithoutCounting) {
  struct Case {
    const char* name;
    Reply reply;
    std::string line;  // the log line, or its start when `prefix`
    bool prefix;
  };
  const std::vector<Case> cases = {
      {"5xx", Status(500), "heartbeat failed: server status 500", false},
      {"5xx with body", Status(502, "bad gateway"), "heartbeat failed: server status 502: bad gateway",
       false},
      {"bad signature", Status(200, "{}", Signature::kWrong),
       "heartbeat failed: server signature verification failed: bad server signature", false},
      {"missing signature", Status(200, "{}", Signature::kMissing),
       "heartbeat failed: server signature verification failed: missing server signature", false},
      {"garbage signature", Status(200, "{}", Signature::kGarbage),
       "heartbeat failed: server signature verification failed: ", true},
      {"not JSON", Status(200, "{\"commands\":"), "heartbeat failed: ", true},
      {"wrong type", Status(200, R"({"commands":7})"), "heartbeat failed: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    cp_->Set("POST", "/v1/heartbeat", c.reply);
    auto loop = Loop::New(NewConfig());
    ASSERT_TRUE(RunUntilWaits(loop, 2));
    EXPECT_EQ(Waits(), (std::vector<base::Duration>{1s, 2s}));
    EXPECT_EQ(CountPrefix(c.line), 2u);
    if (!c.prefix) {
      EXPECT_EQ(Count(c.line), 2u);
    }
    EXPECT_FALSE(loop->Rejected());
    EXPECT_EQ(Online(), (std::vector<bool>{false, false}));
  }
}

TEST_F(LoopTest, ServerDownBacksOff) {
  Config cfg = NewConfig();
  // Nothing listens on port 1 of loopback.
  cfg.Creds.BaseURL = "http://127.0.0.1:1";
  auto loop = Loop::New(cfg);
  ASSERT_TRUE(RunUntilWaits(loop, 3));
  EXPECT_EQ(Waits(), (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(CountPrefix("heartbeat failed: "), 3u);
  EXPECT_EQ(CountPrefix("policy pull failed: "), 1u);
}

TEST_F(LoopTest, HeldAnswersAndCommandsAreFollowedAtOnce) {
  Config cfg = NewConfig();
  cfg.Timing.QuickAnswerPace = milliseconds(200);
  Reply held = JsonReply(base::Json::object());
  held.delay = milliseconds(300);
  Script("POST", "/v1/heartbeat",
         {held, JsonReply(J(R"({"commands":[{"type":"noop"}]})")), JsonReply(base::Json::object())});
  ASSERT_TRUE(RunUntilWaits(Loop::New(cfg), 1));
  // The held answer and the one with commands were followed without a
  // wait. The first quick answer is normally the third; on a busy machine
  // it may itself take longer than the pace, and then it is followed at
  // once too, so later requests may come before the first wait.
  EXPECT_GE(cp_->Requests("POST", "/v1/heartbeat").size(), 3u);
  ASSERT_EQ(Waits().size(), 1u);
  EXPECT_LE(Waits()[0], milliseconds(200));
}

TEST_F(LoopTest, LifecycleFromAnswer) {
  struct Case {
    const char* answer;
    bool paused_before;
    bool paused_after;
  };
  const Case cases[] = {
      {R"({"active":false})", false, true},
      {R"({"revoked":true})", false, true},
      {R"({"suspended":true})", false, true},
      {R"({"paused":true,"active":true})", true, false},
      {R"({})", true, false},
      {R"({"active":null})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    SetUp();
    if (c.paused_before) protector_->Deactivate(base::Context());
    cp_->Set("POST", "/v1/heartbeat", JsonReply(J(c.answer)));
    ASSERT_TRUE(RunUntilWaits(Loop::New(NewConfig()), 1));
    EXPECT_EQ(engine_->Paused(), c.paused_after);
    EXPECT_EQ(Heartbeats()[0]["paused"], c.paused_before);
  }
}

TEST_F(LoopTest, LocalPauseDuringHeldHeartbeatWins) {
  auto gate = std::make_shared<Gate>();
  const Reply answer = JsonReply(J(R"({"active":true,"plan":"pro"})"));
  cp_->SetHandler("POST", "/v1/heartbeat", [=](const RecordedRequest&) { return gate->Hold(answer); });
  Start(Loop::New(NewConfig()), 1);
  ASSERT_TRUE(gate->WaitHeld());
  protector_->Deactivate(base::Context());  // a pause over the pipe
  gate->Release();
  ASSERT_TRUE(Eventually([&] { return Waits().size() == 1; }));
  Stop();
  EXPECT_TRUE(engine_->Paused());
  EXPECT_EQ(Count("lifecycle: ignoring stale active=true (protection changed locally while the "
                  "heartbeat was in flight)"),
            1u);
  EXPECT_EQ(Plans(), (std::vector<std::string>{"pro"}));
}

TEST_F(LoopTest, CommandsAreCarriedOutAndAcknowledgedAcrossFailures) {
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(R"({"commands":[{"command_id":"c1","type":"pause"},{"type":"rotate_key"},)"
                      R"({"command_id":"c2","type":"mystery","payload":{"x":1}}]})")),
          Status(500), Status(503, "", Signature::kWrong), JsonReply(base::Json::object())});
  ASSERT_TRUE(RunUntilWaits(Loop::New(NewConfig()), 3));
  auto beats = Heartbeats();
  ASSERT_EQ(beats.size(), 4u);
  EXPECT_FALSE(beats[0].contains("acked"));
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(beats[i]["acked"], J(R"(["c1","c2"])")) << i;
  EXPECT_EQ(beats[1]["paused"], true);  // the pause command took effect
  EXPECT_EQ(Count("command pause: protection deactivated, firewall cleared"), 1u);
  EXPECT_EQ(Count("rotate_key requested: no rotation endpoint in this build; acknowledged"), 1u);
  EXPECT_EQ(Count("command \"mystery\" not recognized (acked for forward-compat)"), 1u);
}

// A captured signed answer sent again (a replay) must not run its command
// again: here a replayed grant would reopen access the control plane has
// revoked meanwhile. The repeated id is acknowledged again and logged once.
TEST_F(LoopTest, ReplayedCommandIsAcknowledgedNotExecuted) {
  const std::string grant =
      R"({"commands":[{"command_id":"c1","type":"grant_access","payload":{"cidr":"198.51.100.7"}}]})";
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(grant.c_str())),
          JsonReply(J(R"({"commands":[{"command_id":"c2","type":"revoke_access",)"
                      R"("payload":{"cidr":"198.51.100.7"}}]})")),
          JsonReply(J(grant.c_str())), JsonReply(J(grant.c_str())), JsonReply(base::Json::object())});
  std::vector<std::vector<std::string>> saved;
  Config cfg = NewConfig();
  cfg.SaveExecutedCommands = [&saved](const std::vector<std::string>& ids) {
    saved.push_back(ids);
  };
  ASSERT_TRUE(RunUntilWaits(Loop::New(cfg), 1));
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 5u);
  EXPECT_EQ(beats[1]["acked"], J(R"(["c1"])"));
  EXPECT_EQ(beats[2]["acked"], J(R"(["c2"])"));
  EXPECT_EQ(beats[3]["acked"], J(R"(["c1"])"));
  EXPECT_EQ(beats[4]["acked"], J(R"(["c1"])"));
  EXPECT_EQ(Count("command grant_access 198.51.100.7/32 until 0"), 1u);
  EXPECT_EQ(Count("command c1 (\"grant_access\") already executed; acknowledged again without "
                  "running it"),
            1u);
  const std::vector<std::string> allow = engine_->AllowCIDRs();
  EXPECT_EQ(std::count(allow.begin(), allow.end(), "198.51.100.7/32"), 0);
  // Saved after each heartbeat that executed something, not after a replay.
  EXPECT_EQ(saved, (std::vector<std::vector<std::string>>{{"c1"}, {"c1", "c2"}}));
}

// The ids saved with the state survive a restart: the new loop knows them.
// The memory is bounded; the oldest ids are forgotten first.
TEST_F(LoopTest, ExecutedIdsFromTheStateAreRemembered) {
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(R"({"commands":[{"command_id":"old-1","type":"pause"},)"
                      R"({"command_id":"old-0","type":"rotate_key"}]})")),
          JsonReply(base::Json::object())});
  Config cfg = NewConfig();
  for (size_t i = 0; i <= kExecutedCommandMemory; ++i) {
    cfg.ExecutedCommands.push_back("old-" + std::to_string(i));
  }
  std::vector<std::string> saved;
  cfg.SaveExecutedCommands = [&saved](const std::vector<std::string>& ids) { saved = ids; };
  ASSERT_TRUE(RunUntilWaits(Loop::New(cfg), 1));
  EXPECT_FALSE(engine_->Paused()) << "old-1 was executed before the restart";
  // old-0 fell out of the bounded memory and runs.
  EXPECT_EQ(Count("rotate_key requested: no rotation endpoint in this build; acknowledged"), 1u);
  ASSERT_EQ(saved.size(), kExecutedCommandMemory);
  EXPECT_EQ(saved.front(), "old-2");
  EXPECT_EQ(saved.back(), "old-0");
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[1]["acked"], J(R"(["old-1","old-0"])"));
}

TEST_F(LoopTest, AcknowledgementsAreSentOnceAfterSuccess) {
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(R"({"commands":[{"command_id":"c1","type":"noop"}]})")),
          JsonReply(base::Json::object())});
  ASSERT_TRUE(RunUntilWaits(Loop::New(NewConfig()), 2));
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 3u);
  EXPECT_EQ(beats[1]["acked"], J(R"(["c1"])"));
  EXPECT_FALSE(beats[2].contains("acked"));
}

TEST_F(LoopTest, CommandsRefusedWithoutServerKey) {
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(R"({"commands":[{"command_id":"c1","type":"pause"},)"
                      R"({"command_id":"c2","type":"update_agent","payload":{"version":"9.9.9",)"
                      R"("url":"http://127.0.0.1:1/x","sha256":"00","force":true}}]})")),
          JsonReply(base::Json::object())});
  Config cfg = NewConfig(/*with_key=*/false);
  bool applied = false;
  cfg.ApplyUpdate = [&](const base::Context&, const std::string&) {
    applied = true;
    return base::Error();
  };
  ASSERT_TRUE(RunUntilWaits(Loop::New(cfg), 2));
  EXPECT_EQ(Count("refusing 2 server command(s): response signature verification is not "
                  "configured"),
            1u);
  EXPECT_FALSE(engine_->Paused());
  EXPECT_FALSE(applied);
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_FALSE(beats[1].contains("acked"));
}

TEST_F(LoopTest, NudgeCancelsHeldRequestQuietly) {
  // Held until the fake stops: only the nudge can end this request.
  Reply held = JsonReply(base::Json::object());
  held.delay = std::chrono::hours(1);
  Script("POST", "/v1/heartbeat", {JsonReply(base::Json::object()), held, JsonReply(base::Json::object())});
  auto loop = Loop::New(NewConfig());
  Start(loop, 2);
  ASSERT_TRUE(WaitForRequests("POST", "/v1/heartbeat", 2));
  loop->Nudge();
  ASSERT_TRUE(Eventually([&] { return Waits().size() >= 2; }));
  Stop();
  EXPECT_EQ(cp_->Requests("POST", "/v1/heartbeat").size(), 3u);
  EXPECT_EQ(CountPrefix("heartbeat failed"), 0u);
  for (bool online : Online()) EXPECT_TRUE(online);
  // Only the wait after the first quick answer: the nudge needs none.
  EXPECT_EQ(Waits().size(), 2u);
  // A nudge between heartbeats changes nothing.
  loop->Nudge();
}

// A Nudge that comes just as a heartbeat begins (the user paused and the
// pipe handler asks for a sync) cancels that request and sends it again,
// and does not linger to swallow a later, unrelated failure.
TEST_F(LoopTest, NudgeAsHeartbeatBeginsIsNotLost) {
  Script("POST", "/v1/heartbeat", {Status(500), JsonReply(base::Json::object())});
  Config cfg = NewConfig();
  std::shared_ptr<Loop> loop;
  int beats = 0;
  cfg.BeforeHeartbeat = [&] {
    if (++beats == 1) loop->Nudge();
  };
  loop = Loop::New(cfg);
  ASSERT_TRUE(RunUntilWaits(loop, 2));
  // The nudged request never went out; the next one met the failure,
  // which is logged and backed off as any other.
  EXPECT_EQ(Count("heartbeat failed: server status 500"), 1u);
  ASSERT_EQ(Waits().size(), 2u);
  EXPECT_EQ(Waits()[0], 1s);
  EXPECT_EQ(cp_->Requests("POST", "/v1/heartbeat").size(), 2u);
}

// Null where a command should be decodes as an empty command: the rest of
// the answer (lifecycle, plan, the valid commands) is applied as usual.
TEST_F(LoopTest, NullCommandIsAnEmptyCommand) {
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(R"({"plan":"pro","commands":[null,{"command_id":"c1","type":"pause"},null]})")),
          JsonReply(base::Json::object())});
  ASSERT_TRUE(RunUntilWaits(Loop::New(NewConfig()), 1));
  EXPECT_EQ(CountPrefix("heartbeat failed"), 0u);
  EXPECT_EQ(Plans(), (std::vector<std::string>{"pro"}));
  EXPECT_EQ(Count("command pause: protection deactivated, firewall cleared"), 1u);
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 2u);
  EXPECT_EQ(beats[1]["paused"], true);
  EXPECT_EQ(beats[1]["acked"], J(R"(["c1"])"));

  base::Result<HeartbeatResponse> r = DecodeHeartbeatResponse(J(R"({"commands":[null]})"));
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Commands.size(), 1u);
  EXPECT_EQ(r->Commands[0].ID, "");
  EXPECT_EQ(r->Commands[0].Type, "");
  EXPECT_EQ(r->Commands[0].Payload, "");
  // Other non-objects still fail the answer.
  for (const char* bad : {R"({"commands":[1]})", R"({"commands":["pause"]})",
                          R"({"commands":[[]]})", R"({"commands":{}})"}) {
    EXPECT_FALSE(DecodeHeartbeatResponse(J(bad)).ok()) << bad;
  }
}

TEST_F(LoopTest, ConfigHashTriggersPolicyPull) {
  engine::Policy strict = engine::DefaultPolicy();
  strict.Version = 7;
  strict.Mode = engine::kModeStrict;
  strict.Services = std::vector<std::string>{"rdp", "mssql"};
  strict.Reputation.Enabled = true;
  Script("GET", "/v1/policy",
         {JsonReply(engine::PolicyToJson(engine::DefaultPolicy())), JsonReply(engine::PolicyToJson(strict)),
          Status(500), JsonReply(J(R"({"version":9})"))});
  Script("POST", "/v1/heartbeat",
         {JsonReply(J(R"({"config_hash":"h1"})")),  // pull -> strict, applied
          JsonReply(J(R"({"config_hash":"h1"})")),  // same: no pull
          JsonReply(J(R"({"config_hash":""})")),    // empty: no pull
          JsonReply(J(R"({"config_hash":"h2"})")),  // pull fails: h1 stays
          JsonReply(J(R"({"config_hash":"h2"})"))});  // pulled again -> version 9
  ASSERT_TRUE(RunUntilWaits(Loop::New(NewConfig()), 5));
  EXPECT_EQ(cp_->Requests("GET", "/v1/policy").size(), 4u);
  auto beats = Heartbeats();
  ASSERT_GE(beats.size(), 5u);
  const char* want_hash[] = {"", "h1", "h1", "h1", "h1"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(beats[i]["config_hash"], want_hash[i]) << i;
  EXPECT_EQ(beats[1]["policy_version"], 7);
  EXPECT_EQ(Count("policy applied: version=7 mode=strict services=[rdp mssql] reputation=true"), 1u);
  EXPECT_EQ(Count("policy pull failed: server status 500"), 1u);
  // A policy without "threshold" is taken with zero values, not defaults.
  EXPECT_EQ(engine_->PolicyVersion(), 9);
  EXPECT_EQ(engine_->CurrentPolicy().Threshold.Attempts, 0);
  EXPECT_EQ(Count("policy applied: version=9 mode= services=[] reputation=false"), 1u);
}

}  // namespace
}  // namespace kestrom::controlplane
