#include "core/loaded_cells.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "query/value_columns.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

// Where a member's record lies, and where the member sits: its slot, and
// its node's position in the node map.
struct Located {
  uint64_t offset;
  uint64_t coll;
  uint32_t len;
  uint32_t slot;
  uint32_t pos;
};

// Records are read in runs of about this many bytes; a longer record is
// read alone.
constexpr uint64_t kRunBytes = uint64_t{1} << 20;
// A gap between records this long ends a run.
constexpr uint64_t kRunGap = uint64_t{64} << 10;
// Members ahead whose node record is loaded before it is read: records come
// in file order, nodes in no particular order.
constexpr size_t kNodeAhead = 16;
// Members per bucket of offsets, about, when they are put in file order.
constexpr int kBucketBits = 2;

bool by_offset(const Located& a, const Located& b) { return a.offset < b.offset; }

bool located(const NodeData& n) {
  return n.coll != nullptr && n.member_slot != NodeData::kFarSlot && n.payload_len > 0;
}

// The collection ids of the nodes' names, looked up once per name met (a
// collection's name is interned).
class CollIds {
 public:
  uint64_t of(const std::string* name) {
    if (name != last_) {
      last_ = name;
      auto [it, added] = ids_.try_emplace(name, 0);
      if (added) it->second = seahash(*name);
      last_id_ = it->second;
    }
    return last_id_;
  }

 private:
  absl::flat_hash_map<const std::string*, uint64_t> ids_;
  const std::string* last_ = nullptr;
  uint64_t last_id_ = 0;
};

// The located members (of the collection `only`, when given) in offset
// order, made from the node map in two passes: the members counted by the
// bucket of their offset (a few to a bucket over the file's `bytes`), then
// placed, then each bucket sorted. A map already in offset order is taken
// as it is.
std::vector<Located> located_members(const CoreDB& db, uint64_t bytes, std::optional<uint64_t> only) {
  CollIds ids;
  auto wanted = [&](const NodeData& n) {
    // check_payload_extent kept every record within the file.
    return located(n) && n.payload_offset < bytes && (!only || ids.of(n.coll) == *only);
  };
  const int bucket_bits = std::max(0, static_cast<int>(std::bit_width(db.nodes.size())) - kBucketBits);
  const int shift = std::max(0, static_cast<int>(std::bit_width(bytes)) - bucket_bits);
  std::vector<uint32_t> next((size_t{1} << bucket_bits) + 1, 0);
  size_t count = 0;
  uint64_t prev = 0;
  bool sorted = true;
  for (const auto& [id, n] : db.nodes) {
    if (!wanted(n)) continue;
    ++count;
    ++next[(n.payload_offset >> shift) + 1];
    sorted = sorted && n.payload_offset >= prev;
    prev = n.payload_offset;
  }
  if (!sorted) {
    for (size_t b = 1; b < next.size(); ++b) next[b] += next[b - 1];
  }
  std::vector<Located> out(count);
  size_t at = 0;
  for (const NodeMap::Entry& e : db.nodes) {
    const NodeData& n = e.second;
    if (!wanted(n)) continue;
    const auto pos = static_cast<uint32_t>(&e - db.nodes.begin());
    const size_t to = sorted ? at++ : next[n.payload_offset >> shift]++;
    out[to] = Located{n.payload_offset, ids.of(n.coll), n.payload_len, n.member_slot, pos};
  }
  if (sorted) return out;
  // `next` now holds where each bucket ends.
  uint32_t begin = 0;
  for (size_t b = 0; b + 1 < next.size(); ++b) {
    const uint32_t end = next[b];
    if (end - begin > 1) std::sort(out.begin() + begin, out.begin() + end, by_offset);
    begin = end;
  }
  return out;
}

// The `_key` of each loaded member, from its record: whether a row's `_key`
// is its key's part (NodeData::plain_key), and its entry in its
// collection's key list when loading left the list unsettled; a list is
// settled once every member has its entry (key_members.h).
class LoadedKeys {
 public:
  explicit LoadedKeys(CoreDB& db) : db_(db) {
    for (uint64_t coll : db.key_members.unsettled()) set_.emplace(coll, 0);
  }
  bool empty() const { return set_.empty(); }

  void record(uint64_t coll, uint32_t pos, std::string_view record) {
    auto& [id, node] = db_.nodes.begin()[pos];
    const std::optional<json::Value> key = db_.extract_stored_field(record, "_key");
    const json::Value* k = key ? &*key : nullptr;
    node.plain_key = is_plain_key(node.slug, k);
    if (coll != last_coll_ || last_ == nullptr) {
      auto it = set_.find(coll);
      if (it == set_.end()) return;
      last_coll_ = coll;
      last_ = &it->second;
    }
    db_.key_members.set(coll, id, KeyMembers::entry_of(node.collection(), node.slug, k));
    ++*last_;
  }

  void settle() {
    for (const auto& [coll, count] : set_) {
      const MemberList* members = db_.collection_members(coll);
      if (members != nullptr && members->size() == count) db_.key_members.settle(coll);
    }
  }

 private:
  CoreDB& db_;
  // Per collection, the members whose entries are set.
  absl::flat_hash_map<uint64_t, size_t> set_;
  uint64_t last_coll_ = 0;
  size_t* last_ = nullptr;
};

}  // namespace

namespace {

// Reads the records of `at` in runs and hands each to `take`; stops at a
// record that cannot be read (left to a query) or at a stop.
template <class Take>
void read_located(const CoreDB& db, const storage::PayloadStore::Disk& disk, const std::vector<Located>& at,
                  Take&& take) {
  std::string buf;
  size_t i = 0;
  while (i < at.size()) {
    // A run of records close together, read with one call.
    const uint64_t start = at[i].offset;
    uint64_t end = start + at[i].len;
    size_t j = i + 1;
    while (j < at.size() && at[j].offset <= end + kRunGap && at[j].offset + at[j].len - start <= kRunBytes) {
      end = std::max(end, at[j].offset + at[j].len);
      ++j;
    }
    buf.resize(end - start);
    Result<size_t> got = disk.file.pread(buf.data(), buf.size(), start);
    // What cannot be read is left to a query, which reads it again.
    if (!got.ok()) return;
    const std::string_view run(buf.data(), *got);
    for (; i < j; ++i) {
      if (interrupt::poll(interrupt::kDoc)) return;
      if (i + kNodeAhead < at.size()) db.nodes.prefetch_position(at[i + kNodeAhead].pos);
      const Located& m = at[i];
      const uint64_t from = m.offset - start;
      if (from + m.len > run.size()) return;
      take(m, run.substr(from, m.len));
    }
  }
}

}  // namespace

void fill_loaded_cells(CoreDB& db) {
  const auto* disk = std::get_if<storage::PayloadStore::Disk>(&db.payload_store.inner());
  if (disk == nullptr || db.nodes.empty()) return;
  LoadedKeys keys(db);
  if (db.value_cache.budget() == 0 && keys.empty()) return;
  const std::vector<Located> at = located_members(db, disk->tail, std::nullopt);
  {
    query::OpeningCells cells(db);
    read_located(db, *disk, at, [&](const Located& m, std::string_view record) {
      cells.record(m.coll, m.slot, record);
      keys.record(m.coll, m.pos, record);
    });
  }
  keys.settle();
}

void fill_collection_cells(const CoreDB& db, uint64_t coll) {
  const auto* disk = std::get_if<storage::PayloadStore::Disk>(&db.payload_store.inner());
  if (disk == nullptr || db.nodes.empty() || db.value_cache.budget() == 0) return;
  const std::vector<Located> at = located_members(db, disk->tail, coll);
  query::OpeningCells cells(db);
  read_located(db, *disk, at, [&](const Located& m, std::string_view record) { cells.record(m.coll, m.slot, record); });
}

}  // namespace velkora::core
