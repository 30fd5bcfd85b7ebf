/*
 * Checks that a directory stamp, an identity with a generation, survives each form it is written
 * in: raw bytes, a file head behind a magic, and a field table frame. The identity alone also goes
 * through hex text. Short input, a different magic, malformed hex or a damaged frame gives nullopt
 * instead of a partial stamp.
 */
#include "storage/dir_stamp.h"

#include <gtest/gtest.h>

#include <string>

#include "storage/field_table.h"

namespace velkora::storage {
namespace {

TEST(DirStamp, BytesHexAndHeadsRoundTrip) {
  const DirStamp a = DirStamp::fresh();
  const DirStamp b = DirStamp::fresh();
  EXPECT_NE(a.identity, b.identity);
  EXPECT_EQ(a.generation, 0u);

  // Eight different bytes make the byte order visible: after the 16 identity bytes the generation
  // is stored low byte first, 08 to 01. In decimal it is the 72623859790382856 that describe()
  // prints.
  const DirStamp s = a.at(0x0102030405060708ull);
  std::string bytes;
  s.encode_to(&bytes);
  ASSERT_EQ(bytes.size(), kStampLen);
  EXPECT_EQ(bytes.substr(16), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(DirStamp::decode(bytes), s);
  EXPECT_EQ(DirStamp::decode(bytes.substr(0, kStampLen - 1)), std::nullopt);

  EXPECT_EQ(DirStamp::parse_identity(s.identity_hex()), s.identity);
  EXPECT_EQ(s.describe(), "directory " + s.identity_hex() + " generation 72623859790382856");
  EXPECT_EQ(describe_owner(std::nullopt), "no directory identity");

  const std::string head = stamped_head(kPayloadsHeadMagic, s);
  ASSERT_EQ(head.size(), kStampedHeadLen);
  EXPECT_EQ(head.substr(0, 8), kPayloadsHeadMagic);
  EXPECT_EQ(read_stamped_head(head, kPayloadsHeadMagic), s);
  EXPECT_EQ(read_stamped_head(head, "VLVEC001"), std::nullopt);
  EXPECT_EQ(read_stamped_head(head.substr(0, kStampedHeadLen - 1), kPayloadsHeadMagic), std::nullopt);
}

TEST(DirStamp, IdentityTextsOtherThan32LowerHexDigitsAreRefused) {
  const std::string good(32, 'a');
  // The last two texts have the right length and fail only on their final character, so checking
  // the length or the leading digits is not enough.
  for (const std::string& text : {std::string(), good.substr(1), good + "0", std::string(32, 'A'),
                                  std::string(31, '0') + "g", std::string(31, '0') + " "}) {
    EXPECT_EQ(DirStamp::parse_identity(text), std::nullopt) << text;
  }
  // Each pair of digits becomes one byte in reading order, so 32 digits fill indexes 0 to 15.
  auto id = DirStamp::parse_identity("00ff" + std::string(28, '1'));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[1], 0xff);
  EXPECT_EQ((*id)[15], 0x11);
}

// A stamped field table reads back with the same names (readers of the
// names skip the stamp) and names its directory; a changed byte of the
// stamp fails the frame's checksum.
TEST(DirStamp, FieldTableFrameCarriesTheStamp) {
  FieldTable t;
  t.intern("name");
  t.intern("age");
  const DirStamp s = DirStamp::fresh().at(3);
  const std::string plain = t.to_frame();
  const std::string stamped = t.to_frame(s);
  EXPECT_EQ(FieldTable::frame_stamp(plain), std::nullopt);
  EXPECT_EQ(FieldTable::frame_stamp(stamped), s);
  auto back = FieldTable::from_frame(stamped);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->names, t.names);

  std::string changed = stamped;
  changed.back() ^= 1;
  EXPECT_EQ(FieldTable::from_frame(changed), std::nullopt);
  // The result equals that of the unstamped frame above, so nullopt from frame_stamp alone does
  // not tell damage from a missing stamp.
  EXPECT_EQ(FieldTable::frame_stamp(changed), std::nullopt);
}

}  // namespace
}  // namespace velkora::storage
