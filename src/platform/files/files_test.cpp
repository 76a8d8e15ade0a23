// Contract of the whole-file helpers, run in both builds (under Wine for
// the Windows one).
#include "platform/files/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include "platform/win_util.h"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/util.h"
#include "platform/files/files_internal.h"
#include "platform/files/paths.h"
#include "testing/fileaccess/file_access.h"
#include "testing/scratch_dir.h"

namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;

// The test's own empty folder under the system's temporary folder.
std::string ScratchDir() { return ::kestrom::testing::TestScratchDir(); }

// The names in `dir` that are temporary files of writes to `target`.
std::vector<std::string> TemporariesOf(const std::string& dir, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (IsTemporaryOf(name, target)) out.push_back(name);
  }
  return out;
}

TEST(FilesTest, WriteReplacesWholeContentAndLeavesNoTemporary) {
  std::string path = JoinPath(ScratchDir(), "state.json");
  for (const std::string& content : {std::string("first version, longer than the next"),
                                     std::string("second"), std::string(),
                                     std::string("\0\xff binary\r\n", 11)}) {
    ASSERT_TRUE(WriteFileAtomic(path, content).ok());
    base::Result<std::string> got = ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, content);
    EXPECT_EQ(TemporariesOf(fs::path(path).parent_path().string(), "state.json"),
              std::vector<std::string>{});
  }
}

TEST(FilesTest, TemporaryNamesAreRecognised) {
  struct Case {
    std::string name;
    bool temporary;
  } cases[] = {
      {"state.json.tmp", true},
      {"state.json.tmp-0123456789abcdef", true},
      {"state.json.tmp-0123456789ABCDEF", false},
      {"state.json.tmp-0123456789abcde", false},
      {"state.json.tmp-0123456789abcdef0", false},
      {"state.json.tmp-0123456789abcdeg", false},
      {"state.json.tmp.0123456789abcdef", false},
      {"state.json.tmpx", false},
      {"state.json", false},
      {"state.json.bad", false},
      {"creds.dat.tmp-0123456789abcdef", false},
      {"xstate.json.tmp", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsTemporaryOf(c.name, "state.json"), c.temporary) << c.name;
  EXPECT_FALSE(IsTemporaryOf(".tmp", ""));
  for (int i = 0; i < 100; ++i) {
    std::string suffix = files_internal::RandomTempSuffix();
    ASSERT_TRUE(IsTemporaryOf("creds.dat" + suffix, "creds.dat")) << suffix;
  }
}

TEST(FilesTest, MissingFilesAreRecognisable) {
  std::string dir = ScratchDir();
  const std::string plain = JoinPath(dir, "plain");
  ASSERT_TRUE(WriteFileAtomic(plain, "x").ok());
  // A missing file, a missing folder on the path, and a file where the
  // path needs a folder.
  for (const std::string& path : {JoinPath(dir, "absent"),
                                  JoinPath(JoinPath(dir, "no-such-dir"), "absent"),
                                  JoinPath(plain, "absent")}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(FileExists(path));
    base::Result<std::string> got = ReadFile(path);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(IsNotFound(got.error())) << got.error().message();
    EXPECT_NE(got.error().message().find(path), std::string::npos) << got.error().message();
    base::Error removed = RemoveFile(path);
    EXPECT_TRUE(IsNotFound(removed)) << removed.message();
  }
  // Any other failure is not "not found".
  base::Result<std::string> dir_read = ReadFile(dir);
  ASSERT_FALSE(dir_read.ok());
  EXPECT_FALSE(IsNotFound(dir_read.error())) << dir_read.error().message();
}

TEST(FilesTest, RemoveAndRename) {
  std::string dir = ScratchDir();
  std::string a = JoinPath(dir, "a"), b = JoinPath(dir, "b");
  ASSERT_TRUE(WriteFileAtomic(a, "A").ok());
  ASSERT_TRUE(WriteFileAtomic(b, "B").ok());
  ASSERT_TRUE(RenameFile(a, b).ok());  // replaces an existing target
  EXPECT_FALSE(FileExists(a));
  EXPECT_EQ(ReadFile(b).value_or("?"), "A");
  ASSERT_TRUE(RemoveFile(b).ok());
  EXPECT_FALSE(FileExists(b));
  EXPECT_TRUE(IsNotFound(RenameFile(a, b)));
}

TEST(FilesTest, FailedWriteLeavesTheOldContentAndNoTemporary) {
  std::string dir = ScratchDir();
  // A directory (with something in it) where the file should be: the
  // final rename fails after the temporary file was written.
  std::string path = JoinPath(dir, "state.json");
  fs::create_directory(path);
  ASSERT_TRUE(WriteFileAtomic(JoinPath(path, "inside"), "old").ok());
  base::Error err = WriteFileAtomic(path, "new");
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("rename " + path + ".tmp-"), std::string::npos) << err.message();
  EXPECT_EQ(ReadFile(JoinPath(path, "inside")).value_or("?"), "old");
  EXPECT_EQ(TemporariesOf(dir, "state.json"), std::vector<std::string>{});
  // A missing directory fails too.
  EXPECT_FALSE(WriteFileAtomic(JoinPath(JoinPath(dir, "missing"), "x"), "new").ok());
}

// Whatever sits at the names a write tries (another writer's temporary
// file, a directory, and natively links planted towards a file the writer
// could overwrite) is neither written through, nor replaced, nor removed:
// the write takes the next free name.
TEST(FilesTest, TakenTemporaryNamesAreLeftAlone) {
  const std::string dir = ScratchDir();
  const std::string path = JoinPath(dir, "state.json");
  const std::string victim = JoinPath(dir, "victim");
  const std::string elsewhere = JoinPath(dir, "created-through-a-link");
  ASSERT_TRUE(WriteFileAtomic(victim, "precious").ok());

  struct Planted {
    std::string suffix;
    std::function<void(const std::string&)> plant;
    std::function<void(const std::string&)> check;
  };
  auto other_writer = [](const std::string& at) { std::ofstream(at, std::ios::binary) << "x"; };
  std::vector<Planted> planted = {
#ifdef _WIN32
      {".tmp", other_writer,
       [](const std::string& at) { EXPECT_EQ(ReadFile(at).value_or("gone"), "x"); }},
#else
      // The name earlier versions wrote through, made a link to a file
      // only the writer (root) may change.
      {".tmp", [&](const std::string& at) { fs::create_symlink(victim, at); },
       [&](const std::string& at) { EXPECT_TRUE(fs::is_symlink(at)); }},
#endif
      {".tmp-00000000000000a1", other_writer,
       [](const std::string& at) { EXPECT_EQ(ReadFile(at).value_or("gone"), "x"); }},
      {".tmp-00000000000000a2", [](const std::string& at) { fs::create_directory(at); },
       [](const std::string& at) { EXPECT_TRUE(fs::is_directory(at)); }},
#ifndef _WIN32
      {".tmp-00000000000000a3", [&](const std::string& at) { fs::create_symlink(victim, at); },
       [&](const std::string& at) {
         EXPECT_TRUE(fs::is_symlink(at));
         EXPECT_EQ(fs::read_symlink(at).string(), victim);
       }},
      {".tmp-00000000000000a4", [&](const std::string& at) { fs::create_symlink(elsewhere, at); },
       [&](const std::string& at) { EXPECT_TRUE(fs::is_symlink(at)); }},
      {".tmp-00000000000000a5", [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
       [](const std::string& at) { EXPECT_TRUE(fs::is_fifo(at)); }},
#endif
  };
  for (const Planted& p : planted) p.plant(path + p.suffix);

  // The public call with its random names never meets the planted ones but
  // the first (the plain ".tmp" of earlier versions).
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  EXPECT_EQ(ReadFile(path).value_or("?"), "first");

  // Then a write made to try every planted name first.
  std::vector<std::string> tried;
  size_t next = 0;
  base::Error err = files_internal::WriteFileAtomicWith(path, "second", {}, [&] {
    std::string suffix = next < planted.size() ? planted[next++].suffix : ".tmp-00000000000000ff";
    tried.push_back(suffix);
    return suffix;
  });
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(tried.size(), planted.size() + 1);
  EXPECT_EQ(ReadFile(path).value_or("?"), "second");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(ReadFile(victim).value_or("?"), "precious");
  EXPECT_FALSE(fs::exists(elsewhere));
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.suffix);
    p.check(path + p.suffix);
  }
  EXPECT_FALSE(fs::exists(path + ".tmp-00000000000000ff"));

  // Every name taken: the write fails, names the last one tried and
  // removes nothing.
  err = files_internal::WriteFileAtomicWith(path, "third", {},
                                            [&] { return std::string(".tmp-00000000000000a1"); });
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("open " + path + ".tmp-00000000000000a1"), std::string::npos)
      << err.message();
  EXPECT_EQ(ReadFile(path).value_or("?"), "second");
  EXPECT_EQ(ReadFile(path + ".tmp-00000000000000a1").value_or("gone"), "x");
}

TEST(FilesTest, ConcurrentWritersNeverMixTheirContent) {
  std::string path = JoinPath(ScratchDir(), "state.json");
  std::vector<std::string> versions;
  for (char c : std::string("abcd")) versions.push_back(std::string(64 * 1024 + c, c));
  ASSERT_TRUE(WriteFileAtomic(path, versions[0]).ok());
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, failed_writes{0}, failed_reads{0};
  {
    std::vector<std::jthread> threads;
    for (const std::string& v : versions) {
      threads.emplace_back([&, v] {
        for (int i = 0; i < 25; ++i) {
          if (!WriteFileAtomic(path, v).ok()) failed_writes++;
        }
      });
    }
    std::jthread reader([&] {
      while (!stop) {
        base::Result<std::string> got = ReadFile(path);
        if (!got.ok()) {
          failed_reads++;
          continue;
        }
        bool whole = false;
        for (const std::string& v : versions) whole = whole || *got == v;
        if (!whole) bad++;
        // Readers of the agent's files read once in a while; one that
        // reopens the file without pause would starve a Windows rename.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    for (size_t i = 0; i < versions.size(); ++i) threads[i].join();
    stop = true;
  }
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed_writes.load(), 0);
  EXPECT_EQ(failed_reads.load(), 0);
}

#ifdef _WIN32
std::wstring DaclOf(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(win::Widen(path).c_str(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, nullptr,
                                   &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return L"";
  wchar_t* text = nullptr;
  EXPECT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
  std::wstring out = text ? text : L"";
  LocalFree(text);
  LocalFree(sd);
  return out;
}

// Whether this file system keeps a descriptor given at creation. Wine on a
// file system without extended attributes makes one up from the Unix mode
// instead.
bool KeepsDescriptors(const std::string& dir) {
  std::string probe = JoinPath(dir, "probe");
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;WD)", SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(win::Widen(probe).c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, 0, nullptr);
  LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  bool kept = DaclOf(probe) == L"D:P(A;;FA;;;WD)";
  DeleteFileW(win::Widen(probe).c_str());
  return kept;
}

TEST(FilesTest, SecretFileAdmitsOnlySystemAndAdministrators) {
  std::string dir = ScratchDir();
  if (!KeepsDescriptors(dir)) {
    GTEST_SKIP() << "this file system (Wine without extended attributes) keeps no descriptors";
  }
  std::string path = JoinPath(dir, "creds.dat");
  // A stale temporary file with the default descriptor must not pass its
  // descriptor on.
  ASSERT_TRUE(WriteFileAtomic(path + ".tmp", "x").ok());
  ASSERT_TRUE(WriteFileAtomic(path, "sealed", WriteOptions{.secret = true}).ok());
  EXPECT_EQ(DaclOf(path), L"D:P(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_EQ(ReadFile(path).value_or("?"), "sealed");
  ASSERT_TRUE(WriteFileAtomic(JoinPath(dir, "plain"), "x").ok());
  EXPECT_EQ(DaclOf(JoinPath(dir, "plain")).find(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)"), std::wstring::npos);
}
#else
TEST(FilesTest, ModeIsAppliedExactly) {
  std::string dir = ScratchDir();
  std::string path = JoinPath(dir, "creds.dat");
  // A stale temporary file with wider permissions must not pass them on.
  ASSERT_TRUE(WriteFileAtomic(path + ".tmp", "x", WriteOptions{.posix_mode = 0666}).ok());
  ASSERT_EQ(testing::PosixMode(path + ".tmp").value_or(0), 0666u);
  ASSERT_TRUE(WriteFileAtomic(path, "sealed", WriteOptions{.secret = true}).ok());
  EXPECT_EQ(testing::PosixMode(path).value_or(0), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "plain").ok());
  EXPECT_EQ(testing::PosixMode(path).value_or(0), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "shared", WriteOptions{.posix_mode = 0644}).ok());
  EXPECT_EQ(testing::PosixMode(path).value_or(0), 0644u);
}
#endif

}  // namespace
}  // namespace kestrom::platform
