// POSIX stand-in: no service manager. Every service is missing, so callers
// take their "not installed" paths; creating one is refused.
#include "base/format.h"
#include "platform/service/service_control.h"

namespace kestrom::platform {

namespace {

struct ServiceCode {
  uint32_t code;
};

base::Error Missing(std::string_view what, const std::string& name) {
  return base::Error::WithDetail(
      base::Sprintf("%s %q: the specified service does not exist as an installed service", what,
                    name),
      ServiceCode{kErrorServiceDoesNotExist});
}

class NoServiceManager : public ServiceManager {
 public:
  base::Error Create(const ServiceDefinition& service_def) override {
    return base::Errorf("create service %q: there is no service manager on this system",
                        service_def.name);
  }
  base::Result<ServiceConfig> QueryConfig(const std::string& name) override {
    return Missing("open service", name);
  }
  base::Error SetCommandLine(const std::string& name, const std::string&) override {
    return Missing("open service", name);
  }
  base::Error SetRecovery(const std::string& name, const RecoveryActions&) override {
    return Missing("open service", name);
  }
  base::Result<RecoveryActions> QueryRecovery(const std::string& name) override {
    return Missing("open service", name);
  }
  base::Error Start(const std::string& name) override { return Missing("open service", name); }
  base::Error Stop(const std::string& name) override { return Missing("open service", name); }
  base::Result<ServiceState> QueryState(const std::string& name) override {
    return Missing("open service", name);
  }
  base::Error Delete(const std::string& name) override { return Missing("open service", name); }
};

}  // namespace

uint32_t ServiceErrorCode(const base::Error& err) {
  const ServiceCode* code = err.Find<ServiceCode>();
  return code == nullptr ? 0 : code->code;
}

bool ServiceManagerAvailable() { return false; }

base::Result<std::unique_ptr<ServiceManager>> ConnectServiceManager(bool) {
  return std::unique_ptr<ServiceManager>(std::make_unique<NoServiceManager>());
}

}  // namespace kestrom::platform
