#include "core/loaded_cells.h"

#include <algorithm>
#include <bit>
#include <string>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "query/value_columns.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

// Where a member's record lies, and where the member sits.
struct Located {
  uint64_t offset;
  uint32_t len;
  uint32_t slot;
  uint64_t coll;
};

// Records are read in runs of about this many bytes; a longer record is
// read alone.
constexpr uint64_t kRunBytes = uint64_t{4} << 20;
// A gap between records this long ends a run.
constexpr uint64_t kRunGap = uint64_t{64} << 10;

bool by_offset(const Located& a, const Located& b) { return a.offset < b.offset; }

// In offset order: placed by the bucket of their offset, about one member
// to a bucket over the file's range, then each bucket sorted.
void sort_by_offset(std::vector<Located>* members) {
  std::vector<Located>& in = *members;
  if (std::is_sorted(in.begin(), in.end(), by_offset)) return;
  uint64_t top = 0;
  for (const Located& m : in) top = std::max(top, m.offset);
  const int bucket_bits = static_cast<int>(std::bit_width(in.size()));
  const int shift = std::max(0, static_cast<int>(std::bit_width(top)) - bucket_bits);
  std::vector<uint32_t> start((size_t{1} << bucket_bits) + 1, 0);
  for (const Located& m : in) ++start[(m.offset >> shift) + 1];
  for (size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
  std::vector<Located> out(in.size());
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  for (const Located& m : in) out[next[m.offset >> shift]++] = m;
  for (size_t b = 0; b + 1 < start.size(); ++b) {
    if (start[b + 1] - start[b] > 1) std::sort(out.begin() + start[b], out.begin() + start[b + 1], by_offset);
  }
  in = std::move(out);
}

std::vector<Located> located_members(const CoreDB& db) {
  std::vector<Located> out;
  out.reserve(db.nodes.size());
  absl::flat_hash_map<const std::string*, uint64_t> coll_ids;
  const std::string* last = nullptr;
  uint64_t last_id = 0;
  for (const auto& [id, n] : db.nodes) {
    if (n.coll == nullptr || n.member_slot == NodeData::kFarSlot || n.payload_len == 0) continue;
    if (n.coll != last) {
      last = n.coll;
      auto [it, added] = coll_ids.try_emplace(n.coll, 0);
      if (added) it->second = seahash(*n.coll);
      last_id = it->second;
    }
    out.push_back(Located{n.payload_offset, n.payload_len, n.member_slot, last_id});
  }
  sort_by_offset(&out);
  return out;
}

}  // namespace

void fill_loaded_cells(const CoreDB& db) {
  const auto* disk = std::get_if<storage::PayloadStore::Disk>(&db.payload_store.inner());
  if (disk == nullptr || db.value_cache.budget() == 0 || db.nodes.empty()) return;
  const std::vector<Located> at = located_members(db);
  query::OpeningCells cells(db);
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
    Result<size_t> got = disk->file.pread(buf.data(), buf.size(), start);
    // What cannot be read is left to a query, which reads it again.
    if (!got.ok()) return;
    const std::string_view run(buf.data(), *got);
    for (; i < j; ++i) {
      if (interrupt::poll(interrupt::kDoc)) return;
      const Located& m = at[i];
      const uint64_t from = m.offset - start;
      if (from + m.len > run.size()) return;
      cells.record(m.coll, m.slot, run.substr(from, m.len));
    }
  }
}

}  // namespace velkora::core
