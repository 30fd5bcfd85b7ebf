// Tokens of the SQL dialect: the token kinds, the keyword list, and the debug
// form by which a token is shown inside error messages ("Kw(From)",
// "Ident(\"age\")", "Num(5.0)", "Comma").
#ifndef VELKORA_SQL_TOKEN_H_
#define VELKORA_SQL_TOKEN_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/debug_str.h"
#include "util/utf8.h"

namespace velkora::sql {

// The 73 keywords, in declaration order. Any other word of the dialect (TABLES,
// EDGES, function names, ...) is an Ident that grammars recognise by text.
enum class Kw : uint8_t {
  Select, From, Where, And, Order, By, Asc, Desc, Limit, Offset, All, Between, In, Like, ILike, Null,
  True, False, Insert, Into, Values, Delete, Update, Set, Match, Return, Union, Create, Table, Index,
  On, Using, Primary, Key, With, VectorNear, Not, Or, Is, As, Count, Sum, Avg, Min, Max, Distinct,
  Group, Having, Show, Drop, If, Exists, Alter, Column, Rename, To, Add, Default, Reindex, Case, When,
  Then, Else, End, Explain, Analyze, Any, None_, Single, Begin, Commit, Rollback, Compact,
};

inline constexpr size_t kKeywordCount = 73;

// The keyword's lower-case text ("select", "vector_near"): what a keyword
// becomes where a name is expected.
std::string_view kw_to_str(Kw kw);
// The keyword's debug name ("Select", "ILike", "VectorNear", "None_").
std::string_view kw_debug_name(Kw kw);
// The keyword spelled `word` with ASCII letters in either case ("select",
// "Vector_Near"); none for any other word, including one with non-ASCII letters.
std::optional<Kw> keyword_from_word(std::string_view word);

// The 34 token kinds, in declaration order.
enum class TokKind : uint8_t {
  Kw,             // a keyword (payload: kw)
  Ident,          // a name that is not a keyword (payload: text)
  Str,            // a quoted string (payload: text)
  Num,            // a number (payload: num; may be infinite for an over-long digit string)
  Star,           // *
  Comma,          // ,
  Eq,             // =
  Neq,            // != or <>
  Gt,             // >
  Lt,             // <
  Gte,            // >=
  Lte,            // <=
  LParen,         // (
  RParen,         // )
  LBrace,         // {
  RBrace,         // }
  Arrow,          // ->
  LongArrow,      // ->>
  BackArrow,      // <-
  Colon,          // :
  LBracket,       // [
  RBracket,       // ]
  Dot,            // .
  DotDot,         // ..
  Dash,           // - not followed by > or a digit
  Plus,           // +
  Slash,          // /
  VecCosineOp,    // <=>
  VecL2Op,        // <->
  VecDotOp,       // <#>
  VecL1Op,        // <+>
  ArrayContains,  // @>
  Param,          // $n (payload: param, 1 or more)
  Eof,            // end of text; always the last token
};

inline constexpr size_t kTokKindCount = 34;

// The kind's name as shown in debug forms ("LParen", "Eof").
std::string_view tok_kind_name(TokKind kind);

// One token. Only the payload field of its kind is meaningful. Tokens own
// their text and are copied freely.
struct Tok {
  TokKind kind = TokKind::Eof;
  Kw kw = Kw::Select;  // Kw
  double num = 0;      // Num
  uint64_t param = 0;  // Param
  std::string text;    // Ident, Str

  Tok() = default;
  explicit Tok(TokKind k) : kind(k) {}

  static Tok keyword(Kw k) {
    Tok t(TokKind::Kw);
    t.kw = k;
    return t;
  }
  static Tok ident(std::string s) {
    Tok t(TokKind::Ident);
    t.text = std::move(s);
    return t;
  }
  static Tok str(std::string s) {
    Tok t(TokKind::Str);
    t.text = std::move(s);
    return t;
  }
  static Tok number(double d) {
    Tok t(TokKind::Num);
    t.num = d;
    return t;
  }
  static Tok parameter(uint64_t index) {
    Tok t(TokKind::Param);
    t.param = index;
    return t;
  }

  bool is(TokKind k) const { return kind == k; }
  bool is_kw(Kw k) const { return kind == TokKind::Kw && kw == k; }

  // The debug form: the kind's name, followed for kinds with a payload by the
  // payload's debug text in parentheses: Kw(From), Ident("a\"b"), Str(""),
  // Num(5.0), Num(1e16), Num(-inf), Param(2).
  std::string debug() const;

  // Equal kind and payload (tests).
  friend bool operator==(const Tok& a, const Tok& b);
};

// Debug text of a string (the payload of Ident and Str): the shared debug
// form of a text, double-quoted and escaped.
using velkora::append_debug_str;
// Debug text of a 64-bit float: the shortest digits that read back exactly,
// with at least one digit after the point in plain notation (5.0, -2.5, 0.001);
// exponent notation for magnitudes of 1e16 or more or below 1e-4 (1e16,
// 1.5e-5); inf, -inf and NaN.
void append_debug_f64(double d, std::string* out);
// Plain text of a 64-bit float: the shortest digits that read back exactly,
// never in exponent notation and without a point for integral values (-1,
// -2.5, 0.0001, -inf).
void append_plain_f64(double d, std::string* out);

// Decodes the code point at the start of `s` (not empty); see util/utf8.h.
using velkora::next_code_point;

// ---- Name matching ------------------------------------------------------------------------------
//
// Function, type and literal names are matched by their full Unicode
// upper-case form (root locale): "now", "Now" and "NOW" all read as NOW, and
// so may names whose non-ASCII letters upper-case into ASCII ones.

// The full Unicode upper-case form of a UTF-8 text ("straße" gives
// "STRASSE"); ill-formed bytes are kept as they are.
std::string to_upper(std::string_view s);
// Whether the upper-case form of `name` equals `upper` (given in upper case).
bool upper_equals(std::string_view name, std::string_view upper);

}  // namespace velkora::sql

#endif  // VELKORA_SQL_TOKEN_H_
