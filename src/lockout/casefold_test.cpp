#include "lockout/casefold.h"

#include <gtest/gtest.h>

namespace kestrom::lockout {
namespace {

TEST(CaseFoldTest, EqualFoldTable) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"Administrator", "administrator", true},
      {"ADMIN", "admin", true},
      {"admin", "admin2", false},
      {"", "", true},
      {"\xc3\x89lise", "\xc3\xa9LISE", true},                        // Élise
      {"J\xc3\xb6rg", "J\xc3\x96RG", true},                          // Jörg
      {"\xc5\x81ukasz", "\xc5\x82UKASZ", true},                      // Łukasz
      {"stra\xc3\x9f" "e", "STRA\xe1\xba\x9e" "E", true},           // ß / ẞ
      {"\xce\xa3\xce\xbf\xcf\x86\xce\xaf\xce\xb1", "\xcf\x83\xce\xbf\xcf\x86\xce\xaf\xce\xb1", true},  // Σοφία
      {"\xcf\x82", "\xce\xa3", true},                                // final sigma
      {"\xce\x86\xce\xbd\xce\xbd\xce\xb1", "\xce\xac\xce\xbd\xce\xbd\xce\xb1", true},  // Άννα
      {"\xd0\x90\xd0\xb4\xd0\xbc\xd0\xb8\xd0\xbd", "\xd0\xb0\xd0\x94\xd0\x9c\xd0\x98\xd0\x9d", true},  // Админ
      {"\xd0\x81\xd0\xb6", "\xd1\x91\xd0\x96", true},                // Ёж
      {"\xd2\x90", "\xd2\x91", true},                                // Ґ ґ
      {"\xe2\x84\xaa" "elvin", "kelvin", true},                      // Kelvin sign
      {"\xc4\xb0stanbul", "istanbul", false},                        // İ has no simple fold to i
      {"\xd0\x90", "A", false},                                      // Cyrillic A is not Latin A
      {"a\xff", "A\xff", true},
      {"a\xff", "a\xfe", false},
      {"\xd0\xb0", "\xd0", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.want) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kestrom::lockout
