// Shell shortcuts written and read back through the shell-link interface
// (Wine's shell32 in the Windows build). Paths carry the characters that
// break naive quoting: blanks, quotes' neighbours, '&', '%', non-ASCII.
#include "platform/ui/shortcut.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/scratch_dir.h"

namespace kestrom::platform {

void PrintTo(const Shortcut& s, std::ostream* os) {
  *os << "{target=" << s.target << " args=" << s.arguments << " dir=" << s.working_dir
      << " icon=" << s.icon_path << "," << s.icon_index << " desc=" << s.description << "}";
}

namespace {

#ifdef _WIN32

TEST(ShortcutTest, WritesAndReadsBackEveryProperty) {
  namespace fs = std::filesystem;
  auto utf8 = [](const fs::path& p) {
    std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
  };
  const std::string& scratch = kestrom::testing::TestScratchDir();
  fs::path dir = fs::path(std::u8string(scratch.begin(), scratch.end())) / u8"shortcut dir & 100% \u00e9t\u00e9 \u0416";
  fs::create_directories(dir);
  std::string exe = utf8(dir / "kestrom.exe");
  std::string lnk = utf8(dir / "Brakmor.lnk");
  fs::remove(dir / "Brakmor.lnk");
  std::ofstream(dir / "kestrom.exe") << "MZ";  // the target exists, as after an install

  Shortcut want{exe, "--gui", utf8(dir), exe, 0, "Brakmor"};
  base::Error err = WriteShortcut(lnk, want);
  ASSERT_TRUE(err.ok()) << err.message();
  auto got = ReadShortcut(lnk);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, want);

  // Writing again replaces the file.
  want.arguments = "--gui --x";
  ASSERT_TRUE(WriteShortcut(lnk, want).ok());
  EXPECT_EQ(ReadShortcut(lnk).value_or(Shortcut{}).arguments, "--gui --x");
  fs::remove_all(dir);
}

TEST(ShortcutTest, FailuresNameTheStep) {
  base::Error err = WriteShortcut("Z:\\no\\such\\folder\\at\\all\\x.lnk",
                                  Shortcut{"C:\\x.exe", "", "C:\\", "C:\\x.exe", 0, ""});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message().rfind("save \"Z:\\\\no\\\\such", 0), 0u) << err.message();
  EXPECT_FALSE(ReadShortcut("Z:\\no\\such\\folder\\x.lnk").ok());
}

#else

TEST(ShortcutTest, StandInRefuses) {
  EXPECT_FALSE(WriteShortcut("/tmp/x.lnk", Shortcut{}).ok());
  EXPECT_FALSE(ReadShortcut("/tmp/x.lnk").ok());
}

#endif

}  // namespace
}  // namespace kestrom::platform
