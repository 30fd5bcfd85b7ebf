/*
 * Converts a manifest between JSON text and its structs, works out the stamp a listed file must
 * carry, and sums files whose last four bytes may be their own CRC-32. Reading runs one cursor
 * through tables of member readers: parse_manifest hands the segment list to read_segments, which
 * calls read_segment per element, and the first error ends the parse. Writing goes through
 * manifest_json and write_segments, which append to one string. ListedSum carries state between
 * parts, so parts must be added in file order.
 */
#include "engine/manifest.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "util/coding.h"
#include "util/crc32.h"
#include "util/json.h"

namespace velkora::engine {
namespace {

json::JResult<Segment> read_segment(json::Cursor& c) {
  Segment s;
  // The readers write straight into s through their captures. Table order matters: the array form
  // takes values by position, so a new member belongs after the first three.
  const std::array<json::FieldReader, 5> fields = {
      json::FieldReader{"name", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(s.name, cur.read_string());
                          return {};
                        }},
      json::FieldReader{"size", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(s.size, cur.read_u64());
                          return {};
                        }},
      json::FieldReader{"crc32", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(s.crc32, cur.read_u32());
                          return {};
                        }},
      json::FieldReader{"generation",
                        [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(uint64_t g, cur.read_u64());
                          // Kept as an optional, so a listed generation of 0 stays distinct from
                          // none listed.
                          s.generation = g;
                          return {};
                        },
                        false, false},
      json::FieldReader{"salt", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(s.salt, read_salt(cur));
                          return {};
                        },
                        false, false},
  };
  // The positional form holds the three values of the first members only.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  const std::span<const json::FieldReader> used = std::span(fields).first(kind == json::Kind::kArray ? 3 : 5);
  VK_RETURN_IF_ERROR(json::read_record(c, used, "struct Segment"));
  return s;
}

}  // namespace

uint32_t listed_sum(std::string_view bytes) {
  ListedSum sum;
  sum.add(bytes);
  return sum.value();
}

// Holds back the last four bytes seen, because only at the end is it known whether they are a
// trailing checksum.
void ListedSum::add(std::string_view part) {
  // Of the held bytes and `part`, all but the last four are summed.
  const size_t total = held_len_ + part.size();
  if (total <= 4) {
    std::memcpy(held_ + held_len_, part.data(), part.size());
    held_len_ = total;
    return;
  }
  // With 3 bytes held and a part of 5, total is 8 and summed is 4: the 3 held bytes and the part's
  // first are summed, and its last 4 become the held ones.
  const size_t summed = total - 4;
  const size_t from_held = std::min(held_len_, summed);
  // Held bytes come before the part in the file, so they must enter the running sum first.
  crc_ = crc32(std::string_view(held_, from_held), crc_);
  // The ranges can overlap: dropping 1 of 4 held bytes moves 3 down by one, hence memmove.
  std::memmove(held_, held_ + from_held, held_len_ - from_held);
  held_len_ -= from_held;
  const size_t from_part = summed - from_held;
  crc_ = crc32(part.substr(0, from_part), crc_);
  std::memcpy(held_ + held_len_, part.data() + from_part, part.size() - from_part);
  held_len_ += part.size() - from_part;
}

uint32_t ListedSum::value() const {
  const std::string_view tail(held_, held_len_);
  // Fewer than four held bytes means they are the entire input and crc_ is still 0, so they are
  // simply summed below. Nothing is changed here, so more parts may be added afterwards.
  if (held_len_ == 4 && load_u32(held_) == crc_) return crc_;
  return crc32(tail, crc_);
}

uint32_t ListedSum::whole() const { return crc32(std::string_view(held_, held_len_), crc_); }

bool sum_matches(std::string_view bytes, uint32_t listed) {
  ListedSum sum;
  sum.add(bytes);
  return sum.matches(listed);
}

json::JResult<uint64_t> read_salt(json::Cursor& c) {
  VK_ASSIGN_OR_RETURN(std::string hex, c.read_string());
  const std::optional<uint64_t> salt = storage::DirStamp::parse_salt(hex);
  if (!salt) return c.error("salt is not 16 lower-case hex digits");
  return *salt;
}

// Appends to *out without clearing it; on an error the segments read so far stay there.
json::JStatus read_segments(json::Cursor& c, std::vector<Segment>* out) {
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    VK_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return {};
    VK_ASSIGN_OR_RETURN(Segment s, read_segment(c));
    out->push_back(std::move(s));
  }
}

void write_segments(const std::vector<Segment>& segments, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    if (i > 0) out->push_back(',');
    out->append("{\"name\":");
    json::write_string(s.name, out);
    out->append(",\"size\":" + std::to_string(s.size) + ",\"crc32\":" + std::to_string(s.crc32));
    if (s.generation) out->append(",\"generation\":" + std::to_string(*s.generation));
    // The stamp is a temporary with a blank identity, built only to format the salt as hex.
    if (s.salt) out->append(",\"salt\":\"" + storage::DirStamp{{}, 0, *s.salt}.salt_hex() + "\"");
    out->push_back('}');
  }
  out->push_back(']');
}

// The pointer leads into segments, so it is good only until that vector changes.
const Segment* Manifest::find(std::string_view name) const {
  for (const Segment& s : segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<storage::DirStamp> Manifest::stamp() const {
  if (!identity) return std::nullopt;
  return storage::DirStamp{*identity, generation, salt};
}

std::optional<storage::DirStamp> Manifest::stamp_of(std::string_view name) const {
  if (!identity) return std::nullopt;
  const Segment* seg = find(name);
  // A salt belongs to its generation, so the manifest's is not borrowed: with the manifest at
  // generation 7 and the segment at 5 without a salt, the stamp has generation 5 and salt 0.
  if (seg != nullptr && seg->generation) return storage::DirStamp{*identity, *seg->generation, seg->salt.value_or(0)};
  return storage::DirStamp{*identity, generation, salt};
}

json::JResult<Manifest> parse_manifest(std::string_view text) {
  json::Cursor c(text);
  Manifest m;
  const std::array<json::FieldReader, 6> fields = {
      json::FieldReader{"version", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(m.version, cur.read_u32());
                          return {};
                        }},
      json::FieldReader{"generation", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(m.generation, cur.read_u64());
                          return {};
                        }},
      json::FieldReader{"segments", [&](json::Cursor& cur) { return read_segments(cur, &m.segments); }},
      json::FieldReader{"created_unix", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(m.created_unix, cur.read_u64());
                          return {};
                        }},
      json::FieldReader{"identity",
                        [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(std::string hex, cur.read_string());
                          m.identity = storage::DirStamp::parse_identity(hex);
                          // Failing here keeps a malformed identity from passing as an absent one,
                          // which would leave the manifest without a stamp.
                          if (!m.identity) return cur.error("identity is not 32 lower-case hex digits");
                          return {};
                        },
                        false, false},
      json::FieldReader{"salt", [&](json::Cursor& cur) -> json::JStatus {
                          VK_ASSIGN_OR_RETURN(m.salt, read_salt(cur));
                          return {};
                        },
                        false, false},
  };
  // The positional form holds the four values of the first members only.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  // An array can therefore supply neither identity nor salt. Optional members must stay behind the
  // first four in the table.
  const std::span<const json::FieldReader> used = std::span(fields).first(kind == json::Kind::kArray ? 4 : 6);
  VK_RETURN_IF_ERROR(json::read_record(c, used, "struct Manifest"));
  VK_RETURN_IF_ERROR(c.finish());
  return m;
}

std::string manifest_json(const Manifest& m) {
  std::string out = "{\"version\":" + std::to_string(m.version) + ",\"generation\":" + std::to_string(m.generation) +
                    ",\"segments\":";
  write_segments(m.segments, &out);
  out += ",\"created_unix\":" + std::to_string(m.created_unix);
  // The salt is written only beside an identity, since stamp() gives nothing without one. A salt
  // of 0 means none and is left out; parsing then leaves the default 0, so the value survives a
  // round trip.
  if (const auto st = m.stamp()) {
    out += ",\"identity\":\"" + st->identity_hex() + "\"";
    if (st->salt != 0) out += ",\"salt\":\"" + st->salt_hex() + "\"";
  }
  out += "}";
  return out;
}

}  // namespace velkora::engine
