// Shared pieces of the cabinet's tests: a scratch folder under the system
// temp folder, removed at the end, and a fresh store in it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/util.h"
#include "cabinet/store/store.h"

namespace kestrom::cabinet::testing {

class ScratchDir {
 public:
  ScratchDir() {
    path_ = std::filesystem::temp_directory_path() / ("cabinet-test-" + base::RandomID());
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name = "") const {
    return name.empty() ? path_.string() : (path_ / name).string();
  }

 private:
  std::filesystem::path path_;
};

inline std::shared_ptr<Store> NewStore(const ScratchDir& dir, const std::string& name = "cabinet.db") {
  auto s = OpenSqliteStore(dir.Path(name));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? s.value() : nullptr;
}

}  // namespace kestrom::cabinet::testing
