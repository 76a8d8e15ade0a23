// The app window host against a pipe served by a scripted service, a fake
// HTTP server on loopback for the runtime download, and injected message
// box and log.
#include "window/host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/util.h"
#include "build_settings.h"
#include "ipc/server.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/pipe/pipe.h"
#include "platform/system/registry.h"
#include "testing/fakecp/fakecp.h"
#include "testing/fakecp/socket.h"
#include "testing/pipe/silent_service.h"
#include "testing/scratch_dir.h"
#include "window/page.h"

namespace kestrom::window {
namespace {

using base::Json;

std::string TestPipeName() {
  std::string id = base::RandomID();
  if (std::string(platform::kDefaultPipeName).rfind("\\\\.\\pipe\\", 0) == 0) {
    return "\\\\.\\pipe\\kestrom-window-test-" + id;
  }
  return "/tmp/kestrom-window-test-" + id + ".sock";
}

// A service whose answers each test scripts; every call is recorded.
class ScriptedService : public ipc::Handler {
 public:
  ipc::Status status;
  ipc::Settings settings;
  ipc::PolicyView policy;
  std::string fail;  // when set, every changing call fails with this text

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }

  ipc::Status Status() override {
    (void)Record("status");
    return status;
  }
  ipc::Settings Settings() override {
    (void)Record("get_settings");
    return settings;
  }
  ipc::PolicyView GetPolicy() override {
    (void)Record("get_policy");
    return policy;
  }
  base::Error SetPolicy(const ipc::PolicyEdit& e) override {
    return Record("set_policy " + base::DumpCompact(ipc::ToJson(e)));
  }
  base::Error SetSetting(const std::string& key, const std::string& value) override {
    return Record("set_setting " + key + "=" + value);
  }
  base::Error Pause(int64_t minutes) override { return Record("pause " + std::to_string(minutes)); }
  base::Error Resume() override { return Record("resume"); }
  base::Error ProtectIP(const std::string& ip) override { return Record("protect_my_ip " + ip); }
  base::Result<ipc::EnrollResult> Enroll(const std::string& token, const std::string& server) override {
    base::Error err = Record("enroll " + token + " server=" + server);
    if (!err.ok()) return err;
    return ipc::EnrollResult{"agent-7", "web-01"};
  }
  base::Error Disconnect() override { return Record("disconnect"); }
  base::Error ApplyUpdate() override { return Record("apply_update"); }

 private:
  base::Error Record(const std::string& call) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(call);
    return fail.empty() ? base::Error() : base::Error::New(fail);
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The scripted service on its own pipe, served as LocalSystem would be.
class Served {
 public:
  Served()
      : name_(TestPipeName()),
        server_(service, base::Logf(),
                [](platform::PipeConn&) -> base::Result<platform::CallerTier> {
                  return platform::CallerTier::kElevated;
                }) {
    auto l = ipc::Listen({.name = name_});
    if (!l.ok()) {
      ADD_FAILURE() << l.error().message();
      return;
    }
    listener_ = std::move(l).value();
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
    thread_ = std::jthread([this] { (void)server_.Serve(ctx_, *listener_); });
  }
  ~Served() {
    if (!listener_) return;
    cancel_();
    thread_.join();
  }
  const std::string& name() const { return name_; }

  ScriptedService service;

 private:
  std::string name_;
  ipc::Server server_;
  std::unique_ptr<platform::PipeListener> listener_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::jthread thread_;
};

// Records what the window bindings did.
struct WindowLog {
  std::vector<std::string> actions;
  std::vector<std::string> opened;
  WindowActions Actions() {
    WindowActions a;
    a.minimize = [this] { actions.push_back("minimize"); };
    a.max_restore = [this] { actions.push_back("max_restore"); };
    a.close = [this] { actions.push_back("close"); };
    a.drag = [this] { actions.push_back("drag"); };
    a.resize = [this](int edge) { actions.push_back("resize " + std::to_string(edge)); };
    a.set_icon = [this] { actions.push_back("icon"); };
    return a;
  }
};

Controller MakeController(const std::string& pipe, WindowLog& log,
                          const std::string& site = "https://brakmor.example//") {
  // The test's own server runs as this process, not as the service.
  return Controller(ipc::Client(pipe, platform::ProcessIdentity().value_or("")), log.Actions(),
                    [&log](const std::string& url) { log.opened.push_back(url); }, site);
}

// A pipe name nobody serves: the service is stopped.
std::string StoppedPipe() { return TestPipeName(); }

// ---------------------------------------------------------------------------
// The bindings table, against a running service.

TEST(Bindings, EveryRowAgainstTheService) {
  Served s;
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  struct Row {
    const char* method;
    Json params;
    const char* call;  // what the service saw, "" for none
    Json result;
    std::vector<std::string> window;
  };
  const Json ok = Json{{"ok", true}};
  const std::vector<Row> rows = {
      {"goApplyUpdate", Json::array(), "apply_update", ok, {}},
      {"goPause", Json::array(), "pause 0", ok, {}},
      {"goResume", Json::array(), "resume", ok, {}},
      {"goDisconnect", Json::array(), "disconnect", ok, {}},
      {"goSetPolicy", Json::array({"strict", 5, 600}),
       R"(set_policy {"mode":"strict","attempts":5,"window_seconds":600})", ok, {}},
      {"goSetAlwaysOn", Json::array({true}),
       R"(set_policy {"mode":"","attempts":0,"window_seconds":0,"always_on":true})", ok, {}},
      {"goSetAlwaysOn", Json::array({false}),
       R"(set_policy {"mode":"","attempts":0,"window_seconds":0,"always_on":false})", ok, {}},
      {"goEnroll", Json::array({"tok-1", ""}), "enroll tok-1 server=",
       Json{{"ok", true}, {"agent_id", "agent-7"}, {"hostname", "web-01"}}, {}},
      {"goEnroll", Json::array({"tok-2", "https://cp.example"}), "enroll tok-2 server=https://cp.example",
       Json{{"ok", true}, {"agent_id", "agent-7"}, {"hostname", "web-01"}}, {}},
      {"goSetLang", Json::array({"DE-de"}), "set_setting language=de", Json(nullptr), {}},
      {"goSetLang", Json::array({"pt"}), "set_setting language=en", Json(nullptr), {}},
      {"goGetLang", Json::array(), "get_settings", Json("en"), {}},
      {"goWinMinimize", Json::array(), "", Json(nullptr), {"minimize"}},
      {"goWinMaxRestore", Json::array(), "", Json(nullptr), {"max_restore"}},
      {"goWinClose", Json::array(), "", Json(nullptr), {"close"}},
      {"goWinDrag", Json::array(), "", Json(nullptr), {"drag"}},
      {"goWinResize", Json::array({10}), "", Json(nullptr), {"resize 10"}},
      {"goWinResize", Json::array({17}), "", Json(nullptr), {"resize 17"}},
      {"goOpenSite", Json::array(), "", Json(nullptr), {}},
      {"goOpenUpgrade", Json::array(), "", Json(nullptr), {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.params.dump());
    size_t before = s.service.Calls().size();
    w.actions.clear();
    BindingAnswer a = c.Call(r.method, r.params);
    EXPECT_FALSE(a.error) << *a.error;
    EXPECT_EQ(a.result, r.result);
    auto calls = s.service.Calls();
    if (*r.call == '\0') {
      EXPECT_EQ(calls.size(), before);
    } else {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), r.call);
    }
    EXPECT_EQ(w.actions, r.window);
  }
  EXPECT_EQ(w.opened, (std::vector<std::string>{"https://brakmor.example//",
                                                "https://brakmor.example/upgrade"}));
}

TEST(Bindings, GetLangNormalizesTheStoredLanguage) {
  Served s;
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  for (auto [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "en"}, {"ru", "ru"}, {"DE-at", "de"}, {"pt-BR", "en"}, {"zh_Hans", "zh"}}) {
    s.service.settings.language = stored;
    EXPECT_EQ(c.Call("goGetLang", Json::array()).result, Json(want)) << stored;
  }
}

TEST(Bindings, StatusHasItsNineteenKeys) {
  Served s;
  s.service.status.state = "protected";
  s.service.status.plan = "pro";
  s.service.status.server_online = true;
  s.service.status.rdp_port = std::vector<int64_t>{3389, 3390};
  s.service.status.banned_total = 12;
  s.service.status.banned_last_24h = 3;
  s.service.status.banned_today = 2;
  s.service.status.attempts_total = 400;
  s.service.status.attempts_last_24h = 40;
  s.service.status.recent = {{"198.51.100.7/32", "NL", "rdp", "brute force", 1700000000}};
  s.service.status.hourly = {1, 2, 3};
  s.service.status.agent_version = "1.4.0";
  s.service.status.update_available = "1.5.0";
  s.service.status.enrolled = true;
  s.service.status.ever_enrolled = true;
  s.service.status.enrollment_known = true;
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  BindingAnswer a = c.Call("goStatus", Json::array());
  ASSERT_FALSE(a.error);
  Json want = Json::parse(R"({"reachable":true,"enrolled":true,"ever_enrolled":true,
    "enrollment_known":true,"server_rejected":false,"state":"protected","plan":"pro",
    "server_online":true,"rdp_port":[3389,3390],"banned_total":12,"banned_last_24h":3,
    "banned_today":2,"attempts_total":400,"attempts_last_24h":40,
    "recent":[{"cidr":"198.51.100.7/32","country":"NL","service":"rdp","reason":"brute force",
               "banned_at":1700000000}],
    "hourly":[1,2,3],"paused":false,"agent_version":"1.4.0","update_available":"1.5.0"})");
  EXPECT_EQ(a.result, want);
  EXPECT_EQ(a.result.size(), 19u);
  EXPECT_EQ(w.actions, std::vector<std::string>{"icon"});

  // Lists the service left out come as null, an empty recent list as [].
  s.service.status = ipc::Status{};
  a = c.Call("goStatus", Json::array());
  EXPECT_EQ(a.result["rdp_port"], Json(nullptr));
  EXPECT_EQ(a.result["hourly"], Json(nullptr));
  EXPECT_EQ(a.result["recent"], Json::array());
  EXPECT_EQ(a.result["update_available"], Json(""));
  EXPECT_EQ(a.result.size(), 19u);
}

TEST(Bindings, PolicyHasItsEightKeysAndNotTheEnrollmentHistory) {
  Served s;
  s.service.policy.mode = "strict";
  s.service.policy.attempts = 3;
  s.service.policy.window_seconds = 60;
  s.service.policy.enrolled = true;
  s.service.policy.ever_enrolled = true;
  s.service.policy.enrollment_known = true;
  s.service.policy.server_managed = true;
  s.service.policy.always_on = true;
  s.service.policy.always_on_lockout_threshold = 10;
  s.service.policy.always_on_accounts = {"administrator", "backup"};
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  BindingAnswer a = c.Call("goGetPolicy", Json::array());
  ASSERT_FALSE(a.error);
  EXPECT_EQ(a.result, Json::parse(R"({"ok":true,"mode":"strict","attempts":3,"window_seconds":60,
    "enrolled":true,"server_managed":true,"always_on":true,"always_on_lockout_threshold":10,
    "always_on_accounts":["administrator","backup"]})"));
  s.service.policy.always_on_accounts.clear();
  EXPECT_EQ(c.Call("goGetPolicy", Json::array()).result["always_on_accounts"], Json(nullptr));
}

TEST(Bindings, RefusalsBecomeOutcomesAndOnlySetLangRejects) {
  Served s;
  s.service.fail = "access denied";
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  const Json denied = Json{{"ok", false}, {"error", "access denied"}};
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"goApplyUpdate", Json::array()},
           {"goPause", Json::array()},
           {"goResume", Json::array()},
           {"goDisconnect", Json::array()},
           {"goSetPolicy", Json::array({"soft", 5, 300})},
           {"goSetAlwaysOn", Json::array({true})},
           {"goEnroll", Json::array({"tok", ""})}}) {
    BindingAnswer a = c.Call(method, params);
    EXPECT_FALSE(a.error) << method;
    EXPECT_EQ(a.result, denied) << method;
  }
  BindingAnswer lang = c.Call("goSetLang", Json::array({"fr"}));
  ASSERT_TRUE(lang.error);
  EXPECT_EQ(*lang.error, "access denied");
}

TEST(Bindings, ServiceStopped) {
  WindowLog w;
  Controller c = MakeController(StoppedPipe(), w);
  EXPECT_EQ(c.Call("goStatus", Json::array()).result, (Json{{"reachable", false}}));
  EXPECT_EQ(w.actions, std::vector<std::string>{"icon"});
  EXPECT_EQ(c.Call("goGetLang", Json::array()).result, Json("en"));
  for (auto [method, params] : std::vector<std::pair<std::string, Json>>{
           {"goEnroll", Json::array({"tok", ""})},
           {"goGetPolicy", Json::array()},
           {"goPause", Json::array()},
           {"goApplyUpdate", Json::array()}}) {
    BindingAnswer a = c.Call(method, params);
    EXPECT_FALSE(a.error) << method;
    EXPECT_EQ(a.result["ok"], Json(false)) << method;
    ASSERT_TRUE(a.result["error"].is_string()) << method;
    EXPECT_FALSE(a.result["error"].get<std::string>().empty()) << method;
  }
  BindingAnswer lang = c.Call("goSetLang", Json::array({"de"}));
  ASSERT_TRUE(lang.error);
  EXPECT_FALSE(lang.error->empty());
}

// A "service" that answers every request with text that is not JSON.
TEST(Bindings, AnswerThatIsNotJson) {
  std::string name = TestPipeName();
  auto l = platform::ListenPipe({.name = name});
  ASSERT_TRUE(l.ok()) << l.error().message();
  auto listener = std::move(l).value();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread garbage([&, c = ctx] {
    for (;;) {
      auto conn = listener->Accept(c);
      if (!conn.ok()) return;
      char buf[4096];
      (void)(*conn)->Read(c, buf, sizeof buf);
      (void)(*conn)->Write(c, "<html>not json</html>\n");
    }
  });
  WindowLog w;
  Controller c = MakeController(name, w);
  EXPECT_EQ(c.Call("goStatus", Json::array()).result, (Json{{"reachable", false}}));
  EXPECT_EQ(c.Call("goGetLang", Json::array()).result, Json("en"));
  BindingAnswer p = c.Call("goPause", Json::array());
  EXPECT_EQ(p.result["ok"], Json(false));
  EXPECT_TRUE(c.Call("goSetLang", Json::array({"de"})).error.has_value());
  cancel();
  listener->Close();
}

// ---------------------------------------------------------------------------
// Arguments from the page are outside input.

TEST(Bindings, BadArgumentsAreRejectedWithoutAPipeCall) {
  Served s;
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  struct Row {
    const char* method;
    Json params;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"goNope", Json::array(), "unknown binding \"goNope\""},
      {"", Json::array(), "unknown binding \"\""},
      {"gostatus", Json::array(), "unknown binding \"gostatus\""},
      {"goStatus", Json::array({1}), "goStatus: expected 0 argument(s), got 1"},
      {"goEnroll", Json::array({"tok"}), "goEnroll: expected 2 argument(s), got 1"},
      {"goEnroll", Json::array({"tok", "", ""}), "goEnroll: expected 2 argument(s), got 3"},
      {"goEnroll", Json::array({5, ""}), "goEnroll: argument 1 (token) must be a text"},
      {"goEnroll", Json::array({"tok", nullptr}), "goEnroll: argument 2 (server) must be a text"},
      {"goSetPolicy", Json::array({"strict", "5", 600}),
       "goSetPolicy: argument 2 (attempts) must be an integer"},
      {"goSetPolicy", Json::array({"strict", 5, 600.5}),
       "goSetPolicy: argument 3 (window) must be an integer"},
      {"goSetAlwaysOn", Json::array({1}), "goSetAlwaysOn: argument 1 (on) must be a boolean"},
      {"goSetAlwaysOn", Json::array({"true"}), "goSetAlwaysOn: argument 1 (on) must be a boolean"},
      {"goSetLang", Json::array({Json::object()}), "goSetLang: argument 1 (code) must be a text"},
      {"goWinResize", Json::array({2}), "goWinResize: edge 2 is not an edge (10 to 17)"},
      {"goWinResize", Json::array({20}), "goWinResize: edge 20 is not an edge (10 to 17)"},
      {"goWinResize", Json::array({-1}), "goWinResize: edge -1 is not an edge (10 to 17)"},
      {"goWinResize", Json::array({Json::array({10})}),
       "goWinResize: argument 1 (edge) must be an integer"},
      {"goPause", Json::object(), "goPause: the arguments are not a list"},
      {"goPause", Json("x"), "goPause: the arguments are not a list"},
  };
  for (const Row& r : rows) {
    BindingAnswer a = c.Call(r.method, r.params);
    ASSERT_TRUE(a.error) << r.method << " " << r.params.dump();
    EXPECT_EQ(*a.error, r.error);
  }
  EXPECT_TRUE(s.service.Calls().empty());
  EXPECT_TRUE(w.actions.empty());
}

TEST(Bridge, MessagesFromThePage) {
  Served s;
  WindowLog w;
  Controller c = MakeController(s.name(), w);
  struct Row {
    std::string message;
    std::optional<std::string> answer;
  };
  const std::vector<Row> rows = {
      {R"({"kestrom":1,"id":7,"method":"goResume","params":[]})",
       R"({"kestrom":1,"id":7,"result":{"ok":true}})"},
      {R"({"kestrom":1,"id":8,"method":"goWinMinimize","params":[]})",
       R"({"kestrom":1,"id":8,"result":null})"},
      {R"({"kestrom":1,"id":9,"method":"goSetLang","params":[1]})",
       R"({"kestrom":1,"id":9,"error":"goSetLang: argument 1 (code) must be a text"})"},
      {R"({"kestrom":1,"id":10,"method":"evil"})",
       R"({"kestrom":1,"id":10,"error":"unknown binding \"evil\""})"},
      {R"({"kestrom":1,"id":11,"method":"goResume"})",
       R"({"kestrom":1,"id":11,"result":{"ok":true}})"},
      // Not calls: nothing to answer to.
      {"", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"("goStatus")", std::nullopt},
      {R"({"id":1,"method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":2,"id":1,"method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":"1","id":1,"method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":0,"method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":-3,"method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":1.5,"method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":"1","method":"goResume","params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":1,"method":7,"params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":1,"params":[]})", std::nullopt},
      {R"({"kestrom":1,"id":1,"method":"goResume","params":[])", std::nullopt},
      {std::string(100000, '[') + std::string(100000, ']'), std::nullopt},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(c.HandleMessage(r.message), r.answer) << r.message.substr(0, 80);
  }
  EXPECT_EQ(s.service.Calls(), (std::vector<std::string>{"resume", "resume"}));

  // A huge argument is carried through as it is, not cut.
  std::string token(500000, 'x');
  auto big = c.HandleMessage(R"({"kestrom":1,"id":12,"method":"goEnroll","params":[")" + token +
                             R"(",""]})");
  ASSERT_TRUE(big);
  EXPECT_NE(big->find("\"agent_id\":\"agent-7\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// The WebView2 runtime.

struct RegPlace {
  platform::RegistryRoot root;
  const char* key;
};
const RegPlace kPlaces[] = {
    {platform::RegistryRoot::kLocalMachine, kWebView2ClientKeyWow},
    {platform::RegistryRoot::kLocalMachine, kWebView2ClientKey},
    {platform::RegistryRoot::kCurrentUser, kWebView2ClientKey},
};

void ClearRuntimeKeys() {
  for (const auto& p : kPlaces) (void)platform::RegistryDeleteTree(p.root, p.key);
}

TEST(WebView2, InstalledReadsTheThreeKeys) {
  if (!platform::registry_for_tests::SystemKeysAreScratch()) {
    GTEST_SKIP() << "this machine's registry is not a scratch one";
  }
  ClearRuntimeKeys();
  EXPECT_FALSE(webView2Installed());
  for (const auto& p : kPlaces) {
    for (auto [pv, want] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"0.0.0.0", false}, {"120.0.2210.91", true}}) {
      SCOPED_TRACE(std::string(p.key) + " pv=" + pv);
      ClearRuntimeKeys();
      ASSERT_TRUE(platform::RegistrySetString(p.root, p.key, "pv", pv).ok());
      EXPECT_EQ(webView2Installed(), want);
    }
  }
  // A missing "pv" in the first key does not hide a good one in the last.
  ClearRuntimeKeys();
  ASSERT_TRUE(platform::RegistrySetString(kPlaces[0].root, kPlaces[0].key, "other", "1").ok());
  ASSERT_TRUE(platform::RegistrySetString(kPlaces[1].root, kPlaces[1].key, "pv", "0.0.0.0").ok());
  ASSERT_TRUE(platform::RegistrySetString(kPlaces[2].root, kPlaces[2].key, "pv", "118.0.1").ok());
  EXPECT_TRUE(webView2Installed());
  ClearRuntimeKeys();
}

// A scratch folder of the test's own.
std::string ScratchDir() { return ::kestrom::testing::TestScratchDir(); }

struct Recorded {
  std::vector<std::string> lines;
  std::vector<std::string> runs;
  base::Logf Log() {
    return base::Logf([this](const std::string& l) { lines.push_back(l); });
  }
};

WebView2Env TestEnv(Recorded& rec, const std::string& url, const std::string& dir) {
  WebView2Env env = DefaultWebView2Env();
  env.bootstrapper_url = url;
  env.temp_dir = dir;
  env.log = rec.Log();
  env.installed = [] { return false; };
  env.run = [&rec](const std::string& exe, const std::vector<std::string>&) -> base::Result<int> {
    rec.runs.push_back(exe);
    return 0;
  };
  return env;
}

TEST(WebView2, DownloadStatusesAndBodies) {
  testing::FakeControlPlane cp;
  ASSERT_TRUE(cp.start_error().ok());
  cp.Set("GET", "/fwlink/p/?LinkId=2124703", testing::Reply{200, "MZ-not-really-an-exe"});
  cp.Set("GET", "/moved", testing::Reply{302, "", std::nullopt,
                                          {{"Location", cp.BaseURL() + "/fwlink/p/?LinkId=2124703"}}});
  cp.Set("GET", "/gone", testing::Reply{404, "nope"});
  cp.Set("GET", "/error", testing::Reply{500, "boom"});
  std::string dir = ScratchDir();
  std::string path = platform::JoinPath(dir, "dl.exe");

  EXPECT_TRUE(downloadToFile(cp.BaseURL() + "/fwlink/p/?LinkId=2124703", path).ok());
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "MZ-not-really-an-exe");
  ASSERT_TRUE(platform::RemoveFile(path).ok());
  EXPECT_TRUE(downloadToFile(cp.BaseURL() + "/moved", path).ok()) << "redirects are followed";
  EXPECT_EQ(platform::ReadFile(path).value_or(""), "MZ-not-really-an-exe");
  ASSERT_TRUE(platform::RemoveFile(path).ok());

  for (auto [p, text] : std::vector<std::pair<std::string, std::string>>{
           {"/gone", "unexpected status 404"}, {"/error", "unexpected status 500"}}) {
    base::Error err = downloadToFile(cp.BaseURL() + p, path);
    EXPECT_EQ(err.message(), text);
    EXPECT_FALSE(platform::FileExists(path)) << p;
  }
}

// One answer announcing more bytes than it sends, then the connection ends.
TEST(WebView2, DownloadCutShort) {
  uint16_t port = 0;
  auto l = testing::sock::ListenLoopback(&port);
  ASSERT_TRUE(l.ok());
  testing::sock::Handle listener = *l;
  std::jthread server([listener] {
    testing::sock::Handle s = testing::sock::Accept(listener, 30000);
    if (s == testing::sock::kInvalid) return;
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      long n = testing::sock::Recv(s, buf, sizeof buf, 30000);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    (void)testing::sock::SendAll(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nMZ-half");
    testing::sock::Close(s);
  });
  std::string dir = ScratchDir();
  std::string path = platform::JoinPath(dir, "dl.exe");
  base::Error err = downloadToFile("http://127.0.0.1:" + std::to_string(port) + "/x", path);
  server.join();
  testing::sock::Close(listener);
  EXPECT_FALSE(err.ok());
  EXPECT_FALSE(platform::FileExists(path));
}

TEST(WebView2, EnsureRefusesAnUnsignedBootstrapper) {
  testing::FakeControlPlane cp;
  ASSERT_TRUE(cp.start_error().ok());
  cp.Set("GET", "/fwlink/p/?LinkId=2124703", testing::Reply{200, "MZ\x90\x00 unsigned"});
  std::string dir = ScratchDir();
  Recorded rec;
  WebView2Env env = TestEnv(rec, cp.BaseURL() + "/fwlink/p/?LinkId=2124703", dir);
  ensureWebView2(env);
  EXPECT_TRUE(rec.runs.empty()) << "an unsigned file is never run";
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(dir, kBootstrapperFile)));
  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0], "webview2: runtime not found, attempting automatic install");
  EXPECT_EQ(rec.lines[1].rfind("webview2: bootstrapper refused: signature check of ", 0), 0u)
      << rec.lines[1];
  EXPECT_EQ(cp.Requests("GET", "/fwlink/p/?LinkId=2124703").size(), 1u);
}

TEST(WebView2, EnsureAfterAGoodSignature) {
  testing::FakeControlPlane cp;
  ASSERT_TRUE(cp.start_error().ok());
  cp.Set("GET", "/fwlink/p/?LinkId=2124703", testing::Reply{200, "MZ signed"});
  struct Row {
    base::Result<int> run;
    bool installed_after;
    std::string last_line;
  };
  const std::vector<Row> rows = {
      {0, true, "webview2: runtime installed successfully"},
      {0, false,
       "webview2: bootstrapper ran but the runtime still isn't detected (likely no outbound "
       "internet to Microsoft's CDN from this server)"},
      {3, false, "webview2: bootstrapper run failed: exit status 3"},
      {base::Error::New("cannot start"), false, "webview2: bootstrapper run failed: cannot start"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.last_line);
    std::string dir = ScratchDir();
    Recorded rec;
    WebView2Env env = TestEnv(rec, cp.BaseURL() + "/fwlink/p/?LinkId=2124703", dir);
    std::string checked;
    env.verify_signature = [&checked](const std::string& p) {
      checked = p;
      return base::Error();
    };
    int installed_calls = 0;
    env.installed = [&] { return installed_calls++ > 0 && r.installed_after; };
    env.run = [&](const std::string& exe, const std::vector<std::string>& args) -> base::Result<int> {
      rec.runs.push_back(exe);
      EXPECT_EQ(platform::ReadFile(exe).value_or(""), "MZ signed");
      EXPECT_EQ(args, (std::vector<std::string>{"/silent", "/install"}));
      return r.run;
    };
    ensureWebView2(env);
    std::string path = platform::JoinPath(dir, kBootstrapperFile);
    EXPECT_EQ(checked, path);
    EXPECT_EQ(rec.runs, std::vector<std::string>{path});
    ASSERT_EQ(rec.lines.size(), 2u);
    EXPECT_EQ(rec.lines[1], r.last_line);
    EXPECT_FALSE(platform::FileExists(path)) << "the bootstrapper is deleted afterwards";
  }
}

// Any Microsoft-signed program is not the bootstrapper: its version
// resource must name it.
TEST(WebView2, BootstrapperNamesMustMatch) {
  struct Case {
    platform::FileVersionNames names;
    std::string error;
  } cases[] = {
      {{"MicrosoftEdgeWebview2Setup.exe", "Microsoft Edge WebView2 Runtime"}, ""},
      {{"microsoftedgewebview2setup.EXE", "MICROSOFT EDGE UPDATE"}, ""},
      {{"MicrosoftEdgeUpdateSetup.exe", "Microsoft Edge Update"}, ""},
      {{"cmd.exe", "Microsoft® Windows® Operating System"},
       "original file name \"cmd.exe\" is not the WebView2 bootstrapper's"},
      {{"MicrosoftEdgeWebview2Setup.exe", "Microsoft® Windows® Operating System"},
       "product name \"Microsoft® Windows® Operating System\" is not the WebView2 "
       "bootstrapper's"},
      {{"", ""}, "original file name \"\" is not the WebView2 bootstrapper's"},
      {{"MicrosoftEdgeWebview2Setup.exe ", "Microsoft Edge Update"},
       "original file name \"MicrosoftEdgeWebview2Setup.exe \" is not the WebView2 "
       "bootstrapper's"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CheckBootstrapperNames(c.names).message(), c.error) << c.names.original_filename;
  }
#ifndef _WIN32
  // Without Authenticode nothing passes.
  EXPECT_FALSE(verifyBootstrapper("/bin/sh", base::Logf()).ok());
#endif
}

TEST(WebView2, InstalledMeansNothingHappens) {
  Recorded rec;
  WebView2Env env = TestEnv(rec, "http://127.0.0.1:1/never", ScratchDir());
  env.installed = [] { return true; };
  env.download = [](const std::string&, const std::string&) {
    ADD_FAILURE() << "nothing is downloaded";
    return base::Error();
  };
  ensureWebView2(env);
  EXPECT_TRUE(rec.lines.empty());
}

TEST(WebView2, TheBootstrapperAddressIsMicrosoftsRedirector) {
  std::string url = build::kWebView2BootstrapperURL;
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_NE(url.find("/fwlink/p/?LinkId=2124703"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The role's failure path: no runtime, the download fails, a message box.

const char kMessage[] =
    "The app window needs the Microsoft Edge WebView2 runtime. Brakmor just tried to install it "
    "automatically and could not \u2014 this server most likely has no outbound internet access to "
    "Microsoft's servers.\r\n\r\nProtection is already running as a Windows service \u2014 only "
    "this window is affected.\r\n\r\nDownload the runtime on a machine with internet access "
    "(127.0.0.1:PORT/fwlink/p/?LinkId=2124703, or search \"WebView2 Runtime Standalone "
    "Installer\" for an offline package), copy it here, install it, then open Brakmor again "
    "\u2014 or manage this server from the web panel in the meantime.";

TEST(Gui, NoRuntimeShowsTheMessageAndExitsWithOne) {
  if (platform::registry_for_tests::SystemKeysAreScratch()) ClearRuntimeKeys();
  if (webView2Installed()) GTEST_SKIP() << "a WebView2 runtime is installed here";
  testing::FakeControlPlane cp;
  ASSERT_TRUE(cp.start_error().ok());  // every address answers 404
  std::string dir = ScratchDir();
  Recorded rec;
  GuiEnv env = DefaultGuiEnv();
  env.webview2.bootstrapper_url = cp.BaseURL() + "/fwlink/p/?LinkId=2124703";
  env.webview2.temp_dir = dir;
  env.webview2.log = rec.Log();
  bool released = false;
  env.claim = [&released] {
    singleinstance::EnsureResult r;
    r.release = [&released] { released = true; };
    return r;
  };
  std::atomic<int> service_started{0};
  env.ensure_service_running = [&] { ++service_started; };
  std::vector<std::pair<std::string, std::string>> boxes;
  env.message_box = [&boxes](const std::string& caption, const std::string& text) {
    boxes.emplace_back(caption, text);
  };

  EXPECT_EQ(cmdGUI(env), 1);

  ASSERT_EQ(rec.lines.size(), 2u);
  EXPECT_EQ(rec.lines[0], "webview2: runtime not found, attempting automatic install");
  EXPECT_EQ(rec.lines[1], "webview2: could not download the bootstrapper: unexpected status 404");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].first, "Brakmor");
  std::string want = kMessage;
  want.replace(want.find("PORT"), 4, std::to_string(cp.port()));
  EXPECT_EQ(boxes[0].second, want);
  EXPECT_TRUE(released);
  EXPECT_EQ(service_started.load(), 1);
  EXPECT_EQ(cp.Requests("GET", "/fwlink/p/?LinkId=2124703").size(), 1u);
  EXPECT_FALSE(platform::FileExists(platform::JoinPath(dir, kBootstrapperFile)));
}

// A stand-in for the WebView2 host: records what the role hands it, and
// runs a message loop of dispatched actions until terminated. What it saw
// is copied out when the role destroys it.
struct ViewRecord {
  std::vector<std::string> steps;
  std::vector<std::string> posted;
};

class FakeView : public platform::WebView {
 public:
  FakeView(ViewRecord* out, std::function<void()> after_page)
      : out_(out), after_page_(std::move(after_page)) {}
  ~FakeView() override {
    rec_.steps.push_back("destroyed");
    *out_ = rec_;
  }

  uintptr_t NativeHandle() override { return 0; }
  void OnMessage(std::function<void(const std::string&)> h) override {
    rec_.steps.push_back("on_message");
    on_message_ = std::move(h);
  }
  void PostJson(const std::string& json) override { rec_.posted.push_back(json); }
  void InjectScript(const std::string& script) override {
    rec_.steps.push_back(script == PageBindingsScript() ? "inject bindings" : "inject other");
  }
  void Navigate(const std::string& html) override {
    rec_.steps.push_back(html == PageDocument() ? "navigate page" : "navigate other");
  }
  void Run() override {
    rec_.steps.push_back("run");
    // The page talks first; then something outside asks the window to close.
    on_message_(R"({"kestrom":1,"id":1,"method":"goGetLang","params":[]})");
    on_message_(R"({"kestrom":1,"id":2,"method":"goSetLang","params":[]})");
    on_message_("garbage");
    // The answers come back through the window's thread; once both are
    // in, something outside asks the window to close.
    bool page_done = false;
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return terminated_ || !queue_.empty(); });
      if (terminated_) break;
      auto f = std::move(queue_.front());
      queue_.erase(queue_.begin());
      l.unlock();
      f();
      if (!page_done && rec_.posted.size() == 2) {
        page_done = true;
        after_page_();
      }
      l.lock();
    }
    rec_.steps.push_back("loop ended");
  }
  void Dispatch(std::function<void()> action) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back([this, a = std::move(action)] {
      rec_.steps.push_back("dispatched");
      a();
    });
    cv_.notify_all();
  }
  void Terminate() override {
    std::lock_guard<std::mutex> l(mu_);
    terminated_ = true;
    cv_.notify_all();
  }

 private:
  ViewRecord rec_;
  ViewRecord* out_;
  std::function<void()> after_page_;
  std::function<void(const std::string&)> on_message_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
  bool terminated_ = false;
};

// A stand-in host whose loop runs dispatched actions until terminated;
// on_run is called on the loop's thread when the loop starts.
class LoopView : public platform::WebView {
 public:
  std::function<void()> on_run;
  std::vector<std::string>* posted = nullptr;

  void Send(const std::string& json) { on_message_(json); }
  void SetMaximized(bool on) {
    if (on_maximized_) on_maximized_(on);
  }
  void OnMaximizedChanged(std::function<void(bool)> h) override { on_maximized_ = std::move(h); }
  uintptr_t NativeHandle() override { return 0; }
  void OnMessage(std::function<void(const std::string&)> h) override { on_message_ = std::move(h); }
  void PostJson(const std::string& json) override {
    if (posted) posted->push_back(json);
  }
  void InjectScript(const std::string&) override {}
  void Navigate(const std::string&) override {}
  void Run() override {
    if (on_run) on_run();
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      cv_.wait(l, [this] { return terminated_ || !queue_.empty(); });
      if (terminated_) return;
      auto f = std::move(queue_.front());
      queue_.erase(queue_.begin());
      l.unlock();
      f();
      l.lock();
    }
  }
  void Dispatch(std::function<void()> action) override {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(action));
    cv_.notify_all();
  }
  void Terminate() override {
    std::lock_guard<std::mutex> l(mu_);
    terminated_ = true;
    cv_.notify_all();
  }

 private:
  std::function<void(const std::string&)> on_message_;
  std::function<void(bool)> on_maximized_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> queue_;
  bool terminated_ = false;
};

TEST(Gui, WindowStateReachesThePage) {
  GuiEnv env = DefaultGuiEnv();
  env.pipe_name = TestPipeName();  // nobody serves it: no binding is called here
  env.webview2.installed = [] { return true; };
  env.set_app_id = [] {};
  env.ensure_service_running = [] {};
  env.claim = [] {
    singleinstance::EnsureResult r;
    r.release = [] {};
    return r;
  };
  env.wait_close = nullptr;
  std::vector<std::string> posted;
  env.create_view = [&](const platform::WebViewOptions&) -> base::Result<std::unique_ptr<platform::WebView>> {
    auto view = std::make_unique<LoopView>();
    view->posted = &posted;
    view->on_run = [v = view.get()] {
      v->SetMaximized(true);
      v->SetMaximized(false);
      v->Terminate();
    };
    return std::unique_ptr<platform::WebView>(std::move(view));
  };
  EXPECT_EQ(cmdGUI(env), 0);
  EXPECT_EQ(posted, (std::vector<std::string>{R"({"kestrom":1,"event":"window","maximized":true})",
                                              R"({"kestrom":1,"event":"window","maximized":false})"}));
}

TEST(Gui, WindowServesThePageUntilTheCloseEvent) {
  Served s;
  s.service.settings.language = "ru-RU";
  GuiEnv env = DefaultGuiEnv();
  env.pipe_name = s.name();
  env.pipe_server_identity = platform::ProcessIdentity().value_or("");
  env.webview2.installed = [] { return true; };
  env.set_app_id = [] {};
  env.ensure_service_running = [] {};
  bool released = false;
  env.claim = [&released] {
    singleinstance::EnsureResult r;
    r.release = [&released] { released = true; };
    return r;
  };
  env.message_box = [](const std::string&, const std::string&) { ADD_FAILURE() << "no message box"; };

  // The tray's close event.
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
  auto raise = [&] {
    std::lock_guard<std::mutex> l(mu);
    raised = true;
    cv.notify_all();
  };
  env.wait_close = [&](const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> l(mu);
    while (!raised && !stop()) cv.wait_for(l, std::chrono::milliseconds(50));
    return raised;
  };

  ViewRecord rec;
  platform::WebViewOptions seen;
  env.create_view = [&](const platform::WebViewOptions& o)
      -> base::Result<std::unique_ptr<platform::WebView>> {
    seen = o;
    return std::unique_ptr<platform::WebView>(std::make_unique<FakeView>(&rec, raise));
  };

  EXPECT_EQ(cmdGUI(env), 0);
  EXPECT_TRUE(released);
  EXPECT_EQ(seen.title, "Brakmor");
  EXPECT_EQ(seen.width, 920);
  EXPECT_EQ(seen.height, 890);
  EXPECT_TRUE(seen.center);
  EXPECT_TRUE(seen.focus);
  // The close is handed to the window's thread, which ends the loop.
  // Both answers are posted from the window's thread (dispatched), then the
  // close.
  EXPECT_EQ(rec.steps, (std::vector<std::string>{"on_message", "inject bindings", "navigate page",
                                                 "run", "dispatched", "dispatched", "dispatched",
                                                 "loop ended", "destroyed"}));
  EXPECT_EQ(rec.posted, (std::vector<std::string>{
                            R"({"kestrom":1,"id":1,"result":"ru"})",
                            R"({"kestrom":1,"id":2,"error":"goSetLang: expected 1 argument(s), got 0"})"}));
}

TEST(Gui, AnotherCopyHoldsTheSlot) {
  GuiEnv env = DefaultGuiEnv();
  env.claim = [] {
    singleinstance::EnsureResult r;
    r.run = false;
    r.release = [] {};
    return r;
  };
  env.webview2.installed = [] {
    ADD_FAILURE() << "nothing else happens";
    return true;
  };
  env.ensure_service_running = [] { ADD_FAILURE() << "nothing else happens"; };
  std::vector<uint32_t> raised;
  env.raise_existing = [&raised](uint32_t pid) { raised.push_back(pid); };
  EXPECT_EQ(cmdGUI(env), 0);
  EXPECT_TRUE(raised.empty()) << "no holder named";

  // The holder's window is brought forward.
  env.claim = [] {
    singleinstance::EnsureResult r;
    r.run = false;
    r.release = [] {};
    r.holder_pid = 4242;
    return r;
  };
  EXPECT_EQ(cmdGUI(env), 0);
  EXPECT_EQ(raised, std::vector<uint32_t>{4242});
}

TEST(Gui, WindowBindingsRunOnTheWindowThread) {
  const std::pair<const char*, bool> cases[] = {
      {R"({"kestrom":1,"id":1,"method":"goWinMinimize","params":[]})", true},
      {R"({"kestrom":1,"id":1,"method":"goWinResize","params":[10]})", true},
      {R"({"kestrom":1,"id":1,"method":"goStatus","params":[]})", false},
      {R"({"kestrom":1,"id":1,"method":"goEnroll","params":["t",""]})", false},
      {R"({"method":5})", false},
      {"not json", false},
      {"[]", false},
  };
  for (const auto& [json, want] : cases) EXPECT_EQ(RunsOnWindowThread(json), want) << json;
}

TEST(Gui, RuntimeVersions) {
  const std::pair<const char*, bool> cases[] = {
      {"120.0.2210.91", true}, {"86.0.616.0", true}, {"86.0.615.9", false}, {"85.0.564.70", false},
      {"0.0.0.0", false},      {"", false},          {"garbage", false},
  };
  for (const auto& [pv, want] : cases) EXPECT_EQ(runtimeVersionUsable(pv), want) << pv;
}

// A service that accepts and never answers: the page's status call waits on
// the worker, while a window binding is answered at once and the close
// event ends the window without waiting for the hung call.
TEST(Gui, HungServiceDoesNotFreezeTheWindow) {
  const std::string pipe = TestPipeName();
  testing::SilentService hung(pipe);
  ASSERT_TRUE(hung.Start());
  GuiEnv env = DefaultGuiEnv();
  env.pipe_name = pipe;
  env.pipe_server_identity = platform::ProcessIdentity().value_or("");
  env.webview2.installed = [] { return true; };
  env.set_app_id = [] {};
  env.ensure_service_running = [] {};
  env.claim = [] {
    singleinstance::EnsureResult r;
    r.release = [] {};
    return r;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool close = false;
  env.wait_close = [&](const std::function<bool()>& stop) {
    std::unique_lock<std::mutex> l(mu);
    while (!close && !stop()) cv.wait_for(l, std::chrono::milliseconds(50));
    return close;
  };
  std::vector<std::string> posted;
  env.create_view = [&](const platform::WebViewOptions&) -> base::Result<std::unique_ptr<platform::WebView>> {
    auto view = std::make_unique<LoopView>();
    view->on_run = [&, v = view.get()] {
      v->Send(R"({"kestrom":1,"id":1,"method":"goStatus","params":[]})");
      // The status call is now stuck in the service.
      EXPECT_TRUE(hung.WaitRequests(1));
      v->Send(R"({"kestrom":1,"id":2,"method":"goWinMinimize","params":[]})");
      std::lock_guard<std::mutex> l(mu);
      close = true;
      cv.notify_all();
    };
    view->posted = &posted;
    return std::unique_ptr<platform::WebView>(std::move(view));
  };
  EXPECT_EQ(cmdGUI(env), 0);
  // The window binding was answered; the status call never was.
  EXPECT_EQ(posted, std::vector<std::string>{R"({"kestrom":1,"id":2,"result":null})"});
}

}  // namespace
}  // namespace kestrom::window
