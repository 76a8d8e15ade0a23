#include "window/page.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kestrom::window {
namespace {

std::uint64_t Fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

TEST(WindowPage, EmbeddedDocumentIsTheGeneratedOneByteForByte) {
  const std::string_view doc = PageDocument();
  EXPECT_EQ(doc.size(), kPageDocumentSize);
  EXPECT_EQ(Fnv1a(doc), kPageDocumentFnv1a);
  EXPECT_EQ(doc.find('\0'), std::string_view::npos);
  EXPECT_EQ(doc.substr(0, 15), "<!doctype html>");
  EXPECT_NE(doc.rfind("</html>"), std::string_view::npos);
}

TEST(WindowPage, DocumentIsSelfContained) {
  const std::string_view doc = PageDocument();
  // The policy allows no remote origin and only the inlined script and style.
  const auto csp = doc.find("http-equiv=\"Content-Security-Policy\"");
  ASSERT_NE(csp, std::string_view::npos);
  const auto end = doc.find('>', csp);
  const std::string policy(doc.substr(csp, end - csp));
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("script-src 'sha256-"), std::string::npos) << policy;
  EXPECT_EQ(policy.find("http"), policy.find("http-equiv")) << policy;
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  // Nothing is fetched: no external scripts, stylesheets or pictures.
  EXPECT_EQ(doc.find("<script src"), std::string_view::npos);
  EXPECT_EQ(doc.find("<link"), std::string_view::npos);
  EXPECT_EQ(doc.find("src=\"http"), std::string_view::npos);
  EXPECT_EQ(doc.find("url(http"), std::string_view::npos);
}

TEST(WindowPage, BindingsScriptDefinesEveryBinding) {
  const std::string_view script = PageBindingsScript();
  for (const char* name : {"goStatus", "goApplyUpdate", "goOpenUpgrade", "goOpenSite", "goEnroll", "goPause",
                           "goResume", "goGetPolicy", "goSetPolicy", "goSetAlwaysOn", "goDisconnect",
                           "goWinMinimize", "goWinMaxRestore", "goWinClose", "goWinDrag", "goWinResize",
                           "goGetLang", "goSetLang"}) {
    EXPECT_NE(script.find(std::string("'") + name + "'"), std::string_view::npos) << name;
  }
}

}  // namespace
}  // namespace kestrom::window
