/*
 * Turns a list of field names into a checksummed byte frame and back. Parsing checks the head and
 * checksum before it walks the names, and also returns where they end, which is where a directory
 * stamp may follow. Ids are positions, so names must keep their order from frame to frame.
 */
#include "storage/field_table.h"

#include "storage/vlbin.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/utf8.h"

namespace velkora::storage {

namespace {

constexpr std::string_view kMagic = "VLFT";
constexpr uint8_t kVersion = 1;
constexpr size_t kHeadSize = 9;
constexpr std::string_view kStampMagic = "VLST";

// The table of a frame and where its names end in the body.
std::optional<std::pair<FieldTable, size_t>> parse_frame(std::string_view frame);

}  // namespace

std::optional<FieldTable> FieldTable::from_frame(std::string_view frame) {
  auto parsed = parse_frame(frame);
  if (!parsed) return std::nullopt;
  return std::move(parsed->first);
}

std::optional<DirStamp> FieldTable::frame_stamp(std::string_view frame) {
  auto parsed = parse_frame(frame);
  if (!parsed) return std::nullopt;
  const std::string_view rest = frame.substr(kHeadSize + parsed->second);
  const std::optional<DirStamp> found = read_stamped_head(rest, kStampMagic);
  // The stamp must fill the rest of the body exactly; extra bytes behind it mean no stamp.
  if (!found || rest.size() != stamped_head_len(kStampMagic, *found)) return std::nullopt;
  return found;
}

namespace {

std::optional<std::pair<FieldTable, size_t>> parse_frame(std::string_view frame) {
  if (frame.size() < kHeadSize || frame.substr(0, 4) != kMagic) return std::nullopt;
  if (static_cast<uint8_t>(frame[4]) != kVersion) return std::nullopt;
  const std::string_view body = frame.substr(kHeadSize);
  // The checksum covers the whole body, stamp included, and is checked before the lengths in it
  // are used.
  if (crc32(body) != load_u32(frame.data() + 5)) return std::nullopt;

  size_t pos = 0;
  auto count = vlbin::get_uv(body, &pos);
  // Every name costs at least its length byte.
  if (!count || *count > body.size() - pos) return std::nullopt;
  FieldTable table;
  table.names.reserve(*count);
  table.ids.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    auto len = vlbin::get_uv(body, &pos);
    // Comparing with the bytes left avoids the sum pos + *len, which could wrap for a huge length.
    if (!len || *len > body.size() - pos) return std::nullopt;
    std::string_view name = body.substr(pos, *len);
    if (!utf8_valid(name)) return std::nullopt;
    pos += *len;
    table.names.emplace_back(name);
    table.ids.insert_or_assign(table.names.back(), static_cast<uint32_t>(i));
  }
  return std::pair(std::move(table), pos);
}

}  // namespace

// Names "id" and "name" without a stamp give a body of 1 + (1 + 2) + (1 + 4) = 9 bytes and a frame
// of 18.
std::string FieldTable::to_frame(const std::optional<DirStamp>& stamp) const {
  std::string body;
  size_t total = varint_length(names.size());
  for (const auto& n : names) total += varint_length(n.size()) + n.size();
  body.reserve(total);
  put_varint(&body, names.size());
  for (const auto& n : names) {
    put_varint(&body, n.size());
    body.append(n);
  }
  if (stamp) body += stamped_head(kStampMagic, *stamp);
  std::string frame;
  frame.reserve(kHeadSize + body.size());
  frame.append(kMagic);
  frame.push_back(static_cast<char>(kVersion));
  put_u32(&frame, crc32(body));
  frame.append(body);
  return frame;
}

uint32_t FieldTable::intern(std::string_view name) {
  if (auto id = id_of(name)) return *id;
  // The id is taken before the append, so it equals the new name's position.
  const auto id = static_cast<uint32_t>(names.size());
  names.emplace_back(name);
  ids.emplace(names.back(), id);
  return id;
}

}  // namespace velkora::storage
