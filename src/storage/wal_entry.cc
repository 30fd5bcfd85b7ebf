/*
 * Turns log entries into bytes and back, in a compact binary form and a JSON form. Both are driven
 * by one Spec per entry kind, whose list of fields is walked in the same order for sizing, writing
 * and binary reading, while overloads chosen by field type do the work on a single field. Decoding
 * first finds the kind, from the tag byte or the "op" text, and then jumps through a table indexed
 * by variant position to the decoder made for that kind. Encoding measures the binary size before
 * writing, so that an oversized entry is refused early.
 */
#include "storage/wal_entry.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <tuple>

#include "util/json.h"
#include "util/json_cursor.h"
#include "util/utf8.h"

namespace velkora::storage::wal {

namespace {

using E = WalEntry;

// Per kind: the binary tag, the JSON "op" text, the field names and the
// fields themselves, both in the order the two forms carry them.
template <class T>
struct Spec;

template <>
struct Spec<E::Put> {
  static constexpr uint8_t kTag = 0;
  static constexpr std::string_view kOp = "put";
  static constexpr std::array<std::string_view, 2> kNames{"slug", "payload"};
  // The tuple holds references, and `auto&` also binds a const entry, so one list serves the
  // encoders, which read through it, and the decoders, which assign through it. Its order must
  // match kNames, since names and fields are paired by position.
  static auto fields(auto& e) { return std::tie(e.slug, e.payload); }
};
template <>
struct Spec<E::Remove> {
  static constexpr uint8_t kTag = 1;
  static constexpr std::string_view kOp = "remove";
  static constexpr std::array<std::string_view, 1> kNames{"slug"};
  static auto fields(auto& e) { return std::tie(e.slug); }
};
template <>
struct Spec<E::Link> {
  static constexpr uint8_t kTag = 2;
  static constexpr std::string_view kOp = "link";
  static constexpr std::array<std::string_view, 3> kNames{"from", "to", "edge_type"};
  static auto fields(auto& e) { return std::tie(e.from, e.to, e.edge_type); }
};
template <>
struct Spec<E::LinkMeta> {
  static constexpr uint8_t kTag = 3;
  static constexpr std::string_view kOp = "link_meta";
  static constexpr std::array<std::string_view, 4> kNames{"from", "to", "edge_type", "meta"};
  // At four fields this is the longest list, well within the 32 bits json_decode_body uses to
  // record the fields it has met.
  static auto fields(auto& e) { return std::tie(e.from, e.to, e.edge_type, e.meta); }
};
template <>
struct Spec<E::Unlink> {
  static constexpr uint8_t kTag = 4;
  static constexpr std::string_view kOp = "unlink";
  static constexpr std::array<std::string_view, 3> kNames{"from", "to", "edge_type"};
  static auto fields(auto& e) { return std::tie(e.from, e.to, e.edge_type); }
};
template <>
struct Spec<E::CreateTable> {
  static constexpr uint8_t kTag = 5;
  static constexpr std::string_view kOp = "create_table";
  static constexpr std::array<std::string_view, 2> kNames{"collection", "schema_json"};
  static auto fields(auto& e) { return std::tie(e.collection, e.schema_json); }
};
template <>
struct Spec<E::PutVector> {
  static constexpr uint8_t kTag = 6;
  static constexpr std::string_view kOp = "put_vector";
  static constexpr std::array<std::string_view, 3> kNames{"slug", "field", "data"};
  static auto fields(auto& e) { return std::tie(e.slug, e.field, e.data); }
};
template <>
struct Spec<E::CreateIndex> {
  static constexpr uint8_t kTag = 7;
  static constexpr std::string_view kOp = "create_index";
  static constexpr std::array<std::string_view, 3> kNames{"collection", "method", "fields"};
  static auto fields(auto& e) { return std::tie(e.collection, e.method, e.fields); }
};
template <>
struct Spec<E::DropTable> {
  static constexpr uint8_t kTag = 8;
  static constexpr std::string_view kOp = "drop_table";
  static constexpr std::array<std::string_view, 1> kNames{"collection"};
  static auto fields(auto& e) { return std::tie(e.collection); }
};
template <>
struct Spec<E::DropIndex> {
  static constexpr uint8_t kTag = 9;
  static constexpr std::string_view kOp = "drop_index";
  static constexpr std::array<std::string_view, 3> kNames{"collection", "method", "field"};
  static auto fields(auto& e) { return std::tie(e.collection, e.method, e.field); }
};
template <>
struct Spec<E::AlterTable> {
  static constexpr uint8_t kTag = 10;
  static constexpr std::string_view kOp = "alter_table";
  static constexpr std::array<std::string_view, 2> kNames{"collection", "op_json"};
  static auto fields(auto& e) { return std::tie(e.collection, e.op_json); }
};
template <>
struct Spec<E::Update> {
  // Tags need not follow the order of the kinds, since kIndexOfTag maps them by value. They must
  // differ, though: of two kinds sharing a tag, only the later alternative would be reachable from
  // binary input.
  static constexpr uint8_t kTag = 13;
  static constexpr std::string_view kOp = "update";
  static constexpr std::array<std::string_view, 3> kNames{"steps_json", "updates_json", "now_ms"};
  static auto fields(auto& e) { return std::tie(e.steps_json, e.updates_json, e.now_ms); }
};
template <>
struct Spec<E::RemoveVector> {
  static constexpr uint8_t kTag = 14;
  static constexpr std::string_view kOp = "remove_vector";
  static constexpr std::array<std::string_view, 2> kNames{"slug", "field"};
  static auto fields(auto& e) { return std::tie(e.slug, e.field); }
};
template <>
struct Spec<E::TxnBegin> {
  // With no fields, the whole binary entry is this one byte, and the JSON entry is
  // {"op":"txn_begin"}.
  static constexpr uint8_t kTag = 11;
  static constexpr std::string_view kOp = "txn_begin";
  static constexpr std::array<std::string_view, 0> kNames{};
  static auto fields(auto&) { return std::tie(); }
};
template <>
struct Spec<E::TxnEnd> {
  static constexpr uint8_t kTag = 12;
  static constexpr std::string_view kOp = "txn_end";
  static constexpr std::array<std::string_view, 0> kNames{};
  static auto fields(auto&) { return std::tie(); }
};
template <>
struct Spec<E::Unknown> {
  // Kept out of the way of the real kinds. In kIndexOfTag it leads to the same index as a tag that
  // no kind has.
  static constexpr uint8_t kTag = 255;
  static constexpr std::string_view kOp = "unknown";
  static constexpr std::array<std::string_view, 0> kNames{};
  static auto fields(auto&) { return std::tie(); }
};

constexpr size_t kKinds = std::variant_size_v<E::Body>;
// Has to equal the position of Unknown in E::Body, because it is used directly as an index into
// the decoder tables as well as for comparison.
constexpr size_t kUnknownIndex = static_cast<size_t>(WalKind::kUnknown);

template <size_t I>
using Alt = std::variant_alternative_t<I, E::Body>;

// Calls fn(field, name) for each field of a kind, in order.
template <class T, class Fn>
void for_each_field(T& v, Fn&& fn) {
  using S = Spec<std::remove_const_t<T>>;
  // A tuple of references into `v`, so what fn assigns lands in the entry itself. The comma fold
  // below calls fn strictly left to right, which fixes the byte order of the binary form.
  auto fields = S::fields(v);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (fn(std::get<I>(fields), S::kNames[I]), ...);
  }(std::make_index_sequence<S::kNames.size()>{});
}

// ---- Binary form ----------------------------------------------------------

uint64_t field_size(const std::string& s) { return 4 + s.size(); }
// The count is of floats, not bytes: three components take 4 + 4 * 3 = 16 bytes. Widening to 64
// bits comes before the multiplication.
uint64_t field_size(const std::vector<float>& v) { return 4 + 4 * static_cast<uint64_t>(v.size()); }
// One count for the list and one length per text: {"a", "bc"} takes 4 + (4 + 1) + (4 + 2) = 15
// bytes.
uint64_t field_size(const std::vector<std::string>& v) {
  uint64_t n = 4;
  for (const auto& s : v) n += 4 + s.size();
  return n;
}
uint64_t field_size(int64_t) { return 8; }

// The optional members after a kind's fields: Put's keep_place.
bool has_keep_place(const WalEntry& entry) {
  const auto* put = entry.get_if<E::Put>();
  return put != nullptr && put->keep_place;
}

// Must agree byte for byte with binary_encode_to, since the limit check and the reservations rely
// on it. A Put of slug "a" and payload "{}" gives 1 + 5 + 6 = 12, or 13 with keep_place.
uint64_t binary_size(const WalEntry& entry) {
  return std::visit(
      [](const auto& v) {
        uint64_t n = 1;
        for_each_field(v, [&](const auto& f, std::string_view) { n += field_size(f); });
        return n;
      },
      entry.body) + (has_keep_place(entry) ? 1 : 0);
}

// The cast keeps the length only when it fits 32 bits; encode_entry_to establishes that through
// its size limit before anything is written.
void put_field(std::string* out, const std::string& s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}
void put_field(std::string* out, const std::vector<float>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  const size_t at = out->size();
  out->resize(at + 4 * v.size());
  // The components are copied bit for bit, so NaN and infinity survive here, unlike in the JSON
  // form. An empty vector may have a null data(), which memcpy must not be given.
  if (!v.empty()) std::memcpy(out->data() + at, v.data(), 4 * v.size());  // little-endian host
}
void put_field(std::string* out, const std::vector<std::string>& v) {
  put_u32(out, static_cast<uint32_t>(v.size()));
  for (const auto& s : v) put_field(out, s);
}
void put_field(std::string* out, int64_t v) { put_i64(out, v); }

void binary_encode_to(const WalEntry& entry, std::string* out) {
  std::visit(
      [out](const auto& v) {
        out->push_back(static_cast<char>(Spec<std::remove_cvref_t<decltype(v)>>::kTag));
        for_each_field(v, [out](const auto& f, std::string_view) { put_field(out, f); });
      },
      entry.body);
  // Written only when set and only after the fields, so a Put without it ends at its payload. The
  // readers rely on that position to tell the flag from field data.
  if (has_keep_place(entry)) out->push_back(1);
}

// Like the overloads below, assigns the target only after a complete read, so a failed read leaves
// the field as it was.
bool read_field(BinaryReader& r, std::string* s) {
  auto v = r.read_str();
  if (!v) return false;
  *s = std::move(*v);
  return true;
}
bool read_field(BinaryReader& r, std::vector<float>* out) {
  auto v = r.read_vec_f32();
  if (!v) return false;
  *out = std::move(*v);
  return true;
}
bool read_field(BinaryReader& r, std::vector<std::string>* out) {
  auto v = r.read_vec_str();
  if (!v) return false;
  *out = std::move(*v);
  return true;
}
bool read_field(BinaryReader& r, int64_t* out) {
  auto v = r.read_i64();
  if (!v) return false;
  *out = *v;
  return true;
}

template <class T>
std::optional<WalEntry> binary_decode_body(BinaryReader& r) {
  T v;
  bool ok = true;
  // Once a read has failed, the `&&` stops the later ones from running; they would otherwise start
  // at a position that no longer matches a field boundary.
  for_each_field(v, [&](auto& f, std::string_view) { ok = ok && read_field(r, &f); });
  if (!ok) return std::nullopt;
  if constexpr (std::is_same_v<T, E::Put>) {
    // The end of input here is no error: the flag keeps its default. Of the byte values, only 1
    // sets it; 0 or 2 gives false.
    if (auto flag = r.read_u8()) v.keep_place = *flag == 1;
  }
  return WalEntry(std::move(v));
}

using BinaryDecodeFn = std::optional<WalEntry> (*)(BinaryReader&);

// Indexed by variant position, not by tag byte, so a tag has to go through kIndexOfTag first.
// Built from the variant itself, the table follows a reordering of its alternatives.
constexpr auto kBinaryDecoders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<BinaryDecodeFn, kKinds>{&binary_decode_body<Alt<I>>...};
}(std::make_index_sequence<kKinds>{});

// Variant index of each tag byte; tags no kind has give Unknown.
constexpr auto kIndexOfTag = []<size_t... I>(std::index_sequence<I...>) {
  std::array<uint8_t, 256> t{};
  // The fill has to come before the tags are set. Without it, an unassigned tag would keep the
  // value 0 and be decoded as the variant's first alternative.
  t.fill(static_cast<uint8_t>(kUnknownIndex));
  ((t[Spec<Alt<I>>::kTag] = static_cast<uint8_t>(I)), ...);
  return t;
}(std::make_index_sequence<kKinds>{});

// ---- JSON form -------------------------------------------------------------

bool put_json(std::string* out, const std::string& s) {
  json::write_string(s, out);
  return true;
}
bool put_json(std::string* out, const std::vector<float>& v) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    // By now part of the array is already in `out`. The text is not undone here; encode_entry_to
    // cuts `out` back to its earlier length.
    if (!std::isfinite(v[i])) return false;  // no JSON number for it
    if (i > 0) out->push_back(',');
    json::write_f32(v[i], out);
  }
  out->push_back(']');
  return true;
}
bool put_json(std::string* out, const std::vector<std::string>& v) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->push_back(',');
    json::write_string(v[i], out);
  }
  out->push_back(']');
  return true;
}
bool put_json(std::string* out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars always has room and
  // its error code needs no check.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
  return true;
}

// False when a vector component is NaN or infinite.
bool json_encode_to(const WalEntry& entry, std::string* out) {
  return std::visit(
      [out, &entry](const auto& v) {
        out->append("{\"op\":\"");
        out->append(Spec<std::remove_cvref_t<decltype(v)>>::kOp);
        out->push_back('"');
        bool ok = true;
        for_each_field(v, [&](const auto& f, std::string_view name) {
          // for_each_field cannot be stopped midway, so after a failure the remaining calls return
          // at once, and `ok` is not overwritten by a later success.
          if (!ok) return;
          out->append(",\"");
          out->append(name);
          out->append("\":");
          ok = put_json(out, f);
        });
        // Left out when false, as in the binary form, so the reader must accept a Put without it.
        if (has_keep_place(entry)) out->append(",\"keep_place\":true");
        out->push_back('}');
        return ok;
      },
      entry.body);
}

json::JStatus read_json(json::Cursor& c, std::string* out) {
  auto s = c.read_string();
  if (!s.ok()) return std::move(s).error();
  *out = std::move(*s);
  return {};
}
// Appends to `out` without clearing it, which relies on json_decode_body passing the field of a
// fresh entry and refusing a second member of the same name.
json::JStatus read_json(json::Cursor& c, std::vector<float>* out) {
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    auto more = c.next_element();
    if (!more.ok()) return std::move(more).error();
    if (!*more) return {};
    auto f = c.read_f32();
    if (!f.ok()) return std::move(f).error();
    out->push_back(*f);
  }
}
json::JStatus read_json(json::Cursor& c, std::vector<std::string>* out) {
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    auto more = c.next_element();
    if (!more.ok()) return std::move(more).error();
    if (!*more) return {};
    auto s = c.read_string();
    if (!s.ok()) return std::move(s).error();
    out->push_back(std::move(*s));
  }
}
json::JStatus read_json(json::Cursor& c, int64_t* out) {
  auto v = c.read_i64();
  if (!v.ok()) return std::move(v).error();
  *out = *v;
  return {};
}

// Reads the members of an entry object after its head. `ops_seen` is 1 when
// "op" has been consumed already, 0 when the cursor was rewound to the start
// and will meet "op" again.
template <class T>
json::JResult<WalEntry> json_decode_body(json::Cursor& c, int ops_seen) {
  T v;
  auto fields = Spec<T>::fields(v);
  constexpr auto names = Spec<T>::kNames;
  // Bit i stands for names[i]. It serves both to refuse a repeated field and to find the missing
  // ones at the end.
  uint32_t seen = 0;
  for (;;) {
    auto key = c.next_key();
    if (!key.ok()) return std::move(key).error();
    if (!*key) break;
    const std::string& k = **key;
    if (k == "op") {
      // A cursor already past "op" starts with 1, so another "op" fails at once. After a rewind
      // the count starts at 0, the first "op" is skipped and a second one fails.
      if (ops_seen++ > 0) return c.error("duplicate field `op`");
      VK_RETURN_IF_ERROR(c.skip_value());
      continue;
    }
    if constexpr (std::is_same_v<T, E::Put>) {
      // Handled apart from the names in Spec because it is optional: it has no bit in `seen` and
      // so is never reported as missing.
      if (k == "keep_place") {
        auto flag = c.read_bool();
        if (!flag.ok()) return std::move(flag).error();
        v.keep_place = *flag;
        continue;
      }
    }
    size_t i = 0;
    while (i < names.size() && names[i] != k) ++i;
    if (i == names.size()) {  // not a field of this kind
      // Unfamiliar members are passed over instead of failing the entry. For a kind without
      // fields, this is the path of every member but "op".
      VK_RETURN_IF_ERROR(c.skip_value());
      continue;
    }
    if (seen & (1u << i)) return c.error("duplicate field `" + k + "`");
    seen |= 1u << i;
    json::JStatus st;
    // std::get needs an index known at compile time while `i` is known only at run time, so the
    // fold compares `i` with each position and reads the one that matches. The `true` after the
    // assignment ends the fold there, even if the read failed; the status is checked below.
    [&]<size_t... I>(std::index_sequence<I...>) {
      (void)((i == I ? (st = read_json(c, &std::get<I>(fields)), true) : false) || ...);
    }(std::make_index_sequence<names.size()>{});
    VK_RETURN_IF_ERROR(std::move(st));
  }
  // Every name in Spec is required. A Link with only "from" and "edge_type" has seen = 0b101, so
  // bit 1 is clear and the error names `to`.
  for (size_t i = 0; i < names.size(); ++i) {
    if (!(seen & (1u << i))) return c.error("missing field `" + std::string(names[i]) + "`");
  }
  VK_RETURN_IF_ERROR(c.finish());
  return WalEntry(std::move(v));
}

using JsonDecodeFn = json::JResult<WalEntry> (*)(json::Cursor&, int);

constexpr auto kJsonDecoders = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<JsonDecodeFn, kKinds>{&json_decode_body<Alt<I>>...};
}(std::make_index_sequence<kKinds>{});

// Same order as kJsonDecoders, so the position of a matching text is also the position of its
// decoder.
constexpr auto kOps = []<size_t... I>(std::index_sequence<I...>) {
  return std::array<std::string_view, kKinds>{Spec<Alt<I>>::kOp...};
}(std::make_index_sequence<kKinds>{});

json::JResult<WalEntry> json_decode(std::string_view text) {
  json::Cursor c(text);
  VK_RETURN_IF_ERROR(c.begin_object());
  // Find "op". Writers put it first; members before it are skipped here and
  // read in a second pass once the kind is known.
  bool op_first = true;
  std::string op;
  for (;;) {
    auto key = c.next_key();
    if (!key.ok()) return std::move(key).error();
    if (!*key) return c.error("missing field `op`");
    if (**key == "op") {
      auto s = c.read_string();
      if (!s.ok()) return std::move(s).error();
      op = std::move(*s);
      break;
    }
    op_first = false;
    VK_RETURN_IF_ERROR(c.skip_value());
  }
  // An "op" text no kind has is not an error: the index stays here and the result is an Unknown
  // entry, just as for an unassigned binary tag.
  size_t index = kUnknownIndex;
  for (size_t i = 0; i < kKinds; ++i) {
    if (kOps[i] == op) {
      index = i;
      break;
    }
  }
  if (!op_first) {
    // Starting again from the text is what brings back the members skipped before "op". When "op"
    // came first nothing was skipped, and the decoder simply goes on from the current position.
    c = json::Cursor(text);
    VK_RETURN_IF_ERROR(c.begin_object());
  }
  return kJsonDecoders[index](c, op_first ? 1 : 0);
}

// A size of 0 means the exact size is not known, and the message then leaves it out.
Error too_large(uint64_t size) {
  std::string msg = "WAL entry exceeds the frame limit of " + std::to_string(kMaxPayloadLen) + " bytes";
  if (size > 0) msg += " (" + std::to_string(size) + " bytes)";
  return Error::invalid_input(std::move(msg));
}

}  // namespace

// Components are compared by their bits, not as numbers: a NaN equals the same NaN, so a decoded
// entry can match its source, while 0.0 and -0.0 differ. The sizes are compared first because
// memcmp reads that many bytes from both sides.
bool WalEntry::PutVector::operator==(const PutVector& o) const {
  if (slug != o.slug || field != o.field || data.size() != o.data.size()) return false;
  return data.empty() || std::memcmp(data.data(), o.data.data(), 4 * data.size()) == 0;
}

// Appends to `out`, which may already hold other data. When an error is returned, the contents of
// `out` are as they were before the call.
Status encode_entry_to(const WalEntry& entry, bool binary, std::string* out) {
  const uint64_t bin_size = binary_size(entry);
  if (binary) {
    // The limit also keeps every length and count within 32 bits.
    if (bin_size > kMaxPayloadLen) return too_large(bin_size);
    out->reserve(out->size() + bin_size);
    binary_encode_to(entry, out);
    return {};
  }
  // Every 4 bytes of the binary form take at least one character in JSON,
  // so a far larger entry is refused before it is written out.
  if (bin_size / 4 > kMaxPayloadLen) return too_large(0);
  const size_t start = out->size();
  // Only an estimate: 128 leaves room for the punctuation and names, while escapes or long decimal
  // floats can make the text outgrow it. The real length is therefore checked after writing.
  out->reserve(start + 128 + bin_size);
  if (!json_encode_to(entry, out)) {
    out->resize(start);
    return Error::invalid_data("a vector component is NaN or infinite; the JSON WAL form cannot hold it");
  }
  const size_t n = out->size() - start;
  if (n > kMaxPayloadLen) {
    out->resize(start);
    return too_large(n);
  }
  return {};
}

Status check_entry(const WalEntry& entry, bool binary) {
  if (binary) {
    const uint64_t bin_size = binary_size(entry);
    if (bin_size > kMaxPayloadLen) return too_large(bin_size);
    return {};
  }
  // The length of the JSON form, and whether its floats can be written, are known only by writing
  // it, so this check costs a full encoding. The binary check above is arithmetic alone.
  std::string scratch;
  return encode_entry_to(entry, false, &scratch);
}

Result<std::string> encode_entry(const WalEntry& entry, bool binary) {
  std::string out;
  VK_RETURN_IF_ERROR(encode_entry_to(entry, binary, &out));
  return out;
}

Result<WalEntry> decode_entry(std::string_view payload, bool binary) {
  if (binary) {
    auto e = binary_decode(payload);
    if (!e) return Error::invalid_data("bad binary WAL frame");
    return std::move(*e);
  }
  auto e = json_decode(payload);
  if (!e.ok()) return e.error().to_error();
  return std::move(e).value();
}

// Applies no size limit, unlike encode_entry_to, and so has no error to return.
std::string binary_encode(const WalEntry& entry) {
  std::string out;
  out.reserve(binary_size(entry));
  binary_encode_to(entry, &out);
  return out;
}

std::optional<WalEntry> binary_decode(std::string_view payload) {
  BinaryReader r(payload);
  auto tag = r.read_u8();
  if (!tag) return std::nullopt;
  const size_t index = kIndexOfTag[*tag];
  // The rest of the payload is left unread, as its layout is not known. A payload of one byte 200
  // thus gives an Unknown entry, while an empty payload gives none.
  if (index == kUnknownIndex) return WalEntry(E::Unknown{});
  return kBinaryDecoders[index](r);
}

// Reads the same layout as binary_decode_body does for a Put, including the optional flag at the
// end, so the two must change together. It goes through read_str_view to avoid copying the texts.
std::optional<PutView> binary_put_view(std::string_view payload) {
  BinaryReader r(payload);
  auto tag = r.read_u8();
  if (!tag || *tag != Spec<E::Put>::kTag) return std::nullopt;
  PutView v;
  auto slug = r.read_str_view();
  if (!slug) return std::nullopt;
  auto text = r.read_str_view();
  if (!text) return std::nullopt;
  v.slug = *slug;
  v.payload = *text;
  if (auto flag = r.read_u8()) v.keep_place = *flag == 1;
  return v;
}

// The result points into the reader's input and is valid only as long as those bytes are. Text
// that is not UTF-8 is refused here, which covers read_str and read_vec_str too.
std::optional<std::string_view> BinaryReader::read_str_view() {
  auto len = in_.u32();
  if (!len) return std::nullopt;
  auto bytes = in_.bytes(*len);
  if (!bytes || !utf8_valid(*bytes)) return std::nullopt;
  return std::string_view(*bytes);
}

std::optional<std::string> BinaryReader::read_str() {
  auto s = read_str_view();
  if (!s) return std::nullopt;
  return std::string(*s);
}

std::optional<std::vector<float>> BinaryReader::read_vec_f32() {
  auto count = in_.u32();
  if (!count) return std::nullopt;
  // The count is widened first: 2^30 floats are 2^32 bytes, which would wrap to 0 in 32 bits.
  // Taking the bytes before creating the vector means a false count fails without a large
  // allocation.
  auto bytes = in_.bytes(4 * static_cast<size_t>(*count));
  if (!bytes) return std::nullopt;
  std::vector<float> v(*count);
  if (*count > 0) std::memcpy(v.data(), bytes->data(), bytes->size());  // little-endian host
  return v;
}

std::optional<std::vector<std::string>> BinaryReader::read_vec_str() {
  auto count = in_.u32();
  if (!count) return std::nullopt;
  std::vector<std::string> v;
  // The count comes from the input, so the reservation is capped by what could fit: a count of
  // 4000000000 with 40 bytes left reserves 10 places. The loop then ends at the first text that
  // cannot be read.
  v.reserve(std::min<size_t>(*count, in_.remaining() / 4));  // each text takes 4 bytes or more
  for (uint32_t i = 0; i < *count; ++i) {
    auto s = read_str();
    if (!s) return std::nullopt;
    v.push_back(std::move(*s));
  }
  return v;
}

}  // namespace velkora::storage::wal
