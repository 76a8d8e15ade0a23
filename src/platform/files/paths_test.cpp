#include "platform/files/paths.h"

#include <gtest/gtest.h>

namespace kestrom::platform {
namespace {

TEST(FullPathTest, ResolvesDotSegments) {
#ifdef _WIN32
  const char* base = R"(C:\Program Files\Brakmor)";
  EXPECT_EQ(FullPath(R"(C:\Program Files\Brakmor\kestrom.exe)"), std::string(base) + R"(\kestrom.exe)");
  EXPECT_EQ(FullPath(R"(C:\Program Files\Brakmor\x\..\kestrom.exe)"), std::string(base) + R"(\kestrom.exe)");
  EXPECT_EQ(FullPath(R"(C:/Program Files/Brakmor/./kestrom.exe)"), std::string(base) + R"(\kestrom.exe)");
  EXPECT_EQ(FullPath(R"(C:\Program Files\Brakmor\..\..\Windows\win.ini)"), R"(C:\Windows\win.ini)");
  EXPECT_TRUE(PathsEqual(R"(C:\Program Files\Brakmor)", R"(c:\PROGRAM FILES\brakmor)"));
  EXPECT_FALSE(PathsEqual(R"(C:\Program Files\Brakmor)", R"(C:\Program Files\Brakmor2)"));
#else
  EXPECT_EQ(FullPath("/opt/brakmor/kestrom"), "/opt/brakmor/kestrom");
  EXPECT_EQ(FullPath("/opt/brakmor/x/../kestrom"), "/opt/brakmor/kestrom");
  EXPECT_EQ(FullPath("/opt//brakmor/./kestrom"), "/opt/brakmor/kestrom");
  EXPECT_EQ(FullPath("/opt/brakmor/../../../etc/passwd"), "/etc/passwd");
  EXPECT_EQ(FullPath("/.."), "/");
  EXPECT_TRUE(PathsEqual("/opt/brakmor", "/opt/brakmor"));
  EXPECT_FALSE(PathsEqual("/opt/brakmor", "/opt/Brakmor"));
#endif
  EXPECT_EQ(FullPath(""), "");
  // Relative paths are taken from the working directory.
  std::string rel = FullPath("a.txt");
  EXPECT_FALSE(rel.empty());
  EXPECT_NE(rel, "a.txt");
}

}  // namespace
}  // namespace kestrom::platform
