#include "engine/manifest.h"

#include <array>
#include <span>

#include "util/json.h"

namespace velkora::engine {
namespace {

json::JResult<Segment> read_segment(json::Cursor& c) {
  Segment s;
  const std::array<json::FieldReader, 4> fields = {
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
                          s.generation = g;
                          return {};
                        },
                        false, false},
  };
  // The positional form holds the three values of the first members only.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  const std::span<const json::FieldReader> used = std::span(fields).first(kind == json::Kind::kArray ? 3 : 4);
  VK_RETURN_IF_ERROR(json::read_record(c, used, "struct Segment"));
  return s;
}

}  // namespace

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
    out->push_back('}');
  }
  out->push_back(']');
}

const Segment* Manifest::find(std::string_view name) const {
  for (const Segment& s : segments) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::optional<storage::DirStamp> Manifest::stamp() const {
  if (!identity) return std::nullopt;
  return storage::DirStamp{*identity, generation};
}

std::optional<storage::DirStamp> Manifest::stamp_of(std::string_view name) const {
  if (!identity) return std::nullopt;
  const Segment* seg = find(name);
  return storage::DirStamp{*identity, seg != nullptr && seg->generation ? *seg->generation : generation};
}

json::JResult<Manifest> parse_manifest(std::string_view text) {
  json::Cursor c(text);
  Manifest m;
  const std::array<json::FieldReader, 5> fields = {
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
                          if (!m.identity) return cur.error("identity is not 32 lower-case hex digits");
                          return {};
                        },
                        false, false},
  };
  // The positional form holds the four values of the first members only.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  const std::span<const json::FieldReader> used = std::span(fields).first(kind == json::Kind::kArray ? 4 : 5);
  VK_RETURN_IF_ERROR(json::read_record(c, used, "struct Manifest"));
  VK_RETURN_IF_ERROR(c.finish());
  return m;
}

std::string manifest_json(const Manifest& m) {
  std::string out = "{\"version\":" + std::to_string(m.version) + ",\"generation\":" + std::to_string(m.generation) +
                    ",\"segments\":";
  write_segments(m.segments, &out);
  out += ",\"created_unix\":" + std::to_string(m.created_unix);
  if (const auto st = m.stamp()) out += ",\"identity\":\"" + st->identity_hex() + "\"";
  out += "}";
  return out;
}

}  // namespace velkora::engine
