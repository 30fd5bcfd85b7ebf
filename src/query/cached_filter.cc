/*
 * Answers field conditions by testing the cells of typed columns at a member's slot. compile turns
 * a Step into a tree of CellCond that holds its columns, and CellCond::test then decides one slot
 * at a time. cached_seed scans a whole collection, cached_filter narrows an existing candidate
 * list, and cached_count counts the members that pass several conditions together. Candidates and
 * slots travel as two parallel vectors, so a later filter can reuse the slots without looking the
 * nodes up again. The scans run in blocks with an interrupt poll before each, and a poll that
 * returns true ends the work early.
 */
#include "query/cached_filter.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>

#include "absl/container/flat_hash_set.h"
#include "query/in_values.h"
#include "query/value_columns.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

using core::CellKind;
using core::ValueColumn;

// A condition compiled against columns.
struct CellCond {
  // The order matters: cached_count and cached_seed treat each op up to kBetween as a plain range
  // test over col->num. A new op of another sort has to come after kBetween.
  enum class Op : uint8_t { kGt, kLt, kGte, kLte, kBetween, kEq, kIn, kIsNull, kOr };
  // An IN list of more values of a kind than this is tested by a hash set.
  static constexpr size_t kScanned = 8;

  Op op = Op::kEq;
  // Applied last in test, once the op has its result. A cell without a number therefore fails f >
  // 5 but passes its negation, and so does a tombstone, which is why negated conditions stay off
  // the paths that skip live_at.
  bool invert = false;
  // The tests one slot costs at most (the leaves of an OR), in poll units.
  int64_t cost = 1;
  // Shared ownership keeps the column alive as long as the condition. It stays null for kOr, whose
  // groups carry their own columns.
  std::shared_ptr<const ValueColumn> col;
  // The bound of a one-sided comparison, the low end of kBetween, or the number kEq looks for.
  // Only kBetween reads y, as its high end.
  double x = 0.0;
  double y = 0.0;
  // kEq: the literal's kind (kString with `code`, or none when no cell holds
  // the string); kIn: the literals by kind, numbers as number_key gives
  // them, in sets once the list is long.
  CellKind lit = CellKind::kNull;
  std::optional<uint32_t> code;
  std::vector<double> nums;
  std::vector<uint32_t> codes;
  absl::flat_hash_set<double> num_set;
  absl::flat_hash_set<uint32_t> code_set;
  // The cell kind alone settles null, true and false in an IN list, so a flag for each replaces a
  // lookup table.
  bool in_null = false;
  bool in_true = false;
  bool in_false = false;
  std::vector<std::vector<CellCond>> groups;  // kOr

  // Decides one slot. A kOr recurses and needs one group whose conditions all hold, so an OR
  // without branches is false while an empty branch is true. The slot must lie inside the column,
  // and the caller has to check live_at itself where dead slots could pass.
  bool test(size_t s) const {
    bool r;
    switch (op) {
      case Op::kOr:
        r = std::any_of(groups.begin(), groups.end(), [s](const std::vector<CellCond>& g) {
          return std::all_of(g.begin(), g.end(), [s](const CellCond& c) { return c.test(s); });
        });
        break;
      case Op::kGt: r = col->num[s] > x; break;
      case Op::kLt: r = col->num[s] < x; break;
      case Op::kGte: r = col->num[s] >= x; break;
      case Op::kLte: r = col->num[s] <= x; break;
      case Op::kBetween: r = col->num[s] >= x && col->num[s] <= y; break;
      case Op::kIsNull: {
        // A missing or unread cell counts as null here, whereas eq and in match a null literal
        // against kNull cells alone.
        const CellKind k = col->kind[s];
        r = k == CellKind::kNull || k == CellKind::kMissing || k == CellKind::kUnread;
        break;
      }
      case Op::kEq: r = eq(s); break;
      case Op::kIn: r = in(s); break;
      default: r = false;
    }
    return r != invert;
  }

  // A literal kind of kFloat covers integer cells too, because the comparison goes through num: 3
  // matches 3.0. Strings compare by their code in the column, and a literal without a code equals
  // no cell, so the inverted form passes every slot.
  bool eq(size_t s) const {
    const CellKind k = col->kind[s];
    switch (lit) {
      case CellKind::kFloat: return col->num[s] == x;  // NaN for every non-number
      case CellKind::kString: return k == CellKind::kString && code && col->bits[s] == *code;
      default: return k == lit;  // null, true, false
    }
  }

  // The cell's kind picks the table to search. An empty set means the literals are still in the
  // vector, since compile_leaf clears the vector once it has filled the set. The set holds
  // number_key values, so the probe must go through number_key as well.
  bool in(size_t s) const {
    const CellKind k = col->kind[s];
    switch (k) {
      case CellKind::kInt:
      case CellKind::kUint:
      case CellKind::kFloat: {
        const double v = col->num[s];
        if (num_set.empty()) return std::find(nums.begin(), nums.end(), v) != nums.end();
        return kept_number(v) && num_set.contains(number_key(v));
      }
      case CellKind::kString: {
        const auto c = static_cast<uint32_t>(col->bits[s]);
        if (code_set.empty()) return std::find(codes.begin(), codes.end(), c) != codes.end();
        return code_set.contains(c);
      }
      case CellKind::kNull: return in_null;
      case CellKind::kTrue: return in_true;
      case CellKind::kFalse: return in_false;
      // Missing cells end here, so an absent field is not IN a list that contains null.
      default: return false;
    }
  }
};

// The cell kind of a scalar literal: numbers as kFloat; none for arrays
// and objects.
std::optional<CellKind> literal_kind(const json::Value& v) {
  if (v.is_null()) return CellKind::kNull;
  if (v.is_boolean()) return v.get<bool>() ? CellKind::kTrue : CellKind::kFalse;
  if (json::is_number(v)) return CellKind::kFloat;
  if (v.is_string()) return CellKind::kString;
  return std::nullopt;
}

std::optional<CellCond> compile(const core::CoreDB& db, uint64_t coll, const Step& step);

bool with_column(const core::CoreDB& db, uint64_t coll, const std::string& field, CellCond* c) {
  c->col = value_column(db, coll, field);
  return c->col != nullptr;
}

// Compiles one step that has no NOT or OR around it. None comes back for an unhandled step kind, a
// literal that is no scalar, a column that is not available, or a stop while an IN list is read,
// and the caller cannot tell these apart.
std::optional<CellCond> compile_leaf(const core::CoreDB& db, uint64_t coll, const Step& step) {
  CellCond c;
  bool ok = std::visit(
      [&](const auto& t) -> bool {
        using T = std::decay_t<decltype(t)>;
        using Op = CellCond::Op;
        if constexpr (std::is_same_v<T, Step::WhereGt> || std::is_same_v<T, Step::WhereLt> ||
                      std::is_same_v<T, Step::WhereGte> || std::is_same_v<T, Step::WhereLte>) {
          c.op = std::is_same_v<T, Step::WhereGt>   ? Op::kGt
                 : std::is_same_v<T, Step::WhereLt> ? Op::kLt
                 : std::is_same_v<T, Step::WhereGte> ? Op::kGte
                                                     : Op::kLte;
          c.x = t.value;
          return with_column(db, coll, t.field, &c);
        } else if constexpr (std::is_same_v<T, Step::WhereBetween>) {
          c.op = Op::kBetween;
          c.x = t.low;
          c.y = t.high;
          return with_column(db, coll, t.field, &c);
        } else if constexpr (std::is_same_v<T, Step::WhereEq> || std::is_same_v<T, Step::WhereNeq>) {
          // Neq holds exactly where Eq does not, an absent value included.
          c.op = Op::kEq;
          c.invert = std::is_same_v<T, Step::WhereNeq>;
          const std::optional<CellKind> k = literal_kind(t.value);
          // The kind is checked first, so an array literal is refused without asking for a column.
          // The column must be set before find_code below can use it.
          if (!k || !with_column(db, coll, t.field, &c)) return false;
          c.lit = *k;
          if (*k == CellKind::kFloat) c.x = json::as_f64(t.value);
          if (*k == CellKind::kString) c.code = c.col->find_code(t.value.template get_ref<const std::string&>());
          return true;
        } else if constexpr (std::is_same_v<T, Step::WhereIn>) {
          c.op = Op::kIn;
          // This pass only checks that each literal is a scalar, which lets the second pass
          // dereference literal_kind without a test.
          for (const json::Value& v : t.values) {
            const std::optional<CellKind> k = literal_kind(v);
            if (!k) return false;
          }
          if (!with_column(db, coll, t.field, &c)) return false;
          for (const json::Value& v : t.values) {
            if (interrupt::poll(4)) return false;
            switch (*literal_kind(v)) {
              case CellKind::kNull: c.in_null = true; break;
              case CellKind::kTrue: c.in_true = true; break;
              case CellKind::kFalse: c.in_false = true; break;
              case CellKind::kFloat: {
                const double x = json::as_f64(v);
                if (kept_number(x)) c.nums.push_back(number_key(x));
                break;
              }
              default:
                // Only strings are left at this point. One without a code is held by no cell of
                // the column, so leaving it out changes no result.
                if (auto code = c.col->find_code(v.template get_ref<const std::string&>())) c.codes.push_back(*code);
            }
          }
          // Numbers and strings switch to sets independently: with 9 numbers and 3 strings,
          // num_set is filled while the strings stay in codes and are scanned.
          if (c.nums.size() > CellCond::kScanned) {
            c.num_set.insert(c.nums.begin(), c.nums.end());
            c.nums.clear();
          }
          if (c.codes.size() > CellCond::kScanned) {
            c.code_set.insert(c.codes.begin(), c.codes.end());
            c.codes.clear();
          }
          return true;
        } else if constexpr (std::is_same_v<T, Step::WhereIsNull>) {
          c.op = Op::kIsNull;
          c.invert = t.negated;
          return with_column(db, coll, t.field, &c);
        } else {
          (void)t;
          return false;
        }
      },
      step.variant());
  if (!ok) return std::nullopt;
  return c;
}

// Strips the outer NOTs, keeping only whether their number is odd, then compiles an OR branch by
// branch or hands a single test to compile_leaf. One inner condition that cannot be compiled
// refuses the whole OR, since leaving it out would change which slots pass.
std::optional<CellCond> compile(const core::CoreDB& db, uint64_t coll, const Step& step) {
  const Step* s = &step;
  bool invert = false;
  while (const auto* n = s->get_if<Step::WhereNot>()) {
    s = &n->step.get();
    invert = !invert;
  }
  std::optional<CellCond> c;
  if (const auto* o = s->get_if<Step::WhereOr>()) {
    c.emplace();
    c->op = CellCond::Op::kOr;
    c->cost = 0;
    for (const std::vector<Step>& branch : o->branches) {
      std::vector<CellCond>& g = c->groups.emplace_back();
      for (const Step& inner : branch) {
        std::optional<CellCond> ic = compile(db, coll, inner);
        if (!ic) return std::nullopt;
        // Adds up the leaves of all branches: (a AND b) OR c costs 3.
        c->cost += ic->cost;
        g.push_back(std::move(*ic));
      }
    }
    // An OR without leaves would cost 0, and polled_block divides by the cost.
    c->cost = std::max<int64_t>(c->cost, 1);
  } else {
    c = compile_leaf(db, coll, *s);
  }
  // Toggles instead of overwriting, because a Neq leaf arrives already inverted: NOT (f != 3)
  // gives true != true, which is false, and so tests f = 3.
  if (c) c->invert = c->invert != invert;
  return c;
}

// Slots tested between two polls when a slot costs `cost` units.
size_t polled_block(int64_t cost) { return static_cast<size_t>(std::max<int64_t>(1, interrupt::kStride / cost)); }

// How many of the `n` floats at `num` pass, in blocks with a poll between
// them; none when the call is stopped.
template <class Pass>
std::optional<uint64_t> count_numbers_polled(const double* num, size_t n, Pass pass) {
  // One poll covers 65536 floats, so a column of 100000 takes two rounds, of 65536 and 34464.
  constexpr size_t kBlock = size_t{1} << 16;
  uint64_t count = 0;
  for (size_t at = 0; at < n; at += kBlock) {
    if (interrupt::poll(kBlock)) return std::nullopt;
    const size_t end = std::min(n, at + kBlock);
    uint64_t passed = 0;
    for (size_t i = at; i < end; ++i) passed += pass(num[i]) ? 1 : 0;
    count += passed;
  }
  return count;
}

// How many live slots of [at, end) pass every one of `cs`.
uint64_t count_slots_passing(const core::MemberList& list, std::span<const CellCond> cs, size_t at, size_t end) {
  uint64_t count = 0;
  for (size_t s = at; s < end; ++s) {
    // Has to come before the tests, since a negated condition would pass on a dead slot.
    if (!list.live_at(s)) continue;
    bool all = true;
    for (const CellCond& k : cs) {
      if (!k.test(s)) {
        all = false;
        break;
      }
    }
    count += all ? 1 : 0;
  }
  return count;
}

// Range tests over the contiguous floats of the whole list: tombstones and
// non-numbers hold NaN, which no comparison passes.
template <class Pass>
void scan_numbers(const ValueColumn& col, const core::MemberList& list, size_t want, Pass pass,
                  std::vector<uint64_t>* cands, std::vector<uint32_t>* slots) {
  const double* num = col.num.data();
  const size_t n = col.size();
  size_t s = 0;
  while (s < n && cands->size() < want) {
    // Blocks keep the comparison loop free of the output writes.
    constexpr size_t kBlock = 256;
    if (interrupt::poll(kBlock)) return;
    const size_t end = std::min(n, s + kBlock);
    uint8_t hit[kBlock];
    for (size_t i = s; i < end; ++i) hit[i - s] = pass(num[i]) ? 1 : 0;
    for (size_t i = s; i < end; ++i) {
      if (hit[i - s] == 0) continue;
      cands->push_back(list.id_at(i));
      slots->push_back(static_cast<uint32_t>(i));
      // Can leave in the middle of a block: with want at 2 and hits at slots 3, 7 and 20, only 3
      // and 7 are written.
      if (cands->size() == want) return;
    }
    s = end;
  }
}

}  // namespace

bool filter_collection_check(const core::CoreDB& db, const Step& step, std::optional<uint64_t> limit,
                             std::vector<uint64_t>* cands) {
  const auto* eq = step.get_if<Step::WhereEq>();
  if (eq == nullptr || eq->field != "_collection" || !eq->value.is_string()) return false;
  // A node's record names the collection its payload's `_collection` string
  // names (none for an empty or missing one).
  const std::string& name = eq->value.get_ref<const std::string&>();
  if (name.empty()) return false;
  // Drops ids without a node record and nodes without a collection along with those of other
  // collections.
  std::erase_if(*cands, [&](uint64_t id) {
    const core::NodeData* d = db.node_data(id);
    return d == nullptr || d->coll == nullptr || *d->coll != name;
  });
  // Cuts after the filtering, so the limit counts matches only. The size test keeps resize from
  // growing a shorter list with zero ids.
  if (limit && *limit < cands->size()) cands->resize(static_cast<size_t>(*limit));
  return true;
}

std::optional<uint64_t> cached_count(const core::CoreDB& db, uint64_t coll, std::span<const Step* const> conds) {
  const core::MemberList* list = db.collection_members(coll);
  // An empty condition list yields none, not the number of members.
  if (list == nullptr || conds.empty()) return std::nullopt;
  std::vector<CellCond> cs;
  cs.reserve(conds.size());
  int64_t cost = 0;
  for (const Step* step : conds) {
    if (interrupt::poll(16)) return std::nullopt;
    std::optional<CellCond> c = compile(db, coll, *step);
    if (!c) return std::nullopt;
    cost += c->cost;
    cs.push_back(std::move(*c));
  }
  const CellCond& c = cs.front();
  // Only a lone range test without negation may skip live_at: inverting would turn the NaN of a
  // tombstone into a pass and count it.
  if (cs.size() == 1 && !c.invert && c.op <= CellCond::Op::kBetween) {
    // Tombstones and non-numbers hold NaN: a sum of comparisons counts, in
    // blocks with a poll between them.
    const double* num = c.col->num.data();
    const size_t n = c.col->size();
    const double x = c.x;
    const double y = c.y;
    switch (c.op) {
      case CellCond::Op::kGt: return count_numbers_polled(num, n, [x](double v) { return v > x; });
      case CellCond::Op::kLt: return count_numbers_polled(num, n, [x](double v) { return v < x; });
      case CellCond::Op::kGte: return count_numbers_polled(num, n, [x](double v) { return v >= x; });
      case CellCond::Op::kLte: return count_numbers_polled(num, n, [x](double v) { return v <= x; });
      default: return count_numbers_polled(num, n, [x, y](double v) { return v >= x && v <= y; });
    }
  }
  uint64_t count = 0;
  const size_t n = list->slot_count();
  // A slot costs up to every condition (a long AND chain).
  const size_t block = polled_block(cost);
  for (size_t at = 0; at < n; at += block) {
    // Reports slots times cost, which keeps the polls evenly spaced in work. With a stride of 1000
    // and a cost of 3, a block would be 333 slots and report 999 units.
    if (interrupt::poll(static_cast<int64_t>(block) * cost)) return std::nullopt;
    count += count_slots_passing(*list, cs, at, std::min(n, at + block));
  }
  return count;
}

bool member_slots(const core::CoreDB& db, uint64_t coll, std::span<const uint64_t> ids,
                  std::vector<uint32_t>* slots) {
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr) return false;
  slots->clear();
  slots->reserve(ids.size());
  for (uint64_t id : ids) {
    const core::NodeData* d = db.node_data(id);
    // A member_slot is a bare number that does not say which list it belongs to, so holds_at
    // confirms that this list has the id at that slot.
    if (d == nullptr || d->coll == nullptr || !list->holds_at(d->member_slot, id)) return false;
    slots->push_back(d->member_slot);
  }
  return true;
}

bool cached_seed(const core::CoreDB& db, uint64_t coll, const Step& step, std::optional<uint64_t> limit,
                 std::vector<uint64_t>* cands, std::vector<uint32_t>* slots) {
  const core::MemberList* list = db.collection_members(coll);
  if (list == nullptr) return false;
  std::optional<CellCond> c = compile(db, coll, step);
  if (!c) return false;
  // Capping at the live member count lets the scan stop once it has them all, before any trailing
  // tombstones: a limit of 10 over 3 live members gives 3.
  const size_t want = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, list->size())) : list->size();
  // Cleared only after compile has succeeded, so a false return leaves both outputs as they were.
  cands->clear();
  slots->clear();
  if (!c->invert && c->op <= CellCond::Op::kBetween) {
    const ValueColumn& col = *c->col;
    const double x = c->x;
    const double y = c->y;
    switch (c->op) {
      case CellCond::Op::kGt: scan_numbers(col, *list, want, [x](double v) { return v > x; }, cands, slots); break;
      case CellCond::Op::kLt: scan_numbers(col, *list, want, [x](double v) { return v < x; }, cands, slots); break;
      case CellCond::Op::kGte: scan_numbers(col, *list, want, [x](double v) { return v >= x; }, cands, slots); break;
      case CellCond::Op::kLte: scan_numbers(col, *list, want, [x](double v) { return v <= x; }, cands, slots); break;
      default:
        scan_numbers(col, *list, want, [x, y](double v) { return v >= x && v <= y; }, cands, slots);
    }
    return true;
  }
  const size_t n = list->slot_count();
  const size_t block = polled_block(c->cost);
  for (size_t at = 0; at < n && cands->size() < want; at += block) {
    // A stop keeps the matches found so far and still returns true, as it does in scan_numbers.
    // True alone does not show that the scan reached the end.
    if (interrupt::poll(static_cast<int64_t>(block) * c->cost)) break;
    const size_t end = std::min(n, at + block);
    for (size_t s = at; s < end && cands->size() < want; ++s) {
      if (!list->live_at(s) || !c->test(s)) continue;
      cands->push_back(list->id_at(s));
      slots->push_back(static_cast<uint32_t>(s));
    }
  }
  return true;
}

bool cached_filter(const core::CoreDB& db, uint64_t coll, const Step& step, std::optional<uint64_t> limit,
                   std::vector<uint64_t>* cands, std::vector<uint32_t>* slots) {
  // Answered before compile, so an empty list returns true even for a step the columns cannot
  // answer.
  if (cands->empty()) {
    slots->clear();
    return true;
  }
  // Equal length is the only sign that the slots line up with the candidates. A caller that passes
  // slots must change both vectors together.
  if (slots->size() != cands->size() && !member_slots(db, coll, *cands, slots)) return false;
  std::optional<CellCond> c = compile(db, coll, step);
  if (!c) return false;
  const size_t want = limit ? static_cast<size_t>(std::min<uint64_t>(*limit, cands->size())) : cands->size();
  size_t kept = 0;
  const size_t block = polled_block(c->cost);
  // Compacts both vectors in place, which works because kept never exceeds i. With a limit of 2
  // and passes at positions 0, 3 and 5, the loop ends after position 3.
  for (size_t i = 0, poll_at = 0; i < cands->size() && kept < want; ++i) {
    if (i == poll_at) {
      if (interrupt::poll(static_cast<int64_t>(block) * c->cost)) break;
      poll_at += block;
    }
    if (!c->test((*slots)[i])) continue;
    (*cands)[kept] = (*cands)[i];
    (*slots)[kept] = (*slots)[i];
    ++kept;
  }
  // Also reached after a stop, in which case the candidates not yet tested are dropped.
  cands->resize(kept);
  slots->resize(kept);
  return true;
}

}  // namespace velkora::query
