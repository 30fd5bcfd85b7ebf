#include "core/saved_cells.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/loaded_cells.h"
#include "query/value_columns.h"
#include "storage/file_util.h"
#include "util/coding.h"
#include "util/crc32.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::core {
namespace {

constexpr std::string_view kCellsMagic = "VLCELLS1";
constexpr uint32_t kCellsVersion = 1;

void put_text(std::string* out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// Reads the file's fields in order; any read past the end fails the rest.
class CellsReader {
 public:
  explicit CellsReader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool at_end() const { return at_ == in_.size(); }
  std::string_view take(uint64_t n) {
    if (!ok_ || n > in_.size() - at_) {
      ok_ = false;
      return {};
    }
    const std::string_view s = in_.substr(at_, n);
    at_ += n;
    return s;
  }
  uint64_t u64() {
    const std::string_view s = take(8);
    return ok_ ? load_u64(s.data()) : 0;
  }
  uint32_t u32() {
    const std::string_view s = take(4);
    return ok_ ? load_u32(s.data()) : 0;
  }
  uint8_t u8() {
    const std::string_view s = take(1);
    return ok_ ? static_cast<uint8_t>(s[0]) : 0;
  }
  std::string_view text() { return take(u32()); }

 private:
  std::string_view in_;
  size_t at_ = 0;
  bool ok_ = true;
};

// One collection of the file, read and checked before anything is loaded.
struct SavedColumn {
  std::string_view field;
  std::string_view kinds;
  std::string_view nums;
  std::string_view bits;
  std::vector<std::string_view> dict;
};
struct SavedCollection {
  uint64_t id = 0;
  uint64_t n = 0;
  bool settled = false;
  std::string_view plain;
  std::vector<std::pair<uint64_t, std::optional<std::string_view>>> odd;
  std::vector<std::string_view> refused;
  std::vector<SavedColumn> columns;
};

constexpr size_t kSpillAt = size_t{1} << 20;

// A column's bytes: its field, then the cells of the slots that hold a
// member (`index` not UINT32_MAX), kinds, numbers, then bits (a cell past
// the column is not read yet), then its dictionary; `spill(at_least)` hands
// `out` on once it holds that many bytes, and returns false once handing on
// failed: the column is left unfinished then.
template <class Spill>
void put_column(std::string_view field, const ValueColumn& col, std::span<const uint32_t> index, std::string* out,
                Spill&& spill) {
  put_text(out, field);
  for (int part = 0; part < 3; ++part) {
    for (size_t slot = 0; slot < index.size(); ++slot) {
      if ((slot & 0xffff) == 0 && !spill(kSpillAt)) return;
      if (index[slot] == UINT32_MAX) continue;
      const bool held = slot < col.size();
      if (part == 0) {
        out->push_back(static_cast<char>(held ? col.kind[slot] : CellKind::kStale));
      } else if (part == 1) {
        put_f64(out, held ? col.num[slot] : std::numeric_limits<double>::quiet_NaN());
      } else {
        put_u64(out, held ? col.bits[slot] : 0);
      }
    }
    if (part < 2 && !spill(kSpillAt)) return;
  }
  put_u32(out, static_cast<uint32_t>(col.dict_size()));
  for (size_t code = 0; code < col.dict_size(); ++code) {
    put_text(out, col.str(static_cast<uint32_t>(code)));
    if (!spill(kSpillAt)) return;
  }
}

// Per slot of `list`, its member index (UINT32_MAX: no member).
std::vector<uint32_t> member_indexes(const MemberList& list) {
  std::vector<uint32_t> index(list.slot_count());
  uint32_t at = 0;
  for (size_t slot = 0; slot < index.size(); ++slot) index[slot] = list.live_at(slot) ? at++ : UINT32_MAX;
  return index;
}

// The columns of a collection whose cells were never read, made from its
// records one at a time and written to a scratch file as they are made:
// where their bytes lie, how many there are, and the fields refused.
struct MadeColumns {
  uint64_t at = 0;
  uint64_t len = 0;
  uint32_t count = 0;
  std::vector<std::string> refused;
};

// A file without a name in `dir`, gone once closed.
Result<storage::File> scratch_file(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return Error::from_errno(errno, "a scratch file in " + dir.string());
  return storage::File(fd);
}

// Makes the columns a fill of every record would make for `coll` (fields
// in the order they are first met, those of mostly distinct strings
// refused, at most query::kMadeColumns), but one column per pass over the
// records: each is appended to `scratch` at `*end` and dropped before the
// next is made, so that one column is held at a time.
Result<MadeColumns> make_columns(const CoreDB& db, uint64_t coll, const storage::File& scratch, uint64_t* end) {
  MadeColumns made;
  made.at = *end;
  const std::vector<uint32_t> index = member_indexes(db.coll_members.at(coll));
  std::vector<std::string> done;
  std::string out;
  Status failed;
  auto spill = [&](size_t at_least) {
    if (out.empty() || out.size() < at_least || !failed.ok()) return failed.ok();
    failed = scratch.pwrite_all(out, *end);
    *end += out.size();
    out.clear();
    return failed.ok();
  };
  for (;;) {
    if (interrupt::poll(interrupt::kStride)) return interrupt::error();
    // The first field met that no pass made yet is this pass's; another
    // one met means a pass after it.
    std::optional<std::string> field;
    bool more = false;
    {
      std::lock_guard<std::mutex> lock(db.value_cache.mutex());
      db.value_cache.narrow_making_locked([&](std::string_view f) {
        if (std::find(done.begin(), done.end(), f) != done.end()) return false;
        if (!field) field.emplace(f);
        if (*field == f) return true;
        more = true;
        return false;
      });
    }
    fill_collection_cells(db, coll);
    {
      std::lock_guard<std::mutex> lock(db.value_cache.mutex());
      db.value_cache.narrow_making_locked(nullptr);
    }
    if (interrupt::stopped()) return interrupt::error();
    if (!field) break;
    // The members before the first that had the field were passed before
    // the column was made: read now, as complete_cells would.
    bool stale = false;
    {
      std::lock_guard<std::mutex> lock(db.value_cache.mutex());
      const std::shared_ptr<ValueColumn> col = db.value_cache.find_locked(coll, *field);
      stale = col != nullptr && (col->stale > 0 || col->size() < index.size());
    }
    if (stale) (void)query::value_columns(db, coll, std::span(&*field, 1));
    if (interrupt::stopped()) return interrupt::error();
    std::lock_guard<std::mutex> lock(db.value_cache.mutex());
    if (std::shared_ptr<ValueColumn> col = db.value_cache.find_locked(coll, *field)) {
      put_column(*field, *col, index, &out, spill);
      spill(0);
      ++made.count;
    }
    db.value_cache.forget_locked(coll);
    VK_RETURN_IF_ERROR(failed);
    done.push_back(std::move(*field));
    if (!more || made.count >= query::kMadeColumns || db.value_cache.making_stopped_locked()) break;
  }
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  if (const std::vector<std::string>* refused = db.value_cache.refused_locked(coll)) made.refused = *refused;
  made.len = *end - made.at;
  return made;
}

}  // namespace

std::string base_tag(const storage::DirStamp& stamp, uint32_t nodes_crc, uint32_t collections_crc) {
  char buf[64];
  std::snprintf(buf, sizeof buf, ":g%llu:%08x:%08x", static_cast<unsigned long long>(stamp.generation), nodes_crc,
                collections_crc);
  std::string tag = stamp.identity_hex() + buf;
  if (stamp.salt != 0) tag += ":s" + stamp.salt_hex();
  return tag;
}

std::string base_tag(const std::optional<storage::DirStamp>& stamp, const engine::Manifest& manifest) {
  const engine::Segment* nodes = nullptr;
  const engine::Segment* collections = nullptr;
  for (const engine::Segment& seg : manifest.segments) {
    if (seg.name == "nodes.bin") nodes = &seg;
    if (seg.name == "collections.bin") collections = &seg;
  }
  if (nodes == nullptr || collections == nullptr || !stamp) return {};
  return base_tag(*stamp, nodes->crc32, collections->crc32);
}

bool cells_missing(const CoreDB& db) {
  if (db.value_cache.budget() == 0) return false;
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  for (const auto& [id, list] : db.coll_members) {
    if (list.empty()) continue;
    const std::vector<ValueCache::Entry>* entries = db.value_cache.entries_locked(id);
    if ((entries == nullptr || entries->empty()) && db.value_cache.refused_locked(id) == nullptr) return true;
    if (entries == nullptr) continue;
    for (const ValueCache::Entry& e : *entries) {
      if (e.col->stale > 0 || e.col->size() < list.slot_count()) return true;
    }
  }
  return false;
}

void complete_cells(const CoreDB& db) {
  std::vector<std::pair<uint64_t, std::vector<std::string>>> due;
  {
    std::lock_guard<std::mutex> lock(db.value_cache.mutex());
    for (const auto& [id, list] : db.coll_members) {
      const std::vector<ValueCache::Entry>* entries = db.value_cache.entries_locked(id);
      if (list.empty() || entries == nullptr) continue;
      std::vector<std::string> fields;
      for (const ValueCache::Entry& e : *entries) {
        if (e.col->stale > 0 || e.col->size() < list.slot_count()) fields.push_back(e.field);
      }
      if (!fields.empty()) due.emplace_back(id, std::move(fields));
    }
  }
  for (const auto& [id, fields] : due) {
    if (interrupt::poll(interrupt::kStride)) return;
    (void)query::value_columns(db, id, fields);
  }
}

size_t saved_cells_head_len(std::string_view tag) { return kCellsMagic.size() + 4 + 4 + 4 + tag.size(); }

Status write_saved_cells(const CoreDB& db, std::string_view tag, const std::function<Status(std::string_view)>& sink,
                         const std::filesystem::path* make_in) {
  // The bytes not handed on yet, and the CRC of those that were.
  std::string out(kCellsMagic);
  uint32_t crc = 0;
  Status failed;
  // False once the sink failed: what is left is not made then (a sink
  // that gives up is not kept waiting for the rest of the file).
  auto spill = [&](size_t at_least) {
    if (out.empty() || out.size() < at_least || !failed.ok()) return failed.ok();
    crc = crc32(out, crc);
    failed = sink(out);
    out.clear();
    return failed.ok();
  };
  put_u32(&out, kCellsVersion);
  put_u32(&out, 0);
  put_text(&out, tag);

  // Collections in id order, and per slot of each list its member index.
  std::vector<uint64_t> colls;
  for (const auto& [id, list] : db.coll_members) {
    if (!list.empty()) colls.push_back(id);
  }
  std::sort(colls.begin(), colls.end());
  struct Slots {
    const MemberList* list = nullptr;
    std::vector<uint32_t> index;
    std::string plain;
  };
  absl::flat_hash_map<uint64_t, Slots> slots;
  for (uint64_t c : colls) {
    Slots& s = slots[c];
    s.list = &db.coll_members.at(c);
    s.index = member_indexes(*s.list);
    s.plain.assign((s.list->size() + 7) / 8, '\0');
  }
  // The columns of collections whose cells were never read, made first.
  absl::flat_hash_map<uint64_t, MadeColumns> made;
  storage::File scratch;
  if (make_in != nullptr && db.value_cache.budget() != 0) {
    uint64_t end = 0;
    for (uint64_t c : colls) {
      {
        std::lock_guard<std::mutex> lock(db.value_cache.mutex());
        const std::vector<ValueCache::Entry>* entries = db.value_cache.entries_locked(c);
        if ((entries != nullptr && !entries->empty()) || db.value_cache.refused_locked(c) != nullptr) continue;
      }
      if (!scratch.is_open()) {
        Result<storage::File> f = scratch_file(*make_in);
        // A file system without unnamed files: the cells stay unread, as
        // a query or the opening reads them.
        if (!f.ok()) break;
        scratch = std::move(f).value();
      }
      VK_ASSIGN_OR_RETURN(made[c], make_columns(db, c, scratch, &end));
    }
  }
  // The key flags, by one walk over the nodes (a collection's name is
  // interned, so its id is looked for once per name met).
  const std::string* last_name = nullptr;
  Slots* last = nullptr;
  for (const auto& [id, node] : db.nodes) {
    if (node.coll == nullptr || !node.plain_key) continue;
    if (node.coll != last_name) {
      last_name = node.coll;
      auto it = slots.find(seahash(*node.coll));
      last = it == slots.end() ? nullptr : &it->second;
    }
    if (last == nullptr || !last->list->holds_at(node.member_slot, id)) continue;
    const uint32_t i = last->index[node.member_slot];
    last->plain[i / 8] = static_cast<char>(last->plain[i / 8] | (1 << (i % 8)));
  }

  std::lock_guard<std::mutex> keys_lock(db.key_members.mutex());
  std::lock_guard<std::mutex> cells_lock(db.value_cache.mutex());
  put_u64(&out, colls.size());
  for (uint64_t c : colls) {
    if (!failed.ok()) break;
    const Slots& s = slots.at(c);
    const uint64_t n = s.list->size();
    put_u64(&out, c);
    put_u64(&out, n);
    out.push_back(db.key_members.settled(c) ? 1 : 0);
    out.append(s.plain);
    // The odd members, by member index.
    std::vector<std::pair<uint32_t, const std::optional<std::string>*>> odd;
    if (const KeyMembers::List* list = db.key_members.find_locked(c); list != nullptr) {
      for (const auto& [id, entry] : list->odd) {
        auto node = db.nodes.find(id);
        if (node == db.nodes.end() || !s.list->holds_at(node->second.member_slot, id)) continue;
        odd.emplace_back(s.index[node->second.member_slot], &entry.key);
      }
    }
    std::sort(odd.begin(), odd.end());
    put_u64(&out, odd.size());
    for (const auto& [i, key] : odd) {
      put_u64(&out, i);
      out.push_back(key->has_value() ? 1 : 0);
      if (key->has_value()) put_text(&out, **key);
      if (!spill(kSpillAt)) break;
    }
    if (auto m = made.find(c); m != made.end()) {
      // Columns made from the records: copied from the scratch file.
      put_u32(&out, static_cast<uint32_t>(m->second.refused.size()));
      for (const std::string& f : m->second.refused) put_text(&out, f);
      put_u32(&out, m->second.count);
      for (uint64_t at = 0; at < m->second.len && failed.ok();) {
        const size_t take = static_cast<size_t>(std::min<uint64_t>(kSpillAt, m->second.len - at));
        const size_t had = out.size();
        out.resize(had + take);
        Result<size_t> got = scratch.pread(out.data() + had, take, m->second.at + at);
        if (!got.ok()) return std::move(got).error();
        if (*got != take) return Error(ErrorKind::kUnexpectedEof, "a scratch file of cells.bin was cut short");
        at += take;
        spill(kSpillAt);
      }
      spill(kSpillAt);
      continue;
    }
    const std::vector<std::string>* refused = db.value_cache.refused_locked(c);
    put_u32(&out, refused == nullptr ? 0 : static_cast<uint32_t>(refused->size()));
    if (refused != nullptr) {
      for (const std::string& f : *refused) put_text(&out, f);
    }
    std::vector<ValueCache::Entry>* entries = db.value_cache.entries_locked(c);
    put_u32(&out, entries == nullptr ? 0 : static_cast<uint32_t>(entries->size()));
    if (entries == nullptr) continue;
    for (const ValueCache::Entry& e : *entries) {
      put_column(e.field, *e.col, s.index, &out, spill);
      if (!failed.ok()) break;
    }
    spill(kSpillAt);
  }
  spill(0);
  if (!failed.ok()) return failed;
  put_u32(&out, crc);
  return sink(out);
}

bool load_saved_cells(CoreDB& db, std::string_view bytes, std::string_view tag) {
  if (bytes.size() < kCellsMagic.size() + 12 || !bytes.starts_with(kCellsMagic)) return false;
  const std::string_view body = bytes.substr(0, bytes.size() - 4);
  if (crc32(body) != load_u32(bytes.data() + body.size())) return false;
  CellsReader r(body.substr(kCellsMagic.size()));
  if (r.u32() != kCellsVersion) return false;
  r.u32();
  if (r.text() != tag || !r.ok()) return false;

  // Read and checked whole before anything is loaded.
  const uint64_t count = r.u64();
  std::vector<SavedCollection> saved;
  for (uint64_t k = 0; k < count && r.ok(); ++k) {
    SavedCollection& c = saved.emplace_back();
    c.id = r.u64();
    c.n = r.u64();
    const MemberList* list = db.collection_members(c.id);
    // The loaded list is dense: its slots are the member indexes.
    if (list == nullptr || list->size() != c.n || list->slot_count() != c.n) return false;
    c.settled = r.u8() != 0;
    c.plain = r.take((c.n + 7) / 8);
    const uint64_t odd = r.u64();
    if (!r.ok() || odd > c.n) return false;
    for (uint64_t i = 0; i < odd && r.ok(); ++i) {
      const uint64_t at = r.u64();
      std::optional<std::string_view> key;
      if (r.u8() != 0) key = r.text();
      if (at >= c.n) return false;
      c.odd.emplace_back(at, key);
    }
    const uint32_t refused = r.u32();
    for (uint32_t i = 0; i < refused && r.ok(); ++i) c.refused.push_back(r.text());
    const uint32_t columns = r.u32();
    for (uint32_t i = 0; i < columns && r.ok(); ++i) {
      SavedColumn& col = c.columns.emplace_back();
      col.field = r.text();
      col.kinds = r.take(c.n);
      col.nums = r.take(8 * c.n);
      col.bits = r.take(8 * c.n);
      const uint32_t dict = r.u32();
      if (!r.ok()) return false;
      for (uint32_t d = 0; d < dict && r.ok(); ++d) col.dict.push_back(r.text());
      for (char k : col.kinds) {
        if (static_cast<uint8_t>(k) > static_cast<uint8_t>(CellKind::kObject)) return false;
      }
    }
    if (c.columns.empty() && c.refused.empty() && db.value_cache.budget() != 0) return false;
  }
  if (!r.ok() || !r.at_end() || saved.size() != static_cast<size_t>(std::count_if(
                                      db.coll_members.begin(), db.coll_members.end(),
                                      [](const auto& kv) { return !kv.second.empty(); }))) {
    return false;
  }

  // The key flags, by one walk over the nodes.
  absl::flat_hash_map<uint64_t, const SavedCollection*> by_id;
  for (const SavedCollection& c : saved) by_id.emplace(c.id, &c);
  const std::string* last_name = nullptr;
  const SavedCollection* last = nullptr;
  for (auto& [id, node] : db.nodes) {
    if (node.coll == nullptr) continue;
    if (node.coll != last_name) {
      last_name = node.coll;
      auto it = by_id.find(seahash(*node.coll));
      last = it == by_id.end() ? nullptr : it->second;
    }
    if (last == nullptr || node.member_slot >= last->n) continue;
    const uint32_t i = node.member_slot;
    node.plain_key = (static_cast<uint8_t>(last->plain[i / 8]) >> (i % 8)) & 1;
  }
  for (const SavedCollection& c : saved) {
    const MemberList& list = *db.collection_members(c.id);
    for (const auto& [at, key] : c.odd) {
      KeyMembers::Entry entry;
      entry.odd = true;
      if (key) entry.key = std::string(*key);
      db.key_members.set(c.id, list.id_at(at), std::move(entry));
    }
    if (c.settled) db.key_members.settle(c.id);
  }
  std::lock_guard<std::mutex> lock(db.value_cache.mutex());
  for (const SavedCollection& c : saved) {
    for (std::string_view f : c.refused) db.value_cache.refuse_locked(c.id, f);
    for (const SavedColumn& saved_col : c.columns) {
      std::shared_ptr<ValueColumn> col = db.value_cache.column_locked(c.id, saved_col.field);
      if (col == nullptr) break;
      col->kind.resize(c.n);
      std::memcpy(col->kind.data(), saved_col.kinds.data(), c.n);
      col->num.resize(c.n);
      std::memcpy(col->num.data(), saved_col.nums.data(), 8 * c.n);
      col->bits.resize(c.n);
      std::memcpy(col->bits.data(), saved_col.bits.data(), 8 * c.n);
      col->stale = static_cast<size_t>(std::count(col->kind.begin(), col->kind.end(), CellKind::kStale));
      for (std::string_view s : saved_col.dict) col->code_of(s);
    }
  }
  if (db.value_cache.over_budget_locked()) db.value_cache.trim_locked(nullptr);
  return true;
}

}  // namespace velkora::core
