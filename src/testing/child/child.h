// A child process for tests that need several real processes at once:
// started with a pipe on its standard input and one on its standard output
// (standard error too), read line by line as it writes, ended by closing
// its input or killing it.
//
// Every wait here is for an event of the child (a line, its exit); a
// watchdog kills a child that is still running after `kWatchdog`, so a
// broken test fails instead of hanging.
//
// Thread-safety: one thread per Child.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrom::testing {

class Child {
 public:
  static constexpr std::chrono::seconds kWatchdog{300};

  // Starts `program` with `args`; nullptr when it could not be started.
  static std::unique_ptr<Child> Start(const std::string& program,
                                      const std::vector<std::string>& args);
  ~Child();  // kills the child if it still runs

  uint32_t pid() const;
  // The next line of output without its line break; nullopt at end of
  // output (the child exited or closed its output).
  std::optional<std::string> ReadLine();
  // Reads lines until one contains `text`; false at end of output. Every
  // line read is kept in lines().
  bool WaitForLine(const std::string& text);
  const std::vector<std::string>& lines() const { return lines_; }
  // Reads the rest of the output and returns everything read so far.
  std::string ReadAll();
  void CloseStdin();
  // Waits for the child to end and returns its exit code (-1 when it was
  // killed by a signal).
  int Wait();
  void Kill();

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string buffer_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace kestrom::testing
