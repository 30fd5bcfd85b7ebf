/*
 * Checks that the bytes found at a node's place in payloads.bin are that node's own record. One
 * entry point builds a callback that the payload store runs on records as they are read. The other
 * walks a local directory's nodes once, looking closer just at records that touch blocks whose
 * CRC-32 no longer matches. Both take a record's identity from the key stored behind its document;
 * the callback falls back on the `_id` where there is no such key. Both report a mismatch as
 * invalid data, with the blocks and byte range concerned.
 */
#include "core/record_check.h"

#include <algorithm>

#include "core/core_db.h"
#include "core/dir_manifest.h"
#include "engine/payload_sums.h"
#include "storage/file_util.h"
#include "storage/vlbin.h"
#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

// "reading payloads.bin (block 3, bytes 196700-197011): the record of 'k' "
std::string record_place(const storage::PayloadLoc& loc, std::string_view key) {
  constexpr uint64_t kBlock = engine::PayloadSums::kBlockSize;
  // Inclusive end, so the length must not be 0, or the subtraction could wrap; both callers skip
  // empty payloads. Offset 196700 with length 312 gives 197011.
  const uint64_t last = loc.offset + loc.length - 1;
  std::string blocks = "block " + std::to_string(loc.offset / kBlock);
  if (last / kBlock != loc.offset / kBlock) {
    blocks = "blocks " + std::to_string(loc.offset / kBlock) + "-" + std::to_string(last / kBlock);
  }
  return "reading payloads.bin (" + blocks + ", bytes " + std::to_string(loc.offset) + "-" + std::to_string(last) +
         "): the record of '" + std::string(key) + "' ";
}

// What is wrong with `bytes`, decoded to `doc`, as the record stored under
// `key` in `db`, or none. A record a compaction wrote names its key behind
// its document. Any other record (a text record, or one of an earlier
// build) holds the `_id` the write gave it: one naming another node of
// the database is that node's record. An `_id` the document held itself
// may name anything else.
std::optional<std::string> record_fault(const CoreDB& db, std::string_view key, std::string_view bytes,
                                        const std::optional<json::Value>& doc) {
  if (!doc) return "cannot be decoded";
  if (!doc->is_object()) return "is not a JSON object";
  // A stored key settles the matter either way, so the `_id` is not consulted after it.
  if (const std::optional<std::string_view> stored = storage::vlbin::record_key(bytes)) {
    if (*stored != key) return "holds that of '" + std::string(*stored) + "'";
    return std::nullopt;
  }
  const auto id = doc->find("_id");
  if (id == doc->end() || !id->is_string()) return std::nullopt;
  const std::string& named = id->get_ref<const std::string&>();
  if (named == key) return std::nullopt;
  // The lookup goes by hash, so the slug is compared too: a different name with the same hash must
  // not count as the named node.
  if (const NodeData* other = db.node_data(seahash(named)); other != nullptr && other->slug == named) {
    return "holds that of '" + named + "' (its _id)";
  }
  return std::nullopt;
}

}  // namespace

// Call this once the nodes are loaded, since it takes their places now. The callback keeps a
// reference to `db`, which must outlive it and stay at the same address.
storage::RecordCheck remote_record_check(const CoreDB& db) {
  std::vector<std::pair<storage::PayloadLoc, NodeId>> placed;
  placed.reserve(db.nodes.size());
  for (const auto& [id, node] : db.nodes) {
    if (node.payload_len != 0) placed.emplace_back(storage::PayloadLoc{node.payload_offset, node.payload_len}, id);
  }
  // Sorted as pairs before the split below, so that position i in `records` and in `ids` means the
  // same node.
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first.offset < b.first.offset; });
  storage::RecordCheck check;
  std::vector<NodeId> ids;
  check.records.reserve(placed.size());
  ids.reserve(placed.size());
  for (const auto& [loc, id] : placed) {
    check.records.push_back(loc);
    ids.push_back(id);
  }
  check.check = [&db, ids = std::move(ids)](size_t i, std::string_view bytes,
                                             const std::optional<json::Value>& doc) -> std::optional<Error> {
    // Looked up by id at each call, so no pointer into the node map is held between reads.
    const NodeData* node = db.node_data(ids[i]);
    if (node == nullptr) return std::nullopt;
    std::optional<std::string> fault = record_fault(db, node->slug, bytes, doc);
    if (!fault) return std::nullopt;
    const storage::PayloadLoc loc{node->payload_offset, node->payload_len};
    return Error::invalid_data(record_place(loc, node->slug) + *fault + "; the bytes are not the file's");
  };
  return check;
}

Status check_changed_records(const CoreDB& db, const ManifestCheck& listed) {
  constexpr uint64_t kBlock = engine::PayloadSums::kBlockSize;
  const engine::Segment* seg = listed.manifest() ? listed.manifest()->find("payloads.bin") : nullptr;
  if (seg == nullptr) return {};
  const uint64_t size = seg->size;
  // The blocks as the generation wrote them, when payloads.crc tells.
  std::optional<engine::PayloadSums> written;
  const std::filesystem::path dir = listed.dir();
  // The sums count only if the manifest vouches for their bytes and they cover exactly the listed
  // size; otherwise `written` stays empty.
  if (Result<std::string> bytes = storage::read_whole_file((dir / std::string(engine::kPayloadSumsFile)).string());
      bytes.ok() && listed.lists_intact(engine::kPayloadSumsFile, *bytes)) {
    if (Result<engine::PayloadSums> sums = engine::PayloadSums::decode(*bytes); sums.ok() && sums->covered() == size) {
      written = std::move(sums).value();
    }
  }
  // Rounded up, so a partial last block gets an entry: a size of kBlock + 1 makes two. Without
  // usable sums each block starts as changed, and every record within the listed size is examined.
  std::vector<bool> changed(static_cast<size_t>((size + kBlock - 1) / kBlock), !written);
  if (written) {
    VK_ASSIGN_OR_RETURN(storage::File file,
                        storage::File::open_regular((dir / "payloads.bin").string(), O_RDONLY));
    std::string buf(static_cast<size_t>(kBlock), '\0');
    for (uint64_t b = 0; b < changed.size(); ++b) {
      if (interrupt::poll(interrupt::kStride)) return interrupt::error();
      const size_t len = static_cast<size_t>(std::min(kBlock, size - b * kBlock));
      VK_ASSIGN_OR_RETURN(size_t got, file.pread(buf.data(), len, b * kBlock));
      // A short read counts as changed, and the comparison stops before stale bytes in the buffer
      // are summed.
      changed[b] = got != len || crc32(std::string_view(buf.data(), len)) != written->block_crc(b);
    }
  }
  // Keys are demanded just of a file with a head; without one, a record that has a valid body
  // passes whatever key it names.
  const bool keyed = !db.payload_store.head().empty();
  for (const auto& [id, node] : db.nodes) {
    if (interrupt::poll(interrupt::kDoc)) return interrupt::error();
    if (node.payload_len == 0 || node.payload_offset >= size) continue;
    // Cut at the listed size to keep the block index inside `changed`: with size 100, a record at
    // 90 of length 20 ends at 99.
    const uint64_t last = std::min(node.payload_offset + node.payload_len, size) - 1;
    bool touched = false;
    for (uint64_t b = node.payload_offset / kBlock; b <= last / kBlock && !touched; ++b) touched = changed[b];
    if (!touched) continue;
    const storage::PayloadLoc loc{node.payload_offset, node.payload_len};
    const std::optional<std::string> bytes = db.payload_store.get_raw_at(loc.offset, loc.length);
    std::optional<std::string> fault;
    // Such a record offers no key to compare, so in a changed block it is refused rather than
    // presumed right.
    if (!bytes || bytes->empty() || static_cast<uint8_t>((*bytes)[0]) != storage::vlbin::kRecordKind) {
      fault = "lies where the file differs from the one the generation wrote (payloads.crc), and nothing tells it "
              "is that node's";
    } else if (!storage::vlbin::record_body(*bytes)) {
      continue;  // damaged: it reads as none
    } else if (const std::optional<std::string_view> stored = storage::vlbin::record_key(*bytes);
               keyed && stored != node.slug) {
      // An absent key also differs from the slug, hence the two messages.
      fault = stored ? "holds that of '" + std::string(*stored) + "'" : std::string("names no key");
    }
    if (fault) {
      return Error::invalid_data(record_place(loc, node.slug) + *fault +
                                 "; payloads.bin is damaged or was put back from another copy, the directory was "
                                 "left as it is");
    }
  }
  return {};
}

}  // namespace velkora::core
