/*
 * Turns a compiled plan into one result row per step, whose JSON payload gives a label, a detail
 * text and, where an index serves the step, the index kind. explain_steps first describes each
 * step by itself, then corrects the collection scans and Like steps an index serves, and last
 * numbers the rows and fills in the remaining B-tree and graph marks. The passes share one list of
 * descriptions, parallel to the plan, and an `index` member set early keeps the last pass from
 * choosing another. Index choices come largely from the executor's own decision functions.
 */
#include "query/explain.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "query/executor.h"
#include "query/executor_arms.h"
#include "util/overloaded.h"

namespace velkora::query {
namespace {

using core::CoreDB;

// Concatenates texts, integers and floats (the latter in plain_number form).
class Text {
 public:
  Text& operator<<(std::string_view s) {
    out_.append(s);
    return *this;
  }
  Text& operator<<(const std::string& s) { return *this << std::string_view(s); }
  // Literals need their own overload: they convert equally well to std::string and
  // std::string_view, so the call would be ambiguous without it.
  Text& operator<<(const char* s) { return *this << std::string_view(s); }
  Text& operator<<(double d) { return *this << plain_number(d); }
  Text& operator<<(uint64_t n) { return *this << std::to_string(n); }
  Text& operator<<(uint32_t n) { return *this << static_cast<uint64_t>(n); }
  Text& operator<<(const json::Value& v) {
    json::write(v, &out_);
    return *this;
  }
  // Moves the text out, so the object is used up after this call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <class... Parts>
std::string cat(const Parts&... parts) {
  // The fold appends the parts from left to right, each through the overload for its type: cat("up
  // to ", n, " hops") with n = 3 gives "up to 3 hops".
  Text t;
  (t << ... << parts);
  return t.take();
}

// Gives sizes the exact type of the uint64_t overload of Text. On platforms where size_t is a
// different type, passing it directly would fit several numeric overloads equally well.
uint64_t count(size_t n) { return static_cast<uint64_t>(n); }

// Items joined with ", ".
template <class Range, class Fn>
std::string join(const Range& items, Fn&& item_text) {
  std::string out;
  for (const auto& item : items) {
    // The separator goes in front of an item once there is text before it, so none trails and an
    // empty range yields an empty string.
    if (!out.empty()) out.append(", ");
    out.append(item_text(item));
  }
  return out;
}

// Looks at the field half of the index keys only: an index of any collection counts, because a
// step described by itself does not know the plan's scope. The `index` member that explain_steps
// adds does go by that scope.
bool any_btree_on(const CoreDB& db, std::string_view field) {
  for (const auto& entry : db.btree_indexes) {
    if (entry.first.second == field) return true;
  }
  return false;
}

// The compared field of a step that a B-tree index can answer; null for
// every other step (WhereNeq included).
const std::string* indexable_field(const Step& step) {
  // The exact overloads win over the generic one, which must spell out its return type because
  // std::visit needs the same type from all of them. The pointer leads into the step and is valid
  // only as long as the step is.
  return std::visit(Overloaded{[](const Step::WhereEq& s) { return &s.field; },
                               [](const Step::WhereGt& s) { return &s.field; },
                               [](const Step::WhereLt& s) { return &s.field; },
                               [](const Step::WhereGte& s) { return &s.field; },
                               [](const Step::WhereLte& s) { return &s.field; },
                               [](const Step::WhereBetween& s) { return &s.field; },
                               [](const Step::WhereIn& s) { return &s.field; },
                               [](const auto&) -> const std::string* { return nullptr; }},
                    step.variant());
}

std::pair<std::string_view, std::string> describe(const Step& step, const CoreDB& db) {
  using R = std::pair<std::string_view, std::string>;
  // There is no generic fallback, so a new step kind does not compile until it gets a text here.
  // The labels are literals, which lets the pair hold them as views; the details are owned
  // strings.
  return std::visit(
      Overloaded{
          [](const Step::One& s) { return R{"Scan", cat("lookup slug hash ", s.id)}; },
          [](const Step::Many& s) { return R{"Scan", cat(count(s.ids.size()), " hashes")}; },
          [&db](const Step::Collection& s) {
            // A collection without a member list is reported with 0 rows.
            const core::MemberList* members = db.collection_members(s.id);
            return R{"Seq Scan", cat("collection (", count(members ? members->size() : 0), " rows)")};
          },
          [](const Step::All&) { return R{"Seq Scan", "all nodes"}; },
          [](const Step::Forward& s) { return R{"Forward", cat("edge type ", s.edge_type)}; },
          [](const Step::Backward& s) { return R{"Backward", cat("edge type ", s.edge_type)}; },
          [](const Step::Hops& s) { return R{"BFS", cat("up to ", s.hops, " hops")}; },
          [](const Step::HopsTyped& s) {
            return R{"BFS Typed", cat("type ", s.type_hash, " depth ", s.min_depth, "..", s.max_depth)};
          },
          [](const Step::Leaves&) { return R{"Filter", "leaf nodes only"}; },
          [](const Step::Roots&) { return R{"Filter", "root nodes only"}; },
          [&db](const Step::WhereEq& s) {
            // The label of a comparison is fixed by the step's kind and does not depend on an
            // index being there; for equality the flag in the detail tells.
            const char* flag = any_btree_on(db, s.field) ? "true" : "false";
            return R{"Index Scan", cat(s.field, " = ", s.value, " (index: ", flag, ")")};
          },
          [](const Step::WhereNeq& s) { return R{"Filter", cat(s.field, " != ", s.value)}; },
          [](const Step::WhereGt& s) { return R{"Index Scan", cat(s.field, " > ", s.value)}; },
          [](const Step::WhereLt& s) { return R{"Index Scan", cat(s.field, " < ", s.value)}; },
          [](const Step::WhereGte& s) { return R{"Index Scan", cat(s.field, " >= ", s.value)}; },
          [](const Step::WhereLte& s) { return R{"Index Scan", cat(s.field, " <= ", s.value)}; },
          [](const Step::WhereBetween& s) {
            return R{"Index Scan", cat(s.field, " BETWEEN ", s.low, " AND ", s.high)};
          },
          [](const Step::WhereIn& s) {
            return R{"Index Scan", cat(s.field, " IN (", count(s.values.size()), " values)")};
          },
          [](const Step::ArrayContains& s) {
            return R{"Filter", cat(s.field, " @> (", count(s.values.size()), " values)")};
          },
          [](const Step::Like& s) {
            return R{"Filter", cat(s.field, s.case_insensitive ? " ILIKE '" : " LIKE '", s.pattern, "'")};
          },
          [](const Step::StDWithin& s) {
            return R{"Spatial Filter", cat("ST_DWithin(", s.lat, ",", s.lon, ",", s.km, "km)")};
          },
          [](const Step::StContainsPoint& s) {
            return R{"Spatial Filter", cat("ST_Contains(POINT(", s.lat, ",", s.lon, "))")};
          },
          [](const Step::StWithin&) { return R{"Spatial Filter", "ST_Within(polygon)"}; },
          [](const Step::StContains&) { return R{"Spatial Filter", "ST_Contains(polygon)"}; },
          [](const Step::StIntersects&) { return R{"Spatial Filter", "ST_Intersects(polygon)"}; },
          [](const Step::StDistance& s) {
            return R{"Spatial Filter",
                     cat("ST_Distance(", s.field, ",", s.lat, ",", s.lon, ") < ", s.km, "km")};
          },
          [](const Step::StLength& s) {
            return R{"Spatial Filter", cat("ST_Length(", s.field, ") > ", s.km, "km")};
          },
          [](const Step::StArea& s) {
            return R{"Spatial Filter", cat("ST_Area(", s.field, ") > ", s.km2, "km\u00B2")};
          },
          [](const Step::VectorNear& s) { return R{"Vector Scan", cat(s.field, " top-", s.k, " nearest")}; },
          [](const Step::SearchFilter& s) { return R{"Search Filter", cat("SEARCH('", s.query, "')")}; },
          [](const Step::Bm25Filter& s) {
            return R{"BM25 Filter", cat(s.field, " match '", s.query, "' score > ", s.min_score)};
          },
          [](const Step::ScoreProject& s) {
            return R{"Score Project", cat(count(s.items.size()), " projection(s)")};
          },
          [](const Step::WhereIsNull& s) {
            return R{"Filter", cat(s.field, s.negated ? " IS NOT NULL" : " IS NULL")};
          },
          [](const Step::WhereNot&) { return R{"Filter", "NOT (...)"}; },
          [](const Step::WhereOr& s) {
            return R{"Filter", cat("OR (", count(s.branches.size()), " branches)")};
          },
          [](const Step::Intersect& s) { return R{"Intersect", cat(count(s.steps.size()), " branches")}; },
          [](const Step::Union& s) { return R{"Union", cat(count(s.steps.size()), " branches")}; },
          [](const Step::Subtract& s) { return R{"Subtract", cat(count(s.steps.size()), " branches")}; },
          [](const Step::GroupBy& s) {
            // Returning a reference lets join append the names without copying each one first.
            return R{"GroupBy", join(s.fields, [](const std::string& f) -> const std::string& { return f; })};
          },
          [](const Step::Having&) { return R{"Having", "filter"}; },
          [](const Step::Distinct&) { return R{"Distinct", "deduplicate"}; },
          [](const Step::Sort& s) {
            // Keys keep their order of precedence: age descending, then name ascending, reads "age
            // DESC, name ASC".
            return R{"Sort", join(s.keys, [](const SortKey& k) {
                       return cat(k.field, k.ascending ? " ASC" : " DESC");
                     })};
          },
          [](const Step::SortByVector& s) { return R{"Vector Sort", s.field}; },
          [](const Step::SortByExpr& s) { return R{"Score Sort", s.ascending ? "ASC" : "DESC"}; },
          [](const Step::Skip& s) { return R{"Offset", std::to_string(s.count)}; },
          [](const Step::Take& s) { return R{"Limit", std::to_string(s.count)}; },
          [](const Step::Select& s) {
            return R{"Project", join(s.items, [](const std::string& f) -> const std::string& { return f; })};
          },
      },
      step.variant());
}

const char* index_name(TextIndexKind kind) { return kind == TextIndexKind::kGin ? "gin" : "gist"; }

// A collection scan that an index answers reads no member list: the index
// gives its rows, and answers the steps it names.
void describe_collection_seed(const CoreDB& db, std::span<const Step> steps, size_t pos, bool row_paged,
                              const Step::Collection& coll, std::vector<json::Value>* descs) {
  // The cases below are tried in order (key look-up, field B-tree, text index) and the first that
  // applies describes the scan. When none does, the "Seq Scan" text from describe stays.
  const core::MemberList* members = db.collection_members(coll.id);
  const uint64_t rows = count(members ? members->size() : 0);
  // The reference stays good because the list already holds a description for each step and does
  // not grow here.
  json::Value& desc = (*descs)[pos];
  if (pos + 1 < steps.size() && key_equality(steps[pos + 1]) != nullptr) {
    desc["step"] = "Index Scan";
    desc["detail"] = cat("collection (", rows, " rows) by key lookup");
    // Both the scan and the equality after it are marked, which keeps explain_steps from labelling
    // the equality "btree" when its field has such an index too.
    desc["index"] = "key";
    (*descs)[pos + 1]["index"] = "key";
    return;
  }
  // The last argument asks only which steps the index answers; the ids are not needed for a
  // description.
  if (std::optional<FieldIndexSeed> seed = field_index_seed(db, steps, pos, row_paged, false)) {
    desc["step"] = "Index Scan";
    desc["detail"] = cat("collection (", rows, " rows) ", seed->ordered ? "in btree order on " : "by btree on ",
                         seed->field);
    desc["index"] = "btree";
    // Positions in the plan are positions in descs as well. For a scan at 0 and a range whose
    // bounds at 1 and 2 are both answered, all three rows end up with "btree".
    for (size_t answered : seed->answered) (*descs)[answered]["index"] = "btree";
    return;
  }
  const Step::Like* like = pos + 1 < steps.size() ? steps[pos + 1].get_if<Step::Like>() : nullptr;
  // Only the scan is rewritten from here on; the Like itself gets its label and index when the
  // loop in explain_steps reaches it.
  if (members == nullptr || like == nullptr) return;
  if (std::optional<TextIndexKind> kind = like_text_index(db, *like)) {
    desc["step"] = "Index Scan";
    desc["detail"] = cat("collection (", rows, " rows) by ", index_name(*kind), " on ", like->field);
    desc["index"] = index_name(*kind);
  }
}

}  // namespace

std::string plain_number(double d) {
  // NaN and the infinities have no digits or exponent to lay out, so they must leave before the
  // parsing below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The shortest round-trip digits come in scientific form ("-1.25e+21");
  // they are laid out again without the exponent, zero-padded.
  char sci[32];
  const auto [sci_end, ec] = std::to_chars(sci, sci + sizeof(sci), d, std::chars_format::scientific);
  assert(ec == std::errc());  // 24 characters at most
  (void)ec;
  const std::string_view text(sci, static_cast<size_t>(sci_end - sci));
  // Scientific form has an exponent even when it is zero ("5e+00"), so the search succeeds for
  // every finite number.
  const size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exp = 0;
  // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over: "e+21" gives
  // 21, "e-03" gives -3.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+'), text.data() + text.size(), exp);

  std::string out;
  // The sign goes out first so that padding zeros land between it and the digits. Negative zero
  // keeps its sign and becomes "-0".
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;  // the significant digits, no point
  digits.reserve(mantissa.size());
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // The value is the digits with a point after the first, times ten to the exp; the point
  // therefore belongs after exp + 1 digits, which may lie before, behind or inside them.
  const int n = static_cast<int>(digits.size());
  out.reserve(out.size() + static_cast<size_t>(std::abs(exp)) + digits.size() + 2);
  if (exp < 0) {
    // Point before the digits: 1.5e-03 has digits "15" and exp -3, so two zeros follow "0." and
    // the result is "0.0015".
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
  } else if (exp + 1 >= n) {
    // Point at or behind the last digit: none is written. 1.25e+21 has three digits and gets 22 -
    // 3 = 19 zeros; 5e+00 is just "5".
    out.append(digits);
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    // Point inside the digits: 1.25e+01 splits after two of them into "12.5". At least one digit
    // remains for the fraction, since exp + 1 < n.
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  }
  return out;
}

json::Value describe_step(const Step& step, const CoreDB& db) {
  auto [label, detail] = describe(step, db);
  json::Value out = json::Value::object();
  out["step"] = std::string(label);
  out["detail"] = std::move(detail);
  return out;
}

std::vector<core::Hit> explain_steps(std::span<const Step> steps, const CoreDB& db) {
  // The first Collection step of the plan sets the scope for the B-tree test below; later ones and
  // those in nested plans do not change it. Without one, no condition gets "btree" from that test.
  const Step::Collection* scope = nullptr;
  for (const Step& s : steps) {
    if ((scope = s.get_if<Step::Collection>())) break;
  }

  std::vector<json::Value> descs;
  descs.reserve(steps.size());
  // All descriptions must exist before any is corrected, because a collection scan also marks
  // steps that come after it.
  for (const Step& step : steps) descs.push_back(describe_step(step, db));
  const bool row_paged = pages_rows(steps);
  for (size_t i = 0; i < steps.size(); ++i) {
    if (const auto* coll = steps[i].get_if<Step::Collection>()) {
      describe_collection_seed(db, steps, i, row_paged, *coll, &descs);
    } else if (const auto* like = steps[i].get_if<Step::Like>()) {
      // Applies to a Like at any position, not just right after a scan. The detail with the
      // pattern is kept.
      if (auto kind = like_text_index(db, *like)) {
        descs[i]["step"] = "Index Scan";
        descs[i]["index"] = index_name(*kind);
      }
    }
  }

  std::vector<core::Hit> rows;
  rows.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    json::Value& desc = descs[i];
    desc["seq"] = static_cast<uint64_t>(i);
    const std::string* field = indexable_field(steps[i]);
    // This test has to come first: a mark from the scan's index stands, so an equality answered by
    // key look-up stays "key" even if a B-tree covers its field.
    if (desc.contains("index")) {
      // Answered by the scan's index.
    } else if (field && scope && db.btree_indexes.contains(core::BTreeKey(scope->id, *field))) {
      desc["index"] = "btree";
    } else if (vector_step_uses_graph(db, steps, i)) {
      // The graph question is asked last because answering it may run the preceding steps to count
      // their candidates, so explaining a plan can cost part of executing it.
      desc["index"] = "hnsw";
    }
    core::Hit& row = rows.emplace_back();
    // Moving empties the entry in descs, which is not read again; the row carries nothing but this
    // payload.
    row.payload = std::move(desc);
  }
  return rows;
}

}  // namespace velkora::query
