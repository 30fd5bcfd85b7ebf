/*
 * Walks a token list with one token of lookahead and offers the building blocks from which the
 * statement parsers are made: tests, optional and required tokens, literals, parameters, vectors,
 * shapes and JSON paths. The eat functions consume only on a match, while the expect functions for
 * numbers, strings and names consume first and then judge what they took. Parameters are replaced
 * by their bound values during parsing, through param. Failures travel up as SqlResult or
 * SqlStatus and end the parse at the first error.
 */
#include "sql/parser.h"

#include <cfloat>
#include <cmath>
#include <limits>

#include "plan/expr.h"
#include "util/clock.h"
#include "util/release_later.h"

namespace velkora::sql {
namespace {

// IEEE conversion to the nearest 32-bit float, also for finite values beyond
// its range (which a plain cast leaves undefined).
float to_f32(double d) {
  // Infinities and NaN skip this branch, as the plain cast is defined for them.
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // Half a unit in the last place above FLT_MAX rounds to infinity.
    const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
    // Uses >= because a value exactly halfway also rounds to infinity. 3.4028235e38 lies just
    // above FLT_MAX but below the limit and gives FLT_MAX; 3.5e38 gives infinity.
    float f = std::fabs(d) >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return d < 0 ? -f : f;
  }
  return static_cast<float>(d);
}

// A vector component written in the text: refused like a number that is
// not finite when it lies beyond the 32-bit float range (it would round to
// infinity).
SqlResult<float> f32_component(double d) {
  // The test runs on the converted value, but the message prints the double, so that 1e39 is shown
  // as such and not as infinity. Tiny values are no error: 1e-60 becomes 0.
  const float f = to_f32(d);
  if (std::isfinite(f)) return f;
  std::string text;
  append_plain_f64(d, &text);
  return SqlError::invalid_number(std::move(text));
}

// A shallow test: what "type" says and what the coordinates contain is not examined. is_object
// comes first, so the lookups run on objects only.
bool is_geojson_geometry(const json::Value& v) {
  return v.is_object() && v.contains("type") && (v.contains("coordinates") || v.contains("geometries"));
}

}  // namespace

Parser::Parser(std::vector<Tok> tokens, std::vector<json::Value> params)
    : tokens_(std::move(tokens)), params_(std::move(params)) {
  // Guarantees a closing Eof token, also for an empty list. The parsing loops depend on it: they
  // stop because Eof matches none of their tokens, not by counting.
  if (tokens_.empty() || !tokens_.back().is(TokKind::Eof)) tokens_.emplace_back(TokKind::Eof);
}

Parser::~Parser() {
  // The tokens of a statement of many megabytes take long to free.
  if (tokens_.size() > kReleaseLater) interrupt::release_later(std::move(tokens_));
}

// Returns a copy, so the caller can keep using the token after the parser has moved on.
Tok Parser::advance() { return take(); }

bool Parser::eat(TokKind kind) {
  if (!at(kind)) return false;
  take();
  return true;
}

bool Parser::eat_kw(Kw kw) {
  if (!at_kw(kw)) return false;
  take();
  return true;
}

// Running out of input is reported as an error of its own kind, apart from a wrong token.
SqlError Parser::token_error(const Tok& tok, std::string_view expected) {
  if (tok.is(TokKind::Eof)) return SqlError::unexpected_eof(std::string(expected));
  return SqlError::expected(tok.debug(), std::string(expected));
}

SqlResult<NestingGuard> Parser::nest() {
  // Tested before the increment, so a refused call leaves the depth as it was. With kMaxNesting
  // levels open, the next one fails.
  if (depth_ >= kMaxNesting) {
    return SqlError::invalid_value("query nesting too deep (> " + std::to_string(kMaxNesting) +
                                   " levels of parentheses/brackets)");
  }
  ++depth_;
  return NestingGuard(&depth_);
}

SqlStatus Parser::expect_end() const {
  if (at_eof()) return {};
  return SqlError::expected(peek().debug(), "end of statement");
}

// On a mismatch the token is not consumed and remains current for the error.
SqlStatus Parser::expect_token(TokKind kind, std::string_view expected) {
  if (!at(kind)) return error_here(expected);
  take();
  return {};
}

SqlStatus Parser::expect_kw(Kw kw, std::string_view expected) {
  if (!at_kw(kw)) return error_here(expected);
  take();
  return {};
}

SqlResult<const json::Value*> Parser::param(uint64_t index) const {
  // Parameters count from 1. Index 0 must be caught here, as `index - 1` would wrap around to a
  // huge unsigned value.
  if (index == 0 || index > params_.size()) return SqlError(SqlError::ParamOutOfRange{index, params_.size()});
  const json::Value& v = params_[index - 1];
  // A list of numbers binds 32-bit floats: a component they cannot hold is
  // refused as the same literal is.
  if (v.is_array()) {
    for (const json::Value& e : v) {
      // Only the numbers in the list are checked; `[1, "a"]` passes here, and callers that need
      // numbers throughout test for that themselves.
      if (e.is_number()) VK_RETURN_IF_ERROR(f32_component(e.get<double>()));
    }
  }
  // Points into params_, so it must not be used after the parser is gone.
  return &v;
}

SqlResult<double> Parser::finite_number(double num) {
  if (std::isfinite(num)) return num;
  std::string text;
  append_plain_f64(num, &text);
  return SqlError::invalid_number(std::move(text));
}

// `expected` serves only the message for a token that is neither a number nor a parameter. A
// parameter of another kind is reported by its index instead.
SqlResult<double> Parser::num_from(const Tok& t, std::string_view expected) {
  if (t.is(TokKind::Num)) return finite_number(t.num);
  if (t.is(TokKind::Param)) {
    VK_ASSIGN_OR_RETURN(const json::Value* v, param(t.param));
    if (!json::is_number(*v)) return SqlError(SqlError::ParamType{"number", t.param});
    return json::as_f64(*v);
  }
  return token_error(t, expected);
}

SqlResult<double> Parser::expect_num() { return num_from(take(), "number"); }

SqlResult<std::string> Parser::expect_str() {
  const Tok& t = take();
  if (t.is(TokKind::Str)) return t.text;
  if (t.is(TokKind::Param)) {
    VK_ASSIGN_OR_RETURN(const json::Value* v, param(t.param));
    if (!v->is_string()) return SqlError(SqlError::ParamType{"string", t.param});
    return v->get<std::string>();
  }
  return token_error(t, "string literal");
}

SqlResult<std::string> Parser::expect_ident() {
  const Tok& t = take();
  // Quoted names and keywords count as identifiers too, so a field may be called like a keyword.
  // For a keyword the text comes from kw_to_str, not from the statement, so the letter case typed
  // there is lost.
  if (t.is(TokKind::Ident) || t.is(TokKind::Str)) return t.text;
  if (t.is(TokKind::Kw)) return std::string(kw_to_str(t.kw));
  return token_error(t, "identifier");
}

// Fractions are cut off, not refused: 2.9 gives 2. Negative numbers fail, -0.5 included.
SqlResult<uint64_t> Parser::expect_usize() {
  VK_ASSIGN_OR_RETURN(double n, expect_num());
  if (std::isnan(n) || std::isinf(n) || n < 0) {
    std::string msg = "expected non-negative integer, got ";
    append_plain_f64(n, &msg);
    return SqlError::invalid_value(std::move(msg));
  }
  // 2^64 is the first value beyond the largest count.
  if (n >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(n);
}

SqlResult<json::Value> Parser::parse_value() {
  const Tok& cur = peek();
  // Only bare identifiers are looked at, so the quoted 'NOW' remains an ordinary string. An
  // identifier that is neither function falls through and is refused as a value.
  if (cur.is(TokKind::Ident)) {
    if (upper_equals(cur.text, "NOW")) {
      take();
      VK_RETURN_IF_ERROR(expect_lparen());
      VK_RETURN_IF_ERROR(expect_rparen());
      // The clock is read during parsing, so from here on NOW() is a plain number in the parsed
      // statement.
      return json::Value(now_ms());
    }
    if (upper_equals(cur.text, "ST_GEOMFROMGEOJSON")) {
      take();
      return parse_geojson();
    }
  }
  if (cur.is(TokKind::LBracket)) {
    // Components pass through 32-bit floats and are widened again, so 0.1 comes out as about
    // 0.100000001. parse_condition_value keeps the doubles instead.
    VK_ASSIGN_OR_RETURN(std::vector<float> vec, parse_f32_array());
    json::Value arr = json::Value::array();
    arr.get_ref<json::Value::array_t&>().reserve(vec.size());
    for (float f : vec) {
      if (std::isfinite(f)) {
        arr.push_back(static_cast<double>(f));
      } else {
        arr.push_back(nullptr);
      }
    }
    return arr;
  }
  const Tok& t = take();
  switch (t.kind) {
    case TokKind::Kw:
      if (t.kw == Kw::Null) return json::Value(nullptr);
      if (t.kw == Kw::True) return json::Value(true);
      if (t.kw == Kw::False) return json::Value(false);
      break;
    case TokKind::Str:
      return json::Value(t.text);
    case TokKind::Num: {
      VK_ASSIGN_OR_RETURN(double d, finite_number(t.num));
      return json::Value(d);
    }
    case TokKind::Param: {
      VK_ASSIGN_OR_RETURN(const json::Value* v, param(t.param));
      return *v;
    }
    default:
      break;
  }
  return token_error(t, "value");
}

SqlResult<json::Value> Parser::parse_geojson() {
  VK_RETURN_IF_ERROR(expect_lparen());
  // The text may also come from a string parameter, since expect_str resolves those.
  VK_ASSIGN_OR_RETURN(std::string text, expect_str());
  VK_RETURN_IF_ERROR(expect_rparen());
  auto parsed = json::parse(text);
  if (!parsed.ok()) {
    return SqlError::invalid_value("ST_GeomFromGeoJSON: invalid JSON: " + parsed.error().text());
  }
  if (!is_geojson_geometry(*parsed)) {
    return SqlError::invalid_value(
        "ST_GeomFromGeoJSON: not a valid GeoJSON geometry "
        "(must have \"type\" and \"coordinates\" or \"geometries\")");
  }
  return std::move(parsed).value();
}

SqlResult<FieldType> Parser::parse_type() {
  static constexpr std::pair<std::string_view, FieldType> kTypes[] = {
      {"TEXT", FieldType::kText},   {"INTEGER", FieldType::kInteger}, {"REAL", FieldType::kReal},
      {"TIMESTAMPTZ", FieldType::kTimestamptz}, {"GEO", FieldType::kGeo}, {"VECTOR", FieldType::kVector},
      {"JSON", FieldType::kJson},
  };
  VK_ASSIGN_OR_RETURN(std::string name, expect_ident());
  const std::string upper = to_upper(name);
  for (const auto& [word, type] : kTypes) {
    if (upper == word) return type;
  }
  // Type names match in either letter case, but the error repeats the word as it was written.
  return SqlError::expected(std::move(name), "TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON");
}

SqlResult<query::CmpOp> Parser::parse_cmp_op() {
  query::CmpOp op;
  switch (peek().kind) {
    case TokKind::Eq: op = query::CmpOp::Eq; break;
    case TokKind::Neq: op = query::CmpOp::Neq; break;
    case TokKind::Lt: op = query::CmpOp::Lt; break;
    case TokKind::Gt: op = query::CmpOp::Gt; break;
    case TokKind::Lte: op = query::CmpOp::Lte; break;
    case TokKind::Gte: op = query::CmpOp::Gte; break;
    case TokKind::Kw:
      // ILIKE is the only keyword accepted as an operator; the others fall through to the error.
      // `op` is set on each path that reaches take().
      if (peek().kw == Kw::ILike) {
        op = query::CmpOp::ILike;
        break;
      }
      [[fallthrough]];
    default:
      return SqlError::expected(peek().debug(), "comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)");
  }
  take();
  return op;
}

bool Parser::names_collection(const Tok& tok) {
  return tok.is(TokKind::Ident) || tok.is(TokKind::Str) || tok.is(TokKind::Kw);
}

SqlResult<std::string> Parser::expect_collection(std::string_view expected) {
  const Tok& t = peek();
  // Accepts the same token kinds as expect_ident but looks before taking, so a wrong token stays
  // current.
  if (!names_collection(t)) return token_error(t, expected);
  take();
  if (t.is(TokKind::Kw)) return std::string(kw_to_str(t.kw));
  return t.text;
}

// An empty optional stands for ALL. Quoted, the word is a string token and names a collection.
SqlResult<std::optional<std::string>> Parser::parse_source() {
  if (at_kw(Kw::All)) {
    take();
    return std::optional<std::string>();
  }
  VK_ASSIGN_OR_RETURN(std::string name, expect_collection("collection name or ALL"));
  return std::optional<std::string>(std::move(name));
}

// True means ascending, which is also the result when neither keyword is present.
bool Parser::parse_sort_dir() {
  if (eat_kw(Kw::Asc)) return true;
  return !eat_kw(Kw::Desc);
}

// Returns an empty string and consumes nothing when the token cannot be a key.
std::string Parser::read_path_key() {
  const Tok& t = peek();
  if (t.is(TokKind::Ident) || t.is(TokKind::Str)) return take().text;
  if (t.is(TokKind::Kw)) return std::string(kw_to_str(take().kw));
  return std::string();
}

// Hands each number to `add` as its written magnitude plus a flag for a preceding minus; `add`
// applies the sign and can stop the list with an error. Commas are skipped wherever they stand, so
// `[1 2]`, `[1,2]` and `[1,,2]` are equal. Parameters and strings inside the brackets are refused.
template <class Add>
SqlStatus Parser::parse_number_list(Add&& add) {
  VK_RETURN_IF_ERROR(expect_lbracket());
  for (;;) {
    const Tok& t = peek();
    switch (t.kind) {
      case TokKind::Num: {
        VK_ASSIGN_OR_RETURN(double d, finite_number(take().num));
        VK_RETURN_IF_ERROR(add(d, false));
        break;
      }
      case TokKind::Comma:
        take();
        break;
      case TokKind::RBracket:
        take();
        return {};
      case TokKind::Dash: {
        take();
        const Tok& n = take();
        if (!n.is(TokKind::Num)) return SqlError::expected(n.debug(), "number after -");
        VK_ASSIGN_OR_RETURN(double d, finite_number(n.num));
        VK_RETURN_IF_ERROR(add(d, true));
        break;
      }
      default:
        return SqlError::expected(t.debug(), "number or ]");
    }
  }
}

SqlResult<std::vector<float>> Parser::parse_f32_array() {
  std::vector<float> out;
  VK_RETURN_IF_ERROR(parse_number_list([&](double d, bool negative) -> SqlStatus {
    // The float range is symmetric, so checking the magnitude suffices and the sign can be applied
    // afterwards.
    VK_ASSIGN_OR_RETURN(float f, f32_component(d));
    out.push_back(negative ? -f : f);
    return {};
  }));
  return out;
}

// Differs from parse_value only for brackets, where the numbers keep full double precision instead
// of being rounded to 32-bit floats.
SqlResult<json::Value> Parser::parse_condition_value() {
  if (!at(TokKind::LBracket)) return parse_value();
  json::Value arr = json::Value::array();
  auto& items = arr.get_ref<json::Value::array_t&>();
  VK_RETURN_IF_ERROR(parse_number_list([&](double d, bool negative) -> SqlStatus {
    items.emplace_back(negative ? -d : d);
    return {};
  }));
  return arr;
}

SqlResult<std::vector<float>> Parser::parse_f32_array_or_param() {
  if (!at(TokKind::Param)) return parse_f32_array();
  // Kept because the error for a wrong kind needs the index after the token has been taken.
  const uint64_t index = take().param;
  VK_ASSIGN_OR_RETURN(const json::Value* v, param(index));
  const SqlError wrong_kind = SqlError::ParamType{"array of numbers", index};
  if (!v->is_array()) return wrong_kind;
  std::vector<float> out;
  out.reserve(v->size());
  for (const json::Value& e : *v) {
    // One element that is not a number spoils the whole parameter. An empty array is accepted and
    // gives an empty vector.
    if (!json::is_number(e)) return wrong_kind;
    const float f = to_f32(json::as_f64(e));
    if (!std::isfinite(f)) return wrong_kind;
    out.push_back(f);
  }
  return out;
}

// Coordinates are separated by a space, without a comma, and returned in written order, x first.
// The polygon functions return y first, so callers must not treat the two alike.
SqlResult<std::pair<double, double>> Parser::parse_point_literal() {
  VK_ASSIGN_OR_RETURN(std::string name, expect_ident());
  if (!upper_equals(name, "POINT")) return SqlError::expected(std::move(name), "POINT");
  VK_RETURN_IF_ERROR(expect_lparen());
  VK_ASSIGN_OR_RETURN(double x, expect_num());
  VK_ASSIGN_OR_RETURN(double y, expect_num());
  VK_RETURN_IF_ERROR(expect_rparen());
  return std::make_pair(x, y);
}

SqlResult<std::vector<std::pair<double, double>>> Parser::parse_polygon_literal() {
  VK_RETURN_IF_ERROR(expect_lparen());
  VK_RETURN_IF_ERROR(expect_lparen());
  std::vector<std::pair<double, double>> ring;
  for (;;) {
    VK_ASSIGN_OR_RETURN(double x, expect_num());
    VK_ASSIGN_OR_RETURN(double y, expect_num());
    // Swapped on purpose: the text has x before y, and callers unpack the pairs as latitude,
    // longitude. `((2 48, 3 49))` gives (48, 2), (49, 3). The ring is kept as written, with no
    // point added to close it.
    ring.emplace_back(y, x);
    if (!eat(TokKind::Comma)) break;
  }
  VK_RETURN_IF_ERROR(expect_rparen());
  VK_RETURN_IF_ERROR(expect_rparen());
  return ring;
}

SqlResult<std::vector<std::pair<double, double>>> Parser::parse_polygon_with_keyword() {
  VK_ASSIGN_OR_RETURN(std::string name, expect_ident());
  if (!upper_equals(name, "POLYGON")) return SqlError::expected(std::move(name), "POLYGON");
  return parse_polygon_literal();
}

// Encodes a path as one field name. `data->a->>b` becomes `__JP_TEXT__data__a__b`, and `data->a`
// becomes `__JP_OBJ__data__a`. Without an arrow the name is returned unchanged and gets no prefix.
std::string Parser::parse_json_path_tail(std::string base) {
  if (!at(TokKind::Arrow) && !at(TokKind::LongArrow)) return base;
  std::string parts = std::move(base);
  bool text_path = false;
  for (;;) {
    if (eat(TokKind::Arrow)) {
      parts.append("__").append(read_path_key());
    } else if (eat(TokKind::LongArrow)) {
      parts.append("__").append(read_path_key());
      text_path = true;
      // `->>` ends the path, so an arrow after it is left for the caller.
      break;
    } else {
      break;
    }
  }
  return (text_path ? "__JP_TEXT__" : "__JP_OBJ__") + parts;
}

}  // namespace velkora::sql
