// Pieces of the search index record: length-prefixed strings and bitmaps.
// Readers take a cursor over bytes in memory and advance it; a field that
// runs past the end gives the unexpected-end error "failed to fill whole
// buffer".
#ifndef VELKORA_SEARCH_SEARCH_DISK_H_
#define VELKORA_SEARCH_SEARCH_DISK_H_

#include <string>
#include <string_view>

#include "storage/roaring_bitmap.h"
#include "util/coding.h"
#include "util/status.h"

namespace velkora::search {

Error unexpected_end();

// u16 length and that many bytes, which must be UTF-8 (invalid data with
// the decoding error otherwise).
Result<std::string> read_string(ByteReader* in);
// u32 length and that many bytes of a portable Roaring serialization,
// checked before it is decoded.
Result<storage::RoaringBitmap> read_bitmap(ByteReader* in);
// u32 length and the portable bytes.
void write_bitmap(std::string* out, const storage::RoaringBitmap& bm);

// The text of a UTF-8 decoding error: "invalid utf-8 sequence of N bytes
// from index I" or "incomplete utf-8 byte sequence from index I". Empty for
// valid input.
std::string utf8_error_text(std::string_view s);

}  // namespace velkora::search

#endif  // VELKORA_SEARCH_SEARCH_DISK_H_
