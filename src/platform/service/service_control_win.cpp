#include <windows.h>

#include <vector>

#include "base/format.h"
#include "platform/service/service_control.h"
#include "platform/win_util.h"

namespace kestrom::platform {

namespace {

// Owns one service-manager or service handle.
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(ScHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  ScHandle& operator=(ScHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() { reset(); }
  SC_HANDLE get() const { return h_; }
  void reset() {
    if (h_ != nullptr) CloseServiceHandle(h_);
    h_ = nullptr;
  }

 private:
  SC_HANDLE h_ = nullptr;
};

// How long Start waits for a locked service database: 600 x 100 ms.
constexpr int kLockedRetries = 600;
constexpr DWORD kLockedPauseMs = 100;

base::Error Fail(std::string_view what, const std::string& name) {
  DWORD code = GetLastError();
  return win::SysError(base::Sprintf("%s %q", what, name), code);
}

// Reads a variable-sized configuration record: asks for the size first,
// then fills a buffer of that size (retrying if the record grew between).
template <typename Query>
base::Error QueryBuffer(std::vector<BYTE>& buf, std::string_view what, const std::string& name,
                        Query query) {
  buf.assign(512, 0);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD needed = 0;
    if (query(buf.data(), static_cast<DWORD>(buf.size()), &needed)) return {};
    DWORD code = GetLastError();
    if (code != ERROR_INSUFFICIENT_BUFFER) {
      return win::SysError(base::Sprintf("%s %q", what, name), code);
    }
    buf.assign(needed + 64, 0);
  }
  return base::Errorf("%s %q: the record keeps changing", what, name);
}

std::string FromWide(const wchar_t* s) { return s == nullptr ? std::string() : win::Narrow(s); }

// The manager's form of a dependency list: each name followed by a NUL,
// the whole ended by one more NUL (c_str() adds it). Empty for no names.
std::wstring DependencyList(const std::vector<std::string>& names) {
  std::wstring out;
  for (const std::string& n : names) {
    out += win::Widen(n);
    out.push_back(L'\0');
  }
  return out;
}

class WinServiceManager : public ServiceManager {
 public:
  explicit WinServiceManager(ScHandle scm) : scm_(std::move(scm)) {}

  base::Error Create(const ServiceDefinition& service_def) override {
    std::wstring name = win::Widen(service_def.name);
    std::wstring display = win::Widen(service_def.display_name);
    std::wstring cmd = win::Widen(service_def.command_line);
    std::wstring deps = DependencyList(service_def.dependencies);
    ScHandle svc(CreateServiceW(scm_.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(service_def.start_type),
                                static_cast<DWORD>(service_def.error_control), cmd.c_str(), nullptr,
                                nullptr, deps.empty() ? nullptr : deps.c_str(), nullptr, nullptr));
    if (svc.get() == nullptr) return Fail("create service", service_def.name);
    if (!service_def.description.empty()) {
      std::wstring desc = win::Widen(service_def.description);
      SERVICE_DESCRIPTIONW info{desc.data()};
      if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, &info)) {
        base::Error err = Fail("set description of service", service_def.name);
        // A half-made service would be taken for an installed one later.
        DeleteService(svc.get());
        return err;
      }
    }
    return {};
  }

  base::Result<ServiceConfig> QueryConfig(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_QUERY_CONFIG, svc); !err.ok()) return err;
    std::vector<BYTE> buf;
    base::Error err = QueryBuffer(buf, "query configuration of service", name,
                                  [&](BYTE* p, DWORD size, DWORD* needed) {
                                    return QueryServiceConfigW(
                                        svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(p),
                                        size, needed);
                                  });
    if (!err.ok()) return err;
    const auto* qc = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buf.data());
    ServiceConfig out;
    out.command_line = FromWide(qc->lpBinaryPathName);
    out.display_name = FromWide(qc->lpDisplayName);
    out.account = FromWide(qc->lpServiceStartName);
    out.service_type = qc->dwServiceType;
    out.start_type = qc->dwStartType;
    out.error_control = qc->dwErrorControl;
    return out;
  }

  base::Error SetCommandLine(const std::string& name, const std::string& command_line) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_CHANGE_CONFIG, svc); !err.ok()) return err;
    std::wstring cmd = win::Widen(command_line);
    if (!ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              cmd.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr)) {
      return Fail("change command line of service", name);
    }
    return {};
  }

  base::Error SetDependencies(const std::string& name,
                              const std::vector<std::string>& dependencies) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_CHANGE_CONFIG, svc); !err.ok()) return err;
    // An empty list is two NULs: "no dependencies" (a null pointer would
    // mean "no change").
    std::wstring deps = DependencyList(dependencies);
    if (deps.empty()) deps.push_back(L'\0');
    if (!ChangeServiceConfigW(svc.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              nullptr, nullptr, nullptr, deps.c_str(), nullptr, nullptr,
                              nullptr)) {
      return Fail("change dependencies of service", name);
    }
    return {};
  }

  base::Error SetRecovery(const std::string& name, const RecoveryActions& recovery) override {
    // A restart action needs the right to start the service on the handle
    // that sets it.
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_CHANGE_CONFIG | SERVICE_START, svc); !err.ok()) {
      return err;
    }
    std::vector<SC_ACTION> actions;
    for (const RecoveryAction& a : recovery.actions) {
      actions.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(a.type), a.delay_ms});
    }
    SERVICE_FAILURE_ACTIONSW info{};
    info.dwResetPeriod = recovery.reset_period_seconds;
    info.lpRebootMsg = nullptr;  // keep the stored message
    info.lpCommand = nullptr;    // keep the stored command
    info.cActions = static_cast<DWORD>(actions.size());
    info.lpsaActions = actions.empty() ? nullptr : actions.data();
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &info)) {
      return Fail("set recovery actions of service", name);
    }
    // The flag and the pre-shutdown time-out exist in every Windows release
    // we run on; a service manager without them (Wine's answers
    // ERROR_INVALID_LEVEL) simply has no such settings to make.
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = recovery.on_non_crash_failures ? TRUE : FALSE;
    if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
        GetLastError() != ERROR_INVALID_LEVEL) {
      return Fail("set failure actions flag of service", name);
    }
    if (recovery.preshutdown_timeout_ms != 0) {
      SERVICE_PRESHUTDOWN_INFO pre{};
      pre.dwPreshutdownTimeout = recovery.preshutdown_timeout_ms;
      if (!ChangeServiceConfig2W(svc.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO, &pre) &&
          GetLastError() != ERROR_INVALID_LEVEL) {
        return Fail("set pre-shutdown time-out of service", name);
      }
    }
    return {};
  }

  base::Result<RecoveryActions> QueryRecovery(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_QUERY_CONFIG, svc); !err.ok()) return err;
    std::vector<BYTE> buf;
    base::Error err = QueryBuffer(buf, "query recovery actions of service", name,
                                  [&](BYTE* p, DWORD size, DWORD* needed) {
                                    return QueryServiceConfig2W(
                                        svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS, p, size,
                                        needed);
                                  });
    if (!err.ok()) return err;
    const auto* fa = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
    RecoveryActions out;
    out.reset_period_seconds = fa->dwResetPeriod;
    for (DWORD i = 0; i < fa->cActions && fa->lpsaActions != nullptr; ++i) {
      out.actions.push_back(RecoveryAction{
          static_cast<RecoveryAction::Type>(fa->lpsaActions[i].Type), fa->lpsaActions[i].Delay});
    }
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    DWORD needed = 0;
    if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
                              reinterpret_cast<BYTE*>(&flag), sizeof flag, &needed)) {
      return Fail("query failure actions flag of service", name);
    }
    out.on_non_crash_failures = flag.fFailureActionsOnNonCrashFailures != FALSE;
    SERVICE_PRESHUTDOWN_INFO pre{};
    if (!QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_PRESHUTDOWN_INFO,
                              reinterpret_cast<BYTE*>(&pre), sizeof pre, &needed)) {
      return Fail("query pre-shutdown time-out of service", name);
    }
    out.preshutdown_timeout_ms = pre.dwPreshutdownTimeout;
    return out;
  }

  base::Error Start(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_START, svc); !err.ok()) return err;
    // The manager refuses a start while its database is locked: while it
    // starts the automatic services at boot, or while another program holds
    // the lock. That ends within seconds, so wait for it, within a bound.
    for (int attempt = 0;; ++attempt) {
      if (StartServiceW(svc.get(), 0, nullptr)) return {};
      if (GetLastError() != ERROR_SERVICE_DATABASE_LOCKED || attempt == kLockedRetries) {
        return Fail("start service", name);
      }
      Sleep(kLockedPauseMs);
    }
  }

  base::Error Stop(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_STOP, svc); !err.ok()) return err;
    SERVICE_STATUS status{};
    if (!ControlService(svc.get(), SERVICE_CONTROL_STOP, &status)) {
      return Fail("stop service", name);
    }
    return {};
  }

  base::Result<ServiceState> QueryState(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_QUERY_STATUS, svc); !err.ok()) return err;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(svc.get(), &status)) return Fail("query state of service", name);
    return static_cast<ServiceState>(status.dwCurrentState);
  }

  base::Result<ServiceProgress> QueryStatus(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, SERVICE_QUERY_STATUS, svc); !err.ok()) return err;
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return Fail("query state of service", name);
    }
    ServiceProgress out;
    out.state = static_cast<ServiceState>(status.dwCurrentState);
    out.process_id = status.dwProcessId;
    out.wait_hint_ms = status.dwWaitHint;
    out.checkpoint = status.dwCheckPoint;
    return out;
  }

  base::Error Delete(const std::string& name) override {
    ScHandle svc;
    if (base::Error err = Open(name, DELETE, svc); !err.ok()) return err;
    if (!DeleteService(svc.get())) return Fail("delete service", name);
    return {};
  }

 private:
  base::Error Open(const std::string& name, DWORD access, ScHandle& out) {
    std::wstring wname = win::Widen(name);
    out = ScHandle(OpenServiceW(scm_.get(), wname.c_str(), access));
    if (out.get() == nullptr) return Fail("open service", name);
    return {};
  }

  const ScHandle scm_;
};

}  // namespace

uint32_t ServiceErrorCode(const base::Error& err) {
  const win::WinErrorCode* code = err.Find<win::WinErrorCode>();
  return code == nullptr ? 0 : code->code;
}

bool ServiceManagerAvailable() { return true; }

base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(bool full_access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr,
                              full_access ? SC_MANAGER_ALL_ACCESS : SC_MANAGER_CONNECT));
  if (scm.get() == nullptr) return win::LastError("connect to the service manager");
  return std::unique_ptr<ServiceManager>(std::make_unique<WinServiceManager>(std::move(scm)));
}

}  // namespace kestrom::platform
