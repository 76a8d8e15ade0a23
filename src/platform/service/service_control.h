// Client of the local service control manager: create, configure, start,
// stop, query and delete services, and set their recovery (failure)
// actions. This is the manager's client side; the dispatcher a service
// process runs lives in its own facility.
//
// Every operation names the service; the implementation opens it with the
// access that operation needs and closes it again, so no handle outlives a
// call and a service marked for deletion goes away as soon as its own
// process lets go.
//
// Errors carry the system's error code (ServiceErrorCode) so callers can
// tell the cases they treat specially: no such service (1060), already
// running (1056), not running (1062), already exists (1073), marked for
// deletion (1072), access denied (5). Texts are "<what> %q: <system text>".
//
// POSIX stand-in: there is no service manager. Connecting succeeds, every
// service is missing (queries, start, stop, configuration and delete fail
// with code 1060), and creating one fails: callers take their "not
// installed" paths.
//
// Thread-safety: a ServiceManager may be used from several threads at once;
// the service manager itself orders concurrent changes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrom::platform {

// System error codes of the service manager that callers act on.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;

// The system error code an operation of this facility failed with; 0 when
// the error carries none (or is "no error").
uint32_t ServiceErrorCode(const base::Error& err);
// Shorthands for the two cases nearly every caller checks.
inline bool IsServiceNotFound(const base::Error& err) {
  return ServiceErrorCode(err) == kErrorServiceDoesNotExist;
}
inline bool IsServiceAlreadyRunning(const base::Error& err) {
  return ServiceErrorCode(err) == kErrorServiceAlreadyRunning;
}

// The current state of a service, with the system's numbers.
enum class ServiceState : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

enum class ServiceStartType : uint32_t { kAutomatic = 2, kManual = 3, kDisabled = 4 };
enum class ServiceErrorControl : uint32_t { kIgnore = 0, kNormal = 1 };

// A new own-process service that runs as LocalSystem.
struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;  // not set when empty
  // The program and its arguments exactly as the manager stores them; a
  // path with blanks must already be quoted.
  std::string command_line;
  ServiceStartType start_type = ServiceStartType::kAutomatic;
  ServiceErrorControl error_control = ServiceErrorControl::kIgnore;
  // Services that must run before this one starts (by service name).
  std::vector<std::string> dependencies;
};

// The configuration the manager reports for a service.
struct ServiceConfig {
  std::string command_line;  // as stored, quotes included
  std::string display_name;
  std::string account;
  uint32_t service_type = 0;  // 0x10 for an own-process service
  uint32_t start_type = 0;
  uint32_t error_control = 0;
};

// A service's status as the manager reports it.
struct ServiceProgress {
  ServiceState state = ServiceState::kStopped;
  // The service's process while it has one, else 0.
  uint32_t process_id = 0;
  // How long the service said its current pending step may take, and the
  // counter it advances as that step makes progress.
  uint32_t wait_hint_ms = 0;
  uint32_t checkpoint = 0;
};

// One step of the recovery actions, taken on the n-th failure.
struct RecoveryAction {
  enum class Type : uint32_t { kNone = 0, kRestart = 1, kReboot = 2, kRunCommand = 3 };
  Type type = Type::kNone;
  uint32_t delay_ms = 0;
  bool operator==(const RecoveryAction&) const = default;
};

// What the manager does when the service's process ends without the
// service reporting stopped. The last action repeats for later failures;
// the failure count goes back to zero after `reset_period_seconds` without
// a failure.
struct RecoveryActions {
  std::vector<RecoveryAction> actions;
  uint32_t reset_period_seconds = 0;
  // The actions also follow a stop that the service reports with a
  // failure exit code (not only a crash).
  bool on_non_crash_failures = false;
  // How long the manager waits for the service's stop after the
  // pre-shutdown notice at system shutdown (0: leave the setting alone).
  uint32_t preshutdown_timeout_ms = 0;
  bool operator==(const RecoveryActions&) const = default;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Creates the service. Error 1073 when one of that name exists.
  virtual base::Error Create(const ServiceDefinition& service_def) = 0;

  virtual base::Result<ServiceConfig> QueryConfig(const std::string& name) = 0;

  // Replaces the stored command line (program path) and nothing else.
  virtual base::Error SetCommandLine(const std::string& name, const std::string& command_line) = 0;

  // Replaces the recovery actions and the reset period.
  virtual base::Error SetRecovery(const std::string& name, const RecoveryActions& recovery) = 0;
  virtual base::Result<RecoveryActions> QueryRecovery(const std::string& name) = 0;

  // Asks the manager to start the service, without arguments; returns once
  // the manager has accepted (the service may still be start pending).
  // Error 1056 when it is already running.
  virtual base::Error Start(const std::string& name) = 0;

  // Sends the stop control; returns at once. Error 1062 when the service
  // is not running.
  virtual base::Error Stop(const std::string& name) = 0;

  virtual base::Result<ServiceState> QueryState(const std::string& name) = 0;

  // The state with the process id and the progress of a pending step.
  // The default has only the state.
  virtual base::Result<ServiceProgress> QueryStatus(const std::string& name) {
    base::Result<ServiceState> st = QueryState(name);
    if (!st.ok()) return st.error();
    ServiceProgress out;
    out.state = *st;
    return out;
  }

  // Replaces the services this one depends on. The default refuses.
  virtual base::Error SetDependencies(const std::string& name,
                                      const std::vector<std::string>& dependencies) {
    (void)dependencies;
    return base::Error::New("set dependencies of service \"" + name + "\": not supported");
  }

  // Marks the service for deletion; it disappears once no handle to it is
  // open and its process has ended.
  virtual base::Error Delete(const std::string& name) = 0;
};

// True where a service manager exists (Windows); false for the stand-in.
bool ServiceManagerAvailable();

// Connects to the local service manager. `full_access` asks for the rights
// to create and change services (administrators only); without it the
// connection can only open services for queries, which any user may do.
base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(bool full_access = true);

}  // namespace kestrom::platform
