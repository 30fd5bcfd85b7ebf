/*
 * Compares escaped strings and the printed forms of hits and edge hits with the exact text
 * expected. The escaping cases go through debug, which collects what append_debug_str writes into
 * an empty string; the others call hit_repr and edge_hit_repr directly. Slugs and edge texts are
 * escaped, while a payload is printed as it stands and cut only between characters.
 */
#include "util/debug_str.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velkora {
namespace {

std::string debug(std::string_view s) {
  std::string out;
  append_debug_str(s, &out);
  return out;
}

TEST(DebugStr, EscapesAsTheDebugForm) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"k/1", R"("k/1")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {std::string("t\tn\nr\rz\0.", 9), R"("t\tn\nr\rz\0.")"},
      {"\x07\x1b\x7f", R"("\u{7}\u{1b}\u{7f}")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", R"("e\u{301}")"},              // combining acute accent
      {"\xC2\xA0|\xE2\x80\x8B|\xE2\x80\xA8", R"("\u{a0}|\u{200b}|\u{2028}")"},  // separators, format
      {"\xEE\x80\x80", R"("\u{e000}")"},           // private use
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},       // ill-formed byte
  };
  for (const Case& c : cases) EXPECT_EQ(debug(c.in), c.want) << c.want;
}

TEST(HitRepr, PayloadCutAtEightyBytes) {
  const std::string two_byte = "\xC3\xA9";
  struct Case {
    std::string payload;
    size_t shown;
  };
  // A character that would straddle the limit is dropped whole: after 78 x, a three-byte character
  // fills bytes 78..80, so only 78 bytes are shown. Nothing marks the cut.
  const Case cases[] = {
      {std::string(80, 'x'), 80},
      {std::string(81, 'x'), 80},
      {std::string(79, 'x') + two_byte + std::string(19, 'y'), 79},  // bytes 79..80 are one character
      {std::string(80, 'x') + two_byte, 80},                          // byte 80 starts a character
      {std::string(78, 'x') + "\xE2\x82\xAC" + "zz", 78},             // bytes 78..80 are one character
      {"{}", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hit_repr("k", c.payload), "Hit(slug=\"k\", payload=" + c.payload.substr(0, c.shown) + ")")
        << c.payload.size();
  }
}

TEST(HitRepr, SlugInDebugFormAndAbsentPayload) {
  EXPECT_EQ(hit_repr("k/1", std::nullopt), R"(Hit(slug="k/1", payload=None))");
  EXPECT_EQ(hit_repr("a\"b\nc", std::string(R"({"a":2,"b":1})")),
            R"(Hit(slug="a\"b\nc", payload={"a":2,"b":1}))");
  EXPECT_EQ(hit_repr("", std::string("\"\n\"")), "Hit(slug=\"\", payload=\"\n\")");  // payload unescaped
}

// An empty text counts as present and prints as Some(""), while an absent one prints as None.
TEST(EdgeHitRepr, OptionalTextsInDebugForm) {
  EXPECT_EQ(edge_hit_repr(std::nullopt, std::nullopt, std::nullopt), "EdgeHit(from=None, to=None, type=None)");
  EXPECT_EQ(edge_hit_repr(std::string("a/1"), std::string("b\t2"), std::nullopt),
            R"(EdgeHit(from=Some("a/1"), to=Some("b\t2"), type=None))");
  EXPECT_EQ(edge_hit_repr(std::nullopt, std::string(""), std::string("KNOWS")),
            R"(EdgeHit(from=None, to=Some(""), type=Some("KNOWS")))");
}

}  // namespace
}  // namespace velkora
