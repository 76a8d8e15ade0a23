// Run in both builds: under Wine with the real DPAPI, natively with the
// AES-GCM stand-in under a scratch machine key.
#include "secret/secret.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/util.h"
#include "platform/crypto/seal.h"
#include "platform/files/files.h"
#include "platform/files/paths.h"
#include "testing/fileaccess/file_access.h"
#include "testing/scratch_dir.h"

namespace kestrom::secret {
namespace {

namespace fs = std::filesystem;

class SecretTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = ::kestrom::testing::TestScratchDir();
    platform::SetMachineKeyPath(platform::JoinPath(dir_, "machine.key"));
    path_ = platform::JoinPath(dir_, kCredsFileName);
  }
  void TearDown() override { platform::SetMachineKeyPath(""); }

  std::string Bytes() { return platform::ReadFile(path_).value_or("<missing>"); }

  std::string dir_, path_;
};

Creds Full() {
  return Creds{"agent-7f3a", "k3y-0f-the-agent-do-not-leak", "https://cp.example.test",
               std::string(64, 'a'), "fp-1234"};
}

TEST_F(SecretTest, EncodingHasEveryKeyInOrder) {
  EXPECT_EQ(EncodeCreds(Creds{"a", "", "u", "", "m"}),
            R"({"agent_id":"a","agent_key":"","base_url":"u","server_pub_hex":"","machine_fp":"m"})");
  base::Result<Creds> c = DecodeCreds(R"({"AGENT_ID":"a","extra":1,"base_url":"u"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, (Creds{"a", "", "u", "", ""}));
  for (const char* bad : {"{", "", "[]", R"({"agent_id":5})"}) {
    EXPECT_FALSE(DecodeCreds(bad).ok()) << bad;
  }
}

TEST_F(SecretTest, SaveThenLoadAndNothingInClearText) {
  Store store(path_);
  ASSERT_TRUE(store.Save(Full()).ok());
  base::Result<Creds> back = Store(path_).Load();
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, Full());
  std::string bytes = Bytes();
  EXPECT_EQ(bytes.find(Full().AgentKey), std::string::npos);
  EXPECT_EQ(bytes.find("agent_key"), std::string::npos);
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path_).parent_path())) {
    EXPECT_FALSE(platform::IsTemporaryOf(entry.path().filename().string(), kCredsFileName))
        << entry.path();
  }
  // The file is exactly the sealed JSON.
  base::Result<std::string> plain = Unseal(bytes);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, EncodeCreds(Full()));
}

TEST_F(SecretTest, EmptyAgentIDIsRefusedAndNothingIsWritten) {
  Store store(path_);
  Creds no_id = Full();
  no_id.AgentID = "";
  base::Error err = store.Save(no_id);
  EXPECT_EQ(err.message(), "refusing to persist empty credentials");
  EXPECT_FALSE(store.Present());

  ASSERT_TRUE(store.Save(Full()).ok());
  std::string before = Bytes();
  EXPECT_EQ(store.Save(Creds{}).message(), "refusing to persist empty credentials");
  EXPECT_EQ(Bytes(), before);
}

TEST_F(SecretTest, ClearIsIdempotent) {
  Store store(path_);
  EXPECT_TRUE(store.Clear().ok());  // nothing there
  ASSERT_TRUE(store.Save(Full()).ok());
  EXPECT_TRUE(store.Present());
  EXPECT_TRUE(store.Clear().ok());
  EXPECT_FALSE(store.Present());
  EXPECT_TRUE(store.Clear().ok());
  base::Result<Creds> c = store.Load();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(*c, Creds{});
}

TEST_F(SecretTest, EnrolledNeedsIDAndBaseURLOnly) {
  struct Case {
    Creds c;
    bool enrolled;
  };
  for (const Case& k : std::vector<Case>{
           {Creds{"id", "", "https://cp", "", ""}, true},
           {Creds{"id", "key", "https://cp", "", ""}, true},
           {Creds{"id", "key", "", "", ""}, false},
           {Creds{"", "key", "https://cp", "", ""}, false},
       }) {
    EXPECT_EQ(k.c.Enrolled(), k.enrolled) << EncodeCreds(k.c);
  }
}

TEST_F(SecretTest, UnusableFileIsUnknownState) {
  // Random bytes, a sealed text that is not JSON, and sealed JSON of the
  // wrong shape all exist but cannot be used.
  std::vector<std::pair<std::string, std::string>> cases = {{"random bytes", base::RandomBytes(300)}};
  for (const char* inner : {"not json", R"({"agent_id": 1})", "[]"}) {
    base::Result<std::string> sealed = Seal(inner);
    ASSERT_TRUE(sealed.ok()) << sealed.error().message();
    cases.push_back({inner, *sealed});
  }
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(platform::WriteFileAtomic(path_, bytes).ok());
    Store store(path_);
    base::Result<Creds> c = store.Load();
    EXPECT_FALSE(c.ok());
    EXPECT_TRUE(store.Present());
    EXPECT_EQ(EnrollmentState(dir_), (EnrollmentStatus{false, false}));
    EXPECT_FALSE(EverEnrolledMarked(dir_));
  }
}

TEST_F(SecretTest, MarkerFollowsTheFirstValidCredentialsAndOutlivesThem) {
  Store store(path_);
  EXPECT_EQ(EnrollmentState(dir_), (EnrollmentStatus{false, true}));  // no file: known
  EXPECT_FALSE(EverEnrolledMarked(dir_));

  // Credentials without a base URL are not enrolled and leave no marker.
  ASSERT_TRUE(store.Save(Creds{"id", "key", "", "", ""}).ok());
  EXPECT_EQ(EnrollmentState(dir_), (EnrollmentStatus{false, true}));
  EXPECT_FALSE(EverEnrolledMarked(dir_));

  ASSERT_TRUE(store.Save(Full()).ok());
  EXPECT_EQ(EnrollmentState(dir_), (EnrollmentStatus{true, true}));
  EXPECT_TRUE(EverEnrolledMarked(dir_));
  EXPECT_EQ(EverEnrolledPath(dir_), platform::JoinPath(dir_, "enrolled.marker"));
  EXPECT_EQ(platform::ReadFile(EverEnrolledPath(dir_)).value_or("?"), "");

  ASSERT_TRUE(store.Clear().ok());
  EXPECT_EQ(EnrollmentState(dir_), (EnrollmentStatus{false, true}));
  EXPECT_TRUE(EverEnrolledMarked(dir_));
  MarkEverEnrolled(dir_);  // already there: nothing changes
  EXPECT_TRUE(EverEnrolledMarked(dir_));
}

TEST_F(SecretTest, FilesAreOwnerOnly) {
  ASSERT_TRUE(Store(path_).Save(Full()).ok());
  ASSERT_EQ(EnrollmentState(dir_), (EnrollmentStatus{true, true}));
  // The credentials: mode 0600, or LocalSystem and Administrators only
  // (where the file system keeps descriptors at all).
  if (testing::AccessKept(dir_)) {
    EXPECT_TRUE(testing::OwnerOnly(path_));
  }
  // The POSIX stand-in (it has a machine key file) writes the marker and
  // the key 0600 as well.
  if (!platform::MachineKeyPath().empty()) {
    for (const std::string& p : {path_, EverEnrolledPath(dir_), platform::MachineKeyPath()}) {
      std::optional<unsigned> mode = testing::PosixMode(p);
      ASSERT_TRUE(mode.has_value()) << p;
      EXPECT_EQ(*mode, 0600u) << p;
    }
  }
}

// The stand-in's "another machine": the same file under a different
// machine key.
TEST_F(SecretTest, CredentialsFromAnotherMachineDoNotOpen) {
  if (platform::MachineKeyPath().empty()) GTEST_SKIP() << "DPAPI: the machine key is not a file";
  ASSERT_TRUE(Store(path_).Save(Full()).ok());
  platform::SetMachineKeyPath(platform::JoinPath(dir_, "other-machine.key"));
  ASSERT_TRUE(Seal("x").ok());  // creates the other key
  Store store(path_);
  base::Result<Creds> c = store.Load();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "unseal: data was altered or sealed under another machine key");
  EXPECT_EQ(EnrollmentState(dir_), (EnrollmentStatus{false, false}));
}

}  // namespace
}  // namespace kestrom::secret
