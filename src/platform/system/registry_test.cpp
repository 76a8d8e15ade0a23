// Contract of the registry reader, run in both builds: against Wine's
// registry in the Windows build, against the in-memory stand-in natively.
#include "platform/system/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kestrom::platform {
namespace {

namespace w = registry_for_tests;

const std::string kRoot = "SOFTWARE\\KestromTest\\RegistryContract";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(w::DeleteTree(kRoot).ok()); }
  void TearDown() override { EXPECT_TRUE(w::DeleteTree(kRoot).ok()); }
};

TEST_F(RegistryTest, ReadsWhatWasWritten) {
  ASSERT_TRUE(w::WriteString(kRoot, "Name", "caf\xc3\xa9 \xd0\x90").ok());
  ASSERT_TRUE(w::WriteDword(kRoot, "Port", 3390).ok());
  ASSERT_TRUE(w::WriteQword(kRoot, "Big", 0x1'0000'0005ULL).ok());
  ASSERT_TRUE(w::WriteString(kRoot + "\\Sub1", "x", "1").ok());
  ASSERT_TRUE(w::WriteString(kRoot + "\\Sub2", "x", "2").ok());

  auto s = RegistryReadString(kRoot, "Name");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, "caf\xc3\xa9 \xd0\x90");
  // Names compare without regard to case, as in Windows.
  EXPECT_EQ(RegistryReadString("software\\kestromtest\\registrycontract", "NAME").value_or("?"), *s);

  EXPECT_EQ(RegistryReadInteger(kRoot, "Port").value_or(0), 3390u);
  EXPECT_EQ(RegistryReadInteger(kRoot, "Big").value_or(0), 0x1'0000'0005ULL);

  auto subs = RegistrySubKeyNames(kRoot);
  ASSERT_TRUE(subs.ok()) << subs.error().message();
  std::vector<std::string> sorted = *subs;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Sub1", "Sub2"}));

  auto values = RegistryValueNames(kRoot);
  ASSERT_TRUE(values.ok()) << values.error().message();
  sorted = *values;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"Big", "Name", "Port"}));
}

TEST_F(RegistryTest, WrongTypesAreErrorsNotConversions) {
  ASSERT_TRUE(w::WriteString(kRoot, "Text", "3389").ok());
  ASSERT_TRUE(w::WriteDword(kRoot, "Number", 7).ok());
  ASSERT_TRUE(w::WriteBinary(kRoot, "Blob", std::string("\x01\x02\x03\x04", 4)).ok());

  auto i = RegistryReadInteger(kRoot, "Text");
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error().message(), "registry: value \"Text\" has type 1");
  EXPECT_FALSE(IsRegistryNotFound(i.error()));
  EXPECT_FALSE(RegistryReadString(kRoot, "Number").ok());
  EXPECT_FALSE(RegistryReadInteger(kRoot, "Blob").ok());
  EXPECT_FALSE(RegistryReadString(kRoot, "Blob").ok());
  EXPECT_FALSE(RegistryReadMultiString(kRoot, "Text").ok());
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  ASSERT_TRUE(w::WriteDword(kRoot, "Present", 1).ok());
  auto missing_value = RegistryReadInteger(kRoot, "Absent");
  ASSERT_FALSE(missing_value.ok());
  EXPECT_TRUE(IsRegistryNotFound(missing_value.error())) << missing_value.error().message();

  auto missing_key = RegistrySubKeyNames(kRoot + "\\Nope");
  ASSERT_FALSE(missing_key.ok());
  EXPECT_TRUE(IsRegistryNotFound(missing_key.error()));
  EXPECT_TRUE(IsRegistryNotFound(RegistryValueNames(kRoot + "\\Nope").error()));
  EXPECT_TRUE(IsRegistryNotFound(RegistryReadString(kRoot + "\\Nope", "x").error()));

  ASSERT_TRUE(w::DeleteTree(kRoot).ok());
  EXPECT_TRUE(IsRegistryNotFound(RegistryReadInteger(kRoot, "Present").error()));
}

// The writers the agent registers itself with: the roots are kept apart, an
// expandable string stays unexpanded and keeps its type, deleting a value
// leaves its neighbours.
TEST(RegistryWriterTest, RootsTypesAndDeletes) {
  const std::string key = "Software\\KestromTest\\Writers";
  ASSERT_TRUE(RegistryDeleteTree(RegistryRoot::kCurrentUser, key).ok());
  ASSERT_TRUE(RegistryDeleteTree(RegistryRoot::kLocalMachine, key).ok());

  const std::string data = "\"C:\\Program Files\\Br\xc3\xa4k & 100%\\kestrom.exe\" --tray";
  ASSERT_TRUE(RegistrySetString(RegistryRoot::kCurrentUser, key, "Plain", data).ok());
  ASSERT_TRUE(
      RegistrySetString(RegistryRoot::kCurrentUser, key, "Expand", "%SystemRoot%\\x", true).ok());
  ASSERT_TRUE(RegistrySetDword(RegistryRoot::kCurrentUser, key, "Number", 7).ok());

  EXPECT_EQ(RegistryReadStringIn(RegistryRoot::kCurrentUser, key, "Plain").value_or("?"), data);
  EXPECT_EQ(RegistryValueType(RegistryRoot::kCurrentUser, key, "Plain").value_or(0), 1u);
  EXPECT_EQ(RegistryReadStringIn(RegistryRoot::kCurrentUser, key, "Expand").value_or("?"),
            "%SystemRoot%\\x");
  EXPECT_EQ(RegistryValueType(RegistryRoot::kCurrentUser, key, "Expand").value_or(0), 2u);
  EXPECT_EQ(RegistryReadIntegerIn(RegistryRoot::kCurrentUser, key, "Number").value_or(0), 7u);
  // The other root does not see the values.
  EXPECT_TRUE(IsRegistryNotFound(
      RegistryReadStringIn(RegistryRoot::kLocalMachine, key, "Plain").error()));

  ASSERT_TRUE(RegistryDeleteValue(RegistryRoot::kCurrentUser, key, "Plain").ok());
  EXPECT_TRUE(IsRegistryNotFound(
      RegistryReadStringIn(RegistryRoot::kCurrentUser, key, "Plain").error()));
  EXPECT_TRUE(RegistryReadStringIn(RegistryRoot::kCurrentUser, key, "Expand").ok());
  EXPECT_TRUE(
      IsRegistryNotFound(RegistryDeleteValue(RegistryRoot::kCurrentUser, key, "Plain")));

  ASSERT_TRUE(RegistryDeleteTree(RegistryRoot::kCurrentUser, key).ok());
  EXPECT_TRUE(RegistryDeleteTree(RegistryRoot::kCurrentUser, key).ok());  // already gone
  EXPECT_TRUE(IsRegistryNotFound(
      RegistryReadIntegerIn(RegistryRoot::kCurrentUser, key, "Number").error()));
}

TEST(RegistryWriterTest, EventLogSourceRoundTrip) {
  const std::string source = "KestromTestSource";
  const std::string key = std::string(kApplicationLogKey) + "\\" + source;
  const std::string file = "%SystemRoot%\\System32\\EventCreate.exe";
  ASSERT_TRUE(RemoveEventLogSource(source).ok());
  for (int round = 0; round < 2; ++round) {  // registering again is no error
    base::Error err = RegisterEventLogSource(source, file);
    ASSERT_TRUE(err.ok()) << err.message();
  }
  EXPECT_EQ(RegistryReadString(key, "EventMessageFile").value_or("?"), file);
  EXPECT_EQ(RegistryValueType(RegistryRoot::kLocalMachine, key, "EventMessageFile").value_or(0),
            2u);
  EXPECT_EQ(RegistryReadInteger(key, "TypesSupported").value_or(0), 7u);

  ASSERT_TRUE(RemoveEventLogSource(source).ok());
  EXPECT_TRUE(IsRegistryNotFound(RegistryReadString(key, "EventMessageFile").error()));
  EXPECT_TRUE(RemoveEventLogSource(source).ok());
  // A name that would climb into or out of the log's key is refused.
  EXPECT_FALSE(RegisterEventLogSource("..\\Security", file).ok());
  EXPECT_FALSE(RemoveEventLogSource("").ok());
}

#ifndef _WIN32
// The POSIX stand-in seeded from a file (what KESTROM_REGISTRY_FILE names):
// what it reads, and the files it refuses (the registry then stays as it
// was).
class RegistrySeedTest : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() / ("kestrom-registry-seed-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    RegistryTest::TearDown();
  }
  std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(RegistrySeedTest, ReadsKeysStringsAndNumbers) {
  std::string path = Write("seed.reg",
                           "; SQL Server, as the detection reads it\n"
                           "[" + kRoot + "\\Instance Names\\SQL]\n"
                           "\"MSSQLSERVER\"=\"MSSQL16.MSSQLSERVER\"\n"
                           "\r\n"
                           "[" + kRoot + "\\Tcp]\n"
                           "\"TcpPort\"=\"1433,14330\"\n"
                           "\"Quoted \\\"name\\\"\"=\"back\\\\slash\"\n"
                           "\"Port\"=dword:00000d3d\n"
                           "\"Big\"=qword:0000000100000000\n");
  base::Error err = w::SeedFromFile(path);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(RegistryValueNames(kRoot + "\\Instance Names\\SQL").value_or(std::vector<std::string>{}),
            std::vector<std::string>{"MSSQLSERVER"});
  EXPECT_EQ(RegistryReadString(kRoot + "\\instance names\\sql", "mssqlserver").value_or(""),
            "MSSQL16.MSSQLSERVER");
  EXPECT_EQ(RegistryReadString(kRoot + "\\Tcp", "TcpPort").value_or(""), "1433,14330");
  EXPECT_EQ(RegistryReadString(kRoot + "\\Tcp", "Quoted \"name\"").value_or(""), "back\\slash");
  EXPECT_EQ(RegistryReadInteger(kRoot + "\\Tcp", "Port").value_or(0), 3389u);
  EXPECT_EQ(RegistryReadInteger(kRoot + "\\Tcp", "Big").value_or(0), 1ull << 32);
}

TEST_F(RegistrySeedTest, RefusedFilesChangeNothing) {
  const std::string good = "[" + kRoot + "]\n\"A\"=\"1\"\n";
  struct Case {
    const char* name;
    std::string path;
  };
  std::string big = "[" + kRoot + "]\n";
  while (big.size() <= (1u << 20)) big += "; padding padding padding padding padding padding\n";
  std::string link = (dir_ / "link.reg").string();
  ASSERT_EQ(symlink(Write("target.reg", good).c_str(), link.c_str()), 0);
  const std::vector<Case> cases = {
      {"writable by others", Write("other.reg", good, 0602)},
      {"writable by the group", Write("group.reg", good, 0620)},
      {"larger than 1 MiB", Write("big.reg", big)},
      {"a symbolic link", link},
      {"a directory", dir_.string()},
      {"missing", (dir_ / "missing.reg").string()},
      {"a value before any key", Write("nokey.reg", "\"A\"=\"1\"\n")},
      {"an unknown value type", Write("type.reg", good + "\"B\"=hex:01,02\n")},
      {"a cut-off string", Write("cut.reg", good + "\"B\"=\"open\n")},
      {"a dword too long", Write("long.reg", good + "\"B\"=dword:123456789\n")},
      {"a bad key line", Write("key.reg", "[" + kRoot + "\n")},
      {"text after the value", Write("after.reg", good + "\"B\"=\"x\" junk\n")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(w::SeedFromFile(c.path).ok()) << c.name;
    EXPECT_TRUE(IsRegistryNotFound(RegistryReadString(kRoot, "A").error())) << c.name;
  }
}
#endif

}  // namespace
}  // namespace kestrom::platform
