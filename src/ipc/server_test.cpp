// The server's command table and access tiers against a fake handler, its
// connection loop over an in-memory connection, and the whole path (Serve,
// the platform pipe, Client) in both builds; under Wine that is the real
// named pipe with its descriptor and token checks.
#include "ipc/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/util.h"
#include "ipc/client.h"
#include "ipc/framing.h"
#include "testing/log/captured_log.h"
#include "testing/pipe/memory_conn.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#endif

namespace kestrom::ipc {
namespace {

using platform::CallerTier;
using std::chrono::milliseconds;
using testing::MemoryConn;

// Records every call as a line of text and answers with fixed values.
class FakeHandler : public Handler {
 public:
  ipc::Status Status() override {
    (void)Record("Status()");
    ipc::Status s;
    s.state = "protected";
    s.plan = "free";
    s.rdp_port = std::vector<int64_t>{3389};
    s.agent_version = "1.2.3";
    s.recent = recent;
    return s;
  }
  ipc::Settings Settings() override {
    (void)Record("Settings()");
    return ipc::Settings{true, true, "en", "/data", false};
  }
  PolicyView GetPolicy() override {
    (void)Record("GetPolicy()");
    PolicyView v;
    v.mode = "strict";
    v.attempts = 3;
    v.window_seconds = 60;
    v.always_on_accounts = {"admin"};
    return v;
  }
  base::Error SetPolicy(const PolicyEdit& e) override {
    return Record(base::Sprintf("SetPolicy(%s,%d,%d,%s)", e.mode, e.attempts, e.window_seconds,
                                e.always_on ? (*e.always_on ? "true" : "false") : "keep"));
  }
  base::Error SetSetting(const std::string& key, const std::string& value) override {
    return Record(base::Sprintf("SetSetting(%s,%s)", key, value));
  }
  base::Error Pause(int64_t minutes) override { return Record(base::Sprintf("Pause(%d)", minutes)); }
  base::Error Resume() override { return Record("Resume()"); }
  base::Error ProtectIP(const std::string& ip) override {
    return Record(base::Sprintf("ProtectIP(%s)", ip));
  }
  base::Result<EnrollResult> Enroll(const std::string& token, const std::string& server) override {
    base::Error err = Record(base::Sprintf("Enroll(%s,%s)", token, server));
    if (!err.ok()) return err;
    return EnrollResult{"agent-1", "host-1"};
  }
  base::Error Disconnect() override { return Record("Disconnect()"); }
  base::Error ApplyUpdate() override { return Record("ApplyUpdate()"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

  std::string fail_with;  // when set, every changing call fails with it
  std::vector<RecentBan> recent;

 private:
  base::Error Record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    return fail_with.empty() ? base::Error() : base::Error::New(fail_with);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

Json Parse(const char* text) { return text ? base::ParseJson(text).value_or(Json()) : Json(); }

TEST(DispatchTest, CommandTableAndChecks) {
  struct Case {
    const char* command;
    const char* args;  // nullptr: no "args" key
    const char* want_error;  // "" for ok
    const char* want_call;   // "" for no handler call
  } cases[] = {
      {"status", nullptr, "", "Status()"},
      {" \tstatus\n", nullptr, "", "Status()"},
      {"STATUS", nullptr, "unknown or disallowed IPC command", ""},
      {"", nullptr, "unknown or disallowed IPC command", ""},
      {"shutdown", R"({"x":1})", "unknown or disallowed IPC command", ""},
      {"get_settings", nullptr, "", "Settings()"},
      {"get_policy", nullptr, "", "GetPolicy()"},
      {"pause", nullptr, "", "Pause(0)"},
      {"pause", R"({"minutes":1440})", "", "Pause(1440)"},
      {"pause", R"({"minutes":1441})", "minutes out of range", ""},
      {"pause", R"({"minutes":-1})", "minutes out of range", ""},
      {"pause", R"({"minutes":"ten"})", "", "Pause(0)"},
      {"pause", R"([15])", "", "Pause(0)"},
      {"resume", nullptr, "", "Resume()"},
      {"set_policy", R"({"mode":"Soft"})", "mode must be soft or strict", ""},
      {"set_policy", R"({"mode":"Soft","attempts":5000})", "mode must be soft or strict", ""},
      {"set_policy", R"({"attempts":1000,"window_seconds":86400})", "", "SetPolicy(,1000,86400,keep)"},
      {"set_policy", R"({"attempts":1001})", "attempts out of range", ""},
      {"set_policy", R"({"attempts":-1})", "attempts out of range", ""},
      {"set_policy", R"({"window_seconds":86401})", "window out of range", ""},
      {"set_policy", R"({"window_seconds":-1})", "window out of range", ""},
      {"set_policy", R"({"attempts":5000,"window_seconds":-5})", "attempts out of range", ""},
      {"set_policy", R"({"mode":"strict","always_on":false})", "", "SetPolicy(strict,0,0,false)"},
      {"set_policy", nullptr, "", "SetPolicy(,0,0,keep)"},
      {"set_setting", R"({"key":"plan","value":"pro"})",
       "setting is read-only or unknown; change it in the cabinet", ""},
      {"set_setting", R"({"key":"auto_restart_disabled","value":"true"})",
       "setting is read-only or unknown; change it in the cabinet", ""},
      {"set_setting", R"({"key":"language","value":"ru"})", "", "SetSetting(language,ru)"},
      {"set_setting", R"({"key":"auto_restart","value":"false"})", "", "SetSetting(auto_restart,false)"},
      {"protect_my_ip", R"({"ip":"203.0.113.0/24"})", "invalid IP", ""},
      {"protect_my_ip", R"({"ip":"fe80::1%eth0"})", "invalid IP", ""},
      {"protect_my_ip", R"({"ip":"010.0.0.1"})", "invalid IP", ""},
      {"protect_my_ip", R"({"ip":"any"})", "invalid IP", ""},
      {"protect_my_ip", nullptr, "invalid IP", ""},
      {"protect_my_ip", R"({"ip":"  203.0.113.5 \t"})", "", "ProtectIP(203.0.113.5)"},
      {"protect_my_ip", R"({"ip":"2001:db8::1"})", "", "ProtectIP(2001:db8::1)"},
      {"enroll", R"({"token":"   "})", "enrollment token required", ""},
      {"enroll", nullptr, "enrollment token required", ""},
      {"enroll", R"({"token":" abc ","server":" https://cp.example "})", "",
       "Enroll(abc,https://cp.example)"},
      {"disconnect", nullptr, "", "Disconnect()"},
      {"apply_update", nullptr, "", "ApplyUpdate()"},
  };
  for (const Case& c : cases) {
    FakeHandler h;
    Server server(h, base::Logf());
    Json args = Parse(c.args);
    Response r = server.dispatch(c.command, c.args ? &args : nullptr, CallerTier::kElevated);
    std::string label = std::string(c.command) + " " + (c.args ? c.args : "-");
    EXPECT_EQ(r.ok, std::string(c.want_error).empty()) << label;
    EXPECT_EQ(r.error, c.want_error) << label;
    std::vector<std::string> want_calls;
    if (*c.want_call) want_calls.push_back(c.want_call);
    EXPECT_EQ(h.Calls(), want_calls) << label;
  }
}

TEST(DispatchTest, ResultsAndHandlerErrors) {
  FakeHandler h;
  Server server(h, base::Logf());
  Response status = server.dispatch("status", nullptr, CallerTier::kUser);
  ASSERT_TRUE(status.ok && status.data);
  EXPECT_EQ(EncodeWire(ToJson(status)).substr(0, 45), R"({"ok":true,"data":{"state":"protected","plan")");
  EXPECT_EQ((*status.data)["recent"], Json::array()) << "no recent bans is [], not null";
  EXPECT_FALSE(status.data->contains("update_available"));

  Json enroll_args = Parse(R"({"token":"t"})");
  Response enrolled = server.dispatch("enroll", &enroll_args, CallerTier::kAdministrator);
  EXPECT_EQ(EncodeWire(ToJson(enrolled)),
            R"({"ok":true,"data":{"agent_id":"agent-1","hostname":"host-1"}})");
  EXPECT_EQ(EncodeWire(ToJson(server.dispatch("resume", nullptr, CallerTier::kElevated))),
            R"({"ok":true})");

  // A handler's error text goes back unchanged.
  h.fail_with = "enroll: server status 401 <denied>";
  Response failed = server.dispatch("enroll", &enroll_args, CallerTier::kElevated);
  EXPECT_EQ(EncodeWire(ToJson(failed)),
            R"({"ok":false,"error":"enroll: server status 401 \u003cdenied\u003e"})");
  h.fail_with = "not wired";
  EXPECT_EQ(server.dispatch("apply_update", nullptr, CallerTier::kElevated).error, "not wired");
}

// Every command the server dispatches has its tier here; a command added to
// the dispatch and not to this table fails, and so does one that is open to
// users without being one of the read commands.
TEST(DispatchTest, EveryDispatchedCommandHasItsTier) {
  const std::map<std::string, CallerTier> want = {
      {"status", CallerTier::kUser},
      {"get_settings", CallerTier::kUser},
      {"get_policy", CallerTier::kUser},
      {"set_policy", CallerTier::kAdministrator},
      {"set_setting", CallerTier::kAdministrator},
      {"pause", CallerTier::kAdministrator},
      {"resume", CallerTier::kAdministrator},
      {"protect_my_ip", CallerTier::kAdministrator},
      {"enroll", CallerTier::kAdministrator},
      {"disconnect", CallerTier::kAdministrator},
      {"apply_update", CallerTier::kAdministrator},
  };
  std::vector<std::string_view> dispatched = DispatchedCommands();
  EXPECT_EQ(dispatched.size(), want.size());
  for (std::string_view name : dispatched) {
    auto it = want.find(std::string(name));
    ASSERT_NE(it, want.end()) << name << " is dispatched but has no tier in this table";
    EXPECT_EQ(RequiredTier(name, nullptr), it->second) << name;
    if (it->second == CallerTier::kUser) continue;
    // And the server refuses it to a user before the handler sees it.
    FakeHandler h;
    Server server(h, base::Logf());
    EXPECT_EQ(server.dispatch(std::string(name), nullptr, CallerTier::kUser).error,
              "access denied")
        << name;
    EXPECT_TRUE(h.Calls().empty()) << name;
  }
  // Commands nobody named are closed, not open.
  for (const char* unknown : {"", "shutdown", "get_secrets", "STATUS", "status2"}) {
    EXPECT_EQ(RequiredTier(unknown, nullptr), CallerTier::kAdministrator) << unknown;
    FakeHandler h;
    Server server(h, base::Logf());
    EXPECT_EQ(server.dispatch(unknown, nullptr, CallerTier::kUser).error, "access denied")
        << unknown;
  }
}

// Which accounts the always-on settings protect tells an attacker which
// accounts matter: only administrators see the names.
TEST(DispatchTest, AlwaysOnAccountsOnlyForAdministrators) {
  for (CallerTier tier : {CallerTier::kUser, CallerTier::kAdministrator, CallerTier::kElevated}) {
    FakeHandler h;
    Server server(h, base::Logf());
    Response r = server.dispatch("get_policy", nullptr, tier);
    ASSERT_TRUE(r.ok && r.data) << platform::CallerTierName(tier);
    EXPECT_EQ(r.data->contains("always_on_accounts"), tier != CallerTier::kUser)
        << platform::CallerTierName(tier);
    EXPECT_EQ((*r.data)["mode"], "strict");
  }
}

TEST(DispatchTest, AccessTiers) {
  struct Case {
    const char* command;
    const char* args;
    CallerTier tier;
    bool allowed;
  } cases[] = {
      {"status", nullptr, CallerTier::kUser, true},
      {"get_settings", nullptr, CallerTier::kUser, true},
      {"get_policy", nullptr, CallerTier::kUser, true},
      {"pause", R"({"minutes":5})", CallerTier::kUser, false},
      {"resume", nullptr, CallerTier::kUser, false},
      {"set_policy", R"({"attempts":3})", CallerTier::kUser, false},
      {"set_setting", R"({"key":"language","value":"de"})", CallerTier::kUser, false},
      {"protect_my_ip", R"({"ip":"192.0.2.1"})", CallerTier::kUser, false},
      {"enroll", R"({"token":"t"})", CallerTier::kUser, false},
      {"enroll", R"({"token":" "})", CallerTier::kUser, false},  // refused before the checks
      {"disconnect", nullptr, CallerTier::kUser, false},
      {"apply_update", nullptr, CallerTier::kUser, false},
      {"pause", R"({"minutes":5})", CallerTier::kAdministrator, true},
      {"set_policy", R"({"attempts":3})", CallerTier::kAdministrator, true},
      {"enroll", R"({"token":"t"})", CallerTier::kAdministrator, true},
      {"enroll", R"({"token":"t","server":"  "})", CallerTier::kAdministrator, true},
      {"enroll", R"({"token":"t","server":"https://evil.example"})", CallerTier::kAdministrator,
       false},
      {" enroll ", R"({"token":"t","server":"https://evil.example"})",
       CallerTier::kAdministrator, false},
      {"apply_update", nullptr, CallerTier::kAdministrator, true},
      {"enroll", R"({"token":"t","server":"https://cp.example"})", CallerTier::kElevated, true},
  };
  for (const Case& c : cases) {
    FakeHandler h;
    Server server(h, base::Logf());
    Json args = Parse(c.args);
    Response r = server.dispatch(c.command, c.args ? &args : nullptr, c.tier);
    std::string label = std::string(c.command) + " " + (c.args ? c.args : "-") + " as " +
                        std::string(platform::CallerTierName(c.tier));
    if (c.allowed) {
      EXPECT_TRUE(r.ok) << label << ": " << r.error;
      EXPECT_EQ(h.Calls().size(), 1u) << label;
    } else {
      EXPECT_EQ(r.error, "access denied") << label;
      EXPECT_TRUE(h.Calls().empty()) << label;
    }
  }
  // An unknown command is unknown to an administrator and closed to a user.
  FakeHandler h;
  Server server(h, base::Logf());
  EXPECT_EQ(server.dispatch("STATUS", nullptr, CallerTier::kAdministrator).error,
            "unknown or disallowed IPC command");
  EXPECT_EQ(server.dispatch("STATUS", nullptr, CallerTier::kUser).error, "access denied");
}

TEST(HandleConnTest, OrderBadInputAndIdentity) {
  FakeHandler h;
  Server server(h, base::Logf());
  {
    SCOPED_TRACE("two requests in one read are answered in order");
    MemoryConn conn({"{\"command\":\"resume\"}\n{\"command\":\"pause\",\"args\":{\"minutes\":2000}}\n"});
    server.handleConn(base::Context(), conn);
    EXPECT_EQ(conn.written(),
              "{\"ok\":true}\n{\"ok\":false,\"error\":\"minutes out of range\"}\n");
    EXPECT_EQ(conn.writes(), 2);
  }
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    const char* want_written;
  } cases[] = {
      {"not JSON closes without answer", {"hello\n", "{\"command\":\"status\"}\n"}, ""},
      {"not an object", {"[\"status\"]\n{\"command\":\"resume\"}\n"}, ""},
      {"wrong command type", {"{\"command\":1}\n"}, ""},
      {"blank line", {"\n{\"command\":\"resume\"}\n"}, ""},
      {"final request without line feed", {"{\"command\":\"resume\"}"}, ""},
      {"answered, then a bad line ends it",
       {"{\"command\":\"resume\"}\n", "oops\n", "{\"command\":\"resume\"}\n"},
       "{\"ok\":true}\n"},
  };
  for (const Case& c : cases) {
    h.ClearCalls();
    MemoryConn conn(c.chunks);
    server.handleConn(base::Context(), conn);
    EXPECT_EQ(conn.written(), c.want_written) << c.name;
    EXPECT_LE(h.Calls().size(), 1u) << c.name;
  }
  {
    SCOPED_TRACE("a caller that cannot be identified is refused, the connection goes on");
    int identified = 0;
    Server strict(h, base::Logf(), [&](platform::PipeConn&) -> base::Result<CallerTier> {
      if (identified++ == 0) return base::Error::New("impersonate pipe client: denied");
      return CallerTier::kUser;
    });
    h.ClearCalls();
    MemoryConn conn({"{\"command\":\"status\"}\n{\"command\":\"status\"}\n"});
    strict.handleConn(base::Context(), conn);
    EXPECT_EQ(conn.written().substr(0, 47),
              "{\"ok\":false,\"error\":\"access denied\"}\n{\"ok\":true");
    EXPECT_EQ(h.Calls(), std::vector<std::string>{"Status()"});
  }
  {
    SCOPED_TRACE("a failed write ends the connection");
    MemoryConn conn({"{\"command\":\"resume\"}\n{\"command\":\"resume\"}\n"});
    conn.FailWrites();
    h.ClearCalls();
    server.handleConn(base::Context(), conn);
    EXPECT_EQ(h.Calls().size(), 1u);
  }
}

// ---------------------------------------------------------------------------
// Through the real pipe.

std::string TestPipeName() {
  std::string id = base::RandomID();
  if (std::string(platform::kDefaultPipeName).rfind("\\\\.\\pipe\\", 0) == 0) {
    return "\\\\.\\pipe\\kestrom-ipc-test-" + id;
  }
  return "/tmp/kestrom-ipc-test-" + id + ".sock";
}

std::string ProcessIdentity() {
  base::Result<std::string> me = platform::ProcessIdentity();
  EXPECT_TRUE(me.ok()) << me.error().message();
  return me.value_or("");
}

// A server on its own pipe, served until the fixture goes.
class Served {
 public:
  explicit Served(IdentifyFunc identify = {}, ServerOptions options = {})
      : name_(TestPipeName()), server_(handler, base::Logf(), std::move(identify), options) {
    auto l = Listen({.name = name_});
    if (!l.ok()) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener_ = std::move(l).value();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    thread_ = std::jthread([this] {
      serve_result_ = server_.Serve(ctx_, *listener_);
      finished_.set_value();
    });
  }

  ~Served() {
    if (!listener_) return;
    auto start = std::chrono::steady_clock::now();
    cancel_();
    thread_.join();
    if (expect_clean_end) {
      EXPECT_TRUE(serve_result_.ok()) << serve_result_.message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(10000))
        << "ending the context ends every connection";
  }

  // A client that expects the server to run as this process does.
  Client client() const { return Client(name_, ProcessIdentity()); }
  const std::string& name() const { return name_; }
  platform::PipeListener& listener() { return *listener_; }
  // Waits (a minute at most, which only ends a broken run) until Serve
  // has returned.
  bool WaitFinished() const {
    return ended_.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  }
  base::Error serve_result() const { return serve_result_; }

  std::unique_ptr<platform::PipeConn> Dial() const {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(5000));
    auto c = platform::DialPipe(ctx, name_);
    cancel();
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? std::move(c).value() : nullptr;
  }

  FakeHandler handler;
  bool expect_clean_end = true;

 private:
  std::string name_;
  Server server_;
  std::unique_ptr<platform::PipeListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  base::Error serve_result_;
  std::promise<void> finished_;
  std::shared_future<void> ended_ = finished_.get_future().share();
  std::jthread thread_;
};

// Reads one line with a deadline; an error when none comes.
base::Result<std::string> ReadLineWithin(platform::PipeConn& conn, milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
  LineReader r(conn, ctx);
  base::Result<std::string> line = r.ReadLine();
  cancel();
  return line;
}

TEST(PipeServerTest, EveryClientCall) {
  Served s;
  Client c = s.client();

  base::Result<Status> st = c.GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->state, "protected");
  EXPECT_EQ(st->rdp_port, std::vector<int64_t>{3389});

  base::Result<Settings> settings = c.GetSettings();
  ASSERT_TRUE(settings.ok()) << settings.error().message();
  EXPECT_EQ(settings->log_path, "/data");

  base::Result<PolicyView> policy = c.GetPolicy();
  ASSERT_TRUE(policy.ok()) << policy.error().message();
  EXPECT_EQ(policy->always_on_accounts, std::vector<std::string>{"admin"});

  base::Result<EnrollResult> enrolled = c.Enroll(" tok ", "");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  EXPECT_EQ(enrolled->agent_id, "agent-1");

  EXPECT_TRUE(c.Pause(15).ok());
  EXPECT_TRUE(c.Resume().ok());
  EXPECT_TRUE(c.ProtectIP("192.0.2.7").ok());
  EXPECT_TRUE(c.SetSetting("language", "ja").ok());
  EXPECT_TRUE(c.SetPolicy(PolicyEdit{"soft", 4, 120, true}).ok());
  EXPECT_TRUE(c.Disconnect().ok());
  EXPECT_TRUE(c.ApplyUpdate().ok());
  EXPECT_EQ(s.handler.Calls(),
            (std::vector<std::string>{"Status()", "Settings()", "GetPolicy()", "Enroll(tok,)",
                                      "Pause(15)", "Resume()", "ProtectIP(192.0.2.7)",
                                      "SetSetting(language,ja)", "SetPolicy(soft,4,120,true)",
                                      "Disconnect()", "ApplyUpdate()"}));

  // Refusals become errors with exactly the service's text.
  EXPECT_EQ(c.Pause(1441).message(), "minutes out of range");
  EXPECT_EQ(c.ProtectIP("10.0.0.0/8").message(), "invalid IP");
  EXPECT_EQ(c.Enroll("  ", "").error().message(), "enrollment token required");
  s.handler.fail_with = "no control-plane controller";
  EXPECT_EQ(c.Disconnect().message(), "no control-plane controller");
}

TEST(PipeServerTest, NoServiceIsAnError) {
  Client c(TestPipeName());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetStatus().ok());
  EXPECT_FALSE(c.Resume().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(6000));
}

TEST(PipeServerTest, TwoRequestsOnOneConnectionInOrder) {
  Served s;
  auto conn = s.Dial();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Write(base::Context(),
                          "{\"command\":\"pause\",\"args\":{\"minutes\":-1}}\n{\"command\":\"resume\"}\n")
                  .ok());
  LineReader r(*conn, base::Context());
  EXPECT_EQ(r.ReadLine().value_or("?"), R"({"ok":false,"error":"minutes out of range"})");
  EXPECT_EQ(r.ReadLine().value_or("?"), R"({"ok":true})");
  // And the connection stays usable for a third.
  ASSERT_TRUE(conn->Write(base::Context(), "{\"command\":\"STATUS\"}\n").ok());
  EXPECT_EQ(r.ReadLine().value_or("?"), R"({"ok":false,"error":"unknown or disallowed IPC command"})");
}

TEST(PipeServerTest, BadInputClosesOnlyItsConnection) {
  Served s;
  auto healthy = s.Dial();
  ASSERT_TRUE(healthy);

  std::string one_mib_request = R"({"command":"resume","args":{"pad":")";
  one_mib_request += std::string(kMaxMessage - one_mib_request.size() - 3, 'a') + "\"}}";
  ASSERT_EQ(one_mib_request.size(), kMaxMessage);

  struct Case {
    const char* name;
    std::string bytes;
    bool answered;
  } cases[] = {
      {"not JSON", "this is not json\n", false},
      {"JSON that is not an object", "[1,2,3]\n", false},
      {"no line feed", "{\"command\":\"resume\"}", false},
      {"1 MiB + 1 without a line feed", std::string(kMaxMessage + 1, 'x'), false},
      {"exactly 1 MiB", one_mib_request + "\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = s.Dial();
    ASSERT_TRUE(conn);
    // Written from another thread: a long message may only complete while
    // the server reads it.
    std::jthread writer([&] { (void)conn->Write(base::Context(), c.bytes); });
    bool closes = c.bytes.back() == '\n' || c.bytes.size() > kMaxMessage;
    base::Result<std::string> line =
        ReadLineWithin(*conn, milliseconds(c.answered || closes ? 5000 : 300));
    if (c.answered) {
      EXPECT_EQ(line.value_or("?"), R"({"ok":true})");
    } else {
      ASSERT_FALSE(line.ok());
      if (closes) {
        EXPECT_EQ(line.error().message(), "end of stream") << "closed without an answer";
      } else {
        // Never answered while the client keeps the connection open.
        EXPECT_TRUE(line.error().Is(base::DeadlineExceeded())) << line.error().message();
      }
    }
    writer.join();
  }
  // The other connection and new ones are served as before.
  ASSERT_TRUE(healthy->Write(base::Context(), "{\"command\":\"resume\"}\n").ok());
  EXPECT_EQ(ReadLineWithin(*healthy, milliseconds(3000)).value_or("?"), R"({"ok":true})");
  EXPECT_TRUE(s.client().GetStatus().ok());
}

TEST(PipeServerTest, ClientLeavingMidAnswer) {
  Served s;
  // An answer larger than the pipe's buffers, so the server is still
  // writing when the client goes.
  for (int i = 0; i < 15; ++i) {
    s.handler.recent.push_back({"203.0.113.0/24", "", "rdp", std::string(20000, 'r'), i});
  }
  for (int i = 0; i < 5; ++i) {
    auto conn = s.Dial();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Write(base::Context(), "{\"command\":\"status\"}\n").ok());
    char buf[100];
    (void)conn->Read(base::Context(), buf, sizeof buf);  // part of the answer, then leave
  }
  base::Result<Status> st = s.client().GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(st->recent.size(), 15u);
}

TEST(PipeServerTest, ThousandIdleConnections) {
  Served s;
  std::vector<std::unique_ptr<platform::PipeConn>> idle;
  for (int i = 0; i < 1000; ++i) {
    auto conn = s.Dial();
    ASSERT_TRUE(conn) << "connection " << i;
    idle.push_back(std::move(conn));
  }
  // Some idle clients send half a request (the server may already have
  // closed the oldest of them to stay within its connection limit).
  for (int i = 0; i < 1000; i += 10) (void)idle[i]->Write(base::Context(), "{\"comm");
  // The first call also waits until the server has taken every queued
  // connection; it only has to be answered.
  base::Result<Status> first = s.client().GetStatus();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // With all of them open and idle, a normal client is still answered at
  // once. The requirement is a second; the bound is looser so a busy shared
  // machine does not fail the test.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    base::Result<Status> st = s.client().GetStatus();
    auto took = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_LT(took, milliseconds(2000));
    std::printf("status with 1000 idle connections: %lld ms\n",
                static_cast<long long>(took.count()));
  }
}

// The request that used to overflow the service's stack (arguments nested
// 20,000 deep, about 40 KB) and one whose arguments hold 110,000 keys: the
// first is refused without an answer, the second answered, and in both
// cases the server goes on serving.
TEST(PipeServerTest, DeepAndWideRequests) {
  Served s;
  std::string deep = R"({"command":"status","args":)" + std::string(20000, '[') +
                     std::string(20000, ']') + "}\n";
  std::string wide = R"({"command":"status","args":{)";
  const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  for (int i = 0; i < 110000; ++i) {
    if (i > 0) wide += ',';
    wide += '"';
    for (int n = i; ; n /= 62) {
      wide += digits[n % 62];
      if (n < 62) break;
    }
    wide += "\":0";
  }
  wide += "}}\n";
  ASSERT_LT(wide.size(), kMaxMessage);
  struct Case {
    const char* name;
    const std::string& bytes;
    bool answered;
  } cases[] = {{"deep", deep, false}, {"wide", wide, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = s.Dial();
    ASSERT_TRUE(conn);
    std::jthread writer([&] { (void)conn->Write(base::Context(), c.bytes); });
    base::Result<std::string> line = ReadLineWithin(*conn, milliseconds(120000));
    if (c.answered) {
      ASSERT_TRUE(line.ok()) << line.error().message();
      EXPECT_EQ(line->rfind(R"({"ok":true,"data":{"state":"protected")", 0), 0u) << *line;
    } else {
      ASSERT_FALSE(line.ok());
      EXPECT_EQ(line.error().message(), "end of stream");
    }
    writer.join();
    base::Result<Status> next = s.client().GetStatus();
    ASSERT_TRUE(next.ok()) << next.error().message();
  }
}

// Idle clients cannot hold the service's connections: at the limit, the
// connection that has waited longest for its request is closed to make
// room, and a client that sends its request at once is answered.
// Sends one request on every connection and counts those the server had
// closed (end of stream); every other one must be answered. Which idle
// connection the server takes for the longest waiting depends on when its
// reader thread last started to wait, so the test counts the closed ones
// rather than naming them. Call it only when no connection is being
// admitted, so nothing is closed while it runs.
int ClosedAmong(const std::vector<platform::PipeConn*>& conns) {
  for (platform::PipeConn* c : conns) {
    (void)c->Write(base::Context(), "{\"command\":\"resume\"}\n");
  }
  int closed = 0;
  for (platform::PipeConn* c : conns) {
    base::Result<std::string> line = ReadLineWithin(*c, milliseconds(60000));
    if (line.ok()) {
      EXPECT_EQ(*line, R"({"ok":true})");
    } else {
      EXPECT_EQ(line.error().message(), "end of stream");
      ++closed;
    }
  }
  return closed;
}

TEST(PipeServerTest, ConnectionLimitWithIdleClients) {
  // No idle time limit here: only the connection limit closes anything.
  Served s({}, ServerOptions{.max_connections = 2, .request_timeout = std::chrono::hours(1)});
  auto a = s.Dial();
  auto b = s.Dial();
  auto c = s.Dial();  // the third: an idle one makes room
  ASSERT_TRUE(a && b && c);
  // Once c is answered it was admitted, so one of a and b is closed.
  EXPECT_EQ(ClosedAmong({c.get()}), 0);
  EXPECT_EQ(ClosedAmong({a.get(), b.get()}), 1);

  // A client that asks at once is answered; another idle connection makes
  // room for it, and the one that kept its place is still served.
  base::Result<Status> st = s.client().GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(ClosedAmong({a.get(), b.get(), c.get()}), 2);

  // Many more idle clients change nothing for a client that asks at once.
  std::vector<std::unique_ptr<platform::PipeConn>> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(s.Dial());
  st = s.client().GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
}

// A connection that does not deliver a complete request in time is closed,
// whether it sent nothing or only part of one.
TEST(PipeServerTest, SlowRequestsAreClosed) {
  Served s({}, ServerOptions{.request_timeout = milliseconds(1)});
  for (const char* sent : {"", "{\"command\":\"sta"}) {
    SCOPED_TRACE(sent);
    auto conn = s.Dial();
    ASSERT_TRUE(conn);
    if (*sent != '\0') (void)conn->Write(base::Context(), sent);
    base::Result<std::string> line = ReadLineWithin(*conn, milliseconds(60000));
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().message(), "end of stream");
  }
}


// The service's serve loop keeps trying while another process holds the
// pipe's name, logs that once, and serves as soon as the name is free.
TEST(PipeServerTest, ListenAndServeWaitsForATakenName) {
  std::string name = TestPipeName();
  auto squatter = Listen({.name = name});
  ASSERT_TRUE(squatter.ok()) << squatter.error().message();
  if (Listen({.name = name}).ok()) GTEST_SKIP() << "this system lets a second server take the name";

  FakeHandler handler;
  testing::CapturedLog log;
  Server server(handler, log.logf(), {}, ServerOptions{.listen_retry = milliseconds(5)});
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread serving([&, ctx = ctx] { server.ListenAndServe(ctx, {.name = name}); });

  ASSERT_TRUE(log.WaitForLine("pipe: cannot listen: "));
  squatter->reset();
  ASSERT_TRUE(log.WaitForLine("pipe: listening"));
  EXPECT_EQ(log.Count("pipe: cannot listen: "), 1u) << "logged once while the name is taken";
  base::Result<Status> st = Client(name, ProcessIdentity()).GetStatus();
  ASSERT_TRUE(st.ok()) << st.error().message();
  cancel();
  serving.join();
}

// A server that runs as someone else (a process that took the pipe's name
// while the service was stopped) receives nothing from a client.
TEST(PipeServerTest, ClientRefusesAServerOfAnotherIdentity) {
  Served s;
#ifdef _WIN32
  const std::string other = "S-1-5-21-1004336348-1177238915-682003330-4242";
#else
  const std::string other = "4242";
#endif
  base::Result<Status> st = Client(s.name(), other).GetStatus();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "pipe server runs as " + ProcessIdentity() + ", not as " + other);
  EXPECT_EQ(s.client().Pause(3).message(), "");
  // The service's own clients expect LocalSystem (root natively). Under
  // Wine the tests run as an ordinary user: this server is then exactly a
  // squatter and gets no request.
  base::Error as_service = Client(s.name()).Resume();
  if (ProcessIdentity() == platform::kServiceIdentity) {
    EXPECT_TRUE(as_service.ok()) << as_service.message();
    EXPECT_EQ(s.handler.Calls(), (std::vector<std::string>{"Pause(3)", "Resume()"}));
  } else {
    EXPECT_EQ(as_service.message(), "pipe server runs as " + ProcessIdentity() + ", not as " +
                                        platform::kServiceIdentity);
    EXPECT_EQ(s.handler.Calls(), (std::vector<std::string>{"Pause(3)"}));
  }
}

#ifndef _WIN32
// Natively with a real squatter: a process of another user (uid 65534)
// listens on the path; a client expecting the service (root) sends it
// nothing, not even the request line.
TEST(PipeServerTest, SquatterOfAnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "starting a server as another user needs root";
  std::string path = TestPipeName();
  int ready[2], report[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(report), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
      _exit(3);
    }
    if (write(ready[1], "r", 1) != 1) _exit(4);
    int conn = accept(fd, nullptr, nullptr);
    if (conn < 0) _exit(5);
    // Counts what the client sends until it hangs up.
    unsigned char got = 0;
    char b[256];
    for (ssize_t n; (n = read(conn, b, sizeof b)) > 0;) got = static_cast<unsigned char>(got + n);
    if (write(report[1], &got, 1) != 1) _exit(6);
    unlink(path.c_str());
    _exit(0);
  }
  close(ready[1]);
  close(report[1]);
  char r = 0;
  ASSERT_EQ(read(ready[0], &r, 1), 1) << "the squatter listens";
  Client client(path);  // expects the service's identity
  base::Result<EnrollResult> enrolled = client.Enroll("secret-token", "");
  ASSERT_FALSE(enrolled.ok());
  EXPECT_EQ(enrolled.error().message(), "pipe server runs as 65534, not as 0");
  unsigned char received = 255;
  ASSERT_EQ(read(report[0], &received, 1), 1);
  EXPECT_EQ(received, 0) << "the squatter received bytes";
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  close(report[0]);
}
#endif

TEST(PipeServerTest, TiersThroughThePipe) {
  {
    SCOPED_TRACE("an ordinary user reads but changes nothing");
    Served s([](platform::PipeConn&) -> base::Result<CallerTier> { return CallerTier::kUser; });
    Client c = s.client();
    EXPECT_TRUE(c.GetStatus().ok());
    EXPECT_TRUE(c.GetPolicy().ok());
    EXPECT_EQ(c.Pause(5).message(), "access denied");
    EXPECT_EQ(c.SetPolicy(PolicyEdit{"strict"}).message(), "access denied");
    EXPECT_EQ(c.Enroll("tok", "").error().message(), "access denied");
    EXPECT_EQ(s.handler.Calls(), (std::vector<std::string>{"Status()", "GetPolicy()"}));
  }
  {
    SCOPED_TRACE("a filtered administrator changes state but picks no control plane");
    Served s([](platform::PipeConn&) -> base::Result<CallerTier> {
      return CallerTier::kAdministrator;
    });
    Client c = s.client();
    EXPECT_TRUE(c.Pause(5).ok());
    EXPECT_TRUE(c.Enroll("tok", "").ok());
    EXPECT_EQ(c.Enroll("tok", "https://evil.example").error().message(), "access denied");
  }
  {
    SCOPED_TRACE("identity that cannot be read refuses everything");
    Served s([](platform::PipeConn&) -> base::Result<CallerTier> {
      return base::Error::New("impersonate pipe client: access denied");
    });
    EXPECT_EQ(s.client().GetStatus().error().message(), "access denied");
    EXPECT_TRUE(s.handler.Calls().empty());
  }
  {
    SCOPED_TRACE("the real identity of this process");
    std::mutex mu;
    std::optional<base::Result<CallerTier>> seen;
    Served s([&](platform::PipeConn& conn) {
      base::Result<CallerTier> t = conn.PeerTier();
      std::lock_guard<std::mutex> lock(mu);
      seen = t;
      return t;
    });
    base::Result<EnrollResult> r = s.client().Enroll("tok", "https://cp.example");
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_TRUE(seen.has_value());
    ASSERT_TRUE(seen->ok()) << seen->error().message();
    if (**seen != CallerTier::kElevated) {
      GTEST_SKIP() << "tests run as " << platform::CallerTierName(**seen);
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->hostname, "host-1");
  }
}

TEST(PipeServerTest, ServeReturnsTheAcceptErrorWhenTheListenerFails) {
  Served s;
  s.expect_clean_end = false;
  EXPECT_TRUE(s.client().GetStatus().ok());
  s.listener().Close();  // not through the context: serving stops with an error
  ASSERT_TRUE(s.WaitFinished());
  EXPECT_EQ(s.serve_result().message(), "pipe listener closed");
}

}  // namespace
}  // namespace kestrom::ipc
