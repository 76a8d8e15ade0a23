// The update helper against Wine's real service manager: a small test
// service is updated to a build that runs and to one that exits at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "platform/files/paths.h"
#include "platform/service/service_control.h"
#include "platform/sessions/sessions.h"
#include "testing/scratch_dir.h"
#include "update/update.h"
#include "update/update_test_files.h"

namespace kestrom::update {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;

fs::path binFile(const std::string& name) {
  return fs::path(platform::ExecutableDir()) / (name + platform::kExeSuffix);
}

// A test service installed from one of the test programs into a folder of
// its own and started; stopped and removed again after the test.
class InstalledServiceTest : public ::testing::Test {
 protected:
  // Installs `program` (a test program beside this one) as dir_/kestrom.exe
  // under a service named `name` plus this process's id, and starts it.
  void Install(const std::string& program, const std::string& name, const std::string& folder,
               const std::string& display_name) {
    if (!fs::exists(binFile(program))) GTEST_SKIP() << "no service manager in this build";
    auto scm = platform::ConnectServiceManager(true);
    ASSERT_TRUE(scm.ok()) << scm.error().message();
    scm_ = std::move(*scm);
    name_ = base::Sprintf("%s%d", name, platform::CurrentProcessId());
    dir_ = fs::path(::kestrom::testing::TestScratchDir()) / folder;
    fs::create_directories(dir_);
    target_ = dir_ / "kestrom.exe";
    fs::copy_file(binFile(program), target_);
    build_a_ = ReadBytes(target_);
    BeforeStart();

    platform::ServiceDefinition service_def;
    service_def.name = name_;
    service_def.display_name = display_name;
    // Appended piece by piece: MinGW's -O3 warns falsely on a + chain here.
    service_def.command_line.append(1, '"').append(target_.string()).append(1, '"');
    service_def.start_type = platform::ServiceStartType::kManual;
    base::Error err = scm_->Create(service_def);
    ASSERT_TRUE(err.ok()) << err.message();
    created_ = true;
    err = startServiceWait(*scm_, name_, std::chrono::seconds(120), std::chrono::milliseconds(50));
    ASSERT_TRUE(err.ok()) << err.message();
  }

  // Runs after the program is copied, before the service is created.
  virtual void BeforeStart() {}

  void TearDown() override {
    if (!created_) return;
    base::Error ignored =
        stopServiceWait(*scm_, name_, std::chrono::seconds(120), std::chrono::milliseconds(50));
    ignored = scm_->Delete(name_);
    (void)ignored;
  }

  ServiceState state() {
    auto s = scm_->QueryState(name_);
    return s.ok() ? *s : ServiceState{0};
  }

  // After a failed update: `running` runs again and the build that failed
  // is kept beside it as ".bad".
  void ExpectRolledBack(const std::string& running, const std::string& failed) {
    EXPECT_EQ(state(), ServiceState::kRunning);
    EXPECT_EQ(ReadBytes(target_), running);
    fs::path bad = target_;
    bad += ".bad";
    EXPECT_EQ(ReadBytes(bad), failed);
  }

  std::unique_ptr<platform::ServiceManager> scm_;
  std::string name_;
  fs::path dir_, target_;
  std::string build_a_;  // The installed program's bytes.
  bool created_ = false;
};

class ServiceUpdateTest : public InstalledServiceTest {
 protected:
  void SetUp() override {
    Install("test_service", "KestromUpdateTest", "svc", "Kestrom update test");
  }

  // Runs the helper in this process, as the executable in dir_ would.
  int runHelper(const fs::path& staged, base::Duration start_wait) {
    HelperEnv env;
    env.Connect = [] { return platform::ConnectServiceManager(true); };
    env.Service = name_;
    env.Folder = dir_.string();
    env.StopWait = std::chrono::seconds(120);
    env.StartWait = start_wait;
    env.Poll = std::chrono::milliseconds(50);
    env.Logf = base::Logf([this](const std::string& l) { lines_.push_back(l); });
    return runApplyUpdateHelper({target_.string(), staged.string()}, env);
  }

  std::vector<std::string> lines_;
};

TEST_F(ServiceUpdateTest, UpdateThenRollBack) {
  // Build B: the same program with bytes appended, which Windows ignores.
  std::string build_b = build_a_;
  build_b.append(std::string("\0build B", 8));
  fs::path staged = target_;
  staged += ".new";
  WriteBytes(staged, build_b);

  EXPECT_EQ(runHelper(staged, std::chrono::seconds(120)), 0);
  EXPECT_EQ(lines_, std::vector<std::string>{"update helper: new build running"});
  EXPECT_EQ(state(), ServiceState::kRunning);
  EXPECT_EQ(ReadBytes(target_), build_b);
  EXPECT_FALSE(fs::exists(staged));

  // Asking a running service to start counts as started (error 1056).
  base::Error again =
      startServiceWait(*scm_, name_, std::chrono::seconds(120), std::chrono::milliseconds(50));
  EXPECT_TRUE(again.ok()) << again.message();

  // A build that exits at once: rolled back to build B, kept as ".bad".
  const std::string crashing = ReadBytes(binFile("echo_args"));
  WriteBytes(staged, crashing);
  lines_.clear();
  EXPECT_EQ(runHelper(staged, std::chrono::seconds(3)), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "update helper: new build failed to start; rolling back",
                        "update helper: rolled back to previous build",
                    }));
  ExpectRolledBack(build_b, crashing);
  EXPECT_FALSE(fs::exists(staged));
}

// The whole path: the running service hands a build to applyUpdate, which
// starts the helper detached from the service's own executable; the helper
// stops the service, swaps the files and starts it again.
class ChainUpdateTest : public InstalledServiceTest {
 protected:
  void SetUp() override {
    Install("update_chain_service", "KestromChainTest", "chain", "Kestrom update chain test");
  }
  // The service learns its own name from a file beside it.
  void BeforeStart() override { WriteBytes(dir_ / "service-name.txt", name_); }

  // Hands `bytes` to the running service (written aside, then renamed in
  // place, so the service never reads a partial file).
  void offer(const std::string& bytes) {
    WriteBytes(dir_ / "update.part", bytes);
    fs::rename(dir_ / "update.part", dir_ / "update.bin");
  }

  // The helper's lines up to and including its "exit" line. The helper is
  // detached and tells nothing else, so its log is looked at until that
  // line is there; the bound only ends a broken run.
  std::vector<std::string> helperRun() {
    for (int i = 0; i < 4800; ++i) {
      std::string log = ReadBytes(dir_ / "helper.log");
      if (log.find("exit ") != std::string::npos) {
        fs::remove(dir_ / "helper.log");
        std::vector<std::string> lines;
        std::istringstream in(log);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return {"no exit line: " + ReadBytes(dir_ / "helper.log")};
  }
};

TEST_F(ChainUpdateTest, ServiceUpdatesItselfAndRollsBack) {
  std::string build_b = build_a_;
  build_b.append(std::string("\0build B", 8));
  offer(build_b);
  EXPECT_EQ(helperRun(), (std::vector<std::string>{"update helper: new build running", "exit 0"}));
  EXPECT_EQ(state(), ServiceState::kRunning);
  EXPECT_EQ(ReadBytes(target_), build_b);
  fs::path staged = target_;
  staged += ".new";
  EXPECT_FALSE(fs::exists(staged));
  fs::path old = target_;
  old += ".old";
  EXPECT_TRUE(!fs::exists(old) || ReadBytes(old) == build_a_);

  // Build B, now running, receives a build that exits at once.
  const std::string crashing = ReadBytes(binFile("echo_args"));
  offer(crashing);
  EXPECT_EQ(helperRun(), (std::vector<std::string>{
                             "update helper: new build failed to start; rolling back",
                             "update helper: rolled back to previous build",
                             "exit 1",
                         }));
  ExpectRolledBack(build_b, crashing);
}

}  // namespace
}  // namespace kestrom::update
