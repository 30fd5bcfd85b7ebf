// Set::collect: from a plan's candidate ids to its rows.
//
// Stage order: plans with GROUP BY, HAVING or an aggregate select item go to
// the grouping code whole; every other plan gets one row per candidate
// (row_projection.h), then DISTINCT with its paging, then the vector columns.
#include <algorithm>
#include <limits>

#include "absl/container/flat_hash_set.h"
#include "query/index_grouping.h"
#include "query/cached_filter.h"
#include "query/executor.h"
#include "query/grouping.h"
#include "query/result_set.h"
#include "query/row_projection.h"
#include "util/interrupt.h"

namespace velkora::query {
namespace {

// Candidates projected per round while DISTINCT looks for a page of rows.
constexpr size_t kDistinctRound = 256;

template <class T>
const T* first_step(std::span<const Step> steps) {
  for (const Step& s : steps) {
    if (const T* t = s.get_if<T>()) return t;
  }
  return nullptr;
}

// The rows of the first Skip and Take steps' page: [begin, end).
struct Page {
  uint64_t begin = 0;
  uint64_t end = std::numeric_limits<uint64_t>::max();
};

Page page_of(std::span<const Step> steps) {
  Page p;
  if (const auto* skip = first_step<Step::Skip>(steps)) p.begin = skip->count;
  if (const auto* take = first_step<Step::Take>(steps)) {
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    p.end = take->count > kMax - p.begin ? kMax : p.begin + take->count;
  }
  return p;
}

// DISTINCT keeps the first row of each compact payload text ("null" for a
// row without payload), then pages the distinct rows. Candidates are
// projected in growing rounds until the page is full, so a small LIMIT does
// not project every candidate.
std::vector<core::Hit> distinct_rows(RowProjector& projector, std::span<const uint64_t> ids,
                                     const Page& page) {
  std::vector<core::Hit> rows;
  absl::flat_hash_set<std::string> seen;
  std::vector<core::Hit> round;
  std::string text;
  size_t pos = 0;
  size_t round_size = ids.size();
  if (page.end < std::numeric_limits<uint64_t>::max()) {
    const uint64_t wanted = std::min<uint64_t>(page.end, ids.size());
    round_size = std::max<size_t>(kDistinctRound, static_cast<size_t>(wanted));
  }
  while (pos < ids.size() && rows.size() < page.end) {
    const size_t n = std::min(round_size, ids.size() - pos);
    round.clear();
    projector.project(ids.subspan(pos, n), &round);
    pos += n;
    round_size *= 2;
    for (core::Hit& h : round) {
      if (interrupt::poll(16)) return rows;
      text.clear();
      if (h.payload) {
        json::write(*h.payload, &text);
      } else {
        text = "null";
      }
      if (!seen.insert(text).second) continue;
      rows.push_back(std::move(h));
      if (rows.size() >= page.end) break;
    }
  }
  if (page.begin >= rows.size()) return {};
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(page.begin));
  return rows;
}

// A row count over one collection's conditions, read from the value
// columns without listing the candidates: a plan of a Collection step,
// conditions, and a Select of COUNT(*) items; none for any other plan or
// when the field index would answer a condition (its meaning differs).
std::optional<std::vector<core::Hit>> count_from_columns(const core::CoreDB& db, std::span<const Step> steps) {
  if (steps.empty() || !steps[0].is<Step::Collection>() || !db.btree_indexes.empty()) return std::nullopt;
  std::vector<const Step*> conds;
  for (const Step& s : steps.subspan(1)) {
    if (s.is<Step::Select>()) continue;
    if (s.is<Step::WhereEq>() || s.is<Step::WhereNeq>() || s.is<Step::WhereGt>() || s.is<Step::WhereLt>() ||
        s.is<Step::WhereGte>() || s.is<Step::WhereLte>() || s.is<Step::WhereBetween>() || s.is<Step::WhereIn>() ||
        s.is<Step::WhereIsNull>() || s.is<Step::WhereNot>() || s.is<Step::WhereOr>()) {
      conds.push_back(&s);
      continue;
    }
    return std::nullopt;
  }
  const uint64_t coll = steps[0].get_if<Step::Collection>()->id;
  if (db.collection_members(coll) == nullptr) return std::nullopt;
  // Decided before any column is read.
  if (!count_rows(steps, 0)) return std::nullopt;
  const std::optional<uint64_t> n = cached_count(db, coll, conds);
  if (!n) return std::nullopt;
  return count_rows(steps, *n);
}

}  // namespace

void parse_text_rows(std::vector<core::Hit>* rows) {
  // Written from values, the texts nest one level deeper at most than a
  // payload may.
  json::ReadOptions opts;
  opts.max_depth = 256;
  for (core::Hit& row : *rows) {
    if (interrupt::poll(16)) return;
    const std::optional<std::string_view> text = row.payload ? std::nullopt : row.text();
    if (!text) continue;
    auto parsed = json::parse(*text, opts);
    if (parsed.ok()) row.payload = std::move(parsed).value();
    row.drop_text();
  }
}

std::vector<core::Hit> Set::collect(TextRows text, KeyRows* keys) && {
  if (rows_) {
    if (text == TextRows::kParse) parse_text_rows(&*rows_);
    return std::move(*rows_);
  }
  const bool text_rows = text == TextRows::kKeep;
  const core::CoreDB& db = *db_;

  if (plan_needs_grouping(steps_)) {
    if (auto from_index = index_group_rows(db, steps_)) return std::move(*from_index);
    if (auto counted = count_from_columns(db, steps_)) return std::move(*counted);
    // Grouping pages the finished group rows itself.
    const std::vector<Step> candidates = grouping_candidate_steps(steps_);
    if (count_rows(steps_, 0)) {
      // Only counted: the candidates may come in any order.
      return std::move(*count_rows(steps_, execute_unordered(db, candidates).size()));
    }
    const Candidates c = execute_with_slots(db, candidates);
    return group_rows(db, c.ids, c.coll, c.slots, steps_);
  }

  const auto* select = first_step<Step::Select>(steps_);
  const std::vector<std::string>* items = select != nullptr ? &select->items : nullptr;
  RowProjector projector(db, items, first_step<Step::ScoreProject>(steps_));

  // With DISTINCT the executor leaves Skip and Take to the rows.
  Candidates found = execute_with_slots(db, steps_);
  const std::vector<uint64_t>& ids = found.ids;
  std::vector<core::Hit> rows;
  if (first_step<Step::Distinct>(steps_) != nullptr) {
    rows = distinct_rows(projector, ids, page_of(steps_));
  } else {
    // Rows that get vector columns are built as values.
    const bool as_text = text_rows && !has_vector_columns(db, steps_);
    if (as_text && keys != nullptr && projector.project_key_text(ids, found.records, keys)) return rows;
    projector.set_text_rows(as_text);
    projector.project(ids, &rows, found.records);
  }
  resolve_vectors(db, &rows, items, steps_);
  return rows;
}

}  // namespace velkora::query
