// Storing the rows of a multi-row INSERT as one batch: all rows are checked
// and completed first, then logged in one write, appended to the payload
// store in one write, and recorded.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/core_db.h"
#include "core/index_upkeep.h"
#include "core/undo_journal.h"
#include "query/raw_json.h"
#include "query/value_columns.h"
#include "sql/mutation.h"
#include "util/clock.h"
#include "util/seahash.h"
#include "util/interrupt.h"

namespace velkora::core {

namespace {

// Rows ahead whose node look-up is started before it is needed.
constexpr size_t kLookAhead = 16;

const std::string* collection_name_of(const json::Value& doc) {
  auto c = doc.find("_collection");
  if (c == doc.end() || !c->is_string() || c->get_ref<const std::string&>().empty()) return nullptr;
  return &c->get_ref<const std::string&>();
}

// The creation time of the node a row replaces (null: none).
std::optional<json::Value> stored_created(const CoreDB& db, const NodeData* stored) {
  if (stored == nullptr) return std::nullopt;
  auto old = db.payload_store.get_raw(stored->payload_offset, stored->payload_len);
  if (!old) return std::nullopt;
  return query::extract_field_by_search(*old, "_created_unix");
}

// Per row, the later of two rows with one key.
std::vector<bool> later_rows(size_t n, auto&& key_of) {
  std::vector<bool> keep(n, true);
  absl::flat_hash_map<std::string_view, size_t> last;
  last.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto [it, fresh] = last.try_emplace(key_of(i), i);
    if (!fresh) {
      keep[it->second] = false;
      it->second = i;
    }
  }
  return keep;
}

}  // namespace

struct CoreDB::BulkRow {
  NodeId id;
  std::string key;
  json::Value doc;  // read for the collection's B-trees
  const std::string* coll;
  std::unique_ptr<geo::SpatialMeta> spatial;
  bool is_new;     // no node had the id when the row was prepared
  bool plain_key;  // its `_key` is the key's part
  std::vector<std::string> dropped_vectors;  // of the node it replaces
  size_t text_len;  // of its text, next in the batch's texts
};

namespace {

// The vectors of the node `id` replaces that its row does not assign,
// each logged as removed behind the row's put; `stored` is its record
// (null: no node has the id).
std::vector<std::string> replaced_vectors(const CoreDB& db, NodeId id, const NodeData* stored,
                                          const std::vector<std::string>* kept) {
  if (stored == nullptr) return {};
  std::vector<std::string> fields = db.vector_fields_of(id);
  if (kept != nullptr) {
    std::erase_if(fields, [kept](const std::string& f) { return std::find(kept->begin(), kept->end(), f) != kept->end(); });
  }
  return fields;
}

// Bytes of printed texts a batch keeps for the next one; a larger buffer
// is let go.
constexpr size_t kKeptTextBytes = size_t{16} << 20;

}  // namespace

Result<uint64_t, json::JsonError> CoreDB::put_value_bulk(std::vector<std::pair<std::string, json::Value>> rows,
                                                         const std::vector<std::vector<std::string>>* vector_members) {
  if (rows.empty()) return 0;
  const int64_t now = now_ms();

  // A key given twice keeps its later row, stored once.
  const std::vector<bool> keep = later_rows(rows.size(), [&](size_t i) { return std::string_view(rows[i].first); });

  std::vector<BulkRow> work;
  work.reserve(rows.size());
  // The rows' texts back to back.
  std::string& texts = bulk_texts_;
  texts.clear();
  // Markers around the batch: replay applies all of its rows or none.
  const bool wrap = wal && wants_txn_markers(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) return json::JsonError::io(interrupt::error());
    if (!keep[i]) continue;
    auto& [key, doc] = rows[i];
    const NodeId id = seahash(key);
    const NodeData* stored = node_data(id);
    if (auto st = check_node_write(id, stored, key, doc); !st.ok()) return std::move(st).error();
    std::optional<json::Value> created = stored_created(*this, stored);
    if (!doc.contains("_id")) doc["_id"] = key;
    if (!doc.contains("_key")) doc["_key"] = std::string(key_part(key));
    if (created) {
      doc["_created_unix"] = std::move(*created);
    } else if (!doc.contains("_created_unix")) {
      doc["_created_unix"] = now;
    }
    doc["_updated_unix"] = now;
    const size_t text_at = texts.size();
    json::write(doc, &texts);
    std::vector<std::string> dropped =
        replaced_vectors(*this, id, stored, vector_members != nullptr ? &(*vector_members)[i] : nullptr);
    std::unique_ptr<geo::SpatialMeta> spatial = extract_spatial_meta(doc);
    auto k = doc.find("_key");
    const bool plain = is_plain_key(key, k != doc.end() ? &*k : nullptr);
    work.push_back(BulkRow{id, std::move(key), std::move(doc), nullptr, std::move(spatial), stored == nullptr, plain,
                           std::move(dropped), texts.size() - text_at});
    work.back().coll = collection_name_of(work.back().doc);
  }
  std::vector<uint32_t> slots;
  const bool cells = value_cache.budget() != 0;
  store_bulk(work, texts, wrap, cells ? &slots : nullptr);
  if (cells) put_value_cells(work, slots);
  return rows.size();
}

void CoreDB::put_value_cells(const std::vector<BulkRow>& work, std::span<const uint32_t> slots) {
  // The rows of the first row's collection, and their slots.
  const std::string* coll = nullptr;
  std::vector<const json::Value::object_t*> docs;
  std::vector<uint32_t> at;
  for (size_t i = 0; i < slots.size(); ++i) {
    const BulkRow& r = work[i];
    if (r.coll == nullptr || slots[i] == NodeData::kFarSlot || !r.doc.is_object()) continue;
    if (coll == nullptr) coll = r.coll;
    if (*r.coll != *coll) continue;
    docs.push_back(&r.doc.get_ref<const json::Value::object_t&>());
    at.push_back(slots[i]);
  }
  if (docs.empty()) return;
  const uint64_t coll_id = seahash(*coll);
  // The fields: the columns the collection has (a document without the
  // member reads as missing there), then the first row's members that the
  // store does not write, which may get columns.
  std::vector<std::string> fields;
  {
    std::lock_guard<std::mutex> lock(value_cache.mutex());
    if (const std::vector<ValueCache::Entry>* entries = value_cache.entries_locked(coll_id)) {
      for (const ValueCache::Entry& e : *entries) fields.push_back(e.field);
    }
  }
  const size_t held = fields.size();
  for (const auto& [name, value] : *docs.front()) {
    if (!name.starts_with('_') && std::find(fields.begin(), fields.begin() + held, name) == fields.begin() + held) {
      fields.push_back(name);
    }
  }
  // Each row's value of each field (null: the row lacks it); documents
  // list their members in name order, so each is merged with the fields in
  // name order.
  std::vector<size_t> by_name(fields.size());
  for (size_t f = 0; f < fields.size(); ++f) by_name[f] = f;
  std::sort(by_name.begin(), by_name.end(), [&](size_t a, size_t b) { return fields[a] < fields[b]; });
  const size_t n = docs.size();
  std::vector<const json::Value*> values(fields.size() * n, nullptr);
  for (size_t r = 0; r < n; ++r) {
    size_t k = 0;
    for (const auto& [name, value] : *docs[r]) {
      while (k < by_name.size() && fields[by_name[k]] < name) ++k;
      if (k == by_name.size()) break;
      if (fields[by_name[k]] == name) values[by_name[k] * n + r] = &value;
    }
  }
  auto put = [&](size_t f) {
    query::put_cells(*this, coll_id, fields[f], at, std::span<const json::Value* const>(values.data() + f * n, n));
  };
  for (size_t f = 0; f < held; ++f) put(f);
  // New columns in name order, as many as a run of records makes.
  size_t made = held;
  for (size_t f = held; f < fields.size() && made < query::kMadeColumns; ++f) {
    put(f);
    std::lock_guard<std::mutex> lock(value_cache.mutex());
    if (value_cache.find_locked(coll_id, fields[f]) != nullptr) ++made;
  }
}

Result<uint64_t, json::JsonError> CoreDB::put_literal_bulk(std::string_view collection, const sql::LiteralRows& rows) {
  const size_t count = rows.row_count();
  if (count == 0) return 0;
  const int64_t now = now_ms();
  const size_t width = rows.columns.size();
  const size_t key_at = static_cast<size_t>(
      std::find(rows.columns.begin(), rows.columns.end(), "_key") - rows.columns.begin());
  auto key_part_of = [&](size_t r) -> const std::string& {
    return rows.values[r * width + key_at].get_ref<const std::string&>();
  };
  const std::vector<bool> keep = later_rows(count, [&](size_t r) { return std::string_view(key_part_of(r)); });

  // The members in the order a JSON object prints them: a column's index,
  // or one of the system fields.
  enum : size_t { kCollection = SIZE_MAX - 3, kId, kCreated, kUpdated };
  std::vector<std::pair<std::string, size_t>> members;
  members.reserve(width + 4);
  for (size_t c = 0; c < width; ++c) members.emplace_back(rows.columns[c], c);
  members.emplace_back("_collection", kCollection);
  members.emplace_back("_id", kId);
  members.emplace_back("_created_unix", kCreated);
  members.emplace_back("_updated_unix", kUpdated);
  std::sort(members.begin(), members.end());
  std::string collection_text;
  json::write_string(collection, &collection_text);
  const std::string now_text = std::to_string(now);
  // Each row prints as these pieces: the text up to a value of its own
  // (members' names, punctuation and the values alike in every row), that
  // value, and last `tail`.
  std::vector<std::pair<std::string, size_t>> pieces;
  pieces.reserve(members.size());
  std::string tail = "{";
  for (const auto& [name, source] : members) {
    if (tail.size() > 1 || !pieces.empty()) tail.push_back(',');
    json::write_string(name, &tail);
    tail.push_back(':');
    if (source == kCollection) {
      tail.append(collection_text);
    } else if (source == kUpdated) {
      tail.append(now_text);
    } else {
      pieces.emplace_back(std::move(tail), source);
      tail.clear();
    }
  }
  tail.push_back('}');
  const std::string coll_name(collection);
  const bool plain_keys = collection.find('/') == std::string_view::npos;

  std::vector<BulkRow> work;
  work.reserve(count);
  // The rows' texts back to back.
  std::string& text = bulk_texts_;
  text.clear();
  const bool wrap = wal && wants_txn_markers(count);
  const json::Value no_doc = json::Value::object();
  // The keys and ids first, so that each row's look-up is started ahead.
  std::vector<std::string> keys(count);
  std::vector<NodeId> ids(count);
  for (size_t r = 0; r < count; ++r) {
    if (!keep[r]) continue;
    keys[r].reserve(collection.size() + 1 + key_part_of(r).size());
    keys[r].append(collection).push_back('/');
    keys[r].append(key_part_of(r));
    ids[r] = seahash(keys[r]);
  }
  for (size_t r = 0; r < count; ++r) {
    if (interrupt::poll(64)) return json::JsonError::io(interrupt::error());
    if (r + kLookAhead < count) nodes.prefetch(ids[r + kLookAhead]);
    if (!keep[r]) continue;
    std::string key = std::move(keys[r]);
    const NodeId id = ids[r];
    const NodeData* stored = node_data(id);
    if (auto st = check_node_write(id, stored, key, no_doc); !st.ok()) return std::move(st).error();
    std::optional<json::Value> created = stored_created(*this, stored);
    const size_t text_at = text.size();
    for (const auto& [head, source] : pieces) {
      text.append(head);
      switch (source) {
        case kId: json::write_string(key, &text); break;
        case kCreated:
          if (created) {
            json::write(*created, &text);
          } else {
            text.append(now_text);
          }
          break;
        default: json::write(rows.values[r * width + source], &text);
      }
    }
    text.append(tail);
    // The key is the collection, "/" and the row's `_key`. Literal rows
    // assign no vector.
    std::vector<std::string> dropped = replaced_vectors(*this, id, stored, nullptr);
    work.push_back(BulkRow{id, std::move(key), json::Value(), coll_name.empty() ? nullptr : &coll_name, nullptr,
                           stored == nullptr, plain_keys, std::move(dropped), text.size() - text_at});
  }
  std::vector<uint32_t> slots;
  const bool cells = !coll_name.empty() && value_cache.budget() != 0;
  if (cells) slots.reserve(work.size());
  store_bulk(work, text, wrap, cells ? &slots : nullptr);
  if (cells) put_literal_cells(collection, rows, keep, slots);
  return count;
}

void CoreDB::put_literal_cells(std::string_view collection, const sql::LiteralRows& rows,
                               const std::vector<bool>& keep, std::span<const uint32_t> slots) {
  const size_t width = rows.columns.size();
  const uint64_t coll = seahash(collection);
  std::vector<const json::Value*> values;
  values.reserve(slots.size());
  for (size_t c = 0; c < width; ++c) {
    const std::string& name = rows.columns[c];
    // System members are written by the store; a name given twice reads
    // as its later column.
    if (name.starts_with('_') || std::count(rows.columns.begin(), rows.columns.end(), name) != 1) continue;
    values.clear();
    for (size_t r = 0; r < rows.row_count(); ++r) {
      if (keep[r]) values.push_back(&rows.values[r * width + c]);
    }
    query::put_cells(*this, coll, name, slots, values);
  }
}

uint64_t CoreDB::store_bulk(std::vector<BulkRow>& work, std::string& all_texts, bool wrap,
                            std::vector<uint32_t>* slots) {
  using storage::wal::WalEntry;
  std::vector<std::string_view> texts;
  texts.reserve(work.size());
  size_t at = 0;
  for (const BulkRow& r : work) {
    texts.emplace_back(all_texts.data() + at, r.text_len);
    at += r.text_len;
  }
  if (wal) {
    // Each row's put, then the removals of the vectors it drops.
    size_t key_bytes = 0;
    for (const BulkRow& r : work) key_bytes += r.key.size();
    wal->reserve_puts(work.size(), key_bytes + all_texts.size());
    // One put entry, refilled per row: its texts keep their room.
    WalEntry put = WalEntry::Put{};
    WalEntry::Put& p = *put.get_if<WalEntry::Put>();
    Status st;
    if (wrap) st = wal->add(WalEntry::TxnBegin{});
    for (size_t i = 0; i < work.size() && st.ok(); ++i) {
      p.slug.assign(work[i].key);
      p.payload.assign(texts[i]);
      st = wal->add(put);
      for (size_t f = 0; f < work[i].dropped_vectors.size() && st.ok(); ++f) {
        st = wal->add(WalEntry::RemoveVector{work[i].key, work[i].dropped_vectors[f]});
      }
    }
    if (st.ok() && wrap) st = wal->add(WalEntry::TxnEnd{});
    if (st.ok()) st = wal->write_out();
    if (!st.ok()) fatal("velkora: WAL batch append failed: " + st.error().message);
    if (!batch_mode) {
      if (Status st = wal->sync(); !st.ok()) fatal("velkora: WAL fsync failed: " + st.error().message);
    }
  }
  const std::vector<storage::PayloadLoc> locs = payload_store.append_batch(std::span<const std::string_view>(texts));

  // Text indexes the batch is a large share of are built again at the end;
  // the others take the rows one by one.
  bool one_collection = true;
  for (const BulkRow& r : work) {
    one_collection = one_collection && r.coll != nullptr && work.front().coll != nullptr && *r.coll == *work.front().coll;
  }
  const bool marked =
      defer_text_indexes(*this, work.size(), one_collection ? std::string_view(*work.front().coll) : std::string_view());
  const bool reads_before = text_upkeep_reads_before(*this);

  // Grown once for the batch rather than rehashed along the way.
  nodes.reserve(nodes.size() + work.size());
  // Counted once every row points at its new record: a reclaim moves them all.
  uint64_t dropped = 0;
  // The interned name of the last row's collection: rows of a batch mostly
  // share one.
  const std::string* last_coll = nullptr;
  const std::string* last_interned = nullptr;
  for (size_t i = 0; i < work.size(); ++i) {
    // Within a unit the rows stored so far are undone with it.
    if (journal_ && interrupt::poll(interrupt::kDoc)) break;
    if (i + kLookAhead < work.size()) nodes.prefetch(work[i + kLookAhead].id);
    BulkRow& r = work[i];
    std::optional<json::Value> before;
    const std::string* coll_before = nullptr;
    // A replaced node leaves its former collection (and its B-tree keys).
    // Rows were prepared against the nodes as they are now (a key given
    // twice kept only its later row), so a new row needs no look-up.
    const bool is_new = r.is_new;
    auto old = is_new ? nodes.end() : nodes.find(r.id);
    if (!is_new) {
      dropped += old->second.payload_len;
      coll_before = old->second.coll;
      if (reads_before) before = payload_store.get(old->second.payload_offset, old->second.payload_len);
      if (old->second.coll != nullptr) leave_collection(r.id, old->second);
    } else {
      node_created(r.id);
    }
    const std::string* coll = r.coll;
    uint32_t member_slot = 0;
    if (coll) {
      member_slot = join_collection(r.id, *coll, r.doc);
      // A literal row (no document) is named by its key: the collection,
      // "/" and its `_key`.
      if (!r.doc.is_null()) {
        auto k = r.doc.find("_key");
        key_written(r.id, *coll, r.key, k == r.doc.end() ? nullptr : &*k);
      }
    }
    if (slots != nullptr) {
      slots->push_back(coll ? member_slot : NodeData::kFarSlot);
    } else if (coll && member_slot != NodeData::kFarSlot && !value_cache.empty()) {
      query::record_cells(*this, seahash(*coll), member_slot, texts[i], false);
    }
    NodeData data;
    data.member_slot = member_slot;
    data.plain_key = r.plain_key;
    data.slug = std::move(r.key);
    if (coll != nullptr && coll != last_coll && (last_coll == nullptr || *coll != *last_coll)) {
      last_coll = coll;
      last_interned = intern_collection(*coll);
    }
    data.coll = coll ? last_interned : nullptr;
    data.payload_offset = locs[i].offset;
    data.payload_len = locs[i].length;
    const bool has_spatial = r.spatial != nullptr;
    data.spatial_meta = std::move(r.spatial);
    NodeMap::iterator it;
    if (is_new) {
      if (journal_) journal_->node(r.id, std::nullopt);
      it = nodes.insert_new(r.id, std::move(data));
    } else {
      if (journal_) journal_->node(r.id, take_node(r.id));
      it = nodes.insert_or_assign(r.id, std::move(data)).first;
    }
    if (spatial_grid) {
      spatial_grid_remove(r.id);
      if (has_spatial) spatial_grid_insert(*this, r.id, it->second);
    }
    // Literal rows carry no document (they are stored so only while no
    // schema or GiST index reads them): the text indexes read the text.
    std::optional<json::Value> literal;
    if (r.doc.is_null() && reads_before) {
      if (auto parsed = json::parse(texts[i]); parsed.ok()) literal = std::move(parsed).value();
    }
    const json::Value* after = literal ? &*literal : &r.doc;
    if (!after->is_null()) {
      text_index_upkeep(*this, r.id, before ? &*before : nullptr,
                        coll_before ? std::string_view(*coll_before) : std::string_view(), after,
                        coll ? std::string_view(*coll) : std::string_view());
    }
    for (const std::string& f : r.dropped_vectors) drop_vector(f, r.id);
  }
  texts.clear();
  all_texts.clear();
  if (all_texts.capacity() > kKeptTextBytes) all_texts = std::string();
  if (dropped != 0) payload_dropped(dropped);

  if (!defer_index_builds && marked) flush_deferred_indexes();
  if (!batch_mode) autocompact_after_write();
  return work.size();
}

}  // namespace velkora::core
