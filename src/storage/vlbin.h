// The binary document form: a JSON value encoded over a field table, object
// keys replaced by field ids.
//
// Encoded value: one tag byte, then its payload (LEB128 = unsigned varint):
//   0 null, 1 false, 2 true
//   3 integer below 2^63 or negative: LEB128 of the zigzag form
//   4 float: 8 bytes, little-endian binary64
//   5 integer of 2^63 or more: LEB128
//   6 string: LEB128 length, UTF-8 bytes
//   7 array: LEB128 count, elements
//   8 object: LEB128 count, then per pair LEB128 field id and value, pairs in
//     ascending key order
//   11 compressed string: LEB128 text length, LEB128 data length, one zstd frame
//   any other tag is invalid.
//
// Binary record: 0x02 | u32 CRC-32 of the body | body (one encoded value).
//
// Decoding never trusts the input: counts and lengths are checked against
// the bytes that remain before anything is reserved, strings must be UTF-8,
// floats finite, field ids known, and nesting is limited to kMaxDepth.
// Every malformed input gives none.
#ifndef VELKORA_STORAGE_VLBIN_H_
#define VELKORA_STORAGE_VLBIN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/field_table.h"
#include "util/coding.h"
#include "util/json.h"

namespace velkora::storage::vlbin {

inline constexpr uint8_t kRecordKind = 0x02;
// The tags of encoded values.
inline constexpr uint8_t kTagNull = 0;
inline constexpr uint8_t kTagFalse = 1;
inline constexpr uint8_t kTagTrue = 2;
inline constexpr uint8_t kTagInt = 3;
inline constexpr uint8_t kTagFloat = 4;
inline constexpr uint8_t kTagBigUint = 5;
inline constexpr uint8_t kTagString = 6;
inline constexpr uint8_t kTagArray = 7;
inline constexpr uint8_t kTagObject = 8;
inline constexpr uint8_t kTagCompressedString = 11;
inline constexpr size_t kRecordHeadSize = 5;
// Deepest nesting of arrays and objects a decoder accepts; far above what
// the JSON reader lets into a payload.
inline constexpr int kMaxDepth = 512;
// Strings this long or longer are candidates for compression.
inline constexpr size_t kCompressMinLen = 64;

// Encodes `v` as a binary record (kind byte, checksum, body), interning every
// object key it meets into `table`. With `compress_strings`, long strings are
// stored compressed when that is shorter. Non-finite floats, which no
// decoder accepts, are stored as null. Cannot fail. The form has no place
// for an integer held as text (json.h), which is stored as its nearest
// float: callers keep a document for which encodable() is false as JSON text.
std::string encode(const json::Value& v, FieldTable* table, bool compress_strings);
// The same with `key` behind the document (as append_record_key adds it),
// under one checksum.
std::string encode(const json::Value& v, FieldTable* table, bool compress_strings, std::string_view key);
// The record encode() makes of the parsed JSON text `text` with `key`
// behind it (compress_strings off), made from the text without building
// the value; none for a text it leaves to parse and encode: one that does
// not parse, holds a string with an escape or a control character, an
// integer kept as text, a number out of range, a repeated member name, or
// nesting deeper than a few dozen levels. Names are interned in the order
// encode() interns them.
std::optional<std::string> encode_text(std::string_view text, FieldTable* table, std::string_view key);
// The same record appended to `out`; false (with `out` and `table` as they
// were) for a text it leaves.
bool encode_text_into(std::string_view text, FieldTable* table, std::string_view key, std::string* out);
// The same with `table` only read (safe beside other readers): false as
// well for a text naming a field the table lacks.
bool encode_text_known(std::string_view text, const FieldTable& table, std::string_view key, std::string* out);
// Whether encode() keeps every value of `v`: it holds no integer kept as text.
bool encodable(const json::Value& v);

// Appends one encoded value to `out`; the recursive worker of encode().
void enc_value(const json::Value& v, FieldTable* table, bool compress_strings, std::string* out);

// Decodes the value that starts at `*pos` and moves `*pos` past it. None on
// any malformed input; `*pos` is then unchanged.
std::optional<json::Value> dec_value(std::string_view in, size_t* pos, const FieldTable& table);

// Moves `*pos` past one encoded value without building it (and without
// checking UTF-8, floats or field ids). False on malformed layout; `*pos`
// is then unchanged.
bool skip_value(std::string_view in, size_t* pos);

// LEB128 of at most ten bytes; the tenth contributes only bit 63. None when
// the input ends early or the tenth byte has the continuation bit; `*pos` is
// then unchanged.
inline std::optional<uint64_t> get_uv(std::string_view in, size_t* pos) { return get_varint(in, pos); }

// The body of a binary record whose kind byte and checksum are right; none
// otherwise.
std::optional<std::string_view> record_body(std::string_view record);

// The document of a binary record (bytes after it are ignored), or none.
std::optional<json::Value> decode_record(std::string_view record, const FieldTable& table);

// A binary record a compaction writes carries, behind its document and
// inside its checksum, the key it was stored under: LEB128 byte length, then
// the key's bytes. Readers of the document ignore it. Appends it to
// `record` (a binary record) and sets the checksum anew.
void append_record_key(std::string* record, std::string_view key);
// The key a binary record carries; none for a record of another kind, one
// that fails its checksum, or one that carries no key (or bytes after its
// document that are no key).
std::optional<std::string_view> record_key(std::string_view record);
// Whether the binary record `record` ends with `key` behind its length, as
// append_record_key puts it: a look at its last bytes, neither its checksum
// nor its document read.
inline bool ends_with_key(std::string_view record, std::string_view key) {
  char len[10];
  size_t n = 0;
  for (uint64_t v = key.size();; v >>= 7) {
    if (v < 0x80) {
      len[n++] = static_cast<char>(v);
      break;
    }
    len[n++] = static_cast<char>((v & 0x7f) | 0x80);
  }
  return record.size() >= kRecordHeadSize + n + key.size() && record.ends_with(key) &&
         record.substr(record.size() - key.size() - n, n) == std::string_view(len, n);
}

}  // namespace velkora::storage::vlbin

#endif  // VELKORA_STORAGE_VLBIN_H_
