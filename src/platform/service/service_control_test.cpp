// Contract of the service-manager client. In the Windows build it runs
// against Wine's real service manager with the test_service program; the
// POSIX stand-in must report every service as missing.
#include "platform/service/service_control.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <chrono>
#include <thread>

#include "platform/files/paths.h"
#include "platform/system/registry.h"
#include "testing/service/service_wait.h"

namespace kestrom::platform {
namespace {

#ifdef _WIN32

constexpr uint32_t kErrorInvalidLevel = 124;

using testing::WaitForServiceState;

class ServiceControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto scm = ConnectServiceManager(true);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    scm_ = std::move(*scm);
    name_ = "KestromScTest" + std::to_string(GetCurrentProcessId());
    program_ = JoinPath(ExecutableDir(), "test_service.exe");
  }
  void TearDown() override {
    if (!scm_) return;
    if (scm_->Stop(name_).ok()) WaitForServiceState(*scm_, name_, ServiceState::kStopped);
    (void)scm_->Delete(name_);
  }

  std::unique_ptr<ServiceManager> scm_;
  std::string name_;
  std::string program_;
};

TEST_F(ServiceControlTest, CreateConfigureStartStopDelete) {
  ServiceDefinition service_def;
  service_def.name = name_;
  service_def.display_name = "Kestrom test service";
  service_def.description = "Created by the service-manager client test.";
  service_def.command_line = "\"" + program_ + "\"";
  ASSERT_TRUE(scm_->Create(service_def).ok());

  // A second create of the same name is recognisable.
  base::Error again = scm_->Create(service_def);
  EXPECT_EQ(ServiceErrorCode(again), kErrorServiceExists) << again.message();

  auto cfg = scm_->QueryConfig(name_);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  EXPECT_EQ(cfg->command_line, service_def.command_line);
  EXPECT_EQ(cfg->display_name, service_def.display_name);
  EXPECT_EQ(cfg->service_type, 0x10u);
  EXPECT_EQ(cfg->start_type, 2u);
  EXPECT_EQ(cfg->error_control, 0u);

  // Re-pointing changes only the command line.
  std::string moved = "\"C:\\Program Files\\Elsewhere & Co\\x.exe\"";
  ASSERT_TRUE(scm_->SetCommandLine(name_, moved).ok());
  cfg = scm_->QueryConfig(name_);
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->command_line, moved);
  EXPECT_EQ(cfg->display_name, service_def.display_name);
  EXPECT_EQ(cfg->start_type, 2u);
  ASSERT_TRUE(scm_->SetCommandLine(name_, service_def.command_line).ok());

  ASSERT_EQ(scm_->QueryState(name_).value_or(ServiceState::kPaused), ServiceState::kStopped);
  base::Error not_running = scm_->Stop(name_);
  EXPECT_EQ(ServiceErrorCode(not_running), kErrorServiceNotActive) << not_running.message();

  base::Error started = scm_->Start(name_);
  ASSERT_TRUE(started.ok()) << started.message();
  ASSERT_TRUE(WaitForServiceState(*scm_, name_, ServiceState::kRunning));
  base::Error running = scm_->Start(name_);
  EXPECT_TRUE(IsServiceAlreadyRunning(running)) << running.message();

  ASSERT_TRUE(scm_->Stop(name_).ok());
  ASSERT_TRUE(WaitForServiceState(*scm_, name_, ServiceState::kStopped));

  ASSERT_TRUE(scm_->Delete(name_).ok());
  // Deletion completes once no handle is open; ours are closed per call.
  EXPECT_TRUE(testing::WaitForServiceGone(*scm_, name_));
}

TEST_F(ServiceControlTest, RecoveryActionsReadBack) {
  ServiceDefinition service_def;
  service_def.name = name_;
  service_def.display_name = name_;
  service_def.command_line = "\"" + program_ + "\"";
  ASSERT_TRUE(scm_->Create(service_def).ok());

  const RecoveryActions restarts{{{RecoveryAction::Type::kRestart, 5000},
                                  {RecoveryAction::Type::kRestart, 10000},
                                  {RecoveryAction::Type::kRestart, 30000}},
                                 86400,
                                 true,
                                 60000};
  const RecoveryActions none{{{RecoveryAction::Type::kNone, 0}}, 0, false, 45000};
  for (const RecoveryActions& want : {restarts, none, restarts}) {
    base::Error err = scm_->SetRecovery(name_, want);
    ASSERT_TRUE(err.ok()) << err.message();
    auto got = scm_->QueryRecovery(name_);
    if (!got.ok() && ServiceErrorCode(got.error()) == kErrorInvalidLevel &&
        registry_for_tests::SystemKeysAreScratch()) {
      // Wine's service manager accepts recovery actions but cannot report
      // them (QueryServiceConfig2W with SERVICE_CONFIG_FAILURE_ACTIONS
      // fails with ERROR_INVALID_LEVEL); real Windows reads them back.
      GTEST_SKIP() << "Wine cannot read recovery actions back: " << got.error().message();
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
}

TEST_F(ServiceControlTest, MissingServiceIsRecognisable) {
  const std::string missing = name_ + "Missing";
  EXPECT_TRUE(IsServiceNotFound(scm_->QueryState(missing).error()));
  EXPECT_TRUE(IsServiceNotFound(scm_->QueryConfig(missing).error()));
  EXPECT_TRUE(IsServiceNotFound(scm_->Start(missing)));
  EXPECT_TRUE(IsServiceNotFound(scm_->Stop(missing)));
  EXPECT_TRUE(IsServiceNotFound(scm_->Delete(missing)));
  base::Error err = scm_->QueryState(missing).error();
  EXPECT_EQ(err.message().rfind("open service \"" + missing + "\": ", 0), 0u) << err.message();
}

#else

TEST(ServiceControlStandInTest, EveryServiceIsMissing) {
  auto scm = ConnectServiceManager(false);
  ASSERT_TRUE(scm.ok());
  ServiceManager& m = **scm;
  EXPECT_TRUE(IsServiceNotFound(m.QueryState("BrakmorKestrom").error()));
  EXPECT_TRUE(IsServiceNotFound(m.QueryConfig("BrakmorKestrom").error()));
  EXPECT_TRUE(IsServiceNotFound(m.QueryRecovery("BrakmorKestrom").error()));
  EXPECT_TRUE(IsServiceNotFound(m.Start("BrakmorKestrom")));
  EXPECT_TRUE(IsServiceNotFound(m.Stop("BrakmorKestrom")));
  EXPECT_TRUE(IsServiceNotFound(m.Delete("BrakmorKestrom")));
  base::Error created = m.Create(ServiceDefinition{"BrakmorKestrom", "x", "", "/bin/true"});
  EXPECT_FALSE(created.ok());
  EXPECT_FALSE(IsServiceNotFound(created));
  EXPECT_EQ(ServiceErrorCode(base::Error()), 0u);
}

#endif

}  // namespace
}  // namespace kestrom::platform
