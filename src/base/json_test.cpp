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

std::string Nested(size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner = "") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonTest, NestingIsBounded) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxJsonDepth, "[", "]"), true},
      {Nested(kMaxJsonDepth + 1, "[", "]"), false},
      {Nested(kMaxJsonDepth - 1, "{\"a\":", "}", "[]"), true},
      {Nested(kMaxJsonDepth, "{\"a\":", "}", "[]"), false},
      {Nested(kMaxJsonDepth / 2, "[{\"k\":", "}]", "1"), true},
      {Nested(kMaxJsonDepth / 2 + 1, "[{\"k\":", "}]", "1"), false},
      // The request that used to overflow the service's stack, and the
      // same nesting cut off or left unclosed.
      {"{\"command\":\"status\",\"args\":" + Nested(20000, "[", "]") + "}", false},
      {Nested(20000, "[", ""), false},
      {Nested(1000000, "{\"a\":", ""), false},
      // Brackets inside strings are text, not nesting.
      {"[\"" + Nested(20000, "[", "]") + "\"]", true},
      {"{\"" + Nested(5000, "{", "") + "\":1}", true},
  };
  for (const Case& c : cases) {
    auto whole = ParseJson(c.text);
    EXPECT_EQ(whole.ok(), c.ok) << c.text.substr(0, 80);
    auto first = ParseFirstJson(c.text);
    EXPECT_EQ(first.ok(), c.ok) << c.text.substr(0, 80);
    if (!c.ok && c.text.find('"') != 0) {
      EXPECT_NE(whole.error().message().find("nested deeper than 64 levels"), std::string::npos)
          << whole.error().message();
    }
  }
  // A caller may ask for less.
  EXPECT_TRUE(ParseJson("[[1]]", 2).ok());
  EXPECT_FALSE(ParseJson("[[[1]]]", 2).ok());
}

TEST(JsonTest, WideObjectsKeepOrderAndLastValue) {
  // 110,000 members (the pipe's 1 MiB allows that many) are read in linear
  // time; a repeated key keeps its first place and takes the last value.
  std::string text = "{";
  const size_t n = 110000;
  for (size_t i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k7\":\"again\",\"k0\":{\"x\":[1]}}";
  auto doc = ParseJson(text);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  ASSERT_EQ(doc->size(), n);
  auto it = doc->begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(DumpCompact(it.value()), R"({"x":[1]})");
  EXPECT_EQ((*doc)["k7"], "again");
  EXPECT_EQ((*doc)["k109999"], 109999);
  EXPECT_EQ(doc->get_ref<const Json::object_t&>().back().first, "k109999");
  // Small objects: the same rules without the index.
  auto small = ParseJson(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(DumpCompact(*small), R"({"b":3,"a":2})");
}

TEST(JsonTest, ParsedValuesMatchTheLibrary) {
  // Whatever our builder accepts it builds exactly as nlohmann's own parser.
  for (const char* text :
       {"0", "-1.5e3", "\"\\u00e9\\ud83d\\ude00\"", "null", "true", "[]", "{}",
        R"({"a":[1,{"b":null,"c":[true,false]}],"d":"x","e":18446744073709551615,"f":-9})",
        R"([{"":""},[[[]]],{"z":{}}])"}) {
    auto ours = ParseJson(text);
    ASSERT_TRUE(ours.ok()) << text;
    EXPECT_EQ(DumpCompact(*ours), DumpCompact(Json::parse(text))) << text;
  }
}

TEST(JsonTest, FirstValueIgnoresTheRest) {
  auto doc = ParseFirstJson(" {\"a\":1} trailing [not json");
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["a"], 1);
  EXPECT_FALSE(ParseFirstJson("").ok());
  EXPECT_FALSE(ParseFirstJson("{\"a\":").ok());
  EXPECT_FALSE(ParseJson(" {\"a\":1} x").ok());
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
