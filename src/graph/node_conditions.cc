#include "graph/node_conditions.h"

#include <algorithm>
#include <utility>

#include "core/core_db.h"
#include "graph/graph_dest_filter.h"
#include "graph/graph_paths.h"
#include "query/cached_filter.h"
#include "query/compare.h"
#include "query/member_reader.h"
#include "query/value_columns.h"
#include "text_index/like.h"
#include "util/interrupt.h"
#include "util/seahash.h"

namespace velkora::query {
namespace {

using core::CellKind;

const json::Value& literal(const DestWhere& c) { return std::get<json::Value>(c.value); }

void add_name(const std::string& name, std::vector<std::string>* names) {
  if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}

std::vector<std::string> fields_of(std::span<const DestWhere> conds) {
  std::vector<std::string> fields;
  for (const DestWhere& c : conds) add_name(c.field, &fields);
  return fields;
}

// Reads the members `fields` of the distinct nodes `ids` in storage order and
// tells `verdict` for each whether every condition holds on them.
template <class Verdict>
void verdicts_from_records(const core::CoreDB& db, std::vector<uint64_t> ids, std::span<const DestWhere> conds,
                           std::span<const std::string> fields, Verdict verdict) {
  distinct_in_storage_order(db, &ids);
  PayloadRecords records(db, ids);
  PayloadMembers members(fields, &db.payload_store.field_table);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (interrupt::poll(interrupt::kDoc)) return;
    const std::optional<std::string_view> rec = records.record(i);
    bool pass = rec && members.read_stored(*rec) && members.is_object();
    for (size_t c = 0; pass && c < conds.size(); ++c) {
      const size_t f = static_cast<size_t>(std::find(fields.begin(), fields.end(), conds[c].field) - fields.begin());
      const json::Value* v = members.get(f);
      pass = v != nullptr && apply(conds[c].op, *v, literal(conds[c]));
    }
    verdict(ids[i], pass);
  }
}

// One condition over a value column, with the meaning of CmpOp::apply on
// the member each cell holds.
class CellTest {
 public:
  // None when the literal is an array or object (no cell compares with it).
  static std::optional<CellTest> make(std::shared_ptr<const core::ValueColumn> col, const DestWhere& c) {
    const json::Value& v = literal(c);
    CellTest t;
    t.col_ = std::move(col);
    t.op_ = c.op;
    if (v.is_null()) {
      t.lit_ = Lit::kNull;
    } else if (v.is_boolean()) {
      t.lit_ = Lit::kBool;
      t.truth_ = v.get<bool>();
    } else if (json::is_number(v)) {
      t.lit_ = Lit::kNum;
      t.x_ = json::as_f64(v);
    } else if (v.is_string()) {
      // Each distinct string of the column is compared once.
      t.lit_ = Lit::kStr;
      const std::string& s = v.get_ref<const std::string&>();
      t.by_code_.resize(t.col_->dict_size());
      for (uint32_t code = 0; code < t.by_code_.size(); ++code) {
        t.by_code_[code] = string_holds(c.op, t.col_->str(code), s) ? 1 : 0;
      }
    } else {
      return std::nullopt;
    }
    return t;
  }

  bool test(size_t slot) const {
    const CellKind k = col_->kind[slot];
    // Against null: null is only Eq, anything else only Neq.
    if (k == CellKind::kNull) return lit_ == Lit::kNull ? op_ == CmpOp::Eq : op_ == CmpOp::Neq;
    switch (lit_) {
      case Lit::kNull: return op_ == CmpOp::Neq && present(k);
      case Lit::kBool:
        if (k != CellKind::kTrue && k != CellKind::kFalse) return false;
        if (op_ == CmpOp::Eq) return (k == CellKind::kTrue) == truth_;
        return op_ == CmpOp::Neq && (k == CellKind::kTrue) != truth_;
      case Lit::kNum: return core::is_number(k) && compare_f64(op_, col_->num[slot], x_);
      case Lit::kStr: return k == CellKind::kString && by_code_[col_->bits[slot]] != 0;
    }
    return false;
  }

 private:
  enum class Lit : uint8_t { kNull, kBool, kNum, kStr };

  static bool present(CellKind k) {
    return k != CellKind::kStale && k != CellKind::kDead && k != CellKind::kUnread && k != CellKind::kMissing;
  }
  static bool string_holds(CmpOp op, const std::string& s, const std::string& lit) {
    switch (op) {
      case CmpOp::Eq: return s == lit;
      case CmpOp::Neq: return s != lit;
      case CmpOp::Lt: return s.compare(lit) < 0;
      case CmpOp::Gt: return s.compare(lit) > 0;
      case CmpOp::Lte: return s.compare(lit) <= 0;
      case CmpOp::Gte: return s.compare(lit) >= 0;
      case CmpOp::ILike: return text_index::ilike_matches(s, lit);
    }
    return false;
  }

  std::shared_ptr<const core::ValueColumn> col_;
  CmpOp op_ = CmpOp::Eq;
  Lit lit_ = Lit::kNull;
  bool truth_ = false;
  double x_ = 0.0;
  std::vector<uint8_t> by_code_;
};

// The tests of `conds` over the value columns of collection `coll`; none
// when the cache cannot hold one of them.
std::optional<std::vector<CellTest>> cell_tests(const core::CoreDB& db, uint64_t coll,
                                                std::span<const DestWhere* const> conds) {
  std::vector<std::string> fields;
  for (const DestWhere* c : conds) {
    if (!column_field(c->field)) return std::nullopt;
    add_name(c->field, &fields);
  }
  const std::vector<std::shared_ptr<const core::ValueColumn>> cols = value_columns(db, coll, fields);
  if (cols.size() != fields.size()) return std::nullopt;
  std::vector<CellTest> tests;
  for (const DestWhere* c : conds) {
    const size_t f = static_cast<size_t>(std::find(fields.begin(), fields.end(), c->field) - fields.begin());
    std::optional<CellTest> t = CellTest::make(cols[f], *c);
    if (!t) return std::nullopt;
    tests.push_back(std::move(*t));
  }
  return tests;
}

// The plain-select step that a condition means alike over the columns: an
// equality with a scalar, or an ordering against a number.
std::optional<Step> plain_step(const DestWhere& c) {
  const json::Value& v = literal(c);
  if (c.op == CmpOp::Eq && !json::is_number(v)) {
    if (v.is_array() || v.is_object()) return std::nullopt;
    return Step(Step::WhereEq{c.field, v});
  }
  if (!json::is_number(v)) return std::nullopt;
  const double x = json::as_f64(v);
  switch (c.op) {
    // A number equals x when it lies between x and x: the scan of ranges.
    case CmpOp::Eq: return Step(Step::WhereBetween{c.field, x, x});
    case CmpOp::Lt: return Step(Step::WhereLt{c.field, x});
    case CmpOp::Gt: return Step(Step::WhereGt{c.field, x});
    case CmpOp::Lte: return Step(Step::WhereLte{c.field, x});
    case CmpOp::Gte: return Step(Step::WhereGte{c.field, x});
    default: return std::nullopt;
  }
}

// Keeps the members of `coll` among `ids` that pass every cell test of
// `conds` (`tests`, lined up), in order; false (nothing changed) when a
// slot is not at hand.
bool keep_by_cells(const core::CoreDB& db, uint64_t coll, std::span<const DestWhere* const> conds,
                   std::span<const CellTest> tests, bool whole_list, std::vector<uint64_t>* ids) {
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr) return false;
  std::vector<uint64_t> kept;
  std::vector<uint32_t> slots;
  size_t seeded = tests.size();
  if (whole_list) {
    // The ids are the live members in slot order: the scan of plain selects
    // finds those passing a test it answers alike.
    for (size_t i = 0; i < conds.size() && seeded == tests.size(); ++i) {
      const std::optional<Step> step = plain_step(*conds[i]);
      if (step && cached_seed(db, coll, *step, std::nullopt, &kept, &slots)) seeded = i;
    }
  }
  auto pass = [&](size_t slot) {
    for (size_t i = 0; i < tests.size(); ++i) {
      if (i != seeded && !tests[i].test(slot)) return false;
    }
    return true;
  };
  if (seeded != tests.size()) {
    size_t n = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
      if (pass(slots[i])) kept[n++] = kept[i];
    }
    kept.resize(n);
  } else if (whole_list) {
    for (size_t s = 0; s < list->slot_count(); ++s) {
      if (interrupt::poll()) break;
      if (list->live_at(s) && pass(s)) kept.push_back(list->id_at(s));
    }
  } else {
    if (!member_slots(db, coll, *ids, &slots)) return false;
    for (size_t i = 0; i < ids->size(); ++i) {
      if (pass(slots[i])) kept.push_back((*ids)[i]);
    }
  }
  *ids = std::move(kept);
  return true;
}

// The members of `coll` an index answer lets through (passing or left to
// the payload), in member order; none when one is not placed in its list.
std::optional<std::vector<uint64_t>> answer_members(const core::CoreDB& db, uint64_t coll, const IndexAnswer& a) {
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr) return std::nullopt;
  std::vector<std::pair<uint32_t, uint64_t>> placed;
  placed.reserve(a.pass.size() + a.unsure.size());
  for (const auto* set : {&a.pass, &a.unsure}) {
    for (uint64_t id : *set) {
      const core::NodeData* d = db.node_data(id);
      if (d == nullptr || !list->holds_at(d->member_slot, id)) return std::nullopt;
      placed.emplace_back(d->member_slot, id);
    }
  }
  std::sort(placed.begin(), placed.end());
  std::vector<uint64_t> out;
  out.reserve(placed.size());
  for (const auto& [slot, id] : placed) out.push_back(id);
  return out;
}

bool is_literal(const DestWhere& c) { return std::holds_alternative<json::Value>(c.value); }

}  // namespace

bool NodeConditions::empty() const {
  return start.empty() && std::all_of(hops.begin(), hops.end(), [](const auto& h) { return h.empty(); });
}

NodeConditions take_node_conditions(const std::optional<std::string>& start_var, std::span<const HopSpec> hops,
                                    std::vector<DestWhere>* conditions) {
  auto bindings = [&](const std::string& var) {
    size_t n = start_var == var ? 1 : 0;
    for (const HopSpec& h : hops) n += (h.dest_var == var ? 1 : 0) + (h.edge_var == var ? 1 : 0);
    return n;
  };
  // A `_key` pin on the destination of a lone forward one-edge hop stays:
  // the reverse anchor walks back from the nodes it names.
  auto anchors = [&](const DestWhere& c) {
    return hops.size() == 1 && hops[0].max_hops == 1 && !hops[0].reverse && c.var == hops[0].dest_var &&
           c.field == "_key" && c.op == CmpOp::Eq && literal(c).is_string();
  };
  NodeConditions out;
  out.hops.resize(hops.size());
  std::erase_if(*conditions, [&](DestWhere& c) {
    if (!is_literal(c) || bindings(c.var) != 1 || anchors(c)) return false;
    if (start_var == c.var) {
      out.start.push_back(std::move(c));
      return true;
    }
    for (size_t h = 0; h < hops.size(); ++h) {
      if (hops[h].dest_var != c.var) continue;
      out.hops[h].push_back(std::move(c));
      return true;
    }
    return false;
  });
  return out;
}

std::vector<uint64_t> starts_passing(const core::CoreDB& db, const MatchStart& start,
                                     std::span<const DestWhere> conds) {
  if (conds.empty()) return resolve_match_start(db, start);
  const bool members = start.kind == MatchStart::Kind::kCollection || start.kind == MatchStart::Kind::kKeyed;
  const uint64_t coll = members ? start.id : 0;
  std::vector<std::optional<IndexAnswer>> answers;
  answers.reserve(conds.size());
  for (const DestWhere& c : conds) answers.push_back(coll != 0 ? index_candidates(db, coll, c) : std::nullopt);

  // A selective index finds the starts without a walk over the collection;
  // the columns of a collection are scanned in place of its member list.
  std::vector<uint64_t> starts;
  bool resolved = false;
  if (start.kind == MatchStart::Kind::kCollection) {
    const core::MemberList* list = db.collection_members(coll);
    const size_t size = list != nullptr ? list->size() : 0;
    for (const std::optional<IndexAnswer>& a : answers) {
      if (!a || (a->pass.size() + a->unsure.size()) * 8 > size) continue;
      if (std::optional<std::vector<uint64_t>> found = answer_members(db, coll, *a)) {
        starts = std::move(*found);
        resolved = true;
        break;
      }
    }
  }
  bool whole_list = !resolved && start.kind == MatchStart::Kind::kCollection;
  auto resolve = [&] {
    if (!resolved) starts = resolve_match_start(db, start);
    resolved = true;
  };
  // Index verdicts; a node an index leaves unsure is read whole.
  std::vector<uint64_t> to_read;
  const bool indexed = std::any_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
  if (indexed) {
    resolve();
    std::erase_if(starts, [&](uint64_t id) {
      if (interrupt::poll(2)) return true;  // a stopped statement answers nothing
      bool unsure = false;
      for (const std::optional<IndexAnswer>& a : answers) {
        if (!a) continue;
        if (a->unsure.contains(id)) {
          unsure = true;
        } else if (!a->pass.contains(id)) {
          return true;
        }
      }
      if (unsure) to_read.push_back(id);
      return false;
    });
    whole_list = false;
  }
  std::vector<const DestWhere*> rest;
  for (size_t i = 0; i < conds.size(); ++i) {
    if (!answers[i]) rest.push_back(&conds[i]);
  }
  if (!rest.empty()) {
    std::optional<std::vector<CellTest>> tests = coll != 0 ? cell_tests(db, coll, rest) : std::nullopt;
    if (!whole_list) resolve();
    if (!tests || !keep_by_cells(db, coll, rest, *tests, whole_list, &starts)) {
      resolve();
      to_read = starts;
    }
  }
  if (to_read.empty()) return starts;
  const std::vector<std::string> fields = fields_of(conds);
  absl::flat_hash_set<uint64_t> failed;
  verdicts_from_records(db, std::move(to_read), conds, fields, [&](uint64_t id, bool pass) {
    if (!pass) failed.insert(id);
  });
  if (interrupt::stopped()) return {};
  std::erase_if(starts, [&](uint64_t id) { return failed.contains(id); });
  return starts;
}

// ---- HopTests -------------------------------------------------------------

struct HopTests::IndexVerdicts {
  std::vector<std::optional<IndexAnswer>> answers;  // per condition
};

HopTests::HopTests(const core::CoreDB& db, std::vector<std::vector<DestWhere>> per_hop) : db_(db) {
  hops_.resize(per_hop.size());
  for (size_t h = 0; h < per_hop.size(); ++h) {
    hops_[h].fields = fields_of(per_hop[h]);
    hops_[h].conds = std::move(per_hop[h]);
  }
}

std::optional<bool> HopTests::by_index(size_t hop, uint64_t node) const {
  const core::NodeData* d = db_.node_data(node);
  if (d == nullptr || d->coll == nullptr) return std::nullopt;
  std::shared_ptr<IndexVerdicts>& v = indexes_[std::make_pair(hop, d->coll)];
  if (v == nullptr) {
    v = std::make_shared<IndexVerdicts>();
    const uint64_t coll = seahash(*d->coll);
    for (const DestWhere& c : hops_[hop].conds) v->answers.push_back(index_candidates(db_, coll, c));
  }
  bool decided = true;
  for (const std::optional<IndexAnswer>& a : v->answers) {
    if (!a || a->unsure.contains(node)) {
      decided = false;
    } else if (!a->pass.contains(node)) {
      return false;
    }
  }
  if (decided) return true;
  return std::nullopt;
}

void HopTests::decide(size_t hop, std::span<const uint64_t> ids) const {
  if (!tests(hop)) return;
  const Hop& h = hops_[hop];
  std::vector<uint64_t> to_read;
  for (uint64_t id : ids) {
    if (interrupt::poll(2)) return;
    if (h.known.contains(id)) continue;
    if (std::optional<bool> v = by_index(hop, id)) {
      h.known.emplace(id, *v);
    } else {
      h.known.emplace(id, false);  // settled below
      to_read.push_back(id);
    }
  }
  if (to_read.empty()) return;
  verdicts_from_records(db_, std::move(to_read), h.conds, h.fields,
                        [&](uint64_t id, bool pass) { h.known[id] = pass; });
}

bool HopTests::holds(size_t hop, uint64_t node) const {
  if (!tests(hop)) return true;
  const Hop& h = hops_[hop];
  if (auto it = h.known.find(node); it != h.known.end()) return it->second;
  decide(hop, std::span<const uint64_t>(&node, 1));
  const auto it = h.known.find(node);
  return it != h.known.end() && it->second;  // none once the statement is stopped
}

NarrowedPattern::NarrowedPattern(const core::CoreDB& db, MatchAggStmt stmt) : db_(db), stmt_(std::move(stmt)) {
  NodeConditions conds = take_node_conditions(stmt_.start_var, stmt_.hops, &stmt_.dest_wheres);
  start_conds_ = std::move(conds.start);
  const bool hop_tests = std::any_of(conds.hops.begin(), conds.hops.end(), [](const auto& h) { return !h.empty(); });
  if (hop_tests) tests_ = std::make_unique<HopTests>(db, std::move(conds.hops));
  // A collection every node is a member of starts at every node too.
  const MatchStart& start = stmt_.start;
  const core::MemberList* members =
      start.kind == MatchStart::Kind::kCollection ? db.collection_members(start.id) : nullptr;
  all_starts_ = start_conds_.empty() && (start.kind == MatchStart::Kind::kAll ||
                                         (members != nullptr && members->size() == db.nodes.size()));
}

const std::vector<uint64_t>& NarrowedPattern::starts() {
  if (!starts_) starts_ = starts_passing(db_, stmt_.start, start_conds_);
  return *starts_;
}

}  // namespace velkora::query
