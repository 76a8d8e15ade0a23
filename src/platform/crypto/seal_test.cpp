// Contract of machine sealing, run in both builds: under Wine the real
// DPAPI calls, natively the AES-GCM stand-in with a scratch machine key.
#include "platform/crypto/seal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/util.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "testing/fileaccess/file_access.h"
#include "testing/scratch_dir.h"

namespace kestrom::platform {
namespace {

namespace fs = std::filesystem;

class SealTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kestrom::testing::TestScratchDir();
    // The key's directory does not exist yet: Seal creates it.
    SetMachineKeyPath(JoinPath(JoinPath(dir_, "keydir"), "machine.key"));
  }
  void TearDown() override { SetMachineKeyPath(""); }

  std::string dir_;
};

TEST_F(SealTest, RoundTrip) {
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  for (const std::string& data :
       {std::string("x"),
        std::string(R"({"agent_id":"a1","agent_key":"very-secret-agent-key"})"), binary,
        base::RandomBytes(1 << 20)}) {
    SCOPED_TRACE(data.size());
    base::Result<std::string> sealed = Seal(data);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    if (data.size() > 4) {
      EXPECT_EQ(sealed->find(data), std::string::npos);
    }
    base::Result<std::string> opened = Unseal(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, data);
  }
}

TEST_F(SealTest, EmptyDataRoundTripsOrFailsCleanly) {
  // Wine's DPAPI refuses empty input ("Invalid data"); Windows and the
  // stand-in seal it. Credentials are never empty, so either is fine, but a
  // success must give the empty text back.
  base::Result<std::string> sealed = Seal("");
#ifndef _WIN32
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
#endif
  if (sealed.ok()) {
    base::Result<std::string> opened = Unseal(*sealed);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, "");
  } else {
    EXPECT_FALSE(sealed.error().message().empty());
  }
}

TEST_F(SealTest, SealingTwiceGivesDifferentBytes) {
  base::Result<std::string> a = Seal("same"), b = Seal("same");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST_F(SealTest, DamagedDataFailsToUnseal) {
  base::Result<std::string> sealed = Seal("agent_key=very-secret-agent-key");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  const std::string& s = *sealed;
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"random bytes", base::RandomBytes(s.size())},
      {"truncated", s.substr(0, s.size() - 1)},
      {"first half", s.substr(0, s.size() / 2)},
  };
#ifndef _WIN32
  // Every part of the stand-in's output is authenticated. (Wine's DPAPI
  // does not notice every change, e.g. an appended byte, so these cases are
  // left to the stand-in.)
  cases.push_back({"appended byte", s + "x"});
  for (size_t pos : {size_t{0}, size_t{5}, s.size() / 2, s.size() - 20, s.size() - 1}) {
    std::string flipped = s;
    flipped[pos] = static_cast<char>(flipped[pos] ^ 0x01);
    cases.push_back({"bit flipped at " + std::to_string(pos), flipped});
  }
#endif
  for (const auto& [name, data] : cases) {
    base::Result<std::string> opened = Unseal(data);
    EXPECT_FALSE(opened.ok()) << name;
    if (!opened.ok()) {
      EXPECT_FALSE(opened.error().message().empty()) << name;
    }
  }
}

#ifndef _WIN32
TEST_F(SealTest, MachineKeyIsCreatedOnceAndRootOnly) {
  const std::string key_path = MachineKeyPath();
  EXPECT_FALSE(FileExists(key_path));
  base::Result<std::string> sealed = Seal("x");
  ASSERT_TRUE(sealed.ok()) << sealed.error().message();
  base::Result<std::string> key = ReadFile(key_path);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 32u);
  EXPECT_EQ(testing::PosixMode(key_path).value_or(0), 0600u);
  EXPECT_EQ(testing::PosixMode(JoinPath(dir_, "keydir")).value_or(0), 0700u);
  ASSERT_TRUE(Seal("y").ok());
  EXPECT_EQ(ReadFile(key_path).value_or(""), *key);  // never replaced
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(JoinPath(dir_, "keydir"))) files++;
  EXPECT_EQ(files, 1u);  // no staging files left behind
}

TEST_F(SealTest, DataSealedUnderAnotherKeyFailsClearly) {
  base::Result<std::string> sealed = Seal("secret");
  ASSERT_TRUE(sealed.ok());
  SetMachineKeyPath(JoinPath(dir_, "other.key"));
  ASSERT_TRUE(Seal("make the other key").ok());
  base::Result<std::string> opened = Unseal(*sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(),
            "unseal: data was altered or sealed under another machine key");
}

TEST_F(SealTest, UnsealNeverCreatesAKey) {
  base::Result<std::string> sealed = Seal("secret");
  ASSERT_TRUE(sealed.ok());
  SetMachineKeyPath(JoinPath(dir_, "absent.key"));
  base::Result<std::string> opened = Unseal(*sealed);
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(IsNotFound(opened.error())) << opened.error().message();
  EXPECT_FALSE(FileExists(JoinPath(dir_, "absent.key")));
}

TEST_F(SealTest, KeyOfTheWrongSizeIsRefused) {
  ASSERT_TRUE(fs::create_directories(JoinPath(dir_, "keydir")));
  ASSERT_TRUE(WriteFileAtomic(MachineKeyPath(), "short").ok());
  base::Result<std::string> sealed = Seal("x");
  ASSERT_FALSE(sealed.ok());
  EXPECT_EQ(sealed.error().message(),
            "seal: machine key " + MachineKeyPath() + ": holds 5 bytes instead of 32");
}

// A key that others could have written or swapped, or that sits in a
// folder they can write to, is refused with a clear error, both when
// sealing and when unsealing, and no key is ever created in such a folder.
TEST_F(SealTest, UntrustedKeyOrFolderIsRefused) {
  const std::string folder = JoinPath(dir_, "keydir");
  const std::string key_path = MachineKeyPath();
  const std::string real_key = JoinPath(dir_, "real.key");
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string name;
    bool needs_root;
    std::function<void()> arrange;
    std::string error;  // after "seal: " / "unseal: "
  };
  std::vector<Case> cases = {
      {"key writable by the group", false, [&] { fs::permissions(key_path, fs::perms(0620)); },
       "machine key: file " + key_path + " is writable by other users (mode 0620)"},
      {"key writable by everybody", false, [&] { fs::permissions(key_path, fs::perms(0602)); },
       "machine key: file " + key_path + " is writable by other users (mode 0602)"},
      {"key owned by another user", true, [&] { ASSERT_EQ(::chown(key_path.c_str(), 4242, 0), 0); },
       "machine key: file " + key_path + " is owned by uid 4242, not by root or this user"},
      {"key is a link", false,
       [&] {
         fs::rename(key_path, real_key);
         fs::create_symlink(real_key, key_path);
       },
       "machine key: " + key_path + " is a symbolic link"},
      {"key is a folder", false,
       [&] {
         fs::remove(key_path);
         fs::create_directory(key_path);
       },
       "machine key: " + key_path + " is not a regular file"},
      {"folder writable by everybody", false,
       [&] { fs::permissions(folder, fs::perms(0777)); },
       "machine key: folder " + folder + " is writable by other users (mode 0777)"},
      {"folder like /tmp", false, [&] { fs::permissions(folder, fs::perms(01777)); },
       "machine key: folder " + folder + " is writable by other users (mode 1777)"},
      {"folder owned by another user", true, [&] { ASSERT_EQ(::chown(folder.c_str(), 4242, 0), 0); },
       "machine key: folder " + folder + " is owned by uid 4242, not by root or this user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !root) continue;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    base::Result<std::string> sealed = Seal("secret");
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    c.arrange();
    base::Result<std::string> again = Seal("more");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message(), "seal: " + c.error);
    base::Result<std::string> opened = Unseal(*sealed);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error().message(), "unseal: " + c.error);
  }

  // No key is made in a folder others can write to.
  fs::remove_all(dir_);
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0777));
  EXPECT_FALSE(Seal("x").ok());
  EXPECT_FALSE(FileExists(key_path));
}
#endif

}  // namespace
}  // namespace kestrom::platform
