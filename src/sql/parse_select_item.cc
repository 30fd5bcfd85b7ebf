// Select-list items of a plain SELECT.

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "plan/projection_form.h"
#include "sql/grammar.h"

namespace velkora::sql {
namespace {

using query::ScoreExpr;

// Turns one select-list item into a FieldOrBm25, trying CASE, then score functions, then the
// function table, then a plain field path. Score items keep an expression tree or a BM25 field and
// query; the other items are flattened into one text, arguments and alias included, and stored as
// Field. parse_field_or_bm25 chooses the branch by looking ahead, because the score parser must
// read the function name itself. For other functions the table row decides both how
// parse_function_item reads the arguments and whether AS may follow. The same tables let
// refuse_call tell a misplaced function from an unknown one.
constexpr double kMaxSubstringLength = 100000000.0;

// Must hold the same names as the table in score_function. A name missing here would not start a
// score item; one missing there would be parsed as a field and stop at its "(".
constexpr std::string_view kScoreFunctions[] = {"BM25",      "BM25_NORM", "VECTOR_COSINE", "VECTOR_L2",
                                                "VECTOR_DOT", "VECTOR_L1", "SEARCH_SCORE",  "ST_DISTANCE_KM"};

// How a function item reads its arguments. The field of a __FUNC__ form is
// a member argument (parse_member_arg: marked name or quoted literal).
enum class Shape : uint8_t {
  kField,      // (field): __FUNC__NAME__field
  kAggregate,  // (field): __AGG__NAME__field
  kCount,      // (* | DISTINCT field | field)
  kNone,       // (): __FUNC__NAME__
  kUuidV5,     // (string, string)
  kConcat,     // (field, string)
  kReplace,    // (field, string, string)
  kSubstring,  // (field, number, number)
  kDateTrunc,  // (string, field)
  kCentroid,   // (field): __ST_Centroid__field
  kGeoJson,    // (field): __ST_AsGeoJSON__field
};

// One row per callable name; a new function with an existing argument layout needs only a row in
// kFunctions.
struct FunctionItem {
  std::string_view name;
  Shape shape;
  bool alias;  // whether AS may follow
};

// Names are upper case because find_function compares them exactly.
constexpr FunctionItem kFunctions[] = {
    {"LEN", Shape::kField, false},         {"LENGTH", Shape::kField, false},
    {"TRIM", Shape::kField, false},        {"LTRIM", Shape::kField, false},
    {"RTRIM", Shape::kField, false},       {"LOWER", Shape::kField, false},
    {"UPPER", Shape::kField, false},       {"DAY", Shape::kField, true},
    {"DOW", Shape::kField, true},          {"YEAR", Shape::kField, true},
    {"HOUR", Shape::kField, true},         {"MONTH", Shape::kField, true},
    {"MINUTE", Shape::kField, true},       {"SECOND", Shape::kField, true},
    {"QUARTER", Shape::kField, true},      {"AGE_DAYS", Shape::kField, true},
    {"AGE_HOURS", Shape::kField, true},    {"JSON_ARRAY_LENGTH", Shape::kField, true},
    {"SUM", Shape::kAggregate, true},      {"AVG", Shape::kAggregate, true},
    {"MIN", Shape::kAggregate, true},      {"MAX", Shape::kAggregate, true},
    {"COUNT", Shape::kCount, true},        {"NOW", Shape::kNone, true},
    {"UUIDV4", Shape::kNone, false},       {"UUIDV5", Shape::kUuidV5, false},
    {"CONCAT", Shape::kConcat, false},     {"REPLACE", Shape::kReplace, false},
    {"SUBSTRING", Shape::kSubstring, false}, {"DATE_TRUNC", Shape::kDateTrunc, true},
    {"ST_CENTROID", Shape::kCentroid, false}, {"ST_ASGEOJSON", Shape::kGeoJson, true},
};

// Expects an upper-case name. The result points into the constant table, so it needs no owner;
// null means the name is not listed.
const FunctionItem* find_function(std::string_view upper) {
  for (const FunctionItem& f : kFunctions) {
    if (f.name == upper) return &f;
  }
  return nullptr;
}

// The text of a token that expect_ident would read, or none.
std::optional<std::string_view> name_text(const Tok& t) {
  // The view borrows the token's text and must not outlive the token.
  if (t.is(TokKind::Ident) || t.is(TokKind::Str)) return std::string_view(t.text);
  if (t.is(TokKind::Kw)) return kw_to_str(t.kw);
  return std::nullopt;
}

// Looks at two tokens and consumes none. The "(" is required so that a column called bm25 stays a
// plain field. Only the start of the item counts: price * BM25(title, 'x') is not taken as a score
// item.
bool starts_score_item(const Parser& p) {
  const std::optional<std::string_view> name = name_text(p.peek());
  if (!name || !p.peek_at(1).is(TokKind::LParen)) return false;
  for (std::string_view f : kScoreFunctions) {
    if (upper_equals(*name, f)) return true;
  }
  return false;
}

// AS alias after an item that allows one.
SqlResult<std::string> with_alias(Parser& p, std::string inner) {
  if (!p.eat_kw(Kw::As)) return inner;
  VK_ASSIGN_OR_RETURN(std::string alias, p.expect_ident());
  // The alias and the inner form share one string, so the end mark inside an alias would make the
  // split between them ambiguous.
  if (alias.find(query::kAliasEnd) != std::string::npos) {
    return SqlError::invalid_value("alias cannot contain the character U+0001");
  }
  return query::alias_form(alias, inner);
}

// With AS, any expression becomes a Score, a lone BM25 call included. Without AS there is no name
// for the result column, so only the lone BM25 call is accepted.
SqlResult<FieldOrBm25> parse_score_item(Parser& p) {
  VK_ASSIGN_OR_RETURN(ScoreExpr expr, parse_score_expr(p));
  if (p.eat_kw(Kw::As)) {
    VK_ASSIGN_OR_RETURN(std::string alias, p.expect_ident());
    return FieldOrBm25(FieldOrBm25::Score{std::move(expr), std::move(alias)});
  }
  // Tests the root of the tree: BM25(title, 'x') matches, while BM25(title, 'x') * 2 has a Mul
  // root and falls through to the error.
  if (auto* bm25 = expr.get_if<ScoreExpr::Bm25>()) {
    return FieldOrBm25(FieldOrBm25::Bm25{std::move(bm25->field), std::move(bm25->query)});
  }
  return SqlError::invalid_value("score expression in SELECT requires AS alias");
}

// CASE WHEN field op value THEN value ... [ELSE value] END; CASE is consumed.
SqlResult<std::string> parse_case(Parser& p) {
  VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
  query::PlainCase c;
  for (;;) {
    if (p.eat_kw(Kw::When)) {
      query::CaseBranch b;
      VK_ASSIGN_OR_RETURN(b.cond.field, p.expect_ident());
      VK_ASSIGN_OR_RETURN(b.cond.op, p.parse_cmp_op());
      VK_ASSIGN_OR_RETURN(b.cond.val, p.parse_condition_value());
      VK_RETURN_IF_ERROR(p.expect_kw(Kw::Then, "THEN"));
      VK_ASSIGN_OR_RETURN(b.value, p.parse_value());
      c.branches.push_back(std::move(b));
    } else if (p.eat_kw(Kw::Else)) {
      VK_ASSIGN_OR_RETURN(c.else_val, p.parse_value());
    } else {
      break;
    }
  }
  // The loop stops at the first token that is neither WHEN nor ELSE, so a stray token is reported
  // here as a missing END.
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::End, "END"));
  // CASE END and CASE ELSE 1 END both parse this far, since the loop does not insist on a WHEN.
  if (c.branches.empty()) return SqlError::invalid_value("CASE requires at least one WHEN branch");
  std::string text = query::case_form(c);
  // The text must read back, or every row would see null.
  auto back = query::PlainCase::deserialize(std::string_view(text).substr(query::kCasePrefix.size()));
  if (!back.ok()) return SqlError::invalid_value("CASE encoding failed: " + back.error().text());
  return text;
}

// "start_length" of SUBSTRING, after the range check.
SqlResult<std::string> substring_bounds(double start, double length) {
  // isfinite is needed because NaN passes every comparison. The check must precede the casts
  // below: converting a negative or too large double to an unsigned integer is undefined.
  if (!std::isfinite(start) || start < 0 || !std::isfinite(length) || length < 0 ||
      length > kMaxSubstringLength) {
    return SqlError::invalid_value("SUBSTRING start/length must be finite, non-negative, and bounded");
  }
  // 2^64 is the first value beyond the largest unsigned integer.
  const uint64_t s = start >= 18446744073709551616.0 ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(start);
  // The casts drop fractions: start 2.7 and length 3.9 give "2_3". A start of 1e20 is capped and
  // gives 18446744073709551615.
  return std::to_string(s) + "_" + std::to_string(static_cast<uint64_t>(length));
}

// The call after "(" of a function item, up to its ")".
SqlResult<std::string> parse_function_item(Parser& p, const FunctionItem& f) {
  std::string text;
  // Each case leaves its encoding in text and stops before the ")", which is checked once after
  // the switch. A new shape must do the same.
  switch (f.shape) {
    case Shape::kField: {
      VK_ASSIGN_OR_RETURN(std::string field, parse_member_arg(p));
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {field}));
      break;
    }
    case Shape::kAggregate:
    case Shape::kCentroid:
    case Shape::kGeoJson: {
      // These forms take a plain name, not the marked name or literal that parse_member_arg yields
      // for __FUNC__ forms.
      VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
      if (f.shape == Shape::kAggregate) {
        text = query::agg_form(f.name, field);
      } else {
        text = f.shape == Shape::kCentroid ? query::kCentroidPrefix : query::kGeoJsonPrefix;
        text += field;
      }
      break;
    }
    case Shape::kCount: {
      if (p.eat(TokKind::Star)) {
        text = query::agg_form("COUNT", "*");
      } else {
        // COUNT(DISTINCT city) is encoded under its own name, COUNTD, with the field city. The
        // star is tried only before DISTINCT, so DISTINCT * is refused by expect_ident.
        const bool distinct = p.eat_kw(Kw::Distinct);
        VK_ASSIGN_OR_RETURN(std::string field, p.expect_ident());
        text = query::agg_form(distinct ? "COUNTD" : "COUNT", field);
      }
      break;
    }
    case Shape::kNone: {
      // One empty argument, not an empty list, so that the form still ends in the separator after
      // the name.
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {""}));
      break;
    }
    case Shape::kUuidV5: {
      VK_ASSIGN_OR_RETURN(std::string ns, p.expect_str());
      VK_RETURN_IF_ERROR(p.expect_comma());
      VK_ASSIGN_OR_RETURN(std::string name, p.expect_str());
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {ns, name}));
      break;
    }
    case Shape::kConcat: {
      VK_ASSIGN_OR_RETURN(std::string field, parse_member_arg(p));
      VK_RETURN_IF_ERROR(p.expect_comma());
      // The second argument must be a string, so CONCAT cannot join two fields.
      VK_ASSIGN_OR_RETURN(std::string suffix, p.expect_str());
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {field, suffix}));
      break;
    }
    case Shape::kReplace: {
      VK_ASSIGN_OR_RETURN(std::string field, parse_member_arg(p));
      VK_RETURN_IF_ERROR(p.expect_comma());
      VK_ASSIGN_OR_RETURN(std::string from, p.expect_str());
      VK_RETURN_IF_ERROR(p.expect_comma());
      VK_ASSIGN_OR_RETURN(std::string to, p.expect_str());
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {field, from, to}));
      break;
    }
    case Shape::kSubstring: {
      VK_ASSIGN_OR_RETURN(std::string field, parse_member_arg(p));
      VK_RETURN_IF_ERROR(p.expect_comma());
      VK_ASSIGN_OR_RETURN(double start, p.expect_num());
      VK_RETURN_IF_ERROR(p.expect_comma());
      VK_ASSIGN_OR_RETURN(double length, p.expect_num());
      VK_ASSIGN_OR_RETURN(std::string bounds, substring_bounds(start, length));
      // Both numbers travel as one argument: SUBSTRING(name, 0, 5) passes the field and "0_5".
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {field, bounds}));
      break;
    }
    case Shape::kDateTrunc: {
      VK_ASSIGN_OR_RETURN(std::string unit, p.expect_str());
      VK_RETURN_IF_ERROR(p.expect_comma());
      VK_ASSIGN_OR_RETURN(std::string field, parse_member_arg(p));
      // The unit stays first, as written in the call, so here the field is the second argument of
      // the form.
      VK_ASSIGN_OR_RETURN(text, function_form(f.name, {unit, field}));
      break;
    }
  }
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return text;
}

}  // namespace

// Expects an upper-case name. Both tables are searched because the score functions have no row in
// kFunctions.
bool is_select_function(std::string_view upper) {
  if (find_function(upper)) return true;
  for (std::string_view f : kScoreFunctions) {
    if (f == upper) return true;
  }
  return false;
}

// Only builds the error and reads no token. The name is upper-cased for the lookup but quoted as
// the user wrote it.
SqlError refuse_call(std::string_view name, std::string_view where) {
  if (is_select_function(to_upper(std::string(name)))) {
    return SqlError::invalid_value("function `" + std::string(name) + "` is not supported in " + std::string(where));
  }
  return SqlError::invalid_value("unknown function `" + std::string(name) + "`");
}

SqlResult<FieldOrBm25> parse_field_or_bm25(Parser& p) {
  // Must come first: expect_ident also reads keywords, so CASE would otherwise be taken as a field
  // name.
  if (p.eat_kw(Kw::Case)) {
    VK_ASSIGN_OR_RETURN(std::string text, parse_case(p));
    VK_ASSIGN_OR_RETURN(text, with_alias(p, std::move(text)));
    return FieldOrBm25(FieldOrBm25::Field{std::move(text)});
  }
  // Must run before the name is consumed, since parse_score_expr starts from the name token.
  if (starts_score_item(p)) return parse_score_item(p);
  VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
  // A function name without "(" is an ordinary field, so year alone selects a column and year(d)
  // calls YEAR.
  if (p.at(TokKind::LParen)) {
    if (const FunctionItem* f = find_function(to_upper(name))) {
      p.advance();
      VK_ASSIGN_OR_RETURN(std::string text, parse_function_item(p, *f));
      // Where no alias is allowed, a following AS is left unread for the caller.
      if (f->alias) {
        VK_ASSIGN_OR_RETURN(text, with_alias(p, std::move(text)));
      }
      return FieldOrBm25(FieldOrBm25::Field{std::move(text)});
    }
    return refuse_call(name, "a select list");
  }
  // The path tail is an argument of the call, so it is read before with_alias looks for AS.
  VK_ASSIGN_OR_RETURN(std::string text, with_alias(p, p.parse_json_path_tail(std::move(name))));
  return FieldOrBm25(FieldOrBm25::Field{std::move(text)});
}

}  // namespace velkora::sql
