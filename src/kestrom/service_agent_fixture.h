// The real agent started as a test runs it end to end: under Wine, the
// built kestrom.exe registered and started by the prefix's service manager
// with the stand-in event log and firewall at the system paths (see
// system_standins_fixture.h); natively, a foreground process (in the test).
//
// Between processes there is nothing to wait on but the agent's answers:
// each step polls the pipe or a file, with a generous bound that only ends
// a broken run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kestrom/system_standins_fixture.h"
#include "platform/files/paths.h"
#include "platform/service/service_control.h"
#include "testing/fakefw/fakefw.h"

namespace kestrom::e2e {

namespace fs = std::filesystem;
using testing::U8Path;
using testing::fakefw::Rule;

// Polls `done` until it holds; false after `bound` (two minutes unless
// given: a broken run).
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::seconds bound = std::chrono::seconds(120)) {
  auto give_up = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One running agent: how it is started, stopped and where its rules are.
class Agent {
 public:
  virtual ~Agent() = default;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual std::vector<Rule> Rules() = 0;
  virtual std::string PipeName() = 0;
  // Makes every netsh launch take `ms` milliseconds.
  virtual void SlowNetsh(int ms) = 0;
  // The file of the filter engine the agent writes its filters to (the
  // stand-in's state; platform/firewall/wfp_store.h).
  virtual std::string FilterState() = 0;
  // Makes every PowerShell launch take `ms` milliseconds.
  virtual void SlowPowerShell(int ms) = 0;
};

#ifdef _WIN32

inline constexpr char kServiceName[] = "BrakmorKestrom";

class ServiceAgent : public Agent {
 public:
  ServiceAgent(const std::string& exe, const std::string& channel_dir) : exe_(exe) {
    stand_ins_.PlaceFirewallTools(testing::fakefw::ToolDir());
    // The service writes its rules through the firewall's COM classes,
    // served by the stand-in hnetcfg.dll over the same store.
    stand_ins_.PlaceFirewallCom();
    // The agent loads wevtapi.dll from the system directory, beside netsh.
    const std::string dll =
        platform::JoinPath(U8Path(platform::SystemToolPath("netsh")).parent_path().string(),
                           "wevtapi.dll");
    stand_ins_.Place(platform::JoinPath(platform::JoinPath(platform::ExecutableDir(), "standin"),
                                        "wevtapi.dll"),
                     dll, "wevtapi");
    std::ofstream(U8Path(dll + ".dir"), std::ios::binary | std::ios::trunc) << channel_dir << "\n";
    dir_file_ = dll + ".dir";
    // The filter engine: the stand-in fwpuclnt.dll beside it, whose state
    // is the file next to the stand-in firewall's rules (by default).
    stand_ins_.Place(platform::JoinPath(platform::JoinPath(platform::ExecutableDir(), "standin"),
                                        "fwpuclnt.dll"),
                     platform::JoinPath(U8Path(dll).parent_path().string(), "fwpuclnt.dll"),
                     "fwpuclnt");
    // The stand-in firewall keeps its rules in the service's working
    // directory, the Windows folder (the service does not inherit our
    // environment).
    char windir[MAX_PATH] = {};
    GetWindowsDirectoryA(windir, MAX_PATH);
    rules_ = platform::JoinPath(windir, "fakefw-state.tsv");
    std::error_code ec;
    fs::remove(U8Path(rules_), ec);
    fs::remove(U8Path(rules_ + ".wfp"), ec);
    fs::remove(U8Path(rules_ + ".profiles"), ec);
  }

  ~ServiceAgent() override {
    if (scm_ && created_) {
      if (scm_->Stop(kServiceName).ok()) WaitFor(platform::ServiceState::kStopped);
      (void)scm_->Delete(kServiceName);
    }
    std::error_code ec;
    fs::remove(U8Path(dir_file_), ec);
    fs::remove(U8Path(rules_), ec);
    fs::remove(U8Path(rules_ + ".wfp"), ec);
    fs::remove(U8Path(rules_ + ".delay-ms"), ec);
    fs::remove(U8Path(rules_ + ".ps-delay-ms"), ec);
    fs::remove(U8Path(rules_ + ".profiles"), ec);
  }

  void Start() override {
    auto scm = platform::ConnectServiceManager(true);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    scm_ = std::move(*scm);
    ASSERT_TRUE(platform::IsServiceNotFound(scm_->QueryState(kServiceName).error()))
        << "a service named " << kServiceName << " already exists in this prefix";
    platform::ServiceDefinition def;
    def.name = kServiceName;
    def.display_name = "Brakmor Kestrom";
    def.command_line.append(1, '"').append(exe_).append(1, '"');
    def.start_type = platform::ServiceStartType::kManual;
    base::Error err = scm_->Create(def);
    ASSERT_TRUE(err.ok()) << err.message();
    created_ = true;
    err = scm_->Start(kServiceName);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(WaitFor(platform::ServiceState::kRunning));
  }

  void Stop() override {
    base::Error err = scm_->Stop(kServiceName);
    ASSERT_TRUE(err.ok()) << err.message();
    ASSERT_TRUE(WaitFor(platform::ServiceState::kStopped));
  }

  std::vector<Rule> Rules() override { return testing::fakefw::LoadRules(rules_); }
  std::string PipeName() override { return ""; }  // the service's own pipe
  std::string FilterState() override { return rules_ + ".wfp"; }
  void SlowNetsh(int ms) override {
    std::ofstream(U8Path(rules_ + ".delay-ms"), std::ios::binary | std::ios::trunc) << ms;
  }
  void SlowPowerShell(int ms) override {
    std::ofstream(U8Path(rules_ + ".ps-delay-ms"), std::ios::binary | std::ios::trunc) << ms;
  }
  // What the stand-in hnetcfg.dll answers for the firewall's profiles
  // (CurrentProfileTypes, FirewallEnabled, LocalPolicyModifyState lines;
  // see platform::StoreProfiles).
  void SetFirewallProfiles(const std::string& text) {
    std::ofstream(U8Path(rules_ + ".profiles"), std::ios::binary | std::ios::trunc) << text;
  }

  // Stops the service and records every status the manager shows until it
  // has stopped (the service announces nothing else to a client: bounded
  // polling).
  std::vector<SERVICE_STATUS> StopWatching() {
    std::vector<SERVICE_STATUS> seen;
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(scm, nullptr);
    if (scm == nullptr) return seen;
    SC_HANDLE svc = OpenServiceW(scm, L"BrakmorKestrom", SERVICE_QUERY_STATUS | SERVICE_STOP);
    EXPECT_NE(svc, nullptr);
    if (svc != nullptr) {
      SERVICE_STATUS st{};
      EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
      auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(3);
      while (std::chrono::steady_clock::now() < give_up) {
        if (!QueryServiceStatus(svc, &st)) break;
        seen.push_back(st);
        if (st.dwCurrentState == SERVICE_STOPPED) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      CloseServiceHandle(svc);
    }
    CloseServiceHandle(scm);
    return seen;
  }

 private:
  bool WaitFor(platform::ServiceState want) {
    return Eventually([&] {
      auto st = scm_->QueryState(kServiceName);
      return st.ok() && *st == want;
    });
  }

  std::string exe_, rules_, dir_file_;
  testing::SystemStandIns stand_ins_;
  std::unique_ptr<platform::ServiceManager> scm_;
  bool created_ = false;
};

#endif

}  // namespace kestrom::e2e
