#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace velkora {
namespace {

TEST(Utf8, FloorStopsAtCharacterBoundary) {
  const std::string s = "ab\xC3\xA9" "c\xE2\x82\xAC";  // a b é c €
  EXPECT_EQ(utf8_floor(s, 100), s.size());
  EXPECT_EQ(utf8_floor(s, 2), 2u);
  EXPECT_EQ(utf8_floor(s, 3), 2u);  // inside é
  EXPECT_EQ(utf8_floor(s, 4), 4u);
  EXPECT_EQ(utf8_floor(s, 6), 5u);  // inside €
  EXPECT_EQ(utf8_floor(s, 7), 5u);
  EXPECT_EQ(utf8_floor("\xE2\x82\xAC", 1), 0u);
}

// Each maximal ill-formed subpart is one U+FFFD; overlong forms, surrogates
// and code points above U+10FFFF are ill-formed.
TEST(Utf8, ValidityAndLossyReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string lossy;
  };
  const Case cases[] = {
      {"", ""},
      {"plain ascii text", "plain ascii text"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + r + "b"},
      {"\xC0\xAF", r + r},                     // overlong
      {"\xED\xA0\x80", r + r + r},             // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},     // above U+10FFFF
      {"\xE2\x82", r},                         // truncated at the end
      {"\xE2\x82" "x", r + "x"},               // truncated inside
      {"\xF0\x9F\x98", r},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_valid(c.in), c.in == c.lossy) << c.lossy;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(Utf8, NextCodePoint) {
  struct Case {
    std::string in;
    int32_t cp;
    size_t len;
  };
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xC3\xA9z", 0xE9, 2},
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xF0\x9F\x98\x80!", 0x1F600, 4},
      {"\xFF" "a", -1, 1},
      {"\xE2\x82" "a", -1, 2},
      {std::string(1, '\0'), 0, 1},
  };
  for (const Case& c : cases) {
    int32_t cp = 7;
    EXPECT_EQ(next_code_point(c.in, &cp), c.len);
    EXPECT_EQ(cp, c.cp);
  }
}

}  // namespace
}  // namespace velkora
