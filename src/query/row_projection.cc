/*
 * Turns candidate node ids into result rows. The constructor decides from the items and scores
 * whether the plan is simple, gathers the member names to read and builds the score tables;
 * project() then takes one of two paths. The simple path tries the least work first: the node's
 * known key, then value column cells, then copied record text, then decoded members. The general
 * path reads the payload or the named members, evaluates the items and adds scores. names_ ties
 * these steps together, since columns, found members and text heads are matched to it by index.
 */
#include "query/row_projection.h"

#include <algorithm>
#include <cmath>

#include "query/member_reader.h"
#include "query/stored_text.h"
#include "query/value_columns.h"
#include "storage/vlbin.h"
#include "util/seahash.h"
#include "util/interrupt.h"
#include "util/utf8.h"

namespace velkora::query {
namespace {

// Source for items and scores of a node whose payload could not be read, so the row is still
// built.
const json::Value kNull;

// substr clamps to the length of `s`, so a text shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

json::Value::object_t& object_of(json::Value& v) { return v.get_ref<json::Value::object_t&>(); }

// Sets `row[key]` (an object), replacing a member of that name.
void set_column(json::Value* row, const std::string& key, json::Value v) {
  // Two items with the same output name leave one column, holding the later value. A score alias
  // likewise replaces a payload member of that name.
  object_of(*row).insert_or_assign(key, std::move(v));
}

// Moves the members `m` found into the object `row`.
void take_members(PayloadMembers& m, json::Value* row) {
  for (size_t i = 0; i < m.size(); ++i) {
    // The values are moved out, so `m` must read another record before it is taken from again.
    // Members not found are skipped and stay absent from the row.
    if (std::optional<json::Value>& v = m.value(i)) object_of(*row).emplace(m.names()[i], std::move(*v));
  }
}

// JSON has no NaN or infinity, so such a score becomes null. A later score that reads this column
// then finds no number and takes 0.0.
json::Value score_value(double s) { return std::isfinite(s) ? json::Value(s) : json::Value(nullptr); }

// Whether every cell at `slot` of `cols` (one per name; null: no column)
// holds its member's value as reading the record gives it: a column for
// each, a cell read from a record that reads.
bool cells_hold(std::span<const std::shared_ptr<const core::ValueColumn>> cols, size_t slot) {
  for (const auto& col : cols) {
    // One name without a column sends the whole row to its record: with names a and b and a column
    // for a alone, neither cell is used.
    if (col == nullptr || slot >= col->size()) return false;
    switch (col->kind[slot]) {
      case core::CellKind::kStale:
      case core::CellKind::kDead:
      case core::CellKind::kUnread: return false;
      default:
        // A cell can be current and still leave its value in the record; write_cell could not
        // print it from the column.
        if (col->value_in_record(slot)) return false;
    }
  }
  return true;
}

// Appends the JSON text of a cell that holds a value (cells_hold).
void write_cell(const core::ValueColumn& col, size_t slot, std::string* out) {
  switch (col.kind[slot]) {
    case core::CellKind::kNull: out->append("null"); break;
    case core::CellKind::kFalse: out->append("false"); break;
    case core::CellKind::kTrue: out->append("true"); break;
    // `bits` is printed as signed here and as unsigned for kUint: with all 64 bits set, this gives
    // -1 and kUint gives 18446744073709551615.
    case core::CellKind::kInt: out->append(std::to_string(static_cast<int64_t>(col.bits[slot]))); break;
    case core::CellKind::kUint: out->append(std::to_string(col.bits[slot])); break;
    case core::CellKind::kFloat: json::write_f64(col.num[slot], out); break;
    // For a string cell `bits` is not the value but the number that str() turns into the text.
    case core::CellKind::kString: json::write_string(col.str(static_cast<uint32_t>(col.bits[slot])), out); break;
    // Nothing is appended for other kinds, so the caller must skip a kMissing cell before it
    // writes the head, or the name would stand without a value.
    default: break;
  }
}

// Whether a stored value's text is what printing its value gives: a
// string without escapes or control bytes (valid UTF-8), an integer of at
// most 18 digits (no "-0", no leading zero) or a literal. Other values are
// read and printed again.
bool prints_as_stored(std::string_view v) {
  if (v.empty()) return false;
  if (v[0] == '"') {
    // A lone quote is both first and last character, hence the size check before the two ends are
    // cut off.
    if (v.size() < 2 || v.back() != '"') return false;
    const std::string_view body = v.substr(1, v.size() - 2);
    for (const char b : body) {
      if (static_cast<unsigned char>(b) < 0x20 || b == '\\' || b == '"') return false;
    }
    return utf8_valid(body);
  }
  if (v == "true" || v == "false" || v == "null") return true;
  size_t i = v[0] == '-' ? 1 : 0;
  const size_t digits = v.size() - i;
  // Eighteen digits reach at most 999999999999999999, below the signed 64-bit limit of
  // 9223372036854775807, so the value would be read and printed as the same integer.
  if (digits == 0 || digits > 18) return false;
  // "0" passes with i = 0 and one digit; "-0" fails because i is 1, and "007" fails because it has
  // three digits.
  if (v[i] == '0') return i == 0 && digits == 1;
  for (; i < v.size(); ++i) {
    // A point or exponent also ends here, so 1.50 or 1e3 is decoded and printed anew instead of
    // copied.
    if (v[i] < '0' || v[i] > '9') return false;
  }
  return true;
}

}  // namespace

// Builds the row from slices of the record, without decoding values. With names a and b, the
// record {"b":2,"a":"x"} gives {"a":"x","b":2}. On false, `text` may hold part of a row and must
// be dropped. stored_ and found_ are scratch space overwritten by each record, so one projector
// cannot serve two calls at once.
bool RowProjector::copy_members(std::string_view record, std::span<const size_t> in_order,
                                std::span<const std::string> heads, std::string* text) {
  if (record.empty() || record[0] != '{' || !stored_.read(record)) return false;
  // A view with null data marks a name the record does not have; the loop below leaves that column
  // out.
  found_.assign(names_.size(), std::string_view());
  for (const auto& [key, value] : stored_.list()) {
    for (size_t k = 0; k < names_.size(); ++k) {
      // A repeated name reads as its last value.
      if (names_[k] == key) found_[k] = value;
    }
  }
  text->assign("{");
  for (size_t j = 0; j < in_order.size(); ++j) {
    const std::string_view v = found_[in_order[j]];
    if (v.data() == nullptr) continue;
    if (!prints_as_stored(v)) return false;
    // A size of 1 means just the opening brace is there, so the first member written gets no
    // comma, even when earlier names were missing.
    if (text->size() > 1) text->push_back(',');
    text->append(heads[j]);
    text->append(v);
  }
  text->push_back('}');
  return true;
}

RowProjector::RowProjector(const core::CoreDB& db, const std::vector<std::string>* items,
                           const Step::ScoreProject* scores)
    : db_(db), has_items_(items != nullptr), scores_(scores) {
  if (items != nullptr) {
    items_.reserve(items->size());
    for (const std::string& text : *items) {
      items_.push_back(Item{FieldExpr::decode(text), field_output_key(text)});
    }
  }
  // An empty item list is not simple: it takes the general path and gives rows without item
  // columns.
  simple_ = scores == nullptr && items != nullptr && !items->empty() &&
            std::all_of(items->begin(), items->end(),
                        [](const std::string& t) { return is_simple_field(t); });
  // Here names_ doubles as the list of output columns, so an item named twice gives one column.
  if (simple_) {
    for (const std::string& text : *items) need_member(text);
    return;
  }

  // What the items read: members by name, the first member of a JSON path;
  // computed forms read the whole payload.
  whole_ = items == nullptr;
  for (const std::string& full : items != nullptr ? std::span<const std::string>(*items)
                                                  : std::span<const std::string>()) {
    // Aliases can be nested, so they are peeled until the inner expression is left; its prefix
    // tells what it reads.
    std::string_view text = full;
    while (auto split = split_alias(text)) text = split->inner;
    // An aggregate item adds no member to read.
    if (starts_with(text, kAggPrefix)) continue;
    if (starts_with(text, kFuncPrefix) || starts_with(text, kCasePrefix) ||
        starts_with(text, kCentroidPrefix) || starts_with(text, kGeoJsonPrefix)) {
      // Once set, the whole payload is decoded for each row and names_ no longer limits what is
      // read.
      whole_ = true;
    } else if (starts_with(text, kJsonPathTextPrefix)) {
      std::string_view rest = text.substr(kJsonPathTextPrefix.size());
      // Without a separator find() gives npos and substr takes all of `rest`, so a path of one
      // part is the member name itself.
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
      // The keys are sets shared by all score items, so two scores with the same search or query
      // vector use one table.
      gather_bm25_keys(s.expr, &bm25_keys);
      gather_vector_keys(s.expr, &vector_keys);
      std::vector<std::string> read;
      score_expr_members(s.expr, &read);
      // eval_score looks fields up in the payload it is given. A member left out here would be
      // absent from a partly read payload, and its Field term would score 0.0.
      for (const std::string& name : read) need_member(name);
    }
    tables_ = build_score_maps(db, std::move(vector_keys), std::move(bm25_keys));
  }
}

void RowProjector::need_member(std::string_view name) {
  // Names keep the order in which they were first seen. Other code refers to them by index, so the
  // list must not change once rows are being built.
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.emplace_back(name);
}

void RowProjector::project(std::span<const uint64_t> ids, std::vector<core::Hit>* out,
                           std::span<const uint32_t> records) {
  out->reserve(out->size() + ids.size());
  if (simple_) {
    // Hints are matched to ids by index, so a list of another length is dropped and the nodes are
    // looked up by id.
    project_simple(ids, out, records.size() == ids.size() ? records : std::span<const uint32_t>());
  } else {
    project_general(ids, out);
  }
}

// A node without plain_key can turn up after `fn` has already run for earlier ids. Callers must
// therefore note their output size first and cut back to it on false.
template <class Fn>
bool RowProjector::each_key_node(std::span<const uint64_t> ids, std::span<const uint32_t> records, Fn&& fn) {
  if (!simple_ || names_.size() != 1 || names_[0] != "_key") return false;
  constexpr size_t kAhead = 64;
  for (size_t i = 0; i < ids.size(); ++i) {
    const core::NodeData* nd = nullptr;
    if (!records.empty()) {
      if (i + kAhead < ids.size()) db_.nodes.prefetch_position(records[i + kAhead]);
      // The hint may be out of date: the id is passed along, and a null result falls back to the
      // lookup by id below.
      nd = db_.nodes.at_position(records[i], ids[i]);
    } else if (i + kAhead < ids.size()) {
      db_.nodes.prefetch(ids[i + kAhead]);
    }
    if (nd == nullptr) nd = db_.node_data(ids[i]);
    // A missing node gives no row but does not end the fast path.
    if (nd == nullptr) continue;
    // A key not known without the payload: every row reads it.
    if (!nd->plain_key) return false;
    fn(ids[i], *nd);
  }
  return true;
}

bool RowProjector::project_keys(std::span<const uint64_t> ids, std::vector<core::Hit>* out,
                                std::span<const uint32_t> records) {
  const size_t before = out->size();
  const bool done = each_key_node(ids, records, [&](uint64_t id, const core::NodeData& nd) {
    json::Value row = json::Value::object();
    object_of(row).emplace("_key", std::string(nd.key_part()));
    out->push_back(core::Hit{nd.slug, std::move(row), id});
  });
  // If the third of three nodes has no plain key, the two rows already added are removed here, and
  // project_simple starts again from the first id.
  if (!done) out->resize(before);
  return done;
}

bool RowProjector::project_key_text(std::span<const uint64_t> ids, std::span<const uint32_t> records,
                                    KeyRows* out) {
  if (records.size() != ids.size()) records = {};
  const size_t text_before = out->text.size();
  const size_t rows_before = out->ends.size();
  out->ends.reserve(rows_before + ids.size());
  const bool done = each_key_node(ids, records, [out](uint64_t, const core::NodeData& nd) {
    out->text += nd.slug;
    // Each entry is the end offset of its slug: "a/1" and "b/22" added to empty output give the
    // text a/1b/22 and the ends 3 and 7.
    out->ends.push_back(out->text.size());
  });
  if (!done) {
    // Text and ends are cut back together, since an end past the text would describe a row that is
    // gone.
    out->text.resize(text_before);
    out->ends.resize(rows_before);
  }
  return done;
}

void RowProjector::project_simple(std::span<const uint64_t> ids, std::vector<core::Hit>* out,
                                  std::span<const uint32_t> record_hints) {
  // Keys known from the node records: no payload is read.
  if (project_keys(ids, out, record_hints)) return;
  // Records over 65,536 bytes are not read whole here.
  PayloadRecords records(db_, ids, record_hints, kLargePayload);
  PayloadMembers members(names_, &db_.payload_store.field_table);
  // Rows as text: the members in name order, as the object would print.
  std::vector<size_t> in_order(names_.size());
  // Holds indexes into names_, sorted by name: for names b, a it becomes 1, 0. names_ itself keeps
  // its order, which `members` and `cols` rely on.
  for (size_t i = 0; i < in_order.size(); ++i) in_order[i] = i;
  std::sort(in_order.begin(), in_order.end(), [this](size_t a, size_t b) { return names_[a] < names_[b]; });
  std::vector<std::string> heads;
  // Escapes each name once for all rows. heads[j] belongs to names_[in_order[j]], not to
  // names_[j].
  for (size_t i : in_order) {
    std::string& h = heads.emplace_back();
    json::write_string(names_[i], &h);
    h.push_back(':');
  }

  // Members held in the value columns are read from their cells: the
  // columns of the rows' collection, complete (a few cells left to read are
  // read first). A row whose cells do not all hold their values reads its
  // record.
  const std::string* cols_of = nullptr;
  std::vector<std::shared_ptr<const core::ValueColumn>> cols;
  bool any_col = false;
  constexpr size_t kAhead = 8;
  for (size_t i = 0; i < ids.size(); ++i) {
    // An interrupt leaves the rows appended so far in `out`.
    if (interrupt::poll(interrupt::kDoc)) return;
    const core::NodeData* nd = records.node(i);
    if (nd == nullptr) continue;
    // Collections are compared by pointer, and the columns are fetched again at each change, so
    // ids grouped by collection cost the fewest fetches. The last argument is the number of ids
    // still to go.
    if (nd->coll != nullptr && nd->coll != cols_of) {
      cols_of = nd->coll;
      cols = held_columns(db_, seahash(*nd->coll), names_, ids.size() - i);
      any_col = std::any_of(cols.begin(), cols.end(), [](const auto& c) { return c != nullptr; });
    }
    // The collection is compared again because a node without one leaves `cols` from an earlier
    // node in place; its slot must not be looked up there.
    if (any_col && nd->coll == cols_of && cells_hold(cols, nd->member_slot)) {
      const size_t slot = nd->member_slot;
      if (text_rows_) {
        std::string text = "{";
        for (size_t j = 0; j < in_order.size(); ++j) {
          const core::ValueColumn& col = *cols[in_order[j]];
          if (col.kind[slot] == core::CellKind::kMissing) continue;
          if (text.size() > 1) text.push_back(',');
          text.append(heads[j]);
          write_cell(col, slot, &text);
        }
        text.push_back('}');
        out->push_back(core::Hit{nd->slug, std::nullopt, ids[i], std::move(text)});
      } else {
        json::Value row = json::Value::object();
        for (size_t k = 0; k < names_.size(); ++k) {
          if (std::optional<json::Value> v = cell_value(*cols[k], slot)) object_of(row).emplace(names_[k], std::move(*v));
        }
        out->push_back(core::Hit{nd->slug, std::move(row), ids[i]});
      }
      continue;
    }
    if (i + kAhead < ids.size()) records.prefetch(i + kAhead);
    bool read = false;
    if (nd->payload_len <= kLargePayload) {
      const std::optional<std::string_view> rec = records.record(i);
      // A text record's members that print as stored are copied as they are.
      std::string text;
      // A refusal is not an error: the same record is then read through `members`, which handles
      // escapes, floats and long integers.
      if (text_rows_ && rec && copy_members(*rec, in_order, heads, &text)) {
        out->push_back(core::Hit{nd->slug, std::nullopt, ids[i], std::move(text)});
        continue;
      }
      read = rec && members.read_stored(*rec);
    } else if (records.read_tail_first(i, kPayloadTailWindow, &members)) {
      read = true;
    } else {
      // A large record that cannot be read drops the row, while a small one falls through with
      // `read` false and gives an empty object.
      continue;
    }
    if (text_rows_) {
      std::string text = "{";
      // `members` is reused from row to row, so after a failed read its contents must not be
      // printed for this node.
      for (size_t j = 0; read && j < in_order.size(); ++j) {
        const json::Value* v = members.get(in_order[j]);
        if (v == nullptr) continue;
        if (text.size() > 1) text.push_back(',');
        text.append(heads[j]);
        json::write(*v, &text);
      }
      text.push_back('}');
      out->push_back(core::Hit{nd->slug, std::nullopt, ids[i], std::move(text)});
      continue;
    }
    json::Value row = json::Value::object();
    if (read) take_members(members, &row);
    out->push_back(core::Hit{nd->slug, std::move(row), ids[i]});
  }
}

void RowProjector::project_general(std::span<const uint64_t> ids, std::vector<core::Hit>* out) {
  PayloadRecords records(db_, ids);
  PayloadMembers members(names_, &db_.payload_store.field_table);
  json::Value scratch;

  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) return;
    const core::NodeData* nd = records.node(i);
    if (nd == nullptr) continue;
    const uint64_t id = ids[i];
    const std::optional<std::string_view> rec = records.record(i);

    // Text is possible just for the untouched payload: items or scores need values to work on. A
    // record that starts with 0x01 goes to decode_payload_record instead.
    if (text_rows_ && !has_items_ && scores_ == nullptr && rec && !rec->empty() && (*rec)[0] != 0x01) {
      std::string text;
      text.reserve(rec->size() + 32);
      const bool binary = (*rec)[0] == static_cast<char>(storage::vlbin::kRecordKind);
      // If the record cannot be written as text, the partial `text` is dropped and the payload is
      // decoded below.
      if (binary ? canonical_binary_text(*rec, db_.payload_store.field_table, &text)
                 : canonical_json_text(*rec, &text)) {
        out->push_back(core::Hit{nd->slug, std::nullopt, id, std::move(text)});
        continue;
      }
    }

    // The payload, or the members the items and scores read of it.
    std::optional<json::Value> payload;
    if (whole_) {
      if (rec) payload = decode_payload_record(db_, *rec);
    } else if (rec && members.read_stored(*rec)) {
      // Holds just the members in names_, which is enough because the constructor collected what
      // the items and scores look up.
      payload = json::Value::object();
      take_members(members, &*payload);
    }

    if (has_items_) {
      const json::Value& source = payload ? *payload : kNull;
      json::Value row = json::Value::object();
      for (const Item& item : items_) {
        // The result may point into `scratch` or the payload, so it is copied into the row before
        // the next lookup reuses `scratch`.
        if (const json::Value* v = item.expr.lookup(source, &scratch)) set_column(&row, item.key, *v);
      }
      // These scores read the payload, not the row, so they do not see item aliases or earlier
      // scores. They are set after the items and win when names are equal.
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
        // With aliases s and t, where s scores 2 and t is the field s plus 1, t becomes 3, because
        // s is already in the row.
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
