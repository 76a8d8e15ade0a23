#include "update/update.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/format.h"
#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/sessions/sessions.h"
#include "testing/fileaccess/file_access.h"
#include "testing/scratch_dir.h"
#include "update/update_test_files.h"

namespace kestrom::update {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;

// A scripted service manager: the service stops when told to (unless
// stuck) and runs after a start when the installed file says "good".
class FakeScm : public platform::ServiceManager {
 public:
  explicit FakeScm(fs::path target) : target_(std::move(target)) {}
  ServiceState state = ServiceState::kRunning;
  bool stuck = false;                   // never stops
  bool query_fails = false;
  std::deque<base::Error> start_errors;  // next Start results (default: ok)
  std::vector<std::string> calls;

  base::Error Create(const platform::ServiceDefinition&) override { return base::Error::New("no"); }
  base::Result<platform::ServiceConfig> QueryConfig(const std::string&) override {
    return base::Error::New("no");
  }
  base::Error SetCommandLine(const std::string&, const std::string&) override {
    return base::Error::New("no");
  }
  base::Error SetRecovery(const std::string&, const platform::RecoveryActions&) override {
    return base::Error::New("no");
  }
  base::Result<platform::RecoveryActions> QueryRecovery(const std::string&) override {
    return base::Error::New("no");
  }
  base::Error Start(const std::string&) override {
    calls.push_back("start:" + ReadBytes(target_));
    if (!start_errors.empty()) {
      base::Error e = start_errors.front();
      start_errors.pop_front();
      if (!e.ok()) return e;
    }
    if (state == ServiceState::kRunning) {
      return base::Error::WithDetail("already running", std::string("1056"));
    }
    state = ReadBytes(target_).starts_with("good") ? ServiceState::kRunning : ServiceState::kStopped;
    return base::Error();
  }
  base::Error Stop(const std::string&) override {
    calls.push_back("stop");
    if (!stuck) state = ServiceState::kStopped;
    return base::Error();
  }
  base::Result<ServiceState> QueryState(const std::string&) override {
    if (query_fails) return base::Error::New("open service \"BrakmorKestrom\": access denied");
    return state;
  }
  base::Error Delete(const std::string&) override { return base::Error::New("no"); }

 private:
  fs::path target_;
};

// What the helper connects to: a view of the test's fake, which outlives it.
class ScmView : public platform::ServiceManager {
 public:
  explicit ScmView(FakeScm* f) : f_(f) {}
  base::Error Create(const platform::ServiceDefinition& s) override { return f_->Create(s); }
  base::Result<platform::ServiceConfig> QueryConfig(const std::string& n) override {
    return f_->QueryConfig(n);
  }
  base::Error SetCommandLine(const std::string& n, const std::string& c) override {
    return f_->SetCommandLine(n, c);
  }
  base::Error SetRecovery(const std::string& n, const platform::RecoveryActions& r) override {
    return f_->SetRecovery(n, r);
  }
  base::Result<platform::RecoveryActions> QueryRecovery(const std::string& n) override {
    return f_->QueryRecovery(n);
  }
  base::Error Start(const std::string& n) override { return f_->Start(n); }
  base::Error Stop(const std::string& n) override { return f_->Stop(n); }
  base::Result<ServiceState> QueryState(const std::string& n) override { return f_->QueryState(n); }
  base::Error Delete(const std::string& n) override { return f_->Delete(n); }

 private:
  FakeScm* f_;
};

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::kestrom::testing::TestScratchDir());
    target_ = dir_ / (std::string("kestrom") + platform::kExeSuffix);
    staged_ = target_.string() + ".new";
    old_ = target_.string() + ".old";
    bad_ = target_.string() + ".bad";
    WriteBytes(target_, "good old build");
    WriteBytes(staged_, "good new build");
    owned_ = std::make_unique<FakeScm>(target_);
    scm_ = owned_.get();
  }

  HelperEnv env() {
    HelperEnv e;
    e.Connect = [this]() -> base::Result<std::unique_ptr<platform::ServiceManager>> {
      ++connects_;
      if (connect_error_) return base::Error::New("access denied");
      return std::unique_ptr<platform::ServiceManager>(std::make_unique<ScmView>(scm_));
    };
    e.Folder = dir_.string();
    e.StopWait = std::chrono::milliseconds(200);
    e.StartWait = std::chrono::milliseconds(200);
    e.Poll = std::chrono::milliseconds(1);
    e.StopUICopies = [this](const base::Logf&) { events_.push_back("stop ui; service " + state()); };
    e.LaunchTrays = [this](const base::Logf&) { events_.push_back("trays; service " + state()); };
    e.Logf = base::Logf([this](const std::string& l) { lines_.push_back(l); });
    return e;
  }

  std::string state() { return std::to_string(static_cast<int>(scm_->state)); }

  int run() {
    return runApplyUpdateHelper({target_.string(), staged_.string()}, env());
  }

  fs::path dir_, target_, staged_, old_, bad_;
  std::unique_ptr<FakeScm> owned_;
  FakeScm* scm_ = nullptr;
  bool connect_error_ = false;
  int connects_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::string> events_;
};

TEST_F(HelperTest, NewBuildRuns) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(lines_, std::vector<std::string>{"update helper: new build running"});
  EXPECT_EQ(events_, (std::vector<std::string>{"stop ui; service 4", "trays; service 4"}));
  EXPECT_EQ(scm_->calls, (std::vector<std::string>{"stop", "start:good new build"}));
  EXPECT_EQ(ReadBytes(target_), "good new build");
  EXPECT_FALSE(fs::exists(staged_));
  EXPECT_FALSE(fs::exists(old_));  // nothing holds it here, so it is deleted
}

TEST_F(HelperTest, NewBuildFailsRollsBack) {
  WriteBytes(staged_, "crashing new build");
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "update helper: new build failed to start; rolling back",
                        "update helper: rolled back to previous build",
                    }));
  // The failed build is already stopped: no second stop is sent.
  EXPECT_EQ(scm_->calls, (std::vector<std::string>{"stop", "start:crashing new build",
                                                   "start:good old build"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"stop ui; service 4", "trays; service 4"}));
  EXPECT_EQ(ReadBytes(target_), "good old build");
  EXPECT_EQ(ReadBytes(bad_), "crashing new build");
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_FALSE(fs::exists(staged_));
}

TEST_F(HelperTest, ServiceThatWillNotStopLeavesFilesAlone) {
  scm_->stuck = true;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "update helper: stop: timeout waiting for service state 1 (now 4)"});
  // UI copies were stopped; nothing is restarted.
  EXPECT_EQ(events_, std::vector<std::string>{"stop ui; service 4"});
  EXPECT_EQ(ReadBytes(target_), "good old build");
  EXPECT_EQ(ReadBytes(staged_), "good new build");
  EXPECT_FALSE(fs::exists(old_));
}

TEST_F(HelperTest, StartRefusedRollsBack) {
  scm_->start_errors.push_back(base::Error::New("start service: the service did not respond"));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "update helper: new build failed to start; rolling back",
                        "update helper: rolled back to previous build",
                    }));
  EXPECT_EQ(ReadBytes(target_), "good old build");
  EXPECT_EQ(ReadBytes(bad_), "good new build");
}

TEST_F(HelperTest, RollbackStartFails) {
  WriteBytes(staged_, "crashing new build");
  scm_->start_errors.push_back(base::Error());
  scm_->start_errors.push_back(base::Error::New("start service: access denied"));
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "update helper: new build failed to start; rolling back",
                        "update helper: rollback start failed: start service: access denied",
                    }));
  EXPECT_EQ(events_, std::vector<std::string>{"stop ui; service 4"});
  EXPECT_EQ(ReadBytes(target_), "good old build");
}

TEST_F(HelperTest, MissingStagedFileRestoresTarget) {
  fs::remove(staged_);
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("update helper: install new binary: rename ")) << lines_[0];
  EXPECT_EQ(ReadBytes(target_), "good old build");
  EXPECT_FALSE(fs::exists(old_));
  EXPECT_EQ(events_, (std::vector<std::string>{"stop ui; service 4", "trays; service 4"}));
}

TEST_F(HelperTest, MissingTargetIsNotArchived) {
  fs::remove(target_);
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("update helper: archive current binary: rename ")) << lines_[0];
  EXPECT_EQ(ReadBytes(staged_), "good new build");
  EXPECT_EQ(events_.back(), "trays; service 1");
}

TEST_F(HelperTest, ServiceManagerUnavailable) {
  connect_error_ = true;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{"update helper: scm connect: access denied"});
  EXPECT_TRUE(events_.empty());
}

TEST_F(HelperTest, ServiceCannotBeOpened) {
  scm_->query_fails = true;
  EXPECT_EQ(run(), 1);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "update helper: open service: open service \"BrakmorKestrom\": access denied"});
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(ReadBytes(target_), "good old build");
}

TEST_F(HelperTest, ArgumentsAndPaths) {
  const std::string folder = dir_.string();
  const std::string sep(1, folder.find('\\') != std::string::npos ? '\\' : '/');
  const std::string other = (dir_.parent_path() / "elsewhere").string();
  struct Case {
    std::vector<std::string> args;
    int want;
    std::string line_prefix;
  };
  const std::vector<Case> cases = {
      {{}, 2, "internal-apply-update: expected <targetExe> <newBinPath>"},
      {{target_.string()}, 2, "internal-apply-update: expected <targetExe> <newBinPath>"},
      {{other + sep + "kestrom.exe", staged_.string()}, 1, "update helper: refused: "},
      {{target_.string(), other + sep + "kestrom.exe.new"}, 1, "update helper: refused: "},
      {{folder + sep + ".." + sep + "state.json", staged_.string()}, 1, "update helper: refused: "},
      {{target_.string(), folder + sep + "sub" + sep + "x"}, 1, "update helper: refused: "},
      {{folder, staged_.string()}, 1, "update helper: refused: "},
      {{folder + sep, staged_.string()}, 1, "update helper: refused: "},
      {{target_.string(), target_.string()}, 1, "update helper: refused: "},
      {{"kestrom.exe", "kestrom.exe.new"}, 1, "update helper: refused: "},
      {{"", ""}, 1, "update helper: refused: "},
  };
  for (const auto& c : cases) {
    lines_.clear();
    connects_ = 0;
    HelperEnv e = env();
    EXPECT_EQ(runApplyUpdateHelper(c.args, e), c.want) << base::Join(c.args, " ");
    ASSERT_EQ(lines_.size(), 1u) << base::Join(c.args, " ");
    EXPECT_TRUE(lines_[0].starts_with(c.line_prefix)) << lines_[0];
    EXPECT_EQ(connects_, 0) << "nothing may happen before the paths are checked";
  }
  EXPECT_EQ(ReadBytes(target_), "good old build");
  EXPECT_EQ(ReadBytes(staged_), "good new build");
}

TEST_F(HelperTest, StageAndLaunch) {
  std::vector<std::string> got;
  base::Error err = stageAndLaunch(target_.string(), std::string("MZ\0\x01new", 6),
                                   [&](const std::string& program, const std::vector<std::string>& args) {
                                     got.push_back(program);
                                     got.insert(got.end(), args.begin(), args.end());
                                     return base::Error();
                                   });
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(got, (std::vector<std::string>{target_.string(), "internal-apply-update",
                                           target_.string(), staged_.string()}));
  EXPECT_EQ(ReadBytes(staged_), std::string("MZ\0\x01new", 6));
  if (std::optional<unsigned> mode = testing::PosixMode(staged_.string())) {
    EXPECT_EQ(*mode, 0755u);
  }

  // A failed launch leaves no staged file behind.
  err = stageAndLaunch(target_.string(), "bytes", [](const std::string&, const std::vector<std::string>&) {
    return base::Error::New("exec: no such file");
  });
  EXPECT_EQ(err.message(), "launch update helper: exec: no such file");
  EXPECT_FALSE(fs::exists(staged_));

  // Staging into a folder that does not exist never launches anything.
  bool launched = false;
  err = stageAndLaunch((dir_ / "missing" / "kestrom.exe").string(), "bytes",
                       [&](const std::string&, const std::vector<std::string>&) {
                         launched = true;
                         return base::Error();
                       });
  EXPECT_TRUE(err.message().starts_with("stage new binary: ")) << err.message();
  EXPECT_FALSE(launched);
}

}  // namespace
}  // namespace kestrom::update
