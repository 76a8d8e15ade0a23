#include "ipc/server.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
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

// The commands any interactive user may call: they only read. Every other
// command, including one added to the table below and forgotten here, needs
// an administrator.
constexpr std::string_view kReadCommands[] = {"status", "get_settings", "get_policy"};

bool IsReadCommand(std::string_view c) {
  for (std::string_view r : kReadCommands) {
    if (c == r) return true;
  }
  return false;
}

Response RunSetPolicy(Handler& h, const Json* args) {
  PolicyEdit edit = DecodeArgs<PolicyEdit>(args);
  if (!edit.mode.empty() && edit.mode != "soft" && edit.mode != "strict") {
    return Fail("mode must be soft or strict");
  }
  if (edit.attempts < 0 || edit.attempts > 1000) return Fail("attempts out of range");
  if (edit.window_seconds < 0 || edit.window_seconds > 86400) return Fail("window out of range");
  return FromError(h.SetPolicy(edit));
}

Response RunSetSetting(Handler& h, const Json* args) {
  SetSettingArgs a = DecodeArgs<SetSettingArgs>(args);
  if (!IsWritableSetting(a.key)) {
    return Fail("setting is read-only or unknown; change it in the cabinet");
  }
  return FromError(h.SetSetting(a.key, a.value));
}

Response RunPause(Handler& h, const Json* args) {
  PauseArgs a = DecodeArgs<PauseArgs>(args);
  if (a.minutes < 0 || a.minutes > 1440) return Fail("minutes out of range");
  return FromError(h.Pause(a.minutes));
}

Response RunProtectIP(Handler& h, const Json* args) {
  ProtectIPArgs a = DecodeArgs<ProtectIPArgs>(args);
  std::string ip(base::TrimSpace(a.ip));
  if (!base::IPAddr::Parse(ip)) return Fail("invalid IP");
  return FromError(h.ProtectIP(ip));
}

Response RunEnroll(Handler& h, const Json* args) {
  EnrollArgs a = DecodeArgs<EnrollArgs>(args);
  std::string token(base::TrimSpace(a.token));
  if (token.empty()) return Fail("enrollment token required");
  base::Result<EnrollResult> r = h.Enroll(token, std::string(base::TrimSpace(a.server)));
  if (!r.ok()) return Fail(r.error().message());
  return okData(*r);
}

// The policy as the caller may see it: the names of the always-on accounts
// (which accounts matter most on this machine) only for administrators.
Response RunGetPolicy(Handler& h, const Json*, CallerTier tier) {
  PolicyView v = h.GetPolicy();
  if (tier < CallerTier::kAdministrator) v.always_on_accounts.clear();
  return okData(v);
}

struct CommandEntry {
  std::string_view name;
  Response (*run)(Handler& h, const Json* args, CallerTier tier);
};

// Adapts a command that does not depend on the caller's tier.
template <Response (*F)(Handler&, const Json*)>
Response AnyTier(Handler& h, const Json* args, CallerTier) {
  return F(h, args);
}

// Every command the server carries out. Access is decided by RequiredTier
// before an entry runs.
constexpr CommandEntry kCommands[] = {
    {"status", AnyTier<[](Handler& h, const Json*) { return okData(h.Status()); }>},
    {"get_settings", AnyTier<[](Handler& h, const Json*) { return okData(h.Settings()); }>},
    {"get_policy", RunGetPolicy},
    {"set_policy", AnyTier<RunSetPolicy>},
    {"set_setting", AnyTier<RunSetSetting>},
    {"pause", AnyTier<RunPause>},
    {"resume", AnyTier<[](Handler& h, const Json*) { return FromError(h.Resume()); }>},
    {"protect_my_ip", AnyTier<RunProtectIP>},
    {"enroll", AnyTier<RunEnroll>},
    {"disconnect", AnyTier<[](Handler& h, const Json*) { return FromError(h.Disconnect()); }>},
    {"apply_update", AnyTier<[](Handler& h, const Json*) { return FromError(h.ApplyUpdate()); }>},
};

}  // namespace

std::vector<std::string_view> DispatchedCommands() {
  std::vector<std::string_view> names;
  for (const CommandEntry& c : kCommands) names.push_back(c.name);
  return names;
}

CallerTier RequiredTier(std::string_view command, const Json* args) {
  if (IsReadCommand(command)) return CallerTier::kUser;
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

Server::Server(Handler& h, base::Logf logf, IdentifyFunc identify, ServerOptions options)
    : h_(h), logf_(std::move(logf)), identify_(std::move(identify)), options_(options) {
  if (!identify_) identify_ = [](platform::PipeConn& conn) { return conn.PeerTier(); };
}

Response Server::dispatch(const std::string& command_text, const Json* args, CallerTier tier) {
  std::string command(base::TrimSpace(command_text));
  if (tier < RequiredTier(command, args)) return Fail(kAccessDenied);
  for (const CommandEntry& c : kCommands) {
    if (c.name == command) return c.run(h_, args, tier);
  }
  return Fail("unknown or disallowed IPC command");
}

void Server::handleConn(const base::Context& ctx, platform::PipeConn& conn) {
  serveConn(ctx, conn, {});
}

void Server::serveConn(const base::Context& ctx, platform::PipeConn& conn,
                       const std::function<void(bool)>& waiting) {
  LineReader reader(conn, ctx);
  for (;;) {
    if (waiting) waiting(true);
    base::Result<std::string> line = [&] {
      auto [read_ctx, cancel] = base::WithTimeout(ctx, options_.request_timeout);
      base::Result<std::string> l = reader.ReadLine(read_ctx);
      cancel();
      return l;
    }();
    if (waiting) waiting(false);
    // Invalid, late and cut-off requests are never answered. A read that
    // ran out of time leaves the connection unusable, so it ends too.
    if (!line.ok()) return;
    base::Result<Request> req = DecodeRequest(*line);
    if (!req.ok()) return;
    // Identified per request, after it has been read: Windows lets the
    // server impersonate a client only once the client has written.
    base::Result<CallerTier> tier = identify_(conn);
    Response resp = tier.ok() ? dispatch(req->command, req->args ? &*req->args : nullptr, *tier)
                              : Fail(kAccessDenied);
    if (!WriteMessage(conn, ctx, ToJson(resp)).ok()) return;
  }
}

base::Error Server::Serve(const base::Context& parent, platform::PipeListener& listener) {
  // Plain variables rather than a structured binding: the lambdas below
  // capture them, which clang before 16 refuses for bindings.
  std::pair<base::Context, base::CancelFunc> scope = base::WithCancel(parent);
  base::Context& ctx = scope.first;
  base::CancelFunc& cancel = scope.second;
  auto close_on_end = ctx.OnDone([&listener] { listener.Close(); });

  // One place per connection. The accept loop and the connection tasks
  // share them under `mu`.
  struct Slot {
    base::CancelFunc end;  // ends this connection's context
    uint64_t waiting = 0;  // Guarded by mu: order of its wait for a request, 0 when busy.
    bool evicted = false;  // Guarded by mu.
    bool done = false;     // Guarded by mu.
    std::jthread thread;
  };
  std::mutex mu;
  std::condition_variable changed;
  uint64_t wait_order = 0;  // Guarded by mu.
  std::list<std::unique_ptr<Slot>> slots;
  const size_t cap = options_.max_connections == 0 ? 1 : options_.max_connections;
  auto wake = ctx.OnDone([&] {
    std::lock_guard<std::mutex> lock(mu);
    changed.notify_all();
  });

  // Counts the live connections (joining finished tasks on the way) and
  // finds the one that has waited longest for its request.
  auto scan = [&](std::unique_lock<std::mutex>& lock, Slot*& oldest) {
    size_t live = 0;
    oldest = nullptr;
    for (auto it = slots.begin(); it != slots.end();) {
      Slot& s = **it;
      if (s.done) {
        // Its task has finished: joining is immediate.
        std::unique_ptr<Slot> finished = std::move(*it);
        it = slots.erase(it);
        lock.unlock();
        finished.reset();
        lock.lock();
        continue;
      }
      if (!s.evicted) {
        ++live;
        if (s.waiting != 0 && (oldest == nullptr || s.waiting < oldest->waiting)) oldest = &s;
      }
      ++it;
    }
    return live;
  };
  // Waits until a new connection could have a place: a free one, or one
  // held by a connection waiting for its request. False when `ctx` ends.
  auto wait_for_place = [&](std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (ctx.Done()) return false;
      Slot* oldest = nullptr;
      if (scan(lock, oldest) < cap || oldest != nullptr) return true;
      changed.wait(lock);
    }
  };
  // Makes room for a connection just accepted, closing the connection that
  // has waited longest for its request when every place is taken.
  auto make_room = [&](std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (ctx.Done()) return false;
      Slot* oldest = nullptr;
      if (scan(lock, oldest) < cap) return true;
      if (oldest != nullptr) {
        oldest->evicted = true;
        oldest->end();
        return true;
      }
      changed.wait(lock);
    }
  };

  base::Error result;
  for (;;) {
    {
      // Accept only when the new connection can have a place, so while
      // every connection is busy excess clients wait in the system's queue.
      std::unique_lock<std::mutex> lock(mu);
      if (!wait_for_place(lock)) break;
    }
    base::Result<std::unique_ptr<platform::PipeConn>> accepted = listener.Accept(ctx);
    if (!accepted.ok()) {
      if (!ctx.Done()) result = accepted.error();
      break;
    }
    std::shared_ptr<platform::PipeConn> conn(std::move(accepted).value());
    std::unique_lock<std::mutex> lock(mu);
    if (!make_room(lock)) break;
    auto slot = std::make_unique<Slot>();
    Slot* raw = slot.get();
    auto [conn_ctx, end] = base::WithCancel(ctx);
    raw->end = end;
    raw->waiting = ++wait_order;
    try {
      raw->thread = std::jthread([this, &mu, &changed, &wait_order, raw, conn,
                                  conn_ctx = conn_ctx] {
        auto waiting = [&](bool now_waiting) {
          std::lock_guard<std::mutex> l(mu);
          if (!now_waiting) {
            raw->waiting = 0;
            return;
          }
          // A fresh connection keeps the place in line it got when it was
          // accepted, so connections are closed in the order they came.
          if (raw->waiting == 0) raw->waiting = ++wait_order;
          changed.notify_all();
        };
        try {
          serveConn(conn_ctx, *conn, waiting);
        } catch (...) {
          // A throwing handler ends only its connection.
        }
        std::lock_guard<std::mutex> l(mu);
        raw->done = true;
        changed.notify_all();
      });
      slots.push_back(std::move(slot));
    } catch (const std::exception&) {
      // No thread for this client now: it is disconnected and may retry.
    }
  }
  cancel();
  // Every connection has seen the end of ctx; join them without the lock,
  // which their last steps take.
  std::list<std::unique_ptr<Slot>> ending;
  {
    std::lock_guard<std::mutex> lock(mu);
    ending.swap(slots);
  }
  ending.clear();
  wake.Reset();
  close_on_end.Reset();
  listener.Close();
  return result;
}

void Server::ListenAndServe(const base::Context& ctx, const platform::PipeOptions& options) {
  const long long retry_s =
      std::chrono::duration_cast<std::chrono::seconds>(options_.listen_retry).count();
  bool failing = false;
  while (!ctx.Done()) {
    base::Result<std::unique_ptr<platform::PipeListener>> listener = Listen(options);
    if (!listener.ok()) {
      if (!failing) {
        logf_("pipe: cannot listen: %v; retrying every %d s", listener.error(), retry_s);
      }
      failing = true;
      if (ctx.WaitFor(options_.listen_retry)) return;
      continue;
    }
    if (failing) logf_("pipe: listening");
    failing = false;
    base::Error err = Serve(ctx, **listener);
    if (ctx.Done()) return;
    logf_("pipe: serving stopped: %v", err);
    if (ctx.WaitFor(options_.listen_retry)) return;
  }
}

}  // namespace kestrom::ipc
