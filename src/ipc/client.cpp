#include "ipc/client.h"

#include <chrono>

#include "base/context.h"
#include "ipc/framing.h"
#include "platform/pipe/pipe.h"

namespace kestrom::ipc {

namespace {

constexpr std::chrono::milliseconds kConnectTimeout{2000};

template <typename T>
Answer<T> DecodeData(base::Result<Json> data) {
  if (!data.ok()) return data.error();
  T rec;
  base::Error err = FromJson(*data, rec);
  if (!err.ok()) {
    // The fields before and after the bad one are still in `rec`.
    err = base::Error::WithDetail(err.message(), DecodeFailure{});
  }
  return Answer<T>(std::move(rec), std::move(err));
}

}  // namespace

bool IsDecodeError(const base::Error& err) { return err.Find<DecodeFailure>() != nullptr; }

base::Duration ResponseDeadline(const std::string& command) {
  // Enrollment and an update wait for the control plane (the page gives
  // them 180 s and 120 s); everything else is the service's own answer.
  if (command == "enroll") return std::chrono::seconds(170);
  if (command == "apply_update") return std::chrono::seconds(110);
  if (command == "status" || command == "get_settings" || command == "get_policy") {
    return std::chrono::seconds(10);
  }
  return std::chrono::seconds(30);
}

base::Result<Json> Client::call(const std::string& command, const std::optional<Json>& args) const {
  std::pair<base::Context, base::CancelFunc> call_scope =
      base::WithTimeout(ctx_, ResponseDeadline(command));
  const base::Context& call_ctx = call_scope.first;
  const base::CancelFunc& cancel_call = call_scope.second;
  base::Result<std::unique_ptr<platform::PipeConn>> conn = [&] {
    auto [dial_ctx, cancel] = base::WithTimeout(call_ctx, kConnectTimeout);
    auto c = platform::DialPipe(dial_ctx, pipe_name_);
    cancel();
    return c;
  }();
  if (!conn.ok()) {
    cancel_call();
    return conn.error();
  }
  if (base::Error err = (*conn)->CheckServer(server_identity_); !err.ok()) {
    cancel_call();
    return err;
  }
  // The connection closes when `conn` goes, whatever the outcome.
  base::Result<Response> resp = Roundtrip(**conn, call_ctx, command, args);
  cancel_call();
  if (!resp.ok()) return resp.error();
  if (!resp->ok) return base::Error::New(resp->error);
  return resp->data ? std::move(*resp->data) : Json(nullptr);
}

base::Error Client::simpleCall(const std::string& command, const std::optional<Json>& args) const {
  base::Result<Json> r = call(command, args);
  return r.ok() ? base::Error() : r.error();
}

Answer<Status> Client::GetStatus() const { return DecodeData<Status>(call("status", {})); }

Answer<Settings> Client::GetSettings() const {
  return DecodeData<Settings>(call("get_settings", {}));
}

Answer<PolicyView> Client::GetPolicy() const {
  return DecodeData<PolicyView>(call("get_policy", {}));
}

Answer<EnrollResult> Client::Enroll(const std::string& token,
                                          const std::string& server) const {
  return DecodeData<EnrollResult>(call("enroll", ToJson(EnrollArgs{token, server})));
}

base::Error Client::Pause(int64_t minutes) const {
  return simpleCall("pause", ToJson(PauseArgs{minutes}));
}

base::Error Client::Resume() const { return simpleCall("resume", {}); }

base::Error Client::ProtectIP(const std::string& ip) const {
  return simpleCall("protect_my_ip", ToJson(ProtectIPArgs{ip}));
}

base::Error Client::SetSetting(const std::string& key, const std::string& value) const {
  return simpleCall("set_setting", ToJson(SetSettingArgs{key, value}));
}

base::Error Client::SetPolicy(const PolicyEdit& edit) const {
  return simpleCall("set_policy", ToJson(edit));
}

base::Error Client::Disconnect() const { return simpleCall("disconnect", {}); }

base::Error Client::ApplyUpdate() const { return simpleCall("apply_update", {}); }

}  // namespace kestrom::ipc
