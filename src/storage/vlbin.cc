#include "storage/vlbin.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "storage/compression.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/utf8.h"

namespace velkora::storage::vlbin {

namespace {

enum Tag : uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kFloat = 4,
  kBigUint = 5,
  kString = 6,
  kArray = 7,
  kObject = 8,
  kZString = 11,
};

// Arrays reserve at most this many elements up front; a count beyond it
// grows the array as elements actually decode.
constexpr uint64_t kMaxArrayReserve = 4096;

// ---- Encoding ------------------------------------------------------------

void enc_string(std::string_view s, bool compress, std::string* out) {
  if (compress && s.size() >= kCompressMinLen) {
    if (auto z = zstd_compress(s, 3)) {
      const size_t cost = 1 + varint_length(s.size()) + varint_length(z->size()) + z->size();
      if (cost < s.size() + 1) {
        out->push_back(static_cast<char>(kZString));
        put_varint(out, s.size());
        put_varint(out, z->size());
        out->append(*z);
        return;
      }
    }
  }
  out->push_back(static_cast<char>(kString));
  put_varint(out, s.size());
  out->append(s);
}

// ---- Decoding ------------------------------------------------------------

// Cursor over the input; every read checks the end.
struct In {
  const uint8_t* p;
  const uint8_t* end;

  size_t left() const { return static_cast<size_t>(end - p); }

  bool uv(uint64_t* out) {
    const char* next =
        get_varint_ptr(reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(end), out);
    if (next == nullptr) return false;
    p = reinterpret_cast<const uint8_t*>(next);
    return true;
  }

  bool bytes(uint64_t n, std::string_view* out) {
    if (n > left()) return false;
    *out = std::string_view(reinterpret_cast<const char*>(p), n);
    p += n;
    return true;
  }
};

In make_in(std::string_view in, size_t pos) {
  const auto* base = reinterpret_cast<const uint8_t*>(in.data());
  return In{base + pos, base + in.size()};
}

size_t pos_of(std::string_view in, const In& r) {
  return static_cast<size_t>(r.p - reinterpret_cast<const uint8_t*>(in.data()));
}

class Decoder {
 public:
  Decoder(In in, const FieldTable& table) : in_(in), names_(table.names) {}

  bool value(json::Value* out, int depth) {
    if (in_.p == in_.end) return false;
    const uint8_t tag = *in_.p++;
    uint64_t n;
    std::string_view s;
    switch (tag) {
      case kNull:
        *out = nullptr;
        return true;
      case kFalse:
        *out = false;
        return true;
      case kTrue:
        *out = true;
        return true;
      case kInt:
        if (!in_.uv(&n)) return false;
        if ((n & 1) == 0) {
          *out = static_cast<uint64_t>(n >> 1);
        } else {
          *out = zigzag_decode(n);
        }
        return true;
      case kFloat: {
        if (in_.left() < 8) return false;
        const double d = load_f64(in_.p);
        in_.p += 8;
        if (!std::isfinite(d)) return false;
        *out = d;
        return true;
      }
      case kBigUint:
        if (!in_.uv(&n)) return false;
        *out = n;
        return true;
      case kString:
        if (!in_.uv(&n) || !in_.bytes(n, &s) || !utf8_valid(s)) return false;
        *out = json::Value::string_t(s);
        return true;
      case kArray:
        return array(out, depth);
      case kObject:
        return object(out, depth);
      case kZString: {
        uint64_t text_len;
        if (!in_.uv(&text_len) || !in_.uv(&n) || !in_.bytes(n, &s)) return false;
        auto text = zstd_decompress_bounded(s, text_len);
        if (!text || !utf8_valid(*text)) return false;
        *out = std::move(*text);
        return true;
      }
      default:
        return false;
    }
  }

  const In& in() const { return in_; }

 private:
  bool array(json::Value* out, int depth) {
    uint64_t count;
    // Each element takes at least one byte.
    if (!in_.uv(&count) || count > in_.left() || depth >= kMaxDepth) return false;
    *out = json::Value::array();
    auto& arr = out->get_ref<json::Value::array_t&>();
    arr.reserve(std::min(count, kMaxArrayReserve));
    for (uint64_t i = 0; i < count; ++i) {
      arr.emplace_back();
      if (!value(&arr.back(), depth + 1)) return false;
    }
    return true;
  }

  bool object(json::Value* out, int depth) {
    uint64_t count;
    // Each pair takes at least two bytes: an id and a tag.
    if (!in_.uv(&count) || count > in_.left() / 2 || depth >= kMaxDepth) return false;
    *out = json::Value::object();
    auto& obj = out->get_ref<json::Value::object_t&>();
    for (uint64_t i = 0; i < count; ++i) {
      uint64_t id;
      if (!in_.uv(&id)) return false;
      const auto id32 = static_cast<uint32_t>(id);
      if (id32 >= names_.size()) return false;
      // Pairs come in ascending key order, so the end is the right hint; a
      // repeated key decodes over the earlier value.
      auto it = obj.emplace_hint(obj.end(), names_[id32], nullptr);
      if (!value(&it->second, depth + 1)) return false;
    }
    return true;
  }

  In in_;
  const std::vector<std::string>& names_;
};

bool skip(In* in, int depth) {
  if (in->p == in->end) return false;
  const uint8_t tag = *in->p++;
  uint64_t n;
  std::string_view s;
  switch (tag) {
    case kNull:
    case kFalse:
    case kTrue:
      return true;
    case kInt:
    case kBigUint:
      return in->uv(&n);
    case kFloat:
      return in->bytes(8, &s);
    case kString:
      return in->uv(&n) && in->bytes(n, &s);
    case kArray:
      if (!in->uv(&n) || n > in->left() || depth >= kMaxDepth) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!skip(in, depth + 1)) return false;
      }
      return true;
    case kObject:
      if (!in->uv(&n) || n > in->left() / 2 || depth >= kMaxDepth) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t id;
        if (!in->uv(&id) || !skip(in, depth + 1)) return false;
      }
      return true;
    case kZString:
      return in->uv(&n) && in->uv(&n) && in->bytes(n, &s);
    default:
      return false;
  }
}

}  // namespace

bool encodable(const json::Value& v) {
  if (v.is_binary()) return false;
  if (v.is_array()) {
    for (const json::Value& e : v.get_ref<const json::Value::array_t&>()) {
      if (!encodable(e)) return false;
    }
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.get_ref<const json::Value::object_t&>()) {
      if (!encodable(e)) return false;
    }
  }
  return true;
}

void enc_value(const json::Value& v, FieldTable* table, bool compress_strings, std::string* out) {
  using T = json::Value::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out->push_back(static_cast<char>(kNull));
      return;
    case T::binary: {
      // An integer held as text has no exact form here (see encodable()):
      // its nearest float.
      const double d = json::as_f64(v);
      if (!json::is_integer_text(v) || !std::isfinite(d)) {
        out->push_back(static_cast<char>(kNull));
        return;
      }
      out->push_back(static_cast<char>(kFloat));
      put_f64(out, d);
      return;
    }
    case T::boolean:
      out->push_back(static_cast<char>(v.get_ref<const json::Value::boolean_t&>() ? kTrue : kFalse));
      return;
    case T::number_integer:
      out->push_back(static_cast<char>(kInt));
      put_varint(out, zigzag_encode(v.get_ref<const json::Value::number_integer_t&>()));
      return;
    case T::number_unsigned: {
      const uint64_t u = v.get_ref<const json::Value::number_unsigned_t&>();
      if (u < (uint64_t{1} << 63)) {
        out->push_back(static_cast<char>(kInt));
        put_varint(out, u << 1);
      } else {
        out->push_back(static_cast<char>(kBigUint));
        put_varint(out, u);
      }
      return;
    }
    case T::number_float: {
      const double d = v.get_ref<const json::Value::number_float_t&>();
      if (!std::isfinite(d)) {
        out->push_back(static_cast<char>(kNull));
        return;
      }
      out->push_back(static_cast<char>(kFloat));
      put_f64(out, d);
      return;
    }
    case T::string:
      enc_string(v.get_ref<const json::Value::string_t&>(), compress_strings, out);
      return;
    case T::array: {
      const auto& arr = v.get_ref<const json::Value::array_t&>();
      out->push_back(static_cast<char>(kArray));
      put_varint(out, arr.size());
      for (const auto& e : arr) enc_value(e, table, compress_strings, out);
      return;
    }
    case T::object: {
      const auto& obj = v.get_ref<const json::Value::object_t&>();
      out->push_back(static_cast<char>(kObject));
      put_varint(out, obj.size());
      // The key gets its id before its value is encoded: ids are handed out
      // depth first, keys ascending.
      for (const auto& [key, val] : obj) {
        put_varint(out, table->intern(key));
        enc_value(val, table, compress_strings, out);
      }
      return;
    }
  }
}

std::string encode(const json::Value& v, FieldTable* table, bool compress_strings) {
  std::string rec;
  rec.reserve(256);
  rec.push_back(static_cast<char>(kRecordKind));
  rec.append(4, '\0');  // checksum, filled in below
  enc_value(v, table, compress_strings, &rec);
  const uint32_t crc = crc32(std::string_view(rec).substr(kRecordHeadSize));
  std::memcpy(rec.data() + 1, &crc, 4);
  return rec;
}

std::string encode(const json::Value& v, FieldTable* table, bool compress_strings, std::string_view key) {
  std::string rec;
  rec.reserve(256);
  rec.push_back(static_cast<char>(kRecordKind));
  rec.append(4, '\0');  // checksum, filled in below
  enc_value(v, table, compress_strings, &rec);
  put_varint(&rec, key.size());
  rec.append(key);
  const uint32_t crc = crc32(std::string_view(rec).substr(kRecordHeadSize));
  std::memcpy(rec.data() + 1, &crc, 4);
  return rec;
}

std::optional<json::Value> dec_value(std::string_view in, size_t* pos, const FieldTable& table) {
  if (*pos > in.size()) return std::nullopt;
  Decoder dec(make_in(in, *pos), table);
  json::Value v;
  if (!dec.value(&v, 0)) return std::nullopt;
  *pos = pos_of(in, dec.in());
  return v;
}

bool skip_value(std::string_view in, size_t* pos) {
  if (*pos > in.size()) return false;
  In r = make_in(in, *pos);
  if (!skip(&r, 0)) return false;
  *pos = pos_of(in, r);
  return true;
}

std::optional<std::string_view> record_body(std::string_view record) {
  if (record.size() < kRecordHeadSize || static_cast<uint8_t>(record[0]) != kRecordKind) return std::nullopt;
  std::string_view body = record.substr(kRecordHeadSize);
  if (crc32(body) != load_u32(record.data() + 1)) return std::nullopt;
  return body;
}

std::optional<json::Value> decode_record(std::string_view record, const FieldTable& table) {
  auto body = record_body(record);
  if (!body) return std::nullopt;
  size_t pos = 0;
  return dec_value(*body, &pos, table);
}

void append_record_key(std::string* record, std::string_view key) {
  put_varint(record, key.size());
  record->append(key);
  const uint32_t crc = crc32(std::string_view(*record).substr(kRecordHeadSize));
  std::memcpy(record->data() + 1, &crc, 4);
}

std::optional<std::string_view> record_key(std::string_view record) {
  const std::optional<std::string_view> body = record_body(record);
  if (!body) return std::nullopt;
  size_t pos = 0;
  if (!skip_value(*body, &pos) || pos == body->size()) return std::nullopt;
  const std::optional<uint64_t> len = get_uv(*body, &pos);
  if (!len || *len != body->size() - pos) return std::nullopt;
  return body->substr(pos);
}

}  // namespace velkora::storage::vlbin
