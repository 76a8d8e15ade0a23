// A scratch folder for one test: a new folder with a unique name under the
// system's temporary folder, removed with everything in it when the object
// goes away. Tests write only there, never into the checkout or the
// working directory, so runs side by side cannot meet and a run leaves
// nothing behind. (Modelled on Chromium's base::ScopedTempDir.)
//
// Thread-safety: one object belongs to one test; path() may be read from
// any thread while the object lives.
#pragma once

#include <string>
#include <string_view>

namespace kestrom::testing {

class ScratchDir {
 public:
  // Creates "<temp>/kestrom-<prefix>-<random>" (prefix "test" when empty).
  // A folder that cannot be made fails the current test and leaves path()
  // empty.
  explicit ScratchDir(std::string_view prefix = "test");
  // Removes the folder and its contents; a failure is only reported.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder's full path, without a trailing separator.
  const std::string& path() const { return path_; }
  // `name` (a relative path) joined to the folder.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

// The scratch folder of the running test: made at the first call during a
// test (every later call in that test answers the same path) and removed
// when the test ends. Called outside a test it fails the program's run.
const std::string& TestScratchDir();

}  // namespace kestrom::testing
