#include "ports/ports.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/system/registry.h"
#include "testing/scratch_dir.h"

namespace kestrom::ports {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry_for_tests;
using Ports = std::vector<int64_t>;

TEST(PortsParseTest, DedupeInts) {
  struct Case {
    Ports in, want;
  } cases[] = {
      {{}, {}},
      {{3390, 3389, 3390}, {3389, 3390}},
      {{0, -1, 65536, 70000, 65535, 1}, {1, 65535}},
  };
  for (const Case& c : cases) EXPECT_EQ(dedupeInts(c.in), c.want);
}

TEST(PortsParseTest, ParsePortList) {
  struct Case {
    const char* in;
    Ports want;
  } cases[] = {
      {"", {}},
      {"1433, 1434", {1433, 1434}},
      {" 1434 ,,1433,1434 ", {1434, 1433, 1434}},
      {"0", {}},
      {"70000,65535", {65535}},
      {"14x33,1433", {1433}},
      {"+1433,-1", {1433}},
      {"99999999999999999999999,5", {5}},
      {"1 433", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePortList(c.in), c.want) << c.in;
}

TEST(PortsParseTest, ParseFTPPorts) {
  struct Case {
    const char* name;
    std::string in;
    Ports want;
  } cases[] = {
      {"web and ftp",
       "<bindings>\n  <binding protocol=\"http\" bindingInformation=\"*:80:\" />\n"
       "  <binding protocol=\"ftp\" bindingInformation=\"*:2121:\" />\n</bindings>",
       {2121}},
      {"single quotes are not recognised", "<binding protocol='ftp' bindingInformation=\"*:21:\"/>",
       {}},
      {"any case, attributes over lines",
       "<BINDING\n PROTOCOL=\"FTP\"\n BindingInformation = \"10.0.0.1: 990 :ftp.example\">", {990}},
      {"bindings element is not a binding", "<bindings protocol=\"ftp\" bindingInformation=\"*:21:\">",
       {}},
      {"duplicates and order", "<binding protocol=\"ftp\" bindingInformation=\"*:2121:\"/>"
                               "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"/>"
                               "<binding protocol=\"ftp\" bindingInformation=\"[::]:2121:\"/>",
       {21, 2121}},
      {"no port part", "<binding protocol=\"ftp\" bindingInformation=\"*\"/>", {}},
      {"port out of range", "<binding protocol=\"ftp\" bindingInformation=\"*:70000:\"/>", {}},
      {"unclosed tag", "<binding protocol=\"ftp\" bindingInformation=\"*:21:\"", {}},
      {"blank around the equals of protocol", "<binding protocol = \"ftp\" bindingInformation=\"*:21:\"/>",
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseFTPPorts(c.in), c.want) << c.name;
}

TEST(PortsParseTest, PortNumberString) {
  EXPECT_EQ(PortNumberString({3389, 3390}), "3389,3390");
  EXPECT_EQ(PortNumberString({21}), "21");
  EXPECT_EQ(PortNumberString({}), "");
}

// Detection against the registry: Wine's in the Windows build, the
// in-memory stand-in natively. The keys are the real ones, so the test only
// runs where they are scratch.
const std::string kWinStations = "System\\CurrentControlSet\\Control\\Terminal Server\\WinStations";
const std::string kInstances = "SOFTWARE\\Microsoft\\Microsoft SQL Server\\Instance Names\\SQL";
const std::string kSQL = "SOFTWARE\\Microsoft\\Microsoft SQL Server";

// Where 32-bit instances are registered, as the native view sees it.
const std::string kSQL32 = "SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft SQL Server";
const std::string kInstances32 = kSQL32 + "\\Instance Names\\SQL";

std::string Tcp(const std::string& id, const std::string& root = kSQL) {
  return root + "\\" + id + "\\MSSQLServer\\SuperSocketNetLib\\Tcp";
}

std::string IPAll(const std::string& id, const std::string& root = kSQL) {
  return Tcp(id, root) + "\\IPAll";
}

class PortsDetectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!reg::SystemKeysAreScratch()) GTEST_SKIP() << "would rewrite this machine's registry";
    Clear();
  }
  void TearDown() override {
    if (reg::SystemKeysAreScratch()) Clear();
  }
  void Clear() {
    ASSERT_TRUE(reg::DeleteTree(kWinStations).ok());
    ASSERT_TRUE(reg::DeleteTree(kSQL).ok());
    ASSERT_TRUE(reg::DeleteTree(kSQL32).ok());
  }
};

TEST_F(PortsDetectTest, RDPListeners) {
  ASSERT_TRUE(reg::WriteString(kWinStations + "\\Console", "WdName", "Console").ok());
  ASSERT_TRUE(reg::WriteDword(kWinStations + "\\RDP-Tcp", "PortNumber", 3390).ok());
  ASSERT_TRUE(reg::WriteQword(kWinStations + "\\RDP-Tcp2", "PortNumber", 3389).ok());
  ASSERT_TRUE(reg::WriteDword(kWinStations + "\\RDP-Tcp3", "PortNumber", 3390).ok());
  Map m = Detect();
  EXPECT_EQ(m["rdp"], (Detected{"rdp", {3389, 3390}, false}));
}

TEST_F(PortsDetectTest, RDPInvalidValuesFallBack) {
  struct Case {
    const char* name;
    std::function<base::Error(const std::string&)> write;
  } cases[] = {
      {"zero", [](const std::string& k) { return reg::WriteDword(k, "PortNumber", 0); }},
      {"70000", [](const std::string& k) { return reg::WriteDword(k, "PortNumber", 70000); }},
      {"huge qword",
       [](const std::string& k) { return reg::WriteQword(k, "PortNumber", 0x1'0000'0D3DULL); }},
      {"string", [](const std::string& k) { return reg::WriteString(k, "PortNumber", "3390"); }},
      {"binary",
       [](const std::string& k) { return reg::WriteBinary(k, "PortNumber", "\x3e\x0d\0\0"); }},
  };
  for (const Case& c : cases) {
    Clear();
    ASSERT_TRUE(c.write(kWinStations + "\\RDP-Tcp").ok()) << c.name;
    EXPECT_EQ(detectRDP(), (Detected{"rdp", {3389}, true})) << c.name;
  }
  Clear();
  EXPECT_EQ(detectRDP(), (Detected{"rdp", {3389}, true})) << "no WinStations key";
}

TEST_F(PortsDetectTest, SQLServerInstances) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool present;
    Detected want;
  } cases[] = {
      {"no instance list", [] {}, false, {}},
      {"empty instance list",
       [] { ASSERT_TRUE(reg::WriteDword(IPAll("X"), "Unrelated", 1).ok()); /* list key below */
            ASSERT_TRUE(reg::WriteDword(kInstances + "\\Sub", "x", 1).ok()); },
       false, {}},
      {"dynamic port only",
       [] {
         ASSERT_TRUE(reg::WriteString(kInstances, "MSSQLSERVER", "MSSQL16.MSSQLSERVER").ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL16.MSSQLSERVER"), "TcpPort", "").ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL16.MSSQLSERVER"), "TcpDynamicPorts", "49733").ok());
       },
       true, {"mssql", {49733}, false}},
      {"static list, dynamic 0",
       [] {
         ASSERT_TRUE(reg::WriteString(kInstances, "MSSQLSERVER", "MSSQL16.MSSQLSERVER").ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL16.MSSQLSERVER"), "TcpPort", "1434, 1433").ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL16.MSSQLSERVER"), "TcpDynamicPorts", "0").ok());
       },
       true, {"mssql", {1433, 1434}, false}},
      {"IPAll missing",
       [] { ASSERT_TRUE(reg::WriteString(kInstances, "SQLEXPRESS", "MSSQL16.SQLEXPRESS").ok()); },
       true, {"mssql", {1433}, true}},
      {"two instances, one id of the wrong type",
       [] {
         ASSERT_TRUE(reg::WriteDword(kInstances, "BROKEN", 5).ok());
         ASSERT_TRUE(reg::WriteString(kInstances, "EMPTY", "").ok());
         ASSERT_TRUE(reg::WriteString(kInstances, "B", "MSSQL16.B").ok());
         ASSERT_TRUE(reg::WriteDword(IPAll("MSSQL16.B"), "TcpPort", 1500).ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL16.B"), "TcpDynamicPorts", "51000,70000").ok());
       },
       true, {"mssql", {51000}, false}},
      {"Listen All off: the enabled IPn keys, not IPAll",
       [] {
         const std::string id = "MSSQL16.MSSQLSERVER";
         ASSERT_TRUE(reg::WriteString(kInstances, "MSSQLSERVER", id).ok());
         ASSERT_TRUE(reg::WriteDword(Tcp(id), "ListenOnAllIPs", 0).ok());
         ASSERT_TRUE(reg::WriteString(IPAll(id), "TcpPort", "1433").ok());
         ASSERT_TRUE(reg::WriteDword(Tcp(id) + "\\IP1", "Enabled", 1).ok());
         ASSERT_TRUE(reg::WriteString(Tcp(id) + "\\IP1", "TcpPort", "1533").ok());
         ASSERT_TRUE(reg::WriteString(Tcp(id) + "\\IP2", "TcpDynamicPorts", "50123").ok());
         ASSERT_TRUE(reg::WriteDword(Tcp(id) + "\\IP3", "Enabled", 0).ok());
         ASSERT_TRUE(reg::WriteString(Tcp(id) + "\\IP3", "TcpPort", "1633").ok());
         ASSERT_TRUE(reg::WriteString(Tcp(id) + "\\IPX", "TcpPort", "1733").ok());
       },
       true, {"mssql", {1533, 50123}, false}},
      {"Listen All on: IPAll only",
       [] {
         const std::string id = "MSSQL16.MSSQLSERVER";
         ASSERT_TRUE(reg::WriteString(kInstances, "MSSQLSERVER", id).ok());
         ASSERT_TRUE(reg::WriteDword(Tcp(id), "ListenOnAllIPs", 1).ok());
         ASSERT_TRUE(reg::WriteString(IPAll(id), "TcpPort", "1433").ok());
         ASSERT_TRUE(reg::WriteString(Tcp(id) + "\\IP1", "TcpPort", "1533").ok());
       },
       true, {"mssql", {1433}, false}},
      {"a 32-bit instance only",
       [] {
         ASSERT_TRUE(reg::WriteString(kInstances32, "SQLEXPRESS", "MSSQL12.SQLEXPRESS").ok());
         ASSERT_TRUE(
             reg::WriteString(IPAll("MSSQL12.SQLEXPRESS", kSQL32), "TcpDynamicPorts", "49200").ok());
       },
       true, {"mssql", {49200}, false}},
      {"64-bit and 32-bit instances",
       [] {
         ASSERT_TRUE(reg::WriteString(kInstances, "MSSQLSERVER", "MSSQL16.MSSQLSERVER").ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL16.MSSQLSERVER"), "TcpPort", "1433").ok());
         ASSERT_TRUE(reg::WriteString(kInstances32, "OLD", "MSSQL10.OLD").ok());
         ASSERT_TRUE(reg::WriteString(IPAll("MSSQL10.OLD", kSQL32), "TcpPort", "1435").ok());
       },
       true, {"mssql", {1433, 1435}, false}},
  };
  for (const Case& c : cases) {
    Clear();
    c.setup();
    Map m = Detect();
    ASSERT_EQ(m.count("mssql"), c.present ? 1u : 0u) << c.name;
    if (c.present) {
      EXPECT_EQ(m["mssql"], c.want) << c.name;
    }
    EXPECT_EQ(m.count("rdp"), 1u);
    EXPECT_EQ(m.count("ftp"), 1u);
  }
}

// WINDIR points detection at a folder of the test.
class PortsFTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    windir_ = (fs::path(::kestrom::testing::TestScratchDir()) / "windir").string();
    SetWindir(("WINDIR=" + windir_).c_str());
  }
  void TearDown() override { SetWindir("WINDIR="); }
  static void SetWindir(const char* assignment) {
    // putenv keeps the pointer: the text must outlive its use.
    static std::string text;
    text = assignment;
    putenv(text.data());
  }
  void WriteConfig(const std::string& content) {
    fs::path dir = fs::path(windir_) / "System32" / "inetsrv" / "config";
    fs::create_directories(dir);
    std::ofstream(dir / "applicationHost.config", std::ios::binary) << content;
  }
  std::string windir_;
};

TEST_F(PortsFTPTest, ReadsTheConfigurationUnderWindir) {
  EXPECT_EQ(ftpConfigPath(), (fs::path(windir_) / "System32" / "inetsrv" / "config" /
                              "applicationHost.config").string());
  EXPECT_EQ(detectFTP(), (Detected{"ftp", {21}, true})) << "no file";
  WriteConfig("<site><bindings><binding protocol=\"http\" bindingInformation=\"*:80:\" />"
              "<binding protocol=\"ftp\" bindingInformation=\"*:2121:\" /></bindings></site>");
  EXPECT_EQ(Detect()["ftp"], (Detected{"ftp", {2121}, false}));
  auto sp = servicePortsMap();
  EXPECT_EQ(sp["ftp"], Ports{2121});
  EXPECT_EQ(sp.count("rdp"), 1u);
}

TEST_F(PortsFTPTest, JunkFallsBack) {
  // 10 MB without a usable binding: one open tag that never closes, and a
  // long run of almost-matches.
  std::string junk = "<binding protocol=\"ftp\" bindingInformation=\"*:";
  junk += std::string(5'000'000, 'a');
  std::string almost;
  for (int i = 0; i < 200'000; ++i) almost += "<bindingx <BiNdInG";
  WriteConfig(almost + junk);
  EXPECT_EQ(detectFTP(), (Detected{"ftp", {21}, true}));
}

TEST(PortsDefaultTest, UnsetWindirMeansCWindows) {
  static char unset[] = "WINDIR=";
  putenv(unset);
  std::string path = ftpConfigPath();
  EXPECT_EQ(path.rfind("C:\\Windows", 0), 0u) << path;
  EXPECT_NE(path.find("applicationHost.config"), std::string::npos);
}

}  // namespace
}  // namespace kestrom::ports
