#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/util.h"

namespace kestrom::testing {

namespace fs = std::filesystem;

ScratchDir::ScratchDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path temp = fs::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temporary folder: " << ec.message();
    return;
  }
  const std::string stem =
      "kestrom-" + std::string(prefix.empty() ? std::string_view("test") : prefix) + "-";
  // create_directory reports an existing folder as "not created": another
  // name is tried, so two tests never share a folder.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path candidate = temp / (stem + base::RandomID().substr(0, 16));
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      return;
    }
    if (ec) break;
  }
  ADD_FAILURE() << "cannot make a scratch folder under " << temp.string()
                << (ec ? ": " + ec.message() : std::string());
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) {
    std::fprintf(stderr, "scratch folder %s not removed: %s\n", path_.c_str(),
                 ec.message().c_str());
  }
}

std::string ScratchDir::Join(std::string_view name) const {
  return (fs::path(path_) / fs::path(std::string(name))).string();
}

namespace {

std::mutex& TestDirMutex() {
  static std::mutex mu;
  return mu;
}

// The running test's folder. Guarded by TestDirMutex().
std::unique_ptr<ScratchDir>& TestDirSlot() {
  static std::unique_ptr<ScratchDir> dir;
  return dir;
}

// Removes the running test's folder when the test ends.
class TestDirCleaner : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::unique_ptr<ScratchDir> dir;
    {
      std::lock_guard<std::mutex> lock(TestDirMutex());
      dir = std::move(TestDirSlot());
    }
  }
};

}  // namespace

const std::string& TestScratchDir() {
  static const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestDirCleaner);
    return true;
  }();
  (void)registered;
  std::lock_guard<std::mutex> lock(TestDirMutex());
  std::unique_ptr<ScratchDir>& dir = TestDirSlot();
  if (!dir) dir = std::make_unique<ScratchDir>();
  return dir->path();
}

}  // namespace kestrom::testing
