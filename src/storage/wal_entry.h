// Log entries: the sixteen kinds of change a directory database logs, and
// their two byte forms (binary and JSON). Encoding and decoding are pure
// conversions between an entry and the payload of one log frame.
//
// Binary form: the kind's tag byte, then each field in declaration order: a
// text as u32 byte length + bytes, a float list as u32 count + raw 4-byte
// floats, a text list as u32 count + texts, an integer as 8 bytes; all
// little-endian, nothing after the last field.
//
// JSON form: one compact object, "op" first, then the fields by name. The
// JSON-text fields (payload, meta, schema_json, ...) are carried as escaped
// strings, never as nested values.
#ifndef VELKORA_STORAGE_WAL_ENTRY_H_
#define VELKORA_STORAGE_WAL_ENTRY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "util/coding.h"
#include "util/status.h"

namespace velkora::storage::wal {

// The largest payload a log frame carries. Encoders refuse larger entries,
// since the reader stops at a longer frame.
inline constexpr uint32_t kMaxPayloadLen = 64u << 20;  // 67,108,864

// The kinds, in declaration order (the index of WalEntry::body).
enum class WalKind : uint8_t {
  kPut,
  kRemove,
  kLink,
  kLinkMeta,
  kUnlink,
  kCreateTable,
  kPutVector,
  kCreateIndex,
  kDropTable,
  kDropIndex,
  kAlterTable,
  kUpdate,
  kRemoveVector,
  kTxnBegin,
  kTxnEnd,
  kUnknown,
};

// One log entry. Texts and lists are owned. The JSON-text fields are opaque
// here: nothing in this module parses or checks them.
struct WalEntry {
  struct Put {  // tag 0, "put"
    std::string slug;
    std::string payload;  // the node's JSON object, as the caller gave it
    // The node keeps its place in its collection's member order (an
    // UPDATE); a plain put moves a replaced node to the end. Carried only
    // when set: as a trailing byte 1 (binary) or "keep_place":true (JSON),
    // which readers of earlier builds skip.
    bool keep_place = false;
    bool operator==(const Put&) const = default;
  };
  struct Remove {  // tag 1, "remove"
    std::string slug;
    bool operator==(const Remove&) const = default;
  };
  struct Link {  // tag 2, "link"
    std::string from;
    std::string to;
    std::string edge_type;
    bool operator==(const Link&) const = default;
  };
  struct LinkMeta {  // tag 3, "link_meta"
    std::string from;
    std::string to;
    std::string edge_type;
    std::string meta;  // JSON text
    bool operator==(const LinkMeta&) const = default;
  };
  struct Unlink {  // tag 4, "unlink"
    std::string from;
    std::string to;
    std::string edge_type;
    bool operator==(const Unlink&) const = default;
  };
  struct CreateTable {  // tag 5, "create_table"
    std::string collection;
    std::string schema_json;
    bool operator==(const CreateTable&) const = default;
  };
  struct PutVector {  // tag 6, "put_vector"
    std::string slug;
    std::string field;
    std::vector<float> data;
    // Bitwise, so that NaN components compare equal to themselves.
    bool operator==(const PutVector& o) const;
  };
  struct CreateIndex {  // tag 7, "create_index"
    std::string collection;
    std::string method;  // "btree", "hash", "gin", ...
    std::vector<std::string> fields;
    bool operator==(const CreateIndex&) const = default;
  };
  struct DropTable {  // tag 8, "drop_table"
    std::string collection;
    bool operator==(const DropTable&) const = default;
  };
  struct DropIndex {  // tag 9, "drop_index"
    std::string collection;
    std::string method;
    std::string field;
    bool operator==(const DropIndex&) const = default;
  };
  struct AlterTable {  // tag 10, "alter_table"
    std::string collection;
    std::string op_json;
    bool operator==(const AlterTable&) const = default;
  };
  struct Update {  // tag 13, "update"
    std::string steps_json;
    std::string updates_json;
    int64_t now_ms = 0;  // replay runs the update with this time
    bool operator==(const Update&) const = default;
  };
  // The node's vector of `field` is gone: its member was assigned anything
  // but a vector. Readers of earlier builds take tag 14 and the op text for
  // an unknown kind and skip the entry, keeping the vector.
  struct RemoveVector {  // tag 14, "remove_vector"
    std::string slug;
    std::string field;
    bool operator==(const RemoveVector&) const = default;
  };
  struct TxnBegin {  // tag 11, "txn_begin"
    bool operator==(const TxnBegin&) const = default;
  };
  struct TxnEnd {  // tag 12, "txn_end"
    bool operator==(const TxnEnd&) const = default;
  };
  // What a reader makes of a kind it does not know; replay skips it.
  struct Unknown {  // tag 255, "unknown"
    bool operator==(const Unknown&) const = default;
  };

  using Body = std::variant<Put, Remove, Link, LinkMeta, Unlink, CreateTable, PutVector, CreateIndex,
                            DropTable, DropIndex, AlterTable, Update, RemoveVector, TxnBegin, TxnEnd, Unknown>;

  Body body{Unknown{}};

  WalEntry() = default;
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, WalEntry> && std::is_constructible_v<Body, T &&>)
  WalEntry(T&& b) : body(std::forward<T>(b)) {}  // NOLINT: implicit from any kind

  WalKind kind() const { return static_cast<WalKind>(body.index()); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(body); }
  template <class T>
  T* get_if() { return std::get_if<T>(&body); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&body); }

  bool operator==(const WalEntry&) const = default;
};

// The payload bytes of `entry`: the binary form when `binary`, else the JSON
// form. Fails with kInvalidInput when the payload would exceed
// kMaxPayloadLen (or a text or list would overflow a 32-bit length), and with
// kInvalidData when the JSON form cannot carry the entry (a NaN or infinite
// vector component). Nothing is produced on failure.
Result<std::string> encode_entry(const WalEntry& entry, bool binary);
// As encode_entry, appending the payload to `*out`; on failure `*out` is
// left as it was.
Status encode_entry_to(const WalEntry& entry, bool binary, std::string* out);
// The refusal encode_entry would give for `entry`, without keeping its
// payload: the binary form is measured, the JSON form encoded.
Status check_entry(const WalEntry& entry, bool binary);

// The entry held by `payload`. Errors are invalid data: "bad binary WAL
// frame" for any failure of the binary form, the JSON reader's message (with
// its position) for the JSON form.
Result<WalEntry> decode_entry(std::string_view payload, bool binary);

// The binary form. REQUIRES: every text and list fits a u32 length
// (encode_entry checks this and the payload limit).
std::string binary_encode(const WalEntry& entry);

// The entry of a binary payload, or none when it is empty, cut short or
// holds a text that is not UTF-8. Tags 15 to 255 give Unknown; bytes after
// the last field are ignored.
std::optional<WalEntry> binary_decode(std::string_view payload);

// A put entry of the binary form read in place: views into the payload.
struct PutView {
  std::string_view slug;
  std::string_view payload;
  bool keep_place = false;
};
// The put a binary payload holds, read as binary_decode reads it; none for
// any other entry and for one binary_decode refuses.
std::optional<PutView> binary_put_view(std::string_view payload);

// Bounds-checked cursor over a binary payload. Each read advances past what
// it consumed, or yields none when the bytes run out (or a text is not
// UTF-8); after a none the cursor is abandoned. Counts are trusted only as
// far as the remaining bytes bear them, so no read reserves more memory
// than the payload could fill.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : in_(bytes) {}

  size_t pos() const { return in_.pos(); }

  std::optional<uint8_t> read_u8() { return in_.u8(); }
  std::optional<std::string> read_str();
  // The same text as a view into the payload.
  std::optional<std::string_view> read_str_view();
  std::optional<std::vector<float>> read_vec_f32();
  std::optional<std::vector<std::string>> read_vec_str();
  std::optional<int64_t> read_i64() { return in_.i64(); }

 private:
  ByteReader in_;
};

}  // namespace velkora::storage::wal

#endif  // VELKORA_STORAGE_WAL_ENTRY_H_
