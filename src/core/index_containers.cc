// gin.bin and search.bin: the built GIN and search indexes, so that an
// opening need not rebuild them. A magic, a u32 count, the records back to
// back.
#include <algorithm>
#include <vector>

#include "core/core_db.h"
#include "search/search_index.h"
#include "text_index/gin.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/utf8.h"

namespace velkora::core {
namespace {

namespace fs = std::filesystem;

// open_container compares exactly eight bytes and reads the count at offset 8, so each container
// magic has to stay eight characters long.
constexpr std::string_view kGinMagic = "VLGIN001";
constexpr std::string_view kSearchMagic = "VLSRCH01";

// Every read failure becomes none, so to the loaders a missing file and an unreadable one are the
// same: they return false and install nothing.
std::optional<std::string> read_container(const fs::path& path) {
  auto bytes = storage::read_whole_file(path.string());
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The body after the magic and count, or none when the header is wrong.
std::optional<ByteReader> open_container(std::string_view bytes, std::string_view magic, uint32_t* count) {
  // The header is 12 bytes, eight of magic and four of count. The size test comes first because
  // load_u32 reads bytes 8 to 11 without a check of its own here. The count is not compared with
  // the body; a count too large shows up when a loader runs out of records.
  if (bytes.size() < 12 || bytes.substr(0, 8) != magic) return std::nullopt;
  *count = load_u32(bytes.data() + 8);
  return ByteReader(bytes.substr(12));
}

// The entries of an index map in key order: equal maps give equal images,
// whatever order the hash map holds them in.
template <class Map>
std::vector<typename Map::const_pointer> in_key_order(const Map& map) {
  // These point into the map rather than copy its entries, so they hold only while the map is left
  // unchanged. Keys in a map are unique, so the sort has no ties to settle.
  std::vector<typename Map::const_pointer> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return entries;
}

constexpr std::string_view kMarkMagic = "VLMARK01";
// Magic, log end, log digest and CRC: 24 bytes. The stamped forms put the stamp between the magic
// and the log end.
constexpr size_t kMarkLen = 8 + 8 + 4 + 4;
constexpr std::string_view kStampedMarkMagic = "VLMARK02";
constexpr size_t kStampedMarkLen = 8 + storage::kStampLen + 8 + 4 + 4;
// A mark whose stamp has a salt.
constexpr std::string_view kSaltedMarkMagic = "VLMARK03";
constexpr size_t kSaltedMarkLen = 8 + storage::kSaltedStampLen + 8 + 4 + 4;

// The length of an intact trailer at the end of `bytes`, or 0.
size_t trailer_len(std::string_view bytes) {
  // The magic is looked for at a fixed distance from the end, for example at size - 24 for the
  // plain mark. The size test must precede the substr, as the subtraction would wrap on shorter
  // input.
  for (const auto& [magic, len] : {std::pair(kSaltedMarkMagic, kSaltedMarkLen),
                                   std::pair(kStampedMarkMagic, kStampedMarkLen), std::pair(kMarkMagic, kMarkLen)}) {
    if (bytes.size() < len || bytes.substr(bytes.size() - len, 8) != magic) continue;
    // The CRC covers the body as well as the trailer, so a damaged body also makes the trailer
    // count as absent. Body bytes that happen to match a magic fail here, and the loop goes on to
    // the next form.
    if (crc32(bytes.substr(0, bytes.size() - 4)) == load_u32(bytes.data() + bytes.size() - 4)) return len;
  }
  return 0;
}

// A sink that appends to `out`.
auto container_appender(std::string* out) {
  // The sink holds the bare pointer, so `out` must outlive it. It reports success after each
  // append.
  return [out](std::string_view part) {
    out->append(part);
    return Status();
  };
}

}  // namespace

// Builds the trailer without its CRC. What encode_to appends has to be kSaltedStampLen bytes for a
// salted stamp and kStampLen otherwise, because trailer_len finds the magic by counting back from
// the end.
std::string CoreDB::container_trailer_head(const std::optional<storage::DirStamp>& stamp, const LogMark& mark) {
  std::string out;
  if (stamp) {
    out.append(stamp->salt != 0 ? kSaltedMarkMagic : kStampedMarkMagic);
    stamp->encode_to(&out);
  } else {
    out.append(kMarkMagic);
  }
  put_u64(&out, mark.end);
  put_u32(&out, mark.digest);
  return out;
}

std::string CoreDB::marked_container(std::string body, const std::optional<storage::DirStamp>& stamp,
                                     const LogMark& mark) {
  body.append(container_trailer_head(stamp, mark));
  // The CRC is computed before put_u32 appends it, so it covers all but the last four bytes, the
  // same range trailer_len checks.
  put_u32(&body, crc32(body));
  return body;
}

// With an intact 24-byte trailer, 1000 bytes give a body of 976. Without one the whole input comes
// back, including the bytes of a trailer that failed its check.
std::string_view CoreDB::container_body(std::string_view bytes) {
  return bytes.substr(0, bytes.size() - trailer_len(bytes));
}

std::optional<CoreDB::ContainerMark> CoreDB::container_mark(std::string_view bytes) {
  const size_t len = trailer_len(bytes);
  if (len == 0) return std::nullopt;
  const char* at = bytes.data() + bytes.size() - len + 8;
  ContainerMark out;
  // The trailer's length alone tells the forms apart here, so the three lengths must stay
  // different.
  if (len == kStampedMarkLen || len == kSaltedMarkLen) {
    const bool salted = len == kSaltedMarkLen;
    out.stamp = storage::DirStamp::decode(std::string_view(at, salted ? storage::kSaltedStampLen : storage::kStampLen),
                                          salted);
    at += salted ? storage::kSaltedStampLen : storage::kStampLen;
  }
  // The log end takes eight bytes and the digest the next four; the CRC after them was already
  // checked by trailer_len.
  out.log = LogMark{load_u64(at), load_u32(at + 8)};
  return out;
}

// An empty map still gives a 12-byte image with count 0, unlike write_search_binary. A failing
// sink ends the write at once, so it may have received part of the image.
Status CoreDB::write_gin_binary(PartSink sink) const {
  std::string head(kGinMagic);
  put_u32(&head, static_cast<uint32_t>(gin_indexes.size()));
  VK_RETURN_IF_ERROR(sink(head));
  for (const auto* entry : in_key_order(gin_indexes)) {
    VK_RETURN_IF_ERROR(entry->second->write_binary(sink, text_index::kGinRecordVersion));
  }
  return {};
}

Result<std::string> CoreDB::gin_binary_bytes() const {
  std::string out;
  VK_RETURN_IF_ERROR(write_gin_binary(container_appender(&out)));
  return out;
}

Status CoreDB::save_gin_binary(const fs::path& path) const {
  VK_ASSIGN_OR_RETURN(std::string out, gin_binary_bytes());
  return storage::write_atomic(path.string(), out);
}

bool CoreDB::load_gin_binary(const fs::path& path) {
  std::optional<std::string> bytes = read_container(path);
  return bytes && load_gin_bytes(*bytes);
}

// Records gather in `loaded` and move to gin_indexes only after every check has passed, so a false
// return leaves the present indexes as they were. The schemas must be in place first: with none,
// no record counts as declared and the call returns true having installed nothing.
bool CoreDB::load_gin_bytes(std::string_view bytes) {
  uint32_t count = 0;
  std::optional<ByteReader> in = open_container(bytes, kGinMagic, &count);
  if (!in) return false;
  absl::flat_hash_map<std::string, text_index::GINIndex> loaded;
  for (uint32_t i = 0; i < count; ++i) {
    auto rec = text_index::GINIndex::read_binary(*in, text_index::kGinRecordVersion);
    if (!rec.ok()) return false;
    // When a field occurs twice, the later record wins.
    loaded.insert_or_assign(std::move(rec->first), std::move(rec->second));
  }
  // One declared GIN field without a record refuses the whole image, rather than leaving that
  // field without an index.
  for (const auto& [name, schema] : schemas) {
    for (const std::string& field : schema.indexes.fulltext) {
      if (schema.indexes.declares_gin(field) && !loaded.contains(field)) return false;
    }
  }
  for (auto& [field, index] : loaded) {
    // What a fresh build would not hold is not taken.
    const bool declared = std::any_of(schemas.begin(), schemas.end(),
                                      [&field](const auto& s) { return s.second.indexes.declares_gin(field); });
    if (!declared) continue;
    record_index_version("gin", field, text_index::kGinRecordVersion);
    gin_indexes.insert_or_assign(field, std::make_shared<text_index::GINIndex>(std::move(index)));
  }
  return true;
}

// Returns false, with the sink untouched, when there is nothing to write. All entries are checked
// before the first byte goes out, so a refused name or index leaves no partial image.
Result<bool> CoreDB::write_search_binary(PartSink sink) const {
  if (search_indexes.empty()) return false;
  const auto indexes = in_key_order(search_indexes);
  for (const auto* entry : indexes) {
    const auto& [name, index] = *entry;
    // The length is stored as a u16: a name of 65535 bytes passes, one of 65536 is refused, and
    // the cast below loses nothing.
    if (name.size() > 0xFFFF) {
      return Error::invalid_input("collection name of " + std::to_string(name.size()) +
                                  " bytes is too long for search.bin (at most 65535)");
    }
    if (!index->writable()) {
      return Error::invalid_input("search index has changes not folded into its term map");
    }
  }
  std::string head(kSearchMagic);
  put_u32(&head, static_cast<uint32_t>(search_indexes.size()));
  VK_RETURN_IF_ERROR(sink(head));
  for (const auto* entry : indexes) {
    const auto& [name, index] = *entry;
    std::string named;
    put_u16(&named, static_cast<uint16_t>(name.size()));
    named += name;
    VK_RETURN_IF_ERROR(sink(named));
    VK_RETURN_IF_ERROR(index->write_binary(sink));
  }
  return true;
}

Result<std::optional<std::string>> CoreDB::search_binary_bytes() const {
  std::string out;
  VK_ASSIGN_OR_RETURN(bool any, write_search_binary(container_appender(&out)));
  if (!any) return std::optional<std::string>();
  return std::optional<std::string>(std::move(out));
}

// An empty map leaves no file: a file without entries would load as
// complete and hide declared indexes that must be rebuilt.
Status CoreDB::save_search_binary(const fs::path& path) const {
  VK_ASSIGN_OR_RETURN(std::optional<std::string> out, search_binary_bytes());
  if (!out) {
    std::error_code ec;
    // Removing a file that does not exist sets no error, so an empty map with no earlier file
    // succeeds.
    fs::remove(path, ec);
    if (ec) return Error::from_errno(ec.value());
    return {};
  }
  return storage::write_atomic(path.string(), *out);
}

bool CoreDB::load_search_binary(const fs::path& path) {
  std::optional<std::string> bytes = read_container(path);
  if (!bytes) return false;
  // The view passed on is taken from the shared string, since `bytes` has been moved from.
  auto held = std::make_shared<const std::string>(std::move(*bytes));
  return load_search_bytes(held, *held);
}

bool CoreDB::load_search_bytes(std::string_view bytes) {
  // The caller's bytes may go away after the call, so the indexes get a copy that they can share.
  auto held = std::make_shared<const std::string>(bytes);
  return load_search_bytes(held, *held);
}

// `held` must own the memory behind `bytes`; it is handed to each index read from them. As with
// GIN, nothing is installed until all records have been read.
bool CoreDB::load_search_bytes(std::shared_ptr<const void> held, std::string_view bytes) {
  uint32_t count = 0;
  std::optional<ByteReader> in = open_container(bytes, kSearchMagic, &count);
  if (!in) return false;
  absl::flat_hash_map<std::string, search::SearchIndex> loaded;
  for (uint32_t i = 0; i < count; ++i) {
    std::optional<uint16_t> len = in->u16();
    if (!len) return false;
    std::optional<std::string_view> name = in->bytes(*len);
    if (!name || !utf8_valid(*name)) return false;
    auto index = search::SearchIndex::read_binary(&*in, held);
    if (!index.ok()) return false;
    loaded.insert_or_assign(std::string(*name), std::move(index).value());
  }
  // The schemas are not consulted here, so a declared collection without a record is no failure.
  // Indexes already present under other names stay.
  for (auto& [name, index] : loaded) {
    search_indexes.insert_or_assign(name, std::make_shared<search::SearchIndex>(std::move(index)));
  }
  return true;
}

}  // namespace velkora::core
