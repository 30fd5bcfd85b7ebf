#include "query/row_projection.h"

#include <algorithm>
#include <cmath>

#include "query/member_reader.h"
#include "query/stored_members.h"
#include "query/tail_members.h"

namespace velkora::query {
namespace {

constexpr char kCompressedRecord = 0x01;
constexpr char kBinaryRecord = 0x02;

const json::Value kNull;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

json::Value::object_t& object_of(json::Value& v) { return v.get_ref<json::Value::object_t&>(); }

// Sets `row[key]` (an object), replacing a member of that name.
void set_column(json::Value* row, const std::string& key, json::Value v) {
  object_of(*row).insert_or_assign(key, std::move(v));
}

// Moves the members `m` found into the object `row`.
void take_members(StoredMembers& m, const std::vector<std::string>& names, json::Value* row) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (std::optional<json::Value>& v = m.value(i)) object_of(*row).emplace(names[i], std::move(*v));
  }
}

json::Value score_value(double s) { return std::isfinite(s) ? json::Value(s) : json::Value(nullptr); }

}  // namespace

RowProjector::RowProjector(const core::CoreDB& db, const std::vector<std::string>* items,
                           const Step::ScoreProject* scores)
    : db_(db), has_items_(items != nullptr), scores_(scores) {
  if (items != nullptr) {
    items_.reserve(items->size());
    for (const std::string& text : *items) {
      items_.push_back(Item{FieldExpr::decode(text), field_output_key(text)});
    }
  }
  simple_ = scores == nullptr && items != nullptr && !items->empty() &&
            std::all_of(items->begin(), items->end(),
                        [](const std::string& t) { return is_simple_field(t); });
  if (simple_) {
    for (const std::string& text : *items) need_member(text);
    return;
  }

  // What the items read: members by name, the first member of a JSON path;
  // computed forms read the whole payload.
  whole_ = items == nullptr;
  for (const std::string& full : items != nullptr ? std::span<const std::string>(*items)
                                                  : std::span<const std::string>()) {
    std::string_view text = full;
    while (auto split = split_alias(text)) text = split->inner;
    if (starts_with(text, kAggPrefix)) continue;
    if (starts_with(text, kFuncPrefix) || starts_with(text, kCasePrefix) ||
        starts_with(text, kCentroidPrefix) || starts_with(text, kGeoJsonPrefix)) {
      whole_ = true;
    } else if (starts_with(text, kJsonPathTextPrefix)) {
      std::string_view rest = text.substr(kJsonPathTextPrefix.size());
      need_member(rest.substr(0, rest.find(kPartSeparator)));
    } else if (starts_with(text, kJsonPathPrefix)) {
      std::string_view rest = text.substr(kJsonPathPrefix.size());
      need_member(rest.substr(0, rest.find(kPartSeparator)));
    } else {
      need_member(text);
    }
  }
  if (scores != nullptr) {
    Bm25Keys bm25_keys;
    VectorKeys vector_keys;
    for (const ScoreItem& s : scores->items) {
      gather_bm25_keys(s.expr, &bm25_keys);
      gather_vector_keys(s.expr, &vector_keys);
      std::vector<std::string> read;
      score_expr_members(s.expr, &read);
      for (const std::string& name : read) need_member(name);
    }
    tables_ = build_score_maps(db, std::move(vector_keys), std::move(bm25_keys));
  }
}

void RowProjector::need_member(std::string_view name) {
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.emplace_back(name);
}

void RowProjector::look_up(std::span<const uint64_t> ids) {
  nodes_.clear();
  nodes_.reserve(ids.size());
  for (uint64_t id : ids) nodes_.push_back(db_.node_data(id));
}

void RowProjector::project(std::span<const uint64_t> ids, std::vector<core::Hit>* out) {
  out->reserve(out->size() + ids.size());
  look_up(ids);
  if (simple_) {
    project_simple(ids, out);
  } else {
    project_general(ids, out);
  }
}

void RowProjector::project_simple(std::span<const uint64_t> ids, std::vector<core::Hit>* out) {
  // Records over 65,536 bytes are not read whole here.
  std::vector<const core::NodeData*> small(nodes_);
  for (const core::NodeData*& nd : small) {
    if (nd != nullptr && nd->payload_len > kLargePayload) nd = nullptr;
  }
  RecordSource records(db_, ids, small);
  StoredMembers members(db_, names_);

  for (size_t i = 0; i < ids.size(); ++i) {
    const core::NodeData* nd = nodes_[i];
    if (nd == nullptr) continue;
    json::Value row = json::Value::object();
    if (nd->payload_len <= kLargePayload) {
      const std::optional<std::string_view> rec = records.record(ids[i], *nd);
      if (rec && members.read(*rec)) take_members(members, names_, &row);
    } else if (!read_large(*nd, &row)) {
      continue;
    }
    out->push_back(core::Hit{nd->slug, std::move(row), ids[i]});
  }
}

// The last bytes of a large JSON text record settle most reads (system
// fields and members set later are appended at the end); whatever they do
// not settle, and every binary or compressed record, is read from the whole
// record. Windows are never joined, and a member is taken from one only
// when its key and value lie wholly inside it. The first bytes are not
// searched: a key found there may be repeated further on, and the last
// occurrence is the member.
bool RowProjector::read_large(const core::NodeData& nd, json::Value* row) {
  const std::optional<std::string_view> lent = lend_record(db_, nd);
  char kind = 0;
  std::string_view tail;
  std::string tail_copy;
  if (lent) {
    if (lent->empty()) return false;
    kind = lent->front();
    tail = lent->substr(lent->size() - std::min<size_t>(lent->size(), kPayloadTailWindow));
  } else {
    const uint32_t n = std::min(nd.payload_len, kPayloadTailWindow);
    auto head = db_.payload_store.get_raw_at(nd.payload_offset, 1);
    auto t = db_.payload_store.get_raw_at(nd.payload_offset + nd.payload_len - n, n);
    if (!head || head->size() != 1 || !t || t->size() != n) return false;
    kind = head->front();
    tail_copy = std::move(*t);
    tail = tail_copy;
  }

  if (kind != kCompressedRecord && kind != kBinaryRecord && read_tail_members(tail, names_, &tail_values_)) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (tail_values_[i]) object_of(*row).emplace(names_[i], std::move(*tail_values_[i]));
    }
    return true;
  }

  std::optional<std::string> whole;
  if (!lent) whole = db_.payload_store.get_raw_at(nd.payload_offset, nd.payload_len);
  StoredMembers members(db_, names_);
  if ((lent || whole) && members.read(lent ? *lent : std::string_view(*whole))) {
    take_members(members, names_, row);
  }
  return true;
}

void RowProjector::project_general(std::span<const uint64_t> ids, std::vector<core::Hit>* out) {
  RecordSource records(db_, ids, nodes_);
  std::optional<StoredMembers> members;
  if (!whole_) members.emplace(db_, names_);
  json::Value scratch;

  for (size_t i = 0; i < ids.size(); ++i) {
    const core::NodeData* nd = nodes_[i];
    if (nd == nullptr) continue;
    const uint64_t id = ids[i];
    const std::optional<std::string_view> rec = records.record(id, *nd);

    // The payload, or the members the items and scores read of it.
    std::optional<json::Value> payload;
    if (whole_) {
      if (rec) payload = decode_payload_record(db_, *rec);
    } else if (rec && members->read(*rec)) {
      payload = json::Value::object();
      take_members(*members, names_, &*payload);
    }

    if (has_items_) {
      const json::Value& source = payload ? *payload : kNull;
      json::Value row = json::Value::object();
      for (const Item& item : items_) {
        if (const json::Value* v = item.expr.lookup(source, &scratch)) set_column(&row, item.key, *v);
      }
      add_scores(id, source, &row);
      out->push_back(core::Hit{nd->slug, std::move(row), id});
    } else if (scores_ == nullptr) {
      out->push_back(core::Hit{nd->slug, std::move(payload), id});
    } else {
      // Each score sees the row as built so far, earlier score columns
      // included.
      json::Value row = payload && payload->is_object() ? std::move(*payload) : json::Value::object();
      for (const ScoreItem& s : scores_->items) {
        const double v = eval_score(s.expr, id, row, db_, tables_.bm25, tables_.vectors);
        set_column(&row, s.alias, score_value(v));
      }
      out->push_back(core::Hit{nd->slug, std::move(row), id});
    }
  }
}

void RowProjector::add_scores(uint64_t id, const json::Value& source, json::Value* row) const {
  if (scores_ == nullptr) return;
  for (const ScoreItem& s : scores_->items) {
    const double v = eval_score(s.expr, id, source, db_, tables_.bm25, tables_.vectors);
    set_column(row, s.alias, score_value(v));
  }
}

}  // namespace velkora::query
