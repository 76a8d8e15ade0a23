#include "base/json.h"

#include <gtest/gtest.h>

namespace kestrom::base {
namespace {

TEST(JsonTest, OrderNullAndEmptyLists) {
  Json j = Json::object();
  j["version"] = 1;
  j["mode"] = "soft";
  j["whitelist"] = OptionalList(std::optional<std::vector<std::string>>());
  j["services"] = OptionalList(std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  j["nested"] = Json::object({{"b", 1}, {"a", 2}});
  EXPECT_EQ(DumpCompact(j),
            R"({"version":1,"mode":"soft","whitelist":null,"services":[],"nested":{"b":1,"a":2}})");
  EXPECT_EQ(Dump(Json::object({{"a", Json::array({1})}})), "{\n  \"a\": [\n    1\n  ]\n}");
}

TEST(JsonTest, EscapeHTMLAndInvalidUTF8) {
  Json j = Json::object({{"msg", "<b>&\"x\"</b>"}});
  EXPECT_EQ(EscapeHTML(DumpCompact(j)),
            R"({"msg":"\u003cb\u003e\u0026\"x\"\u003c/b\u003e"})");
  Json bad = Json::object({{"s", std::string("a\xff")}});
  EXPECT_EQ(DumpCompact(bad), "{\"s\":\"a\xef\xbf\xbd\"}");  // replaced, not thrown
}

TEST(JsonTest, ParseNeverThrows) {
  for (const char* text : {"", "{", "nul", "{\"a\":1}x", "[1,]", "\xff"}) {
    EXPECT_FALSE(ParseJson(text).ok()) << text;
  }
  auto ok = ParseJson(" {\"a\": 1} \n");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)["a"].get<int>(), 1);
}

TEST(JsonReaderTest, LenientFields) {
  auto doc = ParseJson(R"({"version": 7, "Mode": "strict", "unknown": [1],
      "list": null, "names": ["a", "b"], "empty": [], "flag": "yes",
      "nested": {"attempts": 3}, "big": 18446744073709551615})");
  ASSERT_TRUE(doc.ok());
  JsonReader r(*doc);
  int64_t version = 0, attempts = 0, big = 5, absent = 9;
  std::string mode;
  bool flag = false;
  std::optional<std::vector<std::string>> list, names, empty;
  r.Int("version", version);
  r.String("mode", mode);  // case-insensitive fallback
  r.StringList("list", list);
  r.StringList("names", names);
  r.StringList("empty", empty);
  r.Int("absent", absent);
  r.Object("nested", [&](JsonReader& n) { n.Int("attempts", attempts); });
  EXPECT_TRUE(r.error().ok());
  r.Bool("flag", flag);
  r.Int("big", big);
  EXPECT_EQ(version, 7);
  EXPECT_EQ(mode, "strict");
  EXPECT_FALSE(list.has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(absent, 9);
  EXPECT_EQ(attempts, 3);
  EXPECT_FALSE(flag);
  EXPECT_EQ(big, 5);  // out of range: untouched
  EXPECT_FALSE(r.error().ok());
  EXPECT_EQ(r.error().message(), "json: cannot read field \"flag\" as bool");
}

TEST(JsonReaderTest, NotAnObject) {
  auto doc = ParseJson("[1,2]");
  ASSERT_TRUE(doc.ok());
  JsonReader r(*doc);
  int64_t v = 1;
  r.Int("a", v);
  EXPECT_EQ(v, 1);
  EXPECT_FALSE(r.error().ok());
  Json null_doc;
  EXPECT_TRUE(JsonReader(null_doc).error().ok());
}

}  // namespace
}  // namespace kestrom::base
