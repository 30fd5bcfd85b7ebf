/*
 * Checks the byte frame a FieldTable is saved as and loaded from: magic, version, checksum, then a
 * body holding a count and length-prefixed names. Names get ids in order of first interning, and
 * loading rebuilds the name-to-id map from their positions. Hand-built frames reach what interning
 * can't produce, such as duplicate names and damaged bodies.
 */
#include "storage/field_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/coding.h"
#include "util/crc32.h"

namespace velkora::storage {
namespace {

// A frame around an arbitrary body, with a correct checksum.
std::string frame_with_body(std::string_view body, char version = 1) {
  std::string f = "VLFT";
  f.push_back(version);
  // The checksum covers the body alone, so a case with another version or magic still has a
  // matching checksum and is refused for that field.
  put_u32(&f, crc32(body));
  f.append(body);
  return f;
}

TEST(FieldTable, EmptyFrameBytes) {
  const std::string frame = FieldTable{}.to_frame();
  // The explicit length keeps the final zero byte, the count of an empty table: 4 magic + 1
  // version + 4 checksum + 1 count = 10.
  EXPECT_EQ(frame, std::string("VLFT\x01\x8D\xEF\x02\xD2\x00", 10));
  auto back = FieldTable::from_frame(frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->names.empty());
  EXPECT_TRUE(back->ids.empty());
}

TEST(FieldTable, InternAndRoundTrip) {
  FieldTable t;
  EXPECT_EQ(t.intern("name"), 0u);
  EXPECT_EQ(t.intern("\xC3\xA9t\xC3\xA9"), 1u);
  EXPECT_EQ(t.intern(""), 2u);
  EXPECT_EQ(t.intern("name"), 0u);
  auto back = FieldTable::from_frame(t.to_frame());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->names, t.names);
  EXPECT_EQ(back->id_of("\xC3\xA9t\xC3\xA9"), 1u);
  EXPECT_EQ(back->id_of(""), 2u);
  EXPECT_FALSE(back->id_of("other").has_value());
  // Interning after loading continues the ids.
  EXPECT_EQ(back->intern("next"), 3u);
}

// The literals are split because a hex escape would otherwise swallow the "a" or "b" after it as
// further digits.
TEST(FieldTable, DuplicateNameKeepsBothPositions) {
  // Names "a", "b", "a": the later id wins in the map.
  auto t = FieldTable::from_frame(frame_with_body(std::string("\x03\x01" "a\x01" "b\x01" "a", 7)));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->names, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(t->id_of("a"), 2u);
}

TEST(FieldTable, RefusedFrames) {
  const std::string good = frame_with_body(std::string("\x01\x02xy", 4));
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string bad_crc = good;
  // Byte 5 is the first checksum byte, after four of magic and one of version; the body stays
  // intact.
  bad_crc[5] ^= 1;
  struct Case {
    const char* what;
    std::string frame;
  };
  const Case cases[] = {
      {"8 bytes", good.substr(0, 8)},
      {"magic", bad_magic},
      {"version 2", frame_with_body(std::string("\x01\x02xy", 4), 2)},
      {"version 0", frame_with_body(std::string("\x01\x02xy", 4), 0)},
      {"checksum", bad_crc},
      {"no count", frame_with_body("")},
      {"truncated name", frame_with_body(std::string("\x01\x03xy", 4))},
      {"missing name", frame_with_body(std::string("\x02\x02xy", 4))},
      {"not UTF-8", frame_with_body(std::string("\x01\x02\xC0\x80", 4))},
      // Counts and lengths beyond the body are refused before any room is
      // reserved for them.
      {"huge count", frame_with_body(std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x40", 9))},
      {"huge length", frame_with_body(std::string("\x01\x80\x80\x80\x80\x80\x80\x80\x80\x40x", 11))},
  };
  // The unmodified frame must load, or the refusals below would prove nothing about the one thing
  // each case changes.
  ASSERT_TRUE(FieldTable::from_frame(good).has_value());
  for (const auto& c : cases) {
    EXPECT_FALSE(FieldTable::from_frame(c.frame).has_value()) << c.what;
  }
  // Extra bytes after the last name are accepted.
  auto extra = FieldTable::from_frame(frame_with_body(std::string("\x01\x02xy\xFF\xFF", 6)));
  ASSERT_TRUE(extra.has_value());
  // The count of 1 ends reading after "xy", so the trailing bytes, which are not valid UTF-8,
  // don't cause a refusal.
  EXPECT_EQ(extra->names, std::vector<std::string>{"xy"});
}

}  // namespace
}  // namespace velkora::storage
