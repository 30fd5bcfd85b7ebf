/*
 * Checks that manifest text is parsed into a Manifest, that bad text is refused with an exact
 * message, and that written text survives the trip back. The tests feed literal JSON to
 * parse_manifest() and compare fields or the error's text(), so wording and column numbers are
 * part of what is pinned. The round trip builds a Manifest in memory, passes it through
 * manifest_json() and parses the result.
 */
#include "engine/manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace velkora::engine {
namespace {

constexpr char kSegs[] = R"([{"name":"payloads.bin","size":10,"crc32":7},{"name":"gin.bin","size":12,"crc32":0}])";

TEST(Manifest, ReadsObjectAndArrayForms) {
  // The keys stand in another order than the writer's, with an unknown field and trailing blanks.
  // The array form gives version, generation, segments and created_unix by position, and mixes a
  // segment in array form with one in object form.
  const std::string object = std::string(R"({"created_unix":99,"extra":{"x":[1]},"segments":)") + kSegs +
                             R"(,"generation":5,"version":2} )" "\n\t";
  const std::string array = std::string("[2,5,") + R"([["payloads.bin",10,7],{"crc32":0,"size":12,"name":"gin.bin"}])" +
                            ",99]";
  for (const std::string& text : {object, array}) {
    SCOPED_TRACE(text);
    auto m = parse_manifest(text);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->version, 2u);
    EXPECT_EQ(m->generation, 5u);
    EXPECT_EQ(m->created_unix, 99u);
    ASSERT_EQ(m->segments.size(), 2u);
    EXPECT_EQ(m->segments[1].name, "gin.bin");
    const Segment* p = m->find("payloads.bin");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->size, 10u);
    EXPECT_EQ(p->crc32, 7u);
    EXPECT_EQ(m->find("PAYLOADS.BIN"), nullptr);
  }
}

TEST(Manifest, FindTakesTheFirstOfRepeatedNames) {
  auto m = parse_manifest(R"({"version":1,"generation":0,"created_unix":0,)"
                          R"("segments":[["a",1,0],["a",2,0]]})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->find("a")->size, 1u);
}

TEST(Manifest, RefusalsNameTheRecord) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string rest = R"("generation":0,"segments":[],"created_unix":0})";
  // Columns count from 1 up to where parsing gave up: the missing field is reported at the closing
  // brace, character 42, and 4294967296, one above the u32 maximum, at its last digit, character
  // 74.
  const Case cases[] = {
      {R"({"version":1,"generation":0,"segments":[]})", "missing field `created_unix` at line 1 column 42"},
      {R"({"version":1,"version":1,)" + rest, "duplicate field `version` at line 1 column 22"},
      {"[1,2,[]]", "invalid length 3, expected struct Manifest with 4 elements at line 1 column 8"},
      {R"({"version":1,"generation":0,"created_unix":0,"segments":[["a",1]]})",
       "invalid length 2, expected struct Segment with 3 elements at line 1 column 64"},
      {"7", "invalid type: integer `7`, expected struct Manifest at line 1 column 1"},
      {R"({"version":1,"generation":0,"created_unix":0,"segments":["a"]})",
       "invalid type: string \"a\", expected struct Segment at line 1 column 60"},
      {R"({"version":-1,)" + rest, "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1,"generation":0,"created_unix":0,"segments":[["a",1,4294967296]]})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 74"},
      {R"({"version":1,)" + rest + " x", "trailing characters at line 1 column 61"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_FALSE(m.ok()) << c.text;
    EXPECT_EQ(m.error().text(), c.error) << c.text;
  }
}

// The writer's text reads back as written, names escaped.
TEST(Manifest, WrittenTextReadsBack) {
  Manifest m;
  m.version = 1;
  m.generation = 7;
  m.created_unix = 1700000000;
  // A size above 32 bits, the largest CRC, and a name whose quote, backslash and newline must be
  // escaped in the text.
  m.segments = {{"payloads.bin", 1ull << 40, 0xFFFFFFFFu}, {"vectors_a\"b\\c\n.bin", 0, 0}};
  const std::string text = manifest_json(m);
  // 48 characters reach just past the first "name" key and its colon, which fixes the order of the
  // leading fields.
  EXPECT_EQ(text.substr(0, 48), R"({"version":1,"generation":7,"segments":[{"name":)");
  EXPECT_TRUE(text.ends_with(R"(],"created_unix":1700000000})")) << text;
  auto back = parse_manifest(text);
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->generation, 7u);
  EXPECT_EQ(back->created_unix, 1700000000u);
  ASSERT_EQ(back->segments.size(), 2u);
  EXPECT_EQ(back->segments[0].size, 1ull << 40);
  EXPECT_EQ(back->segments[0].crc32, 0xFFFFFFFFu);
  EXPECT_EQ(back->segments[1].name, "vectors_a\"b\\c\n.bin");
  m.segments.clear();
  EXPECT_TRUE(parse_manifest(manifest_json(m))->segments.empty());
}

}  // namespace
}  // namespace velkora::engine
