// Contract of the process runner, run unchanged in both builds (the Windows
// build under Wine starts echo_args.exe through CreateProcess).
#include "platform/process/process.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <future>

#include "base/util.h"
#include "platform/files/paths.h"
#include "platform/process/launch.h"
#include "testing/scratch_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace kestrom::platform {
namespace {

using std::chrono::milliseconds;

std::string Helper() {
  return JoinPath(ExecutableDir(), std::string("echo_args") + kExeSuffix);
}

TEST(ProcessTest, ArgumentsSurviveExactly) {
  std::vector<std::string> args = {
      "plain",
      "two words",
      "",
      "quote\"inside",
      "trailing\\",
      "back\\\\slash\\\"quote",
      "ends with space ",
      "\\\\server\\share\\",
      "tab\there",
      "remoteip=203.0.113.0/24,2001:db8::/64",
      "caf\xc3\xa9 \xd0\x90\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd \xe4\xb8\xad\xe6\x96\x87",
      "'single' \xe2\x80\x99quotes\xe2\x80\x99",
      "%PATH% & | < > ^",
  };
  std::vector<std::string> full = {"echo"};
  full.insert(full.end(), args.begin(), args.end());
  RunResult r = RunProcess(base::Context(), Helper(), full);
  ASSERT_TRUE(r.error.ok()) << r.error.message() << "\n" << r.output;
  EXPECT_EQ(r.exit_code, 0);
  std::vector<std::string> lines = base::Split(r.output, "\n");
  ASSERT_EQ(lines.size(), args.size() + 1) << r.output;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string line(base::TrimSpace(lines[i]));
    EXPECT_EQ(base::HexDecode(line).value_or("<bad hex>"), args[i]) << "argument " << i;
  }
}

TEST(ProcessTest, NonZeroExitAndCombinedOutput) {
  RunResult r = RunProcess(base::Context(), Helper(), {"exit", "3", "out "});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.error.message(), "exit status 3");
  EXPECT_EQ(r.output, "out err");
}

// Kept apart, each stream gets only its own lines, whole and in order,
// however much of both the child writes (more than either pipe holds).
TEST(ProcessTest, SeparateErrorOutput) {
  RunResult r = RunProcess(base::Context(), Helper(), {"exit", "3", "out "},
                           RunOptions{.separate_error_output = true});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.output, "out ");
  EXPECT_EQ(r.error_output, "err");

  constexpr int kLines = 40000;
  r = RunProcess(base::Context(), Helper(), {"both", std::to_string(kLines)},
                 RunOptions{.separate_error_output = true});
  ASSERT_TRUE(r.error.ok()) << r.error.message();
  std::string want_out, want_err;
  for (int i = 0; i < kLines; ++i) {
    want_out += "out " + std::to_string(i) + "\n";
    want_err += "err " + std::to_string(i) + "\n";
  }
  // Windows' C runtime writes text mode: line ends arrive as CR LF.
  std::erase(r.output, '\r');
  std::erase(r.error_output, '\r');
  EXPECT_TRUE(r.output == want_out) << r.output.size() << " bytes of " << want_out.size();
  EXPECT_TRUE(r.error_output == want_err) << r.error_output.size() << " of " << want_err.size();
}

TEST(ProcessTest, MissingProgramIsAnError) {
  RunResult r = RunProcess(base::Context(), JoinPath(ExecutableDir(), "no-such-program-here"), {});
  EXPECT_FALSE(r.error.ok());
  EXPECT_EQ(r.exit_code, -1);
}

TEST(ProcessTest, CancellingKillsTheChild) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), milliseconds(300));
  auto start = base::Clock::now();
  RunResult r = RunProcess(ctx, Helper(), {"sleep", "60"});
  auto took = base::Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(r.error.Is(base::DeadlineExceeded())) << r.error.message();
  EXPECT_EQ(r.output.find("woke"), std::string::npos);
  cancel();
}

// A child that started a program sharing its output and was then
// cancelled: the run ends although that program would hold the pipe for
// ten minutes, and the program is ended with the child.
TEST(ProcessTest, CancellingEndsWhatTheChildStarted) {
  const std::string marker = JoinPath(::kestrom::testing::TestScratchDir(), "spawned.marker");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::future<RunResult> run = std::async(std::launch::async, [&, ctx = ctx] {
    return RunProcess(ctx, Helper(), {"spawn", marker});
  });
  // Nothing but the file tells that the grandchild runs: poll for it.
  while (!std::filesystem::exists(marker) &&
         run.wait_for(milliseconds(10)) != std::future_status::ready) {
  }
  ASSERT_TRUE(std::filesystem::exists(marker)) << "the helper ended early";
  cancel();
  RunResult r = run.get();
  EXPECT_TRUE(r.error.Is(base::Canceled())) << r.error.message();
  EXPECT_EQ(r.output.find("woke"), std::string::npos);
}

TEST(ProcessTest, EndedContextStartsNothing) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  RunResult r = RunProcess(ctx, Helper(), {"exit", "0", "ran"});
  EXPECT_TRUE(r.error.Is(base::Canceled()));
  EXPECT_EQ(r.output, "");
}

#ifdef _WIN32
// A program run attached gets our standard handles and nothing else: an
// inheritable handle we hold for something else (here the write end of a
// pipe, as a RunProcess on another thread holds one) stays ours, so the
// child can neither write to it nor keep its pipe open.
TEST(RunAttachedTest, InheritsOnlyTheStandardHandles) {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  base::Result<int> code = RunAttached(
      Helper(), {"write-handle", std::to_string(reinterpret_cast<uintptr_t>(write_end))});
  // The child has ended; our write end keeps the pipe whole for the look.
  DWORD available = 0;
  BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  CloseHandle(write_end);
  CloseHandle(read_end);
  ASSERT_TRUE(peeked);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 3) << "the child wrote to a handle it should not have";
  EXPECT_EQ(available, 0u);

  // The standard handles still reach it: with ours pointed at a pipe, what
  // it prints to its standard output and error arrives there.
  HANDLE out_read = nullptr, out_write = nullptr;
  ASSERT_TRUE(CreatePipe(&out_read, &out_write, &inheritable, 0));
  HANDLE saved_out = GetStdHandle(STD_OUTPUT_HANDLE), saved_err = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, out_write);
  SetStdHandle(STD_ERROR_HANDLE, out_write);
  code = RunAttached(Helper(), {"exit", "7", "attached"});
  SetStdHandle(STD_OUTPUT_HANDLE, saved_out);
  SetStdHandle(STD_ERROR_HANDLE, saved_err);
  CloseHandle(out_write);
  std::string printed;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(out_read, buf, sizeof buf, &n, nullptr) && n > 0) printed.append(buf, n);
  CloseHandle(out_read);
  ASSERT_TRUE(code.ok()) << code.error().message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(printed, "attachederr");
}
#endif

TEST(CommandLineTest, QuotingTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, "netsh"},
      {{"a", "b"}, "netsh a b"},
      {{""}, "netsh \"\""},
      {{"a b"}, "netsh \"a b\""},
      {{"a\"b"}, "netsh \"a\\\"b\""},
      {{"a\\b"}, "netsh a\\b"},
      {{"a\\ b\\"}, "netsh \"a\\ b\\\\\""},
      {{"a\\\\\"b"}, "netsh \"a\\\\\\\\\\\"b\""},
      {{"name=Brakmor-in-rdp-3389-0"}, "netsh name=Brakmor-in-rdp-3389-0"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildCommandLine("netsh", c.args), c.want);
  EXPECT_EQ(BuildCommandLine("C:\\Program Files\\x.exe", {"a"}), "\"C:\\Program Files\\x.exe\" a");
}

}  // namespace
}  // namespace kestrom::platform
