// Contract of the whole-file helpers, run in both builds (under Wine for
// the Windows one).
#include "platform/files.h"

#include <gtest/gtest.h>

#include <atomic>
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
#endif

#include "base/util.h"
#include "platform/paths.h"

namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;

// A fresh, empty directory for one test, below the test's working folder.
std::string ScratchDir() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  fs::path dir = fs::current_path() / "files" / (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

#ifndef _WIN32
unsigned ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}
#endif

TEST(FilesTest, WriteReplacesWholeContentAndLeavesNoTemporary) {
  std::string path = JoinPath(ScratchDir(), "state.json");
  for (const std::string& content : {std::string("first version, longer than the next"),
                                     std::string("second"), std::string(),
                                     std::string("\0\xff binary\r\n", 11)}) {
    ASSERT_TRUE(WriteFileAtomic(path, content).ok());
    base::Result<std::string> got = ReadFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, content);
    EXPECT_FALSE(FileExists(path + ".tmp"));
  }
}

TEST(FilesTest, MissingFilesAreRecognisable) {
  std::string dir = ScratchDir();
  for (const std::string& path :
       {JoinPath(dir, "absent"), JoinPath(JoinPath(dir, "no-such-dir"), "absent")}) {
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

TEST(FilesTest, FailedWriteLeavesTheOldContent) {
  std::string dir = ScratchDir();
  std::string path = JoinPath(dir, "state.json");
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  // A directory where the temporary file must go makes the write fail
  // before the target is touched.
  fs::create_directory(path + ".tmp");
  base::Error err = WriteFileAtomic(path, "new");
  EXPECT_FALSE(err.ok());
  EXPECT_EQ(ReadFile(path).value_or("?"), "old");
  // A missing directory fails too.
  EXPECT_FALSE(WriteFileAtomic(JoinPath(JoinPath(dir, "missing"), "x"), "new").ok());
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
  ASSERT_EQ(ModeOf(path + ".tmp"), 0666u);
  ASSERT_TRUE(WriteFileAtomic(path, "sealed", WriteOptions{.secret = true}).ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "plain").ok());
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "shared", WriteOptions{.posix_mode = 0644}).ok());
  EXPECT_EQ(ModeOf(path), 0644u);
}
#endif

}  // namespace
}  // namespace kestrom::platform
