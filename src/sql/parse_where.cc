// WHERE and HAVING conditions.

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "plan/projection_form.h"
#include "sql/grammar.h"
#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::sql {
namespace {

// Compared after each push in parse_in_list, so a list of exactly 1000000 values passes and the
// next value is refused.
constexpr size_t kMaxInList = 1000000;
constexpr uint64_t kMaxVectorNearK = 1000000;

// Upper-case spellings. parse_condition compares them with the upper-cased name, so an entry in
// lower case would never match.
constexpr std::array<std::string_view, 5> kAggregates = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
constexpr std::array<std::string_view, 8> kDateParts = {"DAY",  "DOW",    "YEAR",   "HOUR",
                                                        "MONTH", "MINUTE", "SECOND", "QUARTER"};
constexpr std::array<std::string_view, 7> kSpatial = {
    "ST_AREA", "ST_LENGTH", "ST_WITHIN", "ST_INTERSECTS", "ST_DWITHIN", "ST_DISTANCE", "ST_CONTAINS"};

// Compares exactly, letter case included, so the caller has to pass a name already folded to upper
// case.
template <size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// Only classifies the token and consumes nothing. With nullopt the caller still has the token
// current, to try another form or to name it in an error.
std::optional<CompareOp> compare_op(const Tok& t) {
  switch (t.kind) {
    case TokKind::Eq: return CompareOp::Eq;
    case TokKind::Neq: return CompareOp::Neq;
    case TokKind::Gt: return CompareOp::Gt;
    case TokKind::Lt: return CompareOp::Lt;
    case TokKind::Gte: return CompareOp::Gte;
    case TokKind::Lte: return CompareOp::Lte;
    default: return std::nullopt;
  }
}

// Defined by exclusion: an operator added to CompareOp counts as a range operator, and so demands
// a numeric literal, unless it is excluded here too.
bool is_range(CompareOp op) { return op != CompareOp::Eq && op != CompareOp::Neq; }

// `op` (already consumed) and its literal.
SqlResult<CondExpr> compare_value(Parser& p, std::string field, CompareOp op) {
  VK_ASSIGN_OR_RETURN(json::Value v, p.parse_condition_value());
  // Equality takes a value of whatever kind parse_condition_value yields, while the ordering
  // operators need a number: `a = 'x'` passes, `a > 'x'` is refused.
  if (is_range(op)) VK_RETURN_IF_ERROR(check_range_literal(v));
  return CondExpr(CondExpr::Compare{std::move(field), op, std::move(v)});
}

SqlResult<double> range_bound(Parser& p) {
  VK_ASSIGN_OR_RETURN(json::Value v, p.parse_condition_value());
  // Has to come before as_f64, since the bound leaves here as a plain double and its JSON kind is
  // lost.
  VK_RETURN_IF_ERROR(check_range_literal(v));
  return json::as_f64(v);
}

// ( value {, value} ) of IN and NOT IN.
SqlResult<std::vector<json::Value>> parse_in_list(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  std::vector<json::Value> values;
  // Holds a reference to `values`, so it is declared after it: locals are destroyed in reverse
  // order, and the vector must still exist when this object goes.
  const interrupt::ReleaseIfStopped release_values(values);
  // The body runs before a comma is looked for, so at least one value is needed: `IN ()` and a
  // trailing comma both fail in parse_condition_value. A parameter that holds an array goes in as
  // one value here, not spread as in parse_any_list.
  do {
    if (interrupt::poll(4)) return SqlError::interrupted();
    VK_ASSIGN_OR_RETURN(json::Value v, p.parse_condition_value());
    values.push_back(std::move(v));
    if (values.size() > kMaxInList) {
      return SqlError::invalid_value("IN list too large (> " + std::to_string(kMaxInList) + ")");
    }
  } while (p.eat(TokKind::Comma));
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return values;
}

// An array contributes its elements, any other value itself.
void append_spread(json::Value v, std::vector<json::Value>* out) {
  if (!v.is_array()) {
    out->push_back(std::move(v));
    return;
  }
  // `v` is this function's own copy, so its elements can be moved out one by one without touching
  // the caller's value.
  auto& arr = v.get_ref<json::Value::array_t&>();
  out->insert(out->end(), std::make_move_iterator(arr.begin()), std::make_move_iterator(arr.end()));
}

// The list of = ANY and @>: a parameter, a bracketed list (commas optional),
// or one value.
SqlResult<std::vector<json::Value>> parse_any_list(Parser& p) {
  std::vector<json::Value> values;
  if (p.at(TokKind::Param)) {
    VK_ASSIGN_OR_RETURN(const json::Value* v, p.param(p.advance().param));
    // `*v` is const and therefore copied. The parameter keeps its elements, which matters when the
    // same parameter is used again in the statement.
    append_spread(*v, &values);
    return values;
  }
  // The bracket is taken here rather than left to parse_condition_value, whose own bracket form
  // accepts numbers only; this way `['a', 'b']` works. Elements are not spread: an array inside
  // the brackets stays one value. `[]` gives an empty list, and a missing `]` ends in an error
  // when the end token is read as a value.
  if (p.eat(TokKind::LBracket)) {
    for (;;) {
      if (p.eat(TokKind::Comma)) continue;
      if (p.eat(TokKind::RBracket)) return values;
      VK_ASSIGN_OR_RETURN(json::Value v, p.parse_condition_value());
      values.push_back(std::move(v));
    }
  }
  VK_ASSIGN_OR_RETURN(json::Value v, p.parse_condition_value());
  append_spread(std::move(v), &values);
  return values;
}

// COUNT|SUM|AVG|MIN|MAX ( [DISTINCT] arg ) op value; "(" is current.
SqlResult<CondExpr> parse_aggregate_compare(Parser& p, std::string name) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  std::string arg;
  // `*` is accepted for COUNT alone. For the other names it reaches expect_ident and is refused.
  if (name == "COUNT" && p.eat(TokKind::Star)) {
    arg = "*";
  } else {
    // COUNT(DISTINCT x) goes on under the name COUNTD with x as its argument. For the other
    // aggregates DISTINCT is not taken here: expect_ident reads the keyword as the argument
    // itself, and `SUM(DISTINCT x)` then fails at the missing ")".
    if (name == "COUNT" && p.eat_kw(Kw::Distinct)) name = "COUNTD";
    VK_ASSIGN_OR_RETURN(arg, p.expect_ident());
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  // Checked before advancing, so the error can name the token that stands in the operator's place.
  // Only the six comparison operators may follow an aggregate; BETWEEN, IN and IS NULL are refused
  // here.
  const std::optional<CompareOp> op = compare_op(p.peek());
  if (!op) return SqlError::expected(p.peek().debug(), "comparison operator after aggregate function");
  p.advance();
  return compare_value(p, query::agg_form(name, arg), *op);
}

}  // namespace

// Turns a call into the field name that stands for it. The rest of the body runs only when
// query::func_form declines, and works out which argument to blame in the message.
SqlResult<std::string> function_form(std::string_view name, std::initializer_list<std::string_view> args) {
  if (std::optional<std::string> form = query::func_form(name, args)) return std::move(*form);
  // The arguments as written, without their marks.
  std::vector<std::string_view> written(args);
  for (size_t i = 0; i < written.size(); ++i) {
    std::string_view& a = written[i];
    // Only positions that func_arg_reads_row reports carry a mark, so the first character of
    // another argument, such as the unit of DATE_TRUNC, is left alone. remove_prefix shortens the
    // view in `written`; the caller's string is unchanged.
    if (!a.empty() && (a[0] == query::kMemberArg || a[0] == query::kTextArg) && query::func_arg_reads_row(name, i)) {
      a.remove_prefix(1);
    }
  }
  for (std::string_view a : written) {
    if (a.find("__") != std::string_view::npos) {
      return SqlError::invalid_value("function argument cannot contain \"__\": '" + std::string(a) + "'");
    }
  }
  // Tried only after no argument contained "__", so an argument with both traits, such as `a__b_`,
  // is reported for the "__".
  for (std::string_view a : written) {
    if (!a.empty() && a.back() == '_') {
      return SqlError::invalid_value("function argument cannot end in \"_\" before another argument: '" +
                                     std::string(a) + "'");
    }
  }
  return SqlError::invalid_value("function call cannot be encoded");
}

SqlResult<std::string> parse_member_arg(Parser& p) {
  // Must be read before expect_ident, which consumes the token and returns the same text for a
  // quoted and a bare name. After that the two could no longer be told apart, and they get
  // different marks.
  const bool quoted = p.peek().is(TokKind::Str);
  VK_ASSIGN_OR_RETURN(std::string text, p.expect_ident());
  return quoted ? query::text_arg(text) : query::member_arg(text);
}

// AND binds tighter than OR because each OR branch is a whole AND group. The returned list is a
// conjunction: `a = 1 AND b = 2` gives two entries, while `a = 1 AND b = 2 OR c = 3` gives a
// single Or entry with the groups {a, b} and {c}.
SqlResult<std::vector<CondExpr>> parse_conditions(Parser& p) {
  VK_ASSIGN_OR_RETURN(std::vector<CondExpr> first, parse_and_group(p));
  if (!p.at_kw(Kw::Or)) return first;
  CondExpr::Or any;
  any.groups.push_back(std::move(first));
  while (p.eat_kw(Kw::Or)) {
    VK_ASSIGN_OR_RETURN(std::vector<CondExpr> group, parse_and_group(p));
    any.groups.push_back(std::move(group));
  }
  std::vector<CondExpr> out;
  out.emplace_back(std::move(any));
  return out;
}

// On success the group holds at least one condition, since one is parsed before AND is looked for.
// parse_condition relies on this when it tells a single condition from several.
SqlResult<std::vector<CondExpr>> parse_and_group(Parser& p) {
  std::vector<CondExpr> group;
  // A stopped parse leaves what it read to the release worker.
  const interrupt::ReleaseIfStopped release_group(group);
  do {
    if (interrupt::poll(16)) return SqlError::interrupted();
    VK_ASSIGN_OR_RETURN(CondExpr c, parse_condition(p));
    group.push_back(std::move(c));
  } while (p.eat_kw(Kw::And));
  return group;
}

// Reads one operand of AND: a parenthesised group, a NOT, or a test that starts with a name.
// Parentheses recurse through parse_conditions and NOT recurses directly, and both take a nesting
// level first, which bounds the depth of the call stack.
SqlResult<CondExpr> parse_condition(Parser& p) {
  if (p.eat(TokKind::LParen)) {
    // `level` is named so that it lives until the end of the block. A discarded temporary would be
    // gone before the inner conditions are parsed, and the level would not count for them.
    VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
    VK_ASSIGN_OR_RETURN(std::vector<CondExpr> inner, parse_conditions(p));
    VK_RETURN_IF_ERROR(p.expect_rparen());
    // One entry needs no wrapper, and that covers `(a OR b)`, which arrives as a single Or.
    // Several entries come from `(a AND b)`; as the result is one CondExpr, they are kept together
    // as an Or with a single group.
    if (inner.size() == 1) return std::move(inner.front());
    CondExpr::Or group;
    group.groups.push_back(std::move(inner));
    return CondExpr(std::move(group));
  }
  // NOT applies to the next operand only: `NOT a = 1 AND b = 2` negates the first test and leaves
  // the second as it is. It counts as a nesting level because a long run of NOTs recurses as
  // deeply as parentheses do.
  if (p.eat_kw(Kw::Not)) {
    VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
    VK_ASSIGN_OR_RETURN(CondExpr inner, parse_condition(p));
    return CondExpr(CondExpr::Not{std::move(inner)});
  }
  VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
  // Looked for ahead of the function names, so `search IS NULL` tests a field called search
  // instead of starting a SEARCH call. Paths and date functions meet their IS NULL later, in
  // parse_field_compare.
  if (p.eat_kw(Kw::Is)) {
    const bool negated = p.eat_kw(Kw::Not);
    VK_RETURN_IF_ERROR(p.expect_kw(Kw::Null, "NULL"));
    return CondExpr(CondExpr::IsNull{std::move(name), negated});
  }

  const std::string upper = to_upper(name);
  // Aggregate and date names are functions only when "(" follows. `year = 2020` or `count > 5`
  // compares an ordinary field, whose name keeps the letter case it was written in.
  const bool call = p.at(TokKind::LParen);
  if (call && one_of(upper, kAggregates)) return parse_aggregate_compare(p, upper);
  if (call && one_of(upper, kDateParts)) {
    p.advance();
    VK_ASSIGN_OR_RETURN(std::string arg, parse_member_arg(p));
    VK_RETURN_IF_ERROR(p.expect_rparen());
    VK_ASSIGN_OR_RETURN(std::string field, function_form(upper, {arg}));
    return parse_field_compare(p, std::move(field));
  }
  if (call && upper == "DATE_TRUNC") {
    p.advance();
    // The unit is a string literal or a string parameter and is passed on unmarked, whereas the
    // second argument gets its mark from parse_member_arg.
    VK_ASSIGN_OR_RETURN(std::string unit, p.expect_str());
    VK_RETURN_IF_ERROR(p.expect_comma());
    VK_ASSIGN_OR_RETURN(std::string arg, parse_member_arg(p));
    VK_RETURN_IF_ERROR(p.expect_rparen());
    VK_ASSIGN_OR_RETURN(std::string field, function_form(upper, {unit, arg}));
    return parse_field_compare(p, std::move(field));
  }
  if (upper == "BM25") {
    VK_ASSIGN_OR_RETURN(CondExpr func, parse_bm25_function(p));
    if (!p.at(TokKind::Gt) && !p.at(TokKind::Gte)) {
      return SqlError::expected(p.peek().debug(), "> or >= after BM25(...)");
    }
    p.advance();
    VK_ASSIGN_OR_RETURN(double min_score, p.expect_num());
    // The pointer needs no null test: parse_bm25_function returns a Bm25Func whenever it succeeds.
    // Its parts are moved into the filter, as `func` is dropped right after.
    auto& f = *func.get_if<CondExpr::Bm25Func>();
    return CondExpr(CondExpr::Bm25Filter{std::move(f.field), std::move(f.query), min_score});
  }
  if (upper == "SEARCH") {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_ASSIGN_OR_RETURN(std::string text, p.expect_str());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return CondExpr(CondExpr::SearchFilter{std::move(text)});
  }
  if (one_of(upper, kSpatial)) return parse_spatial_function(p, upper);
  if (upper == "VECTOR_NEAR") return parse_vector_near_function(p);
  // Has to follow all the known functions. Without it an unknown call would go on as a field name
  // and fail at "(" with a message about a missing operator.
  if (call) return refuse_call(name, "WHERE");
  return parse_field_compare(p, p.parse_json_path_tail(std::move(name)));
}

// Expects the left side to be consumed and the operator to be current. `field` may be a plain
// name, the encoded form of a date function or an encoded JSON path; all are treated alike from
// here on.
SqlResult<CondExpr> parse_field_compare(Parser& p, std::string field) {
  const Tok& t = p.peek();
  if (std::optional<CompareOp> op = compare_op(t)) {
    p.advance();
    // ANY is recognised only after `=`. With another operator the keyword is left for
    // compare_value, which refuses it as a value.
    if (*op == CompareOp::Eq && p.eat_kw(Kw::Any)) {
      VK_RETURN_IF_ERROR(p.expect_lparen());
      VK_ASSIGN_OR_RETURN(std::vector<json::Value> values, parse_any_list(p));
      VK_RETURN_IF_ERROR(p.expect_rparen());
      // A single value becomes a plain equality, so `a = ANY(5)` and `a = 5` yield the same node.
      // An empty list stays an In without values.
      if (values.size() == 1) {
        return CondExpr(CondExpr::Compare{std::move(field), CompareOp::Eq, std::move(values[0])});
      }
      return CondExpr(CondExpr::In{std::move(field), std::move(values)});
    }
    return compare_value(p, std::move(field), *op);
  }
  // `t` is still the current token: the branch above returns on every path once it has advanced.
  switch (t.kind) {
    case TokKind::Kw:
      switch (t.kw) {
        // The AND between the bounds is consumed here, so parse_and_group never sees it: in `a
        // BETWEEN 1 AND 5 AND b = 2` only the second AND joins conditions.
        case Kw::Between: {
          p.advance();
          VK_ASSIGN_OR_RETURN(double low, range_bound(p));
          VK_RETURN_IF_ERROR(p.expect_kw(Kw::And, "AND"));
          VK_ASSIGN_OR_RETURN(double high, range_bound(p));
          return CondExpr(CondExpr::Between{std::move(field), low, high});
        }
        case Kw::In: {
          p.advance();
          VK_ASSIGN_OR_RETURN(std::vector<json::Value> values, parse_in_list(p));
          return CondExpr(CondExpr::In{std::move(field), std::move(values)});
        }
        // There is no node of its own for NOT IN; it is built as Not around In. After a field, NOT
        // must be followed by IN, so `a NOT LIKE 'x'` is refused.
        case Kw::Not: {
          p.advance();
          VK_RETURN_IF_ERROR(p.expect_kw(Kw::In, "IN"));
          VK_ASSIGN_OR_RETURN(std::vector<json::Value> values, parse_in_list(p));
          return CondExpr(CondExpr::Not{CondExpr(CondExpr::In{std::move(field), std::move(values)})});
        }
        case Kw::Like:
        case Kw::ILike: {
          // advance returns the keyword it consumed, which tells the two cases apart after the
          // fact.
          const bool ci = p.advance().kw == Kw::ILike;
          VK_ASSIGN_OR_RETURN(std::string pattern, p.expect_str());
          return CondExpr(CondExpr::Like{std::move(field), std::move(pattern), ci});
        }
        case Kw::Is: {
          p.advance();
          const bool negated = p.eat_kw(Kw::Not);
          VK_RETURN_IF_ERROR(p.expect_kw(Kw::Null, "NULL"));
          return CondExpr(CondExpr::IsNull{std::move(field), negated});
        }
        default:
          break;
      }
      break;
    case TokKind::ArrayContains: {
      p.advance();
      // Unlike = ANY, a single value is not turned into an equality; it stays a containment test
      // with a list of one.
      VK_ASSIGN_OR_RETURN(std::vector<json::Value> values, parse_any_list(p));
      return CondExpr(CondExpr::ArrayContains{std::move(field), std::move(values)});
    }
    case TokKind::Eof:
      return SqlError::unexpected_eof("comparison operator");
    default:
      break;
  }
  return SqlError::expected(
      t.debug(), "comparison operator (=, !=, <>, >, <, >=, <=, BETWEEN, IN, NOT IN, LIKE, ILIKE)");
}

// Stops after the closing parenthesis. The comparison that turns the call into a filter is read by
// parse_condition.
SqlResult<CondExpr> parse_bm25_function(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_comma());
  VK_ASSIGN_OR_RETURN(std::string query, p.expect_str());
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return CondExpr(CondExpr::Bm25Func{std::move(field), std::move(query)});
}

SqlResult<CondExpr> parse_vector_near_function(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_comma());
  VK_ASSIGN_OR_RETURN(std::vector<float> query, p.parse_f32_array_or_param());
  VK_RETURN_IF_ERROR(p.expect_comma());
  VK_ASSIGN_OR_RETURN(uint64_t k, p.expect_usize());
  // expect_usize caps huge numbers at the largest uint64_t, so an input such as 1e30 also ends up
  // here and is refused.
  if (k > kMaxVectorNearK) {
    return SqlError::invalid_value("VECTOR_NEAR k too large (> " + std::to_string(kMaxVectorNearK) + ")");
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return CondExpr(CondExpr::VectorNear{std::move(field), std::move(query), k});
}

// `name` must be one of kSpatial in upper case. ST_CONTAINS is not tested for but is what remains
// at the end, so a name added to kSpatial without a branch of its own would be parsed as
// ST_CONTAINS.
SqlResult<CondExpr> parse_spatial_function(Parser& p, std::string_view name) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
  VK_RETURN_IF_ERROR(p.expect_comma());
  // Also consumes the parenthesis that closes the function call, so the branches using it must not
  // expect one again. The pairs of `ring` already have latitude first.
  auto polygon = [&]() -> SqlResult<std::vector<query::LatLon>> {
    VK_ASSIGN_OR_RETURN(auto ring, p.parse_polygon_with_keyword());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    std::vector<query::LatLon> out;
    out.reserve(ring.size());
    for (const auto& [lat, lon] : ring) out.push_back(query::LatLon{lat, lon});
    return out;
  };
  if (name == "ST_AREA" || name == "ST_LENGTH") {
    VK_ASSIGN_OR_RETURN(double value, p.expect_num());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    if (name == "ST_AREA") return CondExpr(CondExpr::StArea{std::move(field), value});
    return CondExpr(CondExpr::StLength{std::move(field), value});
  }
  if (name == "ST_WITHIN") {
    VK_ASSIGN_OR_RETURN(auto poly, polygon());
    return CondExpr(CondExpr::StWithin{std::move(poly)});
  }
  if (name == "ST_INTERSECTS") {
    VK_ASSIGN_OR_RETURN(auto poly, polygon());
    return CondExpr(CondExpr::StIntersects{std::move(poly)});
  }
  if (name == "ST_DWITHIN" || name == "ST_DISTANCE") {
    VK_ASSIGN_OR_RETURN(auto point, p.parse_point_literal());
    VK_RETURN_IF_ERROR(p.expect_comma());
    VK_ASSIGN_OR_RETURN(double km, p.expect_num());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    // Points come back in written order, x then y, while the nodes take latitude first, hence the
    // swap: `POINT(2 48)` is stored as 48, 2.
    const auto [x, y] = point;
    if (name == "ST_DWITHIN") return CondExpr(CondExpr::StDWithin{y, x, km});
    return CondExpr(CondExpr::StDistance{std::move(field), y, x, km});
  }
  // ST_CONTAINS: a POLYGON or a POINT.
  VK_ASSIGN_OR_RETURN(std::string shape, p.expect_ident());
  const std::string upper = to_upper(shape);
  // The shape word is already consumed, as either shape may follow. The helper that starts after
  // the keyword is therefore used, not parse_polygon_with_keyword.
  if (upper == "POLYGON") {
    VK_ASSIGN_OR_RETURN(auto ring, p.parse_polygon_literal());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    CondExpr::StContains c;
    c.polygon.reserve(ring.size());
    for (const auto& [lat, lon] : ring) c.polygon.push_back(query::LatLon{lat, lon});
    return CondExpr(std::move(c));
  }
  if (upper == "POINT") {
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_ASSIGN_OR_RETURN(double x, p.expect_num());
    VK_ASSIGN_OR_RETURN(double y, p.expect_num());
    // Two in a row: the first closes POINT, the second the function call.
    VK_RETURN_IF_ERROR(p.expect_rparen());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return CondExpr(CondExpr::StContainsPoint{y, x});
  }
  return SqlError::expected(std::move(shape), "POINT or POLYGON");
}

// Judges the JSON kind only, so a quoted number such as '5' is refused like other strings, and so
// is null. Parameters are already replaced by their values at this point.
SqlStatus check_range_literal(const json::Value& v) {
  if (json::is_number(v)) return {};
  return SqlError::invalid_value("range comparison (<, >, <=, >=, BETWEEN) requires a number, got " +
                                 json::to_string(v));
}

}  // namespace velkora::sql
