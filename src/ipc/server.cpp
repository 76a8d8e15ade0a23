#include "ipc/server.h"

#include <atomic>
#include <list>
#include <memory>
#include <thread>

#include "base/netip.h"
#include "base/util.h"
#include "ipc/framing.h"

namespace kestrom::ipc {

using platform::CallerTier;

namespace {

constexpr const char* kAccessDenied = "access denied";

Response Ok() { return Response{true, "", std::nullopt}; }

Response Fail(std::string text) { return Response{false, std::move(text), std::nullopt}; }

Response FromError(const base::Error& err) { return err.ok() ? Ok() : Fail(err.message()); }

// Decodes the arguments into `rec`; a mismatch is ignored and leaves what
// could be read (zero values otherwise), as does a missing "args".
template <typename T>
T DecodeArgs(const Json* args) {
  T rec;
  if (args != nullptr) (void)FromJson(*args, rec);
  return rec;
}

bool IsWritableSetting(std::string_view key) {
  for (std::string_view k :
       {"tray_autostart", "windows_notifications", "language", "log_path", "auto_restart"}) {
    if (key == k) return true;
  }
  return false;
}

bool IsReadCommand(std::string_view c) {
  return c == "status" || c == "get_settings" || c == "get_policy";
}

bool IsChangeCommand(std::string_view c) {
  return c == "pause" || c == "resume" || c == "set_policy" || c == "set_setting" ||
         c == "protect_my_ip" || c == "enroll" || c == "disconnect" || c == "apply_update";
}

}  // namespace

CallerTier RequiredTier(std::string_view command, const Json* args) {
  if (IsReadCommand(command) || !IsChangeCommand(command)) return CallerTier::kUser;
  if (command == "enroll") {
    // Pointing the service at another control plane decides where it takes
    // its commands and updates from: only the machine's own top tier may.
    EnrollArgs a = DecodeArgs<EnrollArgs>(args);
    if (!base::TrimSpace(a.server).empty()) return CallerTier::kElevated;
  }
  return CallerTier::kAdministrator;
}

base::Result<std::unique_ptr<platform::PipeListener>> Listen(
    const platform::PipeOptions& options) {
  return platform::ListenPipe(options);
}

Server::Server(Handler& h, base::Logf logf, IdentifyFunc identify)
    : h_(h), logf_(std::move(logf)), identify_(std::move(identify)) {
  if (!identify_) identify_ = [](platform::PipeConn& conn) { return conn.PeerTier(); };
}

Response Server::dispatch(const std::string& command_text, const Json* args, CallerTier tier) {
  std::string command(base::TrimSpace(command_text));
  if (tier < RequiredTier(command, args)) return Fail(kAccessDenied);

  if (command == "status") return okData(h_.Status());
  if (command == "get_settings") return okData(h_.Settings());
  if (command == "get_policy") return okData(h_.GetPolicy());
  if (command == "set_policy") {
    PolicyEdit edit = DecodeArgs<PolicyEdit>(args);
    if (!edit.mode.empty() && edit.mode != "soft" && edit.mode != "strict") {
      return Fail("mode must be soft or strict");
    }
    if (edit.attempts < 0 || edit.attempts > 1000) return Fail("attempts out of range");
    if (edit.window_seconds < 0 || edit.window_seconds > 86400) return Fail("window out of range");
    return FromError(h_.SetPolicy(edit));
  }
  if (command == "set_setting") {
    SetSettingArgs a = DecodeArgs<SetSettingArgs>(args);
    if (!IsWritableSetting(a.key)) {
      return Fail("setting is read-only or unknown; change it in the cabinet");
    }
    return FromError(h_.SetSetting(a.key, a.value));
  }
  if (command == "pause") {
    PauseArgs a = DecodeArgs<PauseArgs>(args);
    if (a.minutes < 0 || a.minutes > 1440) return Fail("minutes out of range");
    return FromError(h_.Pause(a.minutes));
  }
  if (command == "resume") return FromError(h_.Resume());
  if (command == "protect_my_ip") {
    ProtectIPArgs a = DecodeArgs<ProtectIPArgs>(args);
    std::string ip(base::TrimSpace(a.ip));
    if (!base::IPAddr::Parse(ip)) return Fail("invalid IP");
    return FromError(h_.ProtectIP(ip));
  }
  if (command == "enroll") {
    EnrollArgs a = DecodeArgs<EnrollArgs>(args);
    std::string token(base::TrimSpace(a.token));
    if (token.empty()) return Fail("enrollment token required");
    base::Result<EnrollResult> r = h_.Enroll(token, std::string(base::TrimSpace(a.server)));
    if (!r.ok()) return Fail(r.error().message());
    return okData(*r);
  }
  if (command == "disconnect") return FromError(h_.Disconnect());
  if (command == "apply_update") return FromError(h_.ApplyUpdate());
  return Fail("unknown or disallowed IPC command");
}

void Server::handleConn(const base::Context& ctx, platform::PipeConn& conn) {
  LineReader reader(conn, ctx);
  for (;;) {
    base::Result<Request> req = ReadRequest(reader);
    if (!req.ok()) return;  // invalid requests are never answered
    // Identified per request, after it has been read: Windows lets the
    // server impersonate a client only once the client has written.
    base::Result<CallerTier> tier = identify_(conn);
    Response resp = tier.ok() ? dispatch(req->command, req->args ? &*req->args : nullptr, *tier)
                              : Fail(kAccessDenied);
    if (!WriteMessage(conn, ctx, ToJson(resp)).ok()) return;
  }
}

base::Error Server::Serve(const base::Context& parent, platform::PipeListener& listener) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto close_on_end = ctx.OnDone([&listener] { listener.Close(); });

  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Task> tasks;
  base::Error result;
  for (;;) {
    base::Result<std::unique_ptr<platform::PipeConn>> accepted = listener.Accept(ctx);
    if (!accepted.ok()) {
      if (!ctx.Done()) result = accepted.error();
      break;
    }
    // Finished tasks are joined (at once) as new connections come.
    tasks.remove_if([](const Task& t) { return t.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::PipeConn> conn(std::move(accepted).value());
    try {
      tasks.push_back(Task{done, std::jthread([this, ctx = ctx, conn, done] {
                             try {
                               handleConn(ctx, *conn);
                             } catch (...) {
                               // A throwing handler ends only its connection.
                             }
                             done->store(true);
                           })});
    } catch (const std::exception&) {
      // No thread for this client now: it is disconnected and may retry.
    }
  }
  cancel();
  tasks.clear();  // every connection has seen the end of ctx; join them
  close_on_end.Reset();
  listener.Close();
  return result;
}

}  // namespace kestrom::ipc
