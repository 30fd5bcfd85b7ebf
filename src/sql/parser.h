// The recursive-descent parser record shared by every statement grammar: the
// token list, the caller's `$n` parameter values and the current position,
// with the cursor operations grammar rules are built from and the literal
// forms several statements share.
//
// Grammar rules live in other files, as free functions taking a `Parser&` or
// as further members; everything they need is public here. Every operation
// returns its value or an SqlError; an error ends the statement, so nothing
// undoes a partial advance.
//
// Conventions:
// - A keyword is accepted wherever a name is expected, as its lower-case text.
// - expect_num, expect_str, expect_ident, expect_usize and parse_value move
//   past the token they judge even when they refuse it; expect_kw, the
//   expect_<token> operations, parse_cmp_op and parse_source move only on
//   success.
// - Errors on a token: UnexpectedEof when it is Eof, else Expected with the
//   token's debug form, except where noted.
// - Numeric literals that are not finite (over-long digit strings) are refused
//   with InvalidNumber wherever the cursor reads a number; grammar rules must
//   read Num tokens through expect_num, parse_value or finite_number.
#ifndef VELKORA_SQL_PARSER_H_
#define VELKORA_SQL_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plan/sql_error.h"
#include "sql/schema.h"
#include "sql/token.h"
#include "util/json.h"

namespace velkora::query {
enum class CmpOp : uint8_t;  // plan/expr.h
}  // namespace velkora::query

namespace velkora::sql {

class Parser;

// One level of a recursive grammar rule, left when the guard is destroyed.
// Obtained from Parser::nest().
class NestingGuard {
 public:
  NestingGuard() = default;
  NestingGuard(NestingGuard&& other) noexcept : depth_(std::exchange(other.depth_, nullptr)) {}
  NestingGuard& operator=(NestingGuard&& other) noexcept {
    if (this != &other) {
      leave();
      depth_ = std::exchange(other.depth_, nullptr);
    }
    return *this;
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  ~NestingGuard() { leave(); }

 private:
  friend class Parser;
  explicit NestingGuard(size_t* depth) : depth_(depth) {}
  void leave() {
    if (depth_ != nullptr) --*depth_;
    depth_ = nullptr;
  }

  size_t* depth_ = nullptr;
};

// Whether the token after the keyword MATCH, in a FROM, starts a graph
// pattern (`(`, or a word such as `shortest`); else `match` there is a
// collection name.
inline bool match_starts_pattern(const Tok& after) { return after.is(TokKind::LParen) || after.is(TokKind::Ident); }

class Parser {
 public:
  // Deepest nesting of recursive rules (parentheses, brackets, NOT, unary
  // minus, CASE, ...) a statement may use.
  static constexpr size_t kMaxNesting = 256;
  // Tokens past this count are freed away from the call.
  static constexpr size_t kReleaseLater = size_t{1} << 16;

  // `tokens` as produced by tokenize (an Eof is appended if missing);
  // `params` are the values of $1, $2, ...
  Parser(std::vector<Tok> tokens, std::vector<json::Value> params);
  // Frees many tokens on the release worker (util/release_later.h).
  ~Parser();

  // Guards point into the parser, so it stays where it was built.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  const std::vector<Tok>& tokens() const { return tokens_; }
  const std::vector<json::Value>& params() const { return params_; }
  size_t pos() const { return pos_; }

  // ---- Cursor ---------------------------------------------------------------------------------

  // The current token; Eof at the end.
  const Tok& peek() const { return tokens_[pos_]; }
  // The token `ahead` places after the current one, or the final Eof.
  const Tok& peek_at(size_t ahead) const {
    return ahead < tokens_.size() - pos_ ? tokens_[pos_ + ahead] : tokens_.back();
  }
  bool at(TokKind kind) const { return peek().kind == kind; }
  bool at_kw(Kw kw) const { return peek().is_kw(kw); }
  bool at_eof() const { return at(TokKind::Eof); }

  // A copy of the current token; moves by one unless at Eof.
  Tok advance();
  // Consumes the current token if it is of `kind` (or the keyword `kw`).
  bool eat(TokKind kind);
  bool eat_kw(Kw kw);

  // The error for a wrong `tok`: UnexpectedEof(expected) at Eof, else
  // Expected(tok.debug(), expected).
  static SqlError token_error(const Tok& tok, std::string_view expected);
  // token_error for the current token.
  SqlError error_here(std::string_view expected) const { return token_error(peek(), expected); }

  // Enters one level of recursion; past kMaxNesting levels fails with
  // InvalidValue "query nesting too deep (> 256 levels of
  // parentheses/brackets)". Hold the guard for the life of the level:
  //   VK_ASSIGN_OR_RETURN(auto level, p.nest());
  SqlResult<NestingGuard> nest();
  size_t depth() const { return depth_; }

  // After a complete statement: succeeds at Eof (';' is skipped by the
  // lexer), else Expected with the first leftover token and "end of statement".
  SqlStatus expect_end() const;

  // ---- Expecting tokens -----------------------------------------------------------------------

  // The keyword `kw`, else an error naming `expected`; moves only on success.
  SqlStatus expect_kw(Kw kw, std::string_view expected);
  SqlStatus expect_dot() { return expect_token(TokKind::Dot, "."); }
  SqlStatus expect_colon() { return expect_token(TokKind::Colon, ":"); }
  SqlStatus expect_comma() { return expect_token(TokKind::Comma, ","); }
  SqlStatus expect_lparen() { return expect_token(TokKind::LParen, "("); }
  SqlStatus expect_rparen() { return expect_token(TokKind::RParen, ")"); }
  SqlStatus expect_lbracket() { return expect_token(TokKind::LBracket, "["); }
  SqlStatus expect_rbracket() { return expect_token(TokKind::RBracket, "]"); }

  // A Num, or a Param bound to a JSON number ("number"). Consumes the token.
  SqlResult<double> expect_num();
  // A Str, or a Param bound to a JSON string ("string literal"). Consumes.
  SqlResult<std::string> expect_str();
  // An Ident or Str as its text, or a keyword as its lower-case text
  // ("identifier"). Consumes.
  SqlResult<std::string> expect_ident();
  // A number as expect_num, truncated toward zero and saturated at the
  // largest count. NaN, infinite or negative values fail with InvalidValue
  // "expected non-negative integer, got {n}". Consumes.
  SqlResult<uint64_t> expect_usize();

  // The value bound to `$index`; ParamOutOfRange beyond the supplied values,
  // InvalidNumber (with the number's text) for a list holding a number that
  // is not finite or beyond the 32-bit float range.
  SqlResult<const json::Value*> param(uint64_t index) const;
  // `num` if finite, else InvalidNumber "inf" / "-inf".
  static SqlResult<double> finite_number(double num);

  // ---- Literals ------------------------------------------------------------------------------

  // One literal as a JSON value: NULL, TRUE, FALSE, a string, a number (a JSON
  // float), `$n` (a copy of the caller's value), NOW() (the current time as a
  // JSON integer of milliseconds since the epoch), ST_GeomFromGeoJSON('...')
  // (the GeoJSON geometry object), or a vector literal (a JSON array of the
  // 32-bit elements widened; non-finite elements become null). Fails with
  // "value" on anything else.
  SqlResult<json::Value> parse_value();
  // The literal of a condition: as parse_value, but a list keeps its numbers
  // as written (64-bit floats), so that it compares by value with a stored
  // array; a list written as a value is a vector, of 32-bit elements.
  SqlResult<json::Value> parse_condition_value();

  // A column type name by expect_ident, in any case: TEXT, INTEGER, REAL,
  // TIMESTAMPTZ, GEO, VECTOR or JSON. Another name fails with Expected showing
  // the name as written.
  SqlResult<FieldType> parse_type();
  // = != <> < > <= >= or ILIKE as a CmpOp (consumed); "comparison operator
  // (=, !=, <>, <, >, <=, >=, ILIKE)" otherwise, Eof included, nothing consumed.
  SqlResult<query::CmpOp> parse_cmp_op();

  // A collection name, as every statement reads one: an Ident or a Str as
  // its text, or a keyword as its lower-case text (so a name INSERT takes,
  // bare or quoted, is taken everywhere). Fails with token_error(expected);
  // moves only on success.
  SqlResult<std::string> expect_collection(std::string_view expected = "identifier");
  // Whether expect_collection takes `tok`.
  static bool names_collection(const Tok& tok);
  // ALL (none) or a collection name by expect_collection; "collection name
  // or ALL". A collection named all is written quoted here. Moves only on
  // success.
  SqlResult<std::optional<std::string>> parse_source();
  // Optional ASC or DESC; true (ascending) unless DESC was consumed.
  bool parse_sort_dir();
  // An Ident's or Str's text or a keyword's lower-case text (consumed), else
  // the empty text (nothing consumed).
  std::string read_path_key();

  // `[` numbers `]`: commas optional, a `-` before a number negates it.
  // "number or ]" for anything else, "number after -" after a lone `-`;
  // InvalidNumber for a number beyond the 32-bit float range (one that
  // would round to infinity), as for one that is not finite.
  SqlResult<std::vector<float>> parse_f32_array();
  // A vector literal, or `$n` bound to a JSON array of numbers within the
  // 32-bit float range (ParamType "array of numbers" otherwise).
  SqlResult<std::vector<float>> parse_f32_array_or_param();
  // POINT(x y), the name in any case: (x, y) as written, longitude first.
  SqlResult<std::pair<double, double>> parse_point_literal();
  // ((x y, x y, ...)): the vertices as (y, x) pairs, latitude first.
  SqlResult<std::vector<std::pair<double, double>>> parse_polygon_literal();
  // POLYGON((x y, ...)), the name in any case.
  SqlResult<std::vector<std::pair<double, double>>> parse_polygon_with_keyword();

  // `base` followed by `-> key` steps and an optional final `->> key`:
  // "__JP_OBJ__base__k1__k2", or "__JP_TEXT__base__..." when the path ends in
  // ->>. Without an arrow `base` is returned unchanged. Never fails.
  std::string parse_json_path_tail(std::string base);

 private:
  SqlStatus expect_token(TokKind kind, std::string_view expected);
  // The current token, then moves past it (not past Eof).
  const Tok& take() {
    const Tok& t = tokens_[pos_];
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  SqlResult<double> num_from(const Tok& t, std::string_view expected);
  SqlResult<json::Value> parse_geojson();
  // The numbers of `[` ... `]` as parse_f32_array reads them, each given to
  // add(magnitude, negative) (a SqlStatus; its failure ends the list).
  template <class Add>
  SqlStatus parse_number_list(Add&& add);

  std::vector<Tok> tokens_;
  std::vector<json::Value> params_;
  size_t pos_ = 0;
  size_t depth_ = 0;
};

}  // namespace velkora::sql

#endif  // VELKORA_SQL_PARSER_H_
