#include "text_index/like.h"

#include <gtest/gtest.h>

namespace velkora::text_index {
namespace {

TEST(LikeTest, Patterns) {
  struct Case {
    const char* text;
    const char* pattern;
    bool like;
    bool ilike;
  };
  const Case cases[] = {
      {"Hello", "hello", false, true},
      {"abc", "   %   ", true, true},
      {"abc", "", true, true},
      {"abc", "%%", true, true},
      {"abc", "a_c", false, false},  // '_' is an ordinary character
      {"a_c", "a_c", true, true},
      {"aa", "a%a", true, true},
      {"a", "a%a", false, false},  // occurrences do not overlap
      {"ba", "a%b", false, false},  // order matters
      {"abc", "b", true, true},     // not anchored
      {"xxabyyczz", "a%c", true, true},
      {"xxABCxx", "abc", false, true},
      {"ABCD", "%ab%cd%", false, true},
      {"xxab", "ab%", true, true},
      {"xxAB", "ab%", false, true},
      {"abXcd", "AB%CD%", false, true},
      {"\xC3\x89t\xC3\xA9", "%\xC3\xA9T%", false, true},  // "Été" ILIKE "%éT%"
      {"abc", " b ", true, true},  // white space around the pattern is ignored
  };
  for (const Case& c : cases) {
    EXPECT_EQ(like_matches(c.text, c.pattern), c.like) << c.text << " LIKE " << c.pattern;
    EXPECT_EQ(ilike_matches(c.text, c.pattern), c.ilike) << c.text << " ILIKE " << c.pattern;
  }
}

}  // namespace
}  // namespace velkora::text_index
