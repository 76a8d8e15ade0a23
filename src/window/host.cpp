#include "window/host.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/util.h"
#include "base/version.h"
#include "build_settings.h"
#include "i18n/i18n.h"
#include "identity/identity.h"
#include "ipc/records.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "platform/http/http.h"
#include "platform/process/named_objects.h"
#include "platform/process/process.h"
#include "platform/system/registry.h"
#include "platform/ui/desktop.h"
#include "platform/ui/frameless.h"
#include "platform/ui/tray_icon.h"
#include "window/page.h"

namespace kestrom::window {

using base::Json;

namespace {

// ---- Argument checks ----

enum class ArgType { kText, kInteger, kBoolean };

struct BindingEntry {
  const char* name;
  std::vector<std::pair<const char*, ArgType>> args;
};

const std::vector<BindingEntry>& Bindings() {
  static const std::vector<BindingEntry> bindings = {
      {"goStatus", {}},
      {"goApplyUpdate", {}},
      {"goOpenUpgrade", {}},
      {"goOpenSite", {}},
      {"goEnroll", {{"token", ArgType::kText}, {"server", ArgType::kText}}},
      {"goPause", {}},
      {"goResume", {}},
      {"goGetPolicy", {}},
      {"goSetPolicy",
       {{"mode", ArgType::kText}, {"attempts", ArgType::kInteger}, {"window", ArgType::kInteger}}},
      {"goSetAlwaysOn", {{"on", ArgType::kBoolean}}},
      {"goDisconnect", {}},
      {"goWinMinimize", {}},
      {"goWinMaxRestore", {}},
      {"goWinClose", {}},
      {"goWinDrag", {}},
      {"goWinResize", {{"edge", ArgType::kInteger}}},
      {"goGetLang", {}},
      {"goSetLang", {{"code", ArgType::kText}}},
  };
  return bindings;
}

const char* TypeName(ArgType t) {
  switch (t) {
    case ArgType::kText: return "a text";
    case ArgType::kInteger: return "an integer";
    case ArgType::kBoolean: return "a boolean";
  }
  return "?";
}

bool HasType(const Json& v, ArgType t) {
  switch (t) {
    case ArgType::kText: return v.is_string();
    case ArgType::kInteger: return v.is_number_integer();
    case ArgType::kBoolean: return v.is_boolean();
  }
  return false;
}

// The reason `params` does not fit `signature`, or "" when it does.
std::string CheckArgs(const BindingEntry& signature, const Json& params) {
  if (!params.is_array()) return base::Sprintf("%s: the arguments are not a list", signature.name);
  if (params.size() != signature.args.size()) {
    return base::Sprintf("%s: expected %d argument(s), got %d", signature.name, signature.args.size(),
                         params.size());
  }
  for (size_t i = 0; i < signature.args.size(); ++i) {
    if (!HasType(params[i], signature.args[i].second)) {
      return base::Sprintf("%s: argument %d (%s) must be %s", signature.name, i + 1,
                           signature.args[i].first, TypeName(signature.args[i].second));
    }
  }
  return "";
}

Json Outcome(const base::Error& err) {
  if (err.ok()) return Json{{"ok", true}};
  return Json{{"ok", false}, {"error", err.message()}};
}

Json IntList(const std::vector<int64_t>& v) {
  Json a = Json::array();
  for (int64_t x : v) a.push_back(x);
  return a;
}

Json StatusResult(const ipc::Status& s) {
  Json recent = Json::array();
  for (const auto& r : s.recent) recent.push_back(ipc::ToJson(r));
  Json out = Json::object();
  out["reachable"] = true;
  out["enrolled"] = s.enrolled;
  out["ever_enrolled"] = s.ever_enrolled;
  out["enrollment_known"] = s.enrollment_known;
  out["server_rejected"] = s.server_rejected;
  out["state"] = s.state;
  out["plan"] = s.plan;
  out["server_online"] = s.server_online;
  out["rdp_port"] = s.rdp_port ? IntList(*s.rdp_port) : Json(nullptr);
  out["banned_total"] = s.banned_total;
  out["banned_last_24h"] = s.banned_last_24h;
  out["banned_today"] = s.banned_today;
  out["attempts_total"] = s.attempts_total;
  out["attempts_last_24h"] = s.attempts_last_24h;
  out["recent"] = std::move(recent);
  out["hourly"] = s.hourly.empty() ? Json(nullptr) : IntList(s.hourly);
  out["paused"] = s.paused;
  out["agent_version"] = s.agent_version;
  out["update_available"] = s.update_available;
  return out;
}

Json PolicyResult(const ipc::PolicyView& p) {
  Json out = Json::object();
  out["ok"] = true;
  out["mode"] = p.mode;
  out["attempts"] = p.attempts;
  out["window_seconds"] = p.window_seconds;
  out["enrolled"] = p.enrolled;
  out["server_managed"] = p.server_managed;
  out["always_on"] = p.always_on;
  out["always_on_lockout_threshold"] = p.always_on_lockout_threshold;
  if (p.always_on_accounts.empty()) {
    out["always_on_accounts"] = nullptr;
  } else {
    Json a = Json::array();
    for (const auto& acc : p.always_on_accounts) a.push_back(acc);
    out["always_on_accounts"] = std::move(a);
  }
  return out;
}

void Run(const std::function<void()>& f) {
  if (f) f();
}

}  // namespace

Controller::Controller(ipc::Client client, WindowActions window,
                       std::function<void(const std::string&)> open_url, std::string site_url)
    : client_(std::move(client)),
      window_(std::move(window)),
      open_url_(std::move(open_url)),
      site_url_(std::move(site_url)) {}

BindingAnswer Controller::Call(std::string_view method, const Json& params) {
  const BindingEntry* signature = nullptr;
  for (const auto& s : Bindings()) {
    if (method == s.name) signature = &s;
  }
  if (signature == nullptr) {
    return {Json(nullptr), base::Sprintf("unknown binding %q", std::string(method))};
  }
  std::string bad = CheckArgs(*signature, params);
  if (!bad.empty()) return {Json(nullptr), bad};

  auto open = [&](const std::string& url) {
    if (open_url_) open_url_(url);
  };

  if (method == "goStatus") {
    Run(window_.set_icon);
    auto st = client_.GetStatus();
    if (!st.ok()) return {Json{{"reachable", false}}, std::nullopt};
    return {StatusResult(*st), std::nullopt};
  }
  if (method == "goApplyUpdate") return {Outcome(client_.ApplyUpdate()), std::nullopt};
  if (method == "goOpenUpgrade") {
    std::string base = site_url_;
    while (!base.empty() && base.back() == '/') base.pop_back();
    open(base + "/upgrade");
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goOpenSite") {
    open(site_url_);
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goEnroll") {
    auto r = client_.Enroll(params[0].get<std::string>(), params[1].get<std::string>());
    if (!r.ok()) return {Outcome(r.error()), std::nullopt};
    return {Json{{"ok", true}, {"agent_id", r->agent_id}, {"hostname", r->hostname}}, std::nullopt};
  }
  if (method == "goPause") return {Outcome(client_.Pause(0)), std::nullopt};
  if (method == "goResume") return {Outcome(client_.Resume()), std::nullopt};
  if (method == "goGetPolicy") {
    auto p = client_.GetPolicy();
    if (!p.ok()) return {Outcome(p.error()), std::nullopt};
    return {PolicyResult(*p), std::nullopt};
  }
  if (method == "goSetPolicy") {
    ipc::PolicyEdit edit;
    edit.mode = params[0].get<std::string>();
    edit.attempts = params[1].get<int64_t>();
    edit.window_seconds = params[2].get<int64_t>();
    return {Outcome(client_.SetPolicy(edit)), std::nullopt};
  }
  if (method == "goSetAlwaysOn") {
    ipc::PolicyEdit edit;
    edit.always_on = params[0].get<bool>();
    return {Outcome(client_.SetPolicy(edit)), std::nullopt};
  }
  if (method == "goDisconnect") return {Outcome(client_.Disconnect()), std::nullopt};
  if (method == "goWinMinimize") {
    Run(window_.minimize);
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goWinMaxRestore") {
    Run(window_.max_restore);
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goWinClose") {
    Run(window_.close);
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goWinDrag") {
    Run(window_.drag);
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goWinResize") {
    // Only the eight edge and corner codes: any other hit-test code would
    // make the system act on a button of the frame (close, minimise).
    int64_t edge = params[0].get<int64_t>();
    if (edge < platform::kHitLeft || edge > platform::kHitBottomRight) {
      return {Json(nullptr), base::Sprintf("goWinResize: edge %d is not an edge (10 to 17)", edge)};
    }
    if (window_.resize) window_.resize(static_cast<int>(edge));
    return {Json(nullptr), std::nullopt};
  }
  if (method == "goGetLang") {
    auto s = client_.GetSettings();
    if (!s.ok() || s->language.empty()) return {Json("en"), std::nullopt};
    return {Json(i18n::Normalize(s->language)), std::nullopt};
  }
  // goSetLang
  base::Error err = client_.SetSetting("language", i18n::Normalize(params[0].get<std::string>()));
  if (!err.ok()) return {Json(nullptr), err.message()};
  return {Json(nullptr), std::nullopt};
}

std::optional<std::string> Controller::HandleMessage(std::string_view json_text) {
  auto parsed = base::ParseJson(json_text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& msg = *parsed;
  auto kestrom = msg.find("kestrom");
  auto id = msg.find("id");
  auto method = msg.find("method");
  if (kestrom == msg.end() || !kestrom->is_number_integer() || kestrom->get<int64_t>() != 1) {
    return std::nullopt;
  }
  if (id == msg.end() || !id->is_number_integer() || id->get<int64_t>() <= 0) return std::nullopt;
  if (method == msg.end() || !method->is_string()) return std::nullopt;
  auto params = msg.find("params");
  Json args = params == msg.end() ? Json::array() : *params;

  BindingAnswer answer = Call(method->get<std::string>(), args);
  Json out = Json::object();
  out["kestrom"] = 1;
  out["id"] = id->get<int64_t>();
  if (answer.error) {
    out["error"] = *answer.error;
  } else {
    out["result"] = std::move(answer.result);
  }
  return base::DumpCompact(out);
}

// ---- WebView2 runtime ----

bool webView2Installed() {
  struct Place {
    platform::RegistryRoot root;
    const char* key;
  };
  const Place places[] = {
      {platform::RegistryRoot::kLocalMachine, kWebView2ClientKeyWow},
      {platform::RegistryRoot::kLocalMachine, kWebView2ClientKey},
      {platform::RegistryRoot::kCurrentUser, kWebView2ClientKey},
  };
  for (const auto& p : places) {
    auto pv = platform::RegistryReadStringIn(p.root, p.key, "pv");
    if (pv.ok() && runtimeVersionUsable(*pv)) return true;
  }
  return false;
}

bool runtimeVersionUsable(const std::string& pv) {
  if (pv.empty() || pv == "0.0.0.0") return false;
  return base::compareVersions(pv, kMinWebView2Runtime) >= 0;
}

base::Error downloadToFile(const std::string& url, const std::string& path) {
  platform::HttpOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.follow_redirects = true;
  opts.max_body = 64u << 20;
  // Downloaded for the logged-on user: through the user's proxy settings.
  opts.user_proxy = true;
  platform::HttpClient client(opts);
  platform::HttpRequest req;
  req.url = url;
  auto resp = client.Do(base::Context(), req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) return base::Errorf("unexpected status %d", resp->status);
  if (resp->truncated) return base::Errorf("download larger than %d bytes", opts.max_body);
  std::string announced = resp->Header("Content-Length");
  if (!announced.empty() && announced != std::to_string(resp->body.size())) {
    return base::Errorf("download cut short: got %d bytes of %s", resp->body.size(), announced);
  }
  return platform::WriteFileAtomic(path, resp->body);
}

void wv2LogLine(const std::string& line) {
  platform::ReportInformationEvent(identity::kEventSource, line);
}

WebView2Env DefaultWebView2Env() {
  WebView2Env env;
  env.bootstrapper_url = build::kWebView2BootstrapperURL;
  env.temp_dir = platform::UserTempDir();
  env.log = base::Logf(wv2LogLine);
  env.installed = webView2Installed;
  env.download = downloadToFile;
  env.verify_signature = [log = env.log](const std::string& path) {
    return verifyBootstrapper(path, log);
  };
  env.run = [](const std::string& exe, const std::vector<std::string>& args) -> base::Result<int> {
    platform::RunResult r = platform::RunProcess(base::Context(), exe, args);
    if (r.exit_code < 0) return r.error.ok() ? base::Error::New("did not run to its end") : r.error;
    return r.exit_code;
  };
  return env;
}

base::Error CheckBootstrapperNames(const platform::FileVersionNames& names) {
  // The online bootstrapper is built on Edge Update and has carried both
  // names; anything else signed by Microsoft is not it.
  static constexpr std::string_view kOriginalNames[] = {"MicrosoftEdgeWebview2Setup.exe",
                                                        "MicrosoftEdgeUpdateSetup.exe"};
  static constexpr std::string_view kProducts[] = {"Microsoft Edge WebView2 Runtime",
                                                   "Microsoft Edge WebView2",
                                                   "Microsoft Edge Update"};
  auto known = [](const std::string& value, const auto& list) {
    const std::string v = base::ToLowerASCII(value);
    for (std::string_view k : list) {
      if (v == base::ToLowerASCII(k)) return true;
    }
    return false;
  };
  if (!known(names.original_filename, kOriginalNames)) {
    return base::Errorf("original file name %q is not the WebView2 bootstrapper's",
                        names.original_filename);
  }
  if (!known(names.product_name, kProducts)) {
    return base::Errorf("product name %q is not the WebView2 bootstrapper's", names.product_name);
  }
  return base::Error();
}

base::Error verifyBootstrapper(const std::string& path, const base::Logf& log) {
  if (base::Error err = platform::VerifyMicrosoftSignature(path, log); !err.ok()) return err;
  base::Result<platform::FileVersionNames> names = platform::ReadFileVersionNames(path);
  if (!names.ok()) return names.error();
  return CheckBootstrapperNames(*names);
}

void ensureWebView2(const WebView2Env& env) {
  if (env.installed()) return;
  env.log("webview2: runtime not found, attempting automatic install");
  std::string path = platform::JoinPath(env.temp_dir, kBootstrapperFile);
  base::Error err = env.download(env.bootstrapper_url, path);
  if (!err.ok()) {
    env.log("webview2: could not download the bootstrapper: %v", err);
    return;
  }
  // Downloaded code runs only with Microsoft's valid signature on it.
  err = env.verify_signature(path);
  if (!err.ok()) {
    (void)platform::RemoveFile(path);
    env.log("webview2: bootstrapper refused: %v", err);
    return;
  }
  auto code = env.run(path, {"/silent", "/install"});
  if (!code.ok()) {
    env.log("webview2: bootstrapper run failed: %v", code.error());
  } else if (*code != 0) {
    env.log("webview2: bootstrapper run failed: %v", base::Errorf("exit status %d", *code));
  } else if (env.installed()) {
    env.log("webview2: runtime installed successfully");
  } else {
    env.log(
        "webview2: bootstrapper ran but the runtime still isn't detected (likely no outbound "
        "internet to Microsoft's CDN from this server)");
  }
  (void)platform::RemoveFile(path);
}

std::string NoRuntimeMessage(const std::string& bootstrapper_url) {
  std::string address = bootstrapper_url;
  size_t scheme = address.find("://");
  if (scheme != std::string::npos) address = address.substr(scheme + 3);
  return "The app window needs the Microsoft Edge WebView2 runtime. Brakmor just tried to install it "
         "automatically and could not \xE2\x80\x94 this server most likely has no outbound internet "
         "access to Microsoft's servers.\r\n\r\n"
         "Protection is already running as a Windows service \xE2\x80\x94 only this window is "
         "affected.\r\n\r\n"
         "Download the runtime on a machine with internet access (" +
         address +
         ", or search \"WebView2 Runtime Standalone Installer\" for an offline package), copy it "
         "here, install it, then open Brakmor again \xE2\x80\x94 or manage this server from the web "
         "panel in the meantime.";
}

// ---- The role ----

GuiEnv DefaultGuiEnv() {
  GuiEnv env;
  env.site_url = build::kSiteURL;
  env.webview2 = DefaultWebView2Env();
  env.claim = [] { return singleinstance::Ensure("gui", build::kVersion, base::Logf()); };
  env.set_app_id = [] { platform::SetAppUserModelID("Brakmor.Kestrom"); };
  env.message_box = platform::ShowMessageBox;
  env.create_view = platform::CreateWebView;
  env.open_url = platform::OpenURL;
  env.raise_existing = platform::RaiseWindowOf;
  env.wait_close = [](const std::function<bool()>& stop) {
    auto ev = platform::NamedEvent::Open("Local\\BrakmorGuiClose");
    if (!ev.ok()) return false;
    while (!stop()) {
      if (ev->Wait(500) == platform::WaitResult::kSignaled) return true;
    }
    return false;
  };
  return env;
}

namespace {

// Runs the page's service calls one at a time on a thread of its own, so a
// slow or hung service never freezes the window: the window's thread only
// hands messages over and posts the answers back.
class CallWorker {
 public:
  explicit CallWorker(std::function<void(const std::string&)> run)
      : run_(std::move(run)), thread_([this] { loop(); }) {}
  ~CallWorker() { Stop(); }

  void Post(std::string message) {
    std::lock_guard<std::mutex> l(mu_);
    queue_.push_back(std::move(message));
    cv_.notify_all();
  }
  // Drops what has not started and waits for the call in progress.
  void Stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
      queue_.clear();
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    for (;;) {
      std::string message;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        message = std::move(queue_.front());
        queue_.pop_front();
      }
      run_(message);
    }
  }

  std::function<void(const std::string&)> run_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;  // Guarded by mu_.
  bool stopping_ = false;          // Guarded by mu_.
  std::thread thread_;
};

}  // namespace

std::string WindowStateEvent(bool maximized) {
  return std::string(R"({"kestrom":1,"event":"window","maximized":)") + (maximized ? "true" : "false") + "}";
}

bool RunsOnWindowThread(std::string_view json_text) {
  auto parsed = base::ParseJson(json_text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto method = parsed->find("method");
  if (method == parsed->end() || !method->is_string()) return false;
  return base::HasPrefix(method->get<std::string>(), "goWin");
}

int cmdGUI(const GuiEnv& env) {
  singleinstance::EnsureResult claim = env.claim();
  if (!claim.run) {
    // The open window comes forward instead (restored when minimised).
    if (claim.holder_pid != 0 && env.raise_existing) env.raise_existing(claim.holder_pid);
    return 0;
  }
  // Whoever started us with a hidden show state, the window must be seen.
  platform::UndoHiddenStart();
  if (env.set_app_id) env.set_app_id();
  std::jthread service_task;
  if (env.ensure_service_running) service_task = std::jthread(env.ensure_service_running);

  ensureWebView2(env.webview2);

  platform::WebViewOptions opts;
  opts.title = "Brakmor";
  opts.width = 920;
  opts.height = 890;
  if (env.webview2.log.active()) {
    opts.log = [log = env.webview2.log](const std::string& line) { log("%s", line); };
  }
  auto view_or = env.create_view(opts);
  if (!view_or.ok()) {
    env.message_box("Brakmor", NoRuntimeMessage(env.webview2.bootstrapper_url));
    claim.release();
    return 1;
  }
  std::unique_ptr<platform::WebView> view = std::move(view_or).value();
  platform::WebView* v = view.get();

  if (!env.window_icon.empty()) platform::SetWindowIconFile(env.window_icon);
  uintptr_t hwnd = view->NativeHandle();
  platform::SetImmersiveDarkMode(hwnd);
  platform::makeBorderless(hwnd);
  platform::setWindowIconForState(hwnd, "protected");

  std::atomic<bool> closing{false};
  std::jthread close_task;
  if (env.wait_close) {
    close_task = std::jthread([&env, &closing, v] {
      if (env.wait_close([&closing] { return closing.load(); })) {
        v->Dispatch([v] { v->Terminate(); });
      }
    });
  }

  WindowActions actions;
  actions.minimize = [hwnd] { platform::ShowWindowState(hwnd, platform::kShowMinimize); };
  actions.max_restore = [hwnd] { platform::winMaxRestore(hwnd); };
  actions.close = [hwnd] { platform::PostClose(hwnd); };
  actions.drag = [hwnd] { platform::winDragMove(hwnd); };
  actions.resize = [hwnd](int edge) { platform::winResize(hwnd, edge); };
  actions.set_icon = [hwnd] { platform::setWindowIconForState(hwnd, "protected"); };
  auto [calls_ctx, cancel_calls] = base::WithCancel(base::Context());
  Controller controller(ipc::Client(env.pipe_name, env.pipe_server_identity, calls_ctx), actions,
                        env.open_url, env.site_url);
  CallWorker worker([&controller, v](const std::string& json) {
    if (auto answer = controller.HandleMessage(json)) {
      v->Dispatch([v, a = std::move(*answer)] { v->PostJson(a); });
    }
  });
  view->OnMessage([&controller, &worker, v](const std::string& json) {
    if (!RunsOnWindowThread(json)) return worker.Post(json);
    if (auto answer = controller.HandleMessage(json)) v->PostJson(*answer);
  });
  view->OnMaximizedChanged([v](bool maximized) { v->PostJson(WindowStateEvent(maximized)); });
  view->InjectScript(std::string(PageBindingsScript()));
  view->Navigate(std::string(PageDocument()));
  view->Run();

  closing = true;
  cancel_calls();
  worker.Stop();
  if (close_task.joinable()) close_task.join();
  view.reset();
  claim.release();
  return 0;
}

}  // namespace kestrom::window
