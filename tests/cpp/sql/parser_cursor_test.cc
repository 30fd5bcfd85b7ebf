/*
 * Checks the statement parser's low-level reading steps: the token cursor, the typed readers built
 * on it, and the nesting counter. Input takes one path: lex_ok turns text into tokens, parser()
 * pairs them with the parameter values, one operation runs, and error_of flattens its outcome into
 * a string that tables can compare. Most tests also look at the cursor position, since some
 * operations consume a token they refuse and others leave it in place. The last section drives
 * random operations over damaged statements and random words, checking rules that must hold
 * whatever the input is. Those runs draw from generators with fixed seeds, so the order of draws
 * is part of what makes them repeatable.
 */
#include "sql/parser.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plan/expr.h"
#include "sql/lexer.h"
#include "util/clock.h"

namespace velkora::sql {
namespace {

using json::Value;

// A lexing failure is recorded without stopping the test, and an empty list comes back. The Parser
// built from it still has an Eof token, so the calls that follow stay usable. The error is read
// only on failure, because the streamed text is not evaluated when the check passes.
std::vector<Tok> lex_ok(std::string_view text) {
  auto toks = tokenize(text);
  EXPECT_TRUE(toks.ok()) << text << ": " << toks.error().message();
  return toks.ok() ? std::move(toks).value() : std::vector<Tok>{};
}

// Many callers pass a temporary string that is gone once this returns, so tokens must own their
// text and not point back into the input.
Parser parser(std::string_view text, std::vector<Value> params = {}) {
  return Parser(lex_ok(text), std::move(params));
}

// Maps success to "ok" and failure to its message, so a table row holds one expected string for
// both outcomes. Rows that succeed still need a separate check of the value.
template <class T>
std::string error_of(const SqlResult<T>& r) {
  return r.ok() ? "ok" : r.error().message();
}
// Overload for operations that return no value.
std::string error_of(const SqlStatus& s) { return s.ok() ? "ok" : s.error().message(); }

// The lexer accepts this as a number, or lex_ok would fail. The refusal comes from the parser's
// readers, which print the value as `inf`.
const std::string kInf(400, '9');  // too long for a finite double

// ---- Cursor ------------------------------------------------------------------------------------

TEST(ParserCursorTest, AdvanceStopsAtEof) {
  // One word gives two tokens, Ident at position 0 and Eof at position 1. Advancing on Eof returns
  // it again and leaves the position at 1.
  Parser p = parser("a");
  EXPECT_EQ(p.advance(), Tok::ident("a"));
  EXPECT_EQ(p.pos(), 1u);
  EXPECT_EQ(p.advance().kind, TokKind::Eof);
  EXPECT_EQ(p.advance().kind, TokKind::Eof);
  EXPECT_EQ(p.pos(), 1u);
  // Looking past the end yields Eof too, so callers may look ahead without checking how many
  // tokens remain.
  EXPECT_EQ(p.peek_at(5).kind, TokKind::Eof);

  Parser empty(std::vector<Tok>{}, {});  // a list without Eof still gets one
  EXPECT_TRUE(empty.at_eof());
  EXPECT_EQ(empty.advance().kind, TokKind::Eof);
}

TEST(ParserCursorTest, ExpectTokenOperations) {
  struct Case {
    // A pointer to member lets one loop run the same three checks on seven functions; a new
    // punctuation function needs only a new row.
    SqlStatus (Parser::*op)();
    const char* good;
    const char* wrong_message;  // on a Comma (on a Dot for expect_comma)
    const char* eof_message;
  };
  const Case cases[] = {
      {&Parser::expect_dot, ".", "expected ., got `Comma`", "unexpected end of input, expected ."},
      {&Parser::expect_colon, ":", "expected :, got `Comma`", "unexpected end of input, expected :"},
      {&Parser::expect_comma, ",", "expected ,, got `Dot`", "unexpected end of input, expected ,"},
      {&Parser::expect_lparen, "(", "expected (, got `Comma`", "unexpected end of input, expected ("},
      {&Parser::expect_rparen, ")", "expected ), got `Comma`", "unexpected end of input, expected )"},
      {&Parser::expect_lbracket, "[", "expected [, got `Comma`", "unexpected end of input, expected ["},
      {&Parser::expect_rbracket, "]", "expected ], got `Comma`", "unexpected end of input, expected ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.good);
    Parser ok = parser(std::string(c.good) + " x");
    EXPECT_EQ(error_of((ok.*c.op)()), "ok");
    // Only the punctuation itself is consumed; the x after it is left for the next call.
    EXPECT_EQ(ok.pos(), 1u);

    // The wrong token is a comma except for expect_comma, where a comma would be right, so a dot
    // stands in. Wrapping one side in std::string makes this compare characters and not pointers.
    Parser wrong = parser(c.good == std::string(",") ? ". x" : ", x");
    EXPECT_EQ(error_of((wrong.*c.op)()), c.wrong_message);
    EXPECT_EQ(wrong.pos(), 0u);  // no advance on failure

    Parser eof = parser("");
    SqlStatus st = (eof.*c.op)();
    EXPECT_EQ(error_of(st), c.eof_message);
    // Running out of input has its own error kind, apart from Expected, so a caller can tell a
    // cut-off statement from a wrong token.
    EXPECT_EQ(st.error().kind(), SqlError::Kind::UnexpectedEof);
  }
}

// Keywords match in either case. The third call fails on WHERE and leaves the position at 2, so
// the test has to advance by itself to reach the end of the input.
TEST(ParserCursorTest, ExpectKeyword) {
  Parser p = parser("FROM from WHERE");
  EXPECT_EQ(error_of(p.expect_kw(Kw::From, "FROM")), "ok");
  EXPECT_EQ(error_of(p.expect_kw(Kw::From, "FROM")), "ok");
  EXPECT_EQ(error_of(p.expect_kw(Kw::From, "FROM")), "expected FROM, got `Kw(Where)`");
  EXPECT_EQ(p.pos(), 2u);
  p.advance();
  EXPECT_EQ(error_of(p.expect_kw(Kw::From, "FROM")), "unexpected end of input, expected FROM");
}

TEST(ParserCursorTest, PeekAndEat) {
  Parser p = parser("a , SELECT");
  EXPECT_TRUE(p.at(TokKind::Ident));
  // The offset counts from the current position: with the cursor on `a`, 1 is the comma and 2 is
  // SELECT.
  EXPECT_EQ(p.peek_at(2), Tok::keyword(Kw::Select));
  // A refused eat changes nothing, which is why the next line can still take the Ident.
  EXPECT_FALSE(p.eat(TokKind::Comma));
  EXPECT_TRUE(p.eat(TokKind::Ident));
  EXPECT_TRUE(p.eat(TokKind::Comma));
  EXPECT_FALSE(p.eat_kw(Kw::From));
  EXPECT_TRUE(p.eat_kw(Kw::Select));
  EXPECT_TRUE(p.at_eof());
  EXPECT_TRUE(p.eat(TokKind::Eof));  // the position stays on Eof
  EXPECT_EQ(p.pos(), 3u);
}

// An end of statement is the end of input with or without semicolons before it; " ; ;" passes. The
// check looks past semicolons before judging, so a second statement is refused by its first token.
TEST(ParserCursorTest, EndOfStatement) {
  EXPECT_EQ(error_of(parser("").expect_end()), "ok");
  EXPECT_EQ(error_of(parser(" ; ;").expect_end()), "ok");
  Parser p = parser("a b; SELECT 1");
  p.advance();
  SqlStatus st = p.expect_end();
  EXPECT_EQ(error_of(st), "expected end of statement, got `Ident(\"b\")`");
  EXPECT_EQ(st.error().kind(), SqlError::Kind::Expected);
  // Steps over `b`, leaving the cursor on the semicolon. The next error names SELECT, not the
  // semicolon.
  p.advance();
  EXPECT_EQ(error_of(p.expect_end()), "expected end of statement, got `Kw(Select)`");
}

// A recursive rule over parentheses, the way grammar rules use the counter.
SqlStatus parse_parens(Parser& p) {
  // Finding no parenthesis is success without consuming anything, and this is what ends the
  // recursion.
  if (!p.eat(TokKind::LParen)) return {};
  // The guard must have a name: it holds its level until this function returns, through the inner
  // call and the closing parenthesis. An unnamed one would give the level back at once and the
  // limit would never be reached. If nest() refuses, the macro returns its error before going
  // deeper.
  VK_ASSIGN_OR_RETURN(NestingGuard level, p.nest());
  VK_RETURN_IF_ERROR(parse_parens(p));
  return p.expect_rparen();
}

// Pins the limit from both sides: 256 nested parentheses pass and the 257th is refused. The number
// is also written out in the message, so changing the limit means changing this test.
TEST(ParserCursorTest, NestingLimit) {
  for (size_t n : {1u, 255u, 256u}) {
    Parser p = parser(std::string(n, '(') + std::string(n, ')'));
    EXPECT_EQ(error_of(parse_parens(p)), "ok") << n;
    EXPECT_EQ(p.depth(), 0u);
  }
  const char* too_deep = "invalid value: query nesting too deep (> 256 levels of parentheses/brackets)";
  Parser p = parser(std::string(257, '(') + std::string(257, ')'));
  SqlStatus st = parse_parens(p);
  EXPECT_EQ(error_of(st), too_deep);
  EXPECT_EQ(st.error().kind(), SqlError::Kind::InvalidValue);
  EXPECT_EQ(p.depth(), 0u);  // every level left on the way out
  // Deep input fails at the limit instead of exhausting the stack.
  Parser deep = parser(std::string(200000, '('));
  // No closing parenthesis is present, yet the error is about depth: the 257th opening one fails
  // before the missing ones could matter.
  EXPECT_EQ(error_of(parse_parens(deep)), too_deep);
}

// A level belongs to exactly one guard at a time. Moving a guard hands the level over without
// changing the count, and a guard that was moved from releases nothing.
TEST(ParserCursorTest, NestingGuardsMoveAndRelease) {
  Parser p = parser("");
  {
    auto a = p.nest();
    ASSERT_TRUE(a.ok());
    NestingGuard moved = std::move(a).value();
    EXPECT_EQ(p.depth(), 1u);
    // A default guard holds no level, so assigning to it has nothing to release and the depth
    // stays at 1.
    NestingGuard other;
    other = std::move(moved);
    EXPECT_EQ(p.depth(), 1u);
    // The result is never unwrapped, but it owns the guard and so keeps the second level until the
    // scope ends.
    auto b = p.nest();
    EXPECT_EQ(p.depth(), 2u);
  }
  // Four objects have gone out of scope by now but only two levels were held; a second release
  // from a moved-from guard would take this count below zero and wrap it.
  EXPECT_EQ(p.depth(), 0u);
  std::vector<NestingGuard> levels;
  // The vector relocates its guards as it grows, which must not change the depth either.
  for (size_t i = 0; i < Parser::kMaxNesting; ++i) levels.push_back(std::move(p.nest()).value());
  EXPECT_FALSE(p.nest().ok());
  // Frees one level, so exactly one more nest() can succeed.
  levels.pop_back();
  EXPECT_TRUE(p.nest().ok());  // released again at once
  levels.clear();
  EXPECT_EQ(p.depth(), 0u);
}

// ---- Numbers, strings, names -------------------------------------------------------------------

TEST(ParserCursorTest, ExpectNum) {
  struct Case {
    std::string text;
    std::vector<Value> params;
    double value;  // when message is "ok"
    std::string message;
    // Rows that leave this out expect a wrong token; rows with message "ok" never have it checked.
    SqlError::Kind kind = SqlError::Kind::Expected;
  };
  // A minus joined to the digits is part of the number token, while "- 5" starts with a Dash and
  // is refused. Parameters count from 1 and must hold a JSON number: the string "5" is not
  // converted. The largest unsigned 64-bit value passes but rounds to 2^64 as a double, as the
  // expected literal does.
  const Case cases[] = {
      {"5", {}, 5, "ok"},
      {"-2.5", {}, -2.5, "ok"},
      {"$1", {Value(7)}, 7, "ok"},
      {"$1", {Value(18446744073709551615ull)}, 18446744073709551615.0, "ok"},
      {"$2", {Value(1), Value(-3)}, -3, "ok"},
      {"$1", {Value(0.25)}, 0.25, "ok"},
      {"'x'", {}, 0, "expected number, got `Str(\"x\")`"},
      {"- 5", {}, 0, "expected number, got `Dash`"},
      {"", {}, 0, "unexpected end of input, expected number", SqlError::Kind::UnexpectedEof},
      {"$2", {Value(1), Value("5")}, 0, "parameter $2: expected number", SqlError::Kind::ParamType},
      {"$1", {Value(nullptr)}, 0, "parameter $1: expected number", SqlError::Kind::ParamType},
      {"$3", {Value(1), Value(2)}, 0, "parameter $3 out of range (only 2 parameter(s) provided)",
       SqlError::Kind::ParamOutOfRange},
      {"$1", {}, 0, "parameter $1 out of range (only 0 parameter(s) provided)", SqlError::Kind::ParamOutOfRange},
      {kInf, {}, 0, "invalid number: `inf`", SqlError::Kind::InvalidNumber},
      {"-" + kInf, {}, 0, "invalid number: `-inf`", SqlError::Kind::InvalidNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    // The trailing x puts a real token after the number, so the position check below shows that
    // just one token was consumed. The empty text must stay empty, or x would hide the
    // end-of-input case.
    Parser p = parser(c.text.empty() ? c.text : c.text + " x", c.params);
    auto r = p.expect_num();
    EXPECT_EQ(error_of(r), c.message);
    if (r.ok()) {
      EXPECT_EQ(*r, c.value);
    }
    if (!r.ok()) {
      EXPECT_EQ(r.error().kind(), c.kind);
    }
    // The token is consumed before it is judged.
    if (!c.text.empty()) {
      EXPECT_EQ(p.pos(), 1u);
    }
  }
}

TEST(ParserCursorTest, ExpectStrAndIdent) {
  // Also shows that a refused token is consumed: the fourth call rejects `abc`, and the fifth
  // already finds the end of the input.
  Parser p = parser("'abc' $1 $2 abc", {Value("x'; DROP TABLE t; --"), Value(5)});
  EXPECT_EQ(*p.expect_str(), "abc");
  EXPECT_EQ(*p.expect_str(), "x'; DROP TABLE t; --");  // a parameter stays one string
  EXPECT_EQ(error_of(p.expect_str()), "parameter $2: expected string");
  EXPECT_EQ(error_of(p.expect_str()), "expected string literal, got `Ident(\"abc\")`");
  EXPECT_EQ(error_of(p.expect_str()), "unexpected end of input, expected string literal");

  // COUNT and Vector_Near come back in lower case, whereas the unknown word PT in the point test
  // keeps its case. A quoted string serves as a name unchanged, spaces included, but a parameter
  // cannot stand for a name.
  Parser q = parser("COUNT 'x y' name Vector_Near 5 $1");
  EXPECT_EQ(*q.expect_ident(), "count");
  EXPECT_EQ(*q.expect_ident(), "x y");
  EXPECT_EQ(*q.expect_ident(), "name");
  EXPECT_EQ(*q.expect_ident(), "vector_near");
  EXPECT_EQ(error_of(q.expect_ident()), "expected identifier, got `Num(5.0)`");
  EXPECT_EQ(error_of(q.expect_ident()), "expected identifier, got `Param(1)`");
  EXPECT_EQ(error_of(q.expect_ident()), "unexpected end of input, expected identifier");
}

// The number is read as a double and then cut to an unsigned integer, which explains the odd rows.
// 10.7 becomes 10; 9007199254740993 is 2^53 + 1, which a double cannot hold, so it becomes 2^53;
// 1e30 is capped at the 64-bit maximum. The sign is tested before the fraction is dropped, so
// -1e-7 is refused although it would cut to 0, while -0 passes.
TEST(ParserCursorTest, ExpectUsize) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    std::vector<Value> params;
    uint64_t value;
    std::string message;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // An infinite literal and an infinite parameter fail at different steps: the literal as an
  // invalid number, the parameter only later as not a non-negative integer.
  const Case cases[] = {
      {"10.7", {}, 10, "ok"},
      {"2.9", {}, 2, "ok"},
      {"0", {}, 0, "ok"},
      {"-0", {}, 0, "ok"},
      {"9007199254740993", {}, 9007199254740992ull, "ok"},
      {"18446744073709551615", {}, max, "ok"},
      {"$1", {Value(1e30)}, max, "ok"},
      {"$1", {Value(42)}, 42, "ok"},
      {"-1", {}, 0, "invalid value: expected non-negative integer, got -1"},
      {"-2.5", {}, 0, "invalid value: expected non-negative integer, got -2.5"},
      {"$1", {Value(-inf)}, 0, "invalid value: expected non-negative integer, got -inf"},
      {"$1", {Value(inf)}, 0, "invalid value: expected non-negative integer, got inf"},
      {"$1", {Value(std::nan(""))}, 0, "invalid value: expected non-negative integer, got NaN"},
      {"$1", {Value(-1e-7)}, 0, "invalid value: expected non-negative integer, got -0.0000001"},
      {"x", {}, 0, "expected number, got `Ident(\"x\")`"},
      {kInf, {}, 0, "invalid number: `inf`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    Parser p = parser(c.text, c.params);
    auto r = p.expect_usize();
    EXPECT_EQ(error_of(r), c.message);
    if (r.ok()) {
      EXPECT_EQ(*r, c.value);
    }
  }
}

// ---- Values -------------------------------------------------------------------------------------

TEST(ParserCursorTest, ParseValue) {
  struct Case {
    std::string text;
    std::vector<Value> params;
    Value value;  // when message is "ok"
    std::string message;
    // Tokens consumed, failures included. `[1, -2.5, 3]` takes seven, commas and brackets counted.
    // NOW without a parenthesis stops at 1, because the failed check for the parenthesis leaves
    // the next token alone.
    size_t pos_after = 1;
  };
  const Value object = Value::parse(R"({"a":[1,2],"b":null})");
  // List elements pass through a 32-bit float, so 0.1 comes back as 0.10000000149011612, while a
  // lone 0.1 keeps 64 bits. Commas between elements may be left out. Two quotes side by side end
  // one string and start another, so the row with `it` reads the first string and stops at
  // position 1. A parameter is returned whole, objects included.
  const Case cases[] = {
      {"NULL", {}, Value(nullptr), "ok"},
      {"true", {}, Value(true), "ok"},
      {"False", {}, Value(false), "ok"},
      {"'it''s'", {}, Value("it"), "ok"},
      {"\"x\"", {}, Value("x"), "ok"},
      {"5", {}, Value(5.0), "ok"},
      {"-5", {}, Value(-5.0), "ok"},
      {"0.1", {}, Value(0.1), "ok"},
      {"$1", {object}, object, "ok"},
      {"$1", {Value(7)}, Value(7), "ok"},
      {"$1", {Value("SELECT 1")}, Value("SELECT 1"), "ok"},
      {"[1, -2.5, 3]", {}, Value::parse("[1.0,-2.5,3.0]"), "ok", 7},
      {"[1 2 3]", {}, Value::parse("[1.0,2.0,3.0]"), "ok", 5},
      {"[]", {}, Value::array(), "ok", 2},
      {"[0.1]", {}, Value::parse("[0.10000000149011612]"), "ok", 3},
      // Beyond the 32-bit float range: refused like a number that is not finite.
      {"[1" + std::string(40, '0') + "]", {}, Value(), "invalid number: `1" + std::string(40, '0') + "`", 2},
      {"- 5", {}, Value(), "expected value, got `Dash`"},
      {"{}", {}, Value(), "expected value, got `LBrace`"},
      {"SELECT", {}, Value(), "expected value, got `Kw(Select)`"},
      {"name", {}, Value(), "expected value, got `Ident(\"name\")`"},
      {"", {}, Value(), "unexpected end of input, expected value", 0},
      {"$2", {Value(1)}, Value(), "parameter $2 out of range (only 1 parameter(s) provided)"},
      {kInf, {}, Value(), "invalid number: `inf`"},
      {"-" + kInf, {}, Value(), "invalid number: `-inf`"},
      {"[1, " + kInf + "]", {}, Value(), "invalid number: `inf`", 4},
      {"NOW", {}, Value(), "unexpected end of input, expected (", 1},
      {"NOW x", {}, Value(), "expected (, got `Ident(\"x\")`", 1},
      {"now(", {}, Value(), "unexpected end of input, expected )", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    Parser p = parser(c.text, c.params);
    auto r = p.parse_value();
    EXPECT_EQ(error_of(r), c.message);
    EXPECT_EQ(p.pos(), c.pos_after);
    // On failure there is no value to compare; message and position have been checked by now.
    if (!r.ok()) continue;
    EXPECT_EQ(*r, c.value);
    // Checked apart from equality, so that an integer where a float belongs is caught even if the
    // two compare equal.
    EXPECT_EQ(r->type(), c.value.type());  // 5 is the float 5.0, a parameter keeps its kind
    if (r->is_array()) {
      // The type of the list says nothing about its elements, so they are looked at one by one:
      // `[1 2 3]` must hold floats although no decimal point is written.
      for (const Value& e : *r) EXPECT_TRUE(e.is_null() || e.is_number_float());
    }
  }
}

// A condition's literal: a list keeps the numbers as written (64-bit), where
// parse_value reads it as a vector of 32-bit elements; anything else as
// parse_value reads it.
TEST(ParserCursorTest, ParseConditionValue) {
  struct Case {
    std::string text;
    Value value;
    std::string message;
  };
  // 1e40 is above the 32-bit float maximum of about 3.4e38 but well inside the 64-bit range. It is
  // accepted here, while the same list is refused in the ParseValue table.
  const std::string big = "1" + std::string(40, '0');
  // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold; a detour through 32
  // bits would turn it into 16777216. Commas stay optional, and a quoted '[0.1]' remains a string.
  const Case cases[] = {
      {"[0.1]", Value::parse("[0.1]"), "ok"},
      {"[-0.3 2, 16777217]", Value::parse("[-0.3, 2.0, 16777217.0]"), "ok"},
      {"[]", Value::array(), "ok"},
      {"[" + big + "]", Value::parse("[1e40]"), "ok"},
      {"0.1", Value(0.1), "ok"},
      {"'[0.1]'", Value("[0.1]"), "ok"},
      {"[1, 'a']", Value(), "expected number or ], got `Str(\"a\")`"},
      {"[1, -x]", Value(), "expected number after -, got `Ident(\"x\")`"},
      {"[" + kInf + "]", Value(), "invalid number: `inf`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p = parser(c.text);
    auto r = p.parse_condition_value();
    EXPECT_EQ(error_of(r), c.message);
    if (!r.ok()) continue;
    EXPECT_EQ(*r, c.value);
    EXPECT_TRUE(p.at_eof());
  }
  // The same list as a value is a vector of 32-bit elements.
  EXPECT_EQ(*parser("[0.1]").parse_value(), Value::parse("[0.10000000149011612]"));
}

// The clock is replaced for the whole process, so the fixed time must be set before parsing and
// removed before the last check.
TEST(ParserCursorTest, NowIsAnIntegerOfMilliseconds) {
  set_clock_for_testing([] { return int64_t{1700000000123}; });
  for (const char* text : {"NOW()", "now ( )", "Now()"}) {
    Parser p = parser(text);
    auto r = p.parse_value();
    ASSERT_TRUE(r.ok()) << text;
    // Unlike a written number, which becomes a float, the time is an integer and so keeps its
    // milliseconds exactly.
    EXPECT_TRUE(r->is_number_integer());
    EXPECT_EQ(r->get<int64_t>(), 1700000000123);
    EXPECT_TRUE(p.at_eof());
  }
  // Passing null brings the real clock back, for the check below and for tests that run later.
  set_clock_for_testing(nullptr);
  auto r = parser("NOW()").parse_value();
  // A lower bound in milliseconds. A clock reporting seconds would give a value about a thousand
  // times smaller and fail here.
  EXPECT_GT(r->get<int64_t>(), int64_t{1600000000000});
}

TEST(ParserCursorTest, GeoJsonLiteral) {
  const std::string point = R"({"type":"Point","coordinates":[1.5,2]})";
  const std::string collection = R"({"type":"GeometryCollection","geometries":[]})";
  const char* not_geometry =
      "invalid value: ST_GeomFromGeoJSON: not a valid GeoJSON geometry "
      "(must have \"type\" and \"coordinates\" or \"geometries\")";
  struct Case {
    std::string text;
    std::vector<Value> params;
    std::string message;
    std::string value;
  };
  // The text must be an object with "type" and one of "coordinates" or "geometries"; having only
  // one half, or being a list or a plain string, is not enough. An empty geometries list is
  // accepted. The row with '{}' and no closing parenthesis reports the parenthesis, so the call's
  // syntax is completed before its text is judged.
  const Case cases[] = {
      {"ST_GeomFromGeoJSON('" + point + "')", {}, "ok", point},
      {"st_geomfromgeojson('" + collection + "')", {}, "ok", collection},
      {"ST_GEOMFROMGEOJSON($1)", {Value(point)}, "ok", point},
      {R"(ST_GeomFromGeoJSON('{"type":"Point"}'))", {}, not_geometry, ""},
      {R"(ST_GeomFromGeoJSON('{"coordinates":[1,2]}'))", {}, not_geometry, ""},
      {R"(ST_GeomFromGeoJSON('[1,2]'))", {}, not_geometry, ""},
      {"ST_GeomFromGeoJSON('\"type\"')", {}, not_geometry, ""},
      {"ST_GeomFromGeoJSON($1)", {Value(5)}, "parameter $1: expected string", ""},
      {"ST_GeomFromGeoJSON('{}'", {}, "unexpected end of input, expected )", ""},
      {"ST_GeomFromGeoJSON 'x'", {}, "expected (, got `Str(\"x\")`", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parser(c.text, c.params).parse_value();
    EXPECT_EQ(error_of(r), c.message);
    if (r.ok()) {
      // Compares parsed JSON, so spacing and key order in the result do not matter.
      EXPECT_EQ(*r, Value::parse(c.value));
    }
  }
  // Text that is not JSON: the reader's own error text follows the prefix.
  for (std::string bad : {"{\"type\":", "not json", "{\"type\":1} x"}) {
    // Sent as a parameter, so the lexer never sees the broken text and the error can only come
    // from the JSON step.
    auto r = parser("ST_GeomFromGeoJSON($1)", {Value(bad)}).parse_value();
    // The expected wording is taken from the JSON reader itself, so rewording its errors does not
    // break this test.
    auto reader = json::parse(bad);
    ASSERT_FALSE(reader.ok());
    EXPECT_EQ(error_of(r), "invalid value: ST_GeomFromGeoJSON: invalid JSON: " + reader.error().text());
  }
}

// ---- Operators, sources, keys -------------------------------------------------------------------

TEST(ParserCursorTest, ParseType) {
  struct Case {
    const char* text;
    FieldType type;
  };
  // Type names match in either case and as a whole: "texts" below is refused although it begins
  // with a known name.
  const Case cases[] = {
      {"TEXT", FieldType::kText},   {"integer", FieldType::kInteger},         {"Real", FieldType::kReal},
      {"timestamptz", FieldType::kTimestamptz}, {"GEO", FieldType::kGeo}, {"vector", FieldType::kVector},
      {"'json'", FieldType::kJson},  // a quoted name is a name
      {"j\xC5\xBFon", FieldType::kJson},  // long s upper-cases to S
  };
  for (const Case& c : cases) {
    auto r = parser(c.text).parse_type();
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.type) << c.text;
  }
  // Unknown names are quoted back as they were written, not in the upper case used for matching. A
  // token that cannot be a name fails earlier, with the error for identifiers.
  const std::string expected = "expected TEXT, INTEGER, REAL, TIMESTAMPTZ, GEO, VECTOR, or JSON, got ";
  EXPECT_EQ(error_of(parser("varchar").parse_type()), expected + "`varchar`");
  EXPECT_EQ(error_of(parser("'Big Int'").parse_type()), expected + "`Big Int`");
  EXPECT_EQ(error_of(parser("texts").parse_type()), expected + "`texts`");
  EXPECT_EQ(error_of(parser("5").parse_type()), "expected identifier, got `Num(5.0)`");
  EXPECT_EQ(error_of(parser("").parse_type()), "unexpected end of input, expected identifier");
}

// Both != and <> give the same operator, so later stages have one inequality to handle.
TEST(ParserCursorTest, ParseCmpOp) {
  struct Case {
    const char* text;
    query::CmpOp op;
  };
  const Case cases[] = {
      {"=", query::CmpOp::Eq},   {"!=", query::CmpOp::Neq}, {"<>", query::CmpOp::Neq},
      {"<", query::CmpOp::Lt},   {">", query::CmpOp::Gt},   {"<=", query::CmpOp::Lte},
      {">=", query::CmpOp::Gte}, {"ILIKE", query::CmpOp::ILike}, {"ilike", query::CmpOp::ILike},
  };
  for (const Case& c : cases) {
    Parser p = parser(c.text);
    auto r = p.parse_cmp_op();
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.op) << c.text;
    EXPECT_TRUE(p.at_eof());
  }
  // End of input is reported here as got `Eof`, not with the "unexpected end of input" wording of
  // the expect functions. LIKE is refused though it is a keyword, and <=> arrives as one token, so
  // it is not taken for <= followed by >.
  const char* expected = "comparison operator (=, !=, <>, <, >, <=, >=, ILIKE)";
  for (const auto& [text, got] : std::vector<std::pair<const char*, const char*>>{
           {"LIKE", "Kw(Like)"}, {"<=>", "VecCosineOp"}, {"", "Eof"}}) {
    Parser p = parser(text);
    EXPECT_EQ(error_of(p.parse_cmp_op()), std::string("expected ") + expected + ", got `" + got + "`");
    // A refused operator stays in place, so a grammar rule may try another reading of the same
    // token.
    EXPECT_EQ(p.pos(), 0u);
  }
}

TEST(ParserCursorTest, ParseSourceAndSortDir) {
  // Names as INSERT reads them: quoted, and keywords in lower case; ALL
  // quoted is a name too.
  Parser p = parser("users ALL 'My users' ORDER \"all\"");
  EXPECT_EQ(*p.parse_source(), std::optional<std::string>("users"));
  // An empty optional means every collection, so it must not be confused with one named "all".
  // Only the bare keyword gives it; the quoted form below is an ordinary name.
  EXPECT_EQ(*p.parse_source(), std::nullopt);
  EXPECT_EQ(*p.parse_source(), std::optional<std::string>("My users"));
  EXPECT_EQ(*p.parse_source(), std::optional<std::string>("order"));
  EXPECT_EQ(*p.parse_source(), std::optional<std::string>("all"));
  EXPECT_EQ(error_of(p.parse_source()), "unexpected end of input, expected collection name or ALL");
  for (const auto& [text, got] : std::vector<std::pair<const char*, const char*>>{
           {"5", "Num(5.0)"}, {"(", "LParen"}, {"$1", "Param(1)"}}) {
    Parser q = parser(text);
    EXPECT_EQ(error_of(q.parse_source()), std::string("expected collection name or ALL, got `") + got + "`");
    // Unlike expect_ident, this leaves a refused token unread.
    EXPECT_EQ(q.pos(), 0u);
  }

  Parser d = parser("ASC desc x");
  EXPECT_TRUE(d.parse_sort_dir());
  EXPECT_FALSE(d.parse_sort_dir());
  // Without a keyword the direction is ascending and nothing is consumed, so this call looks the
  // same as an explicit ASC except for the position.
  EXPECT_TRUE(d.parse_sort_dir());
  EXPECT_EQ(d.pos(), 2u);  // x left in place
}

// There is no error result: a token that cannot be a name gives an empty key and is left in place,
// which keeps the position at 3 on the number.
TEST(ParserCursorTest, ReadPathKey) {
  Parser p = parser("a 'b c' SELECT 5");
  EXPECT_EQ(p.read_path_key(), "a");
  EXPECT_EQ(p.read_path_key(), "b c");
  EXPECT_EQ(p.read_path_key(), "select");
  EXPECT_EQ(p.read_path_key(), "");
  EXPECT_EQ(p.pos(), 3u);
}

TEST(ParserCursorTest, JsonPathTail) {
  struct Case {
    const char* base;
    const char* tail;
    const char* field;
    const char* next;  // debug form of the token left
  };
  // The path is packed into one field name: a prefix, the base, then the keys, joined by double
  // underscores. For base data, -> 'a' ->> 'b' gives __JP_TEXT__data__a__b; the last arrow read
  // picks the prefix. A ->> also ends the path, so an arrow after it stays unread. With no arrow
  // the base is returned unchanged, and an arrow without a usable key is still consumed and adds
  // an empty key.
  const Case cases[] = {
      {"doc", "x", "doc", "Ident(\"x\")"},
      {"doc", "", "doc", "Eof"},
      {"doc", "-> 'a'", "__JP_OBJ__doc__a", "Eof"},
      {"doc", "->> 'a'", "__JP_TEXT__doc__a", "Eof"},
      {"doc", "-> select", "__JP_OBJ__doc__select", "Eof"},
      {"data", "-> 'a' -> 'b' = 1", "__JP_OBJ__data__a__b", "Eq"},
      {"data", "-> 'a' ->> 'b'", "__JP_TEXT__data__a__b", "Eof"},
      {"doc", "->> 'a' -> 'b'", "__JP_TEXT__doc__a", "Arrow"},
      {"doc", "-> 5", "__JP_OBJ__doc__", "Num(5.0)"},
      {"doc", "->", "__JP_OBJ__doc__", "Eof"},
      {"doc", "-> k1 -> \"k 2\"", "__JP_OBJ__doc__k1__k 2", "Eof"},
  };
  for (const Case& c : cases) {
    Parser p = parser(c.tail);
    EXPECT_EQ(p.parse_json_path_tail(c.base), c.field) << c.tail;
    // The token left over matters as much as the name: it shows where the path ended and what the
    // next rule will see.
    EXPECT_EQ(p.peek().debug(), c.next) << c.tail;
  }
}

// ---- Vectors and spatial literals ---------------------------------------------------------------

TEST(ParserCursorTest, ParseF32Array) {
  struct Case {
    std::string text;
    std::vector<Value> params;
    std::vector<float> value;
    std::string message;
  };
  // Commas are skipped wherever they stand, so [,1,] is one element and [1,,2] is two. A minus may
  // stand apart from its number and negates whatever follows, so [- -1] gives 1. Parameters are
  // not allowed as elements. 2^128 - 2^103 lies exactly halfway between FLT_MAX and 2^128; ties go
  // to the even neighbour, here the upper one, which is infinity as a float.
  const Case cases[] = {
      {"[1, - 2]", {}, {1, -2}, "ok"},
      {"[1 2 3]", {}, {1, 2, 3}, "ok"},
      {"[1,,2]", {}, {1, 2}, "ok"},
      {"[,1,]", {}, {1}, "ok"},
      {"[]", {}, {}, "ok"},
      {"[- -1]", {}, {1}, "ok"},
      {"[0.1]", {}, {0.1f}, "ok"},
      {"[1, -x]", {}, {}, "expected number after -, got `Ident(\"x\")`"},
      {"[-", {}, {}, "expected number after -, got `Eof`"},
      {"[1, 2", {}, {}, "expected number or ], got `Eof`"},
      {"[1, 'a']", {}, {}, "expected number or ], got `Str(\"a\")`"},
      {"[$1]", {Value::parse("[1]")}, {}, "expected number or ], got `Param(1)`"},
      {"1", {}, {}, "expected [, got `Num(1.0)`"},
      {"[" + kInf + "]", {}, {}, "invalid number: `inf`"},
      {"[-" + kInf + "]", {}, {}, "invalid number: `-inf`"},
      // Past the 32-bit float range, as far as rounding reaches: 2^128 - 2^103
      // rounds to infinity, the printed FLT_MAX to FLT_MAX.
      {"[1" + std::string(40, '0') + "]", {}, {}, "invalid number: `1" + std::string(40, '0') + "`"},
      {"[1, -1" + std::string(40, '0') + "]", {}, {}, "invalid number: `-1" + std::string(40, '0') + "`"},
      {"[340282356779733661637539395458142568448]", {}, {},
       "invalid number: `340282356779733660000000000000000000000`"},
      {"[340282350000000000000000000000000000000, -340282350000000000000000000000000000000]", {},
       {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    auto r = parser(c.text, c.params).parse_f32_array();
    EXPECT_EQ(error_of(r), c.message);
    if (r.ok()) {
      EXPECT_EQ(*r, c.value);
    }
  }
}

TEST(ParserCursorTest, ParseF32ArrayOrParam) {
  struct Case {
    std::string text;
    std::vector<Value> params;
    std::vector<float> value;
    std::string message;
  };
  // A parameter must be an array holding nothing but numbers; a single string or nested list
  // refuses the whole of it. The elements are narrowed to 32 bits under the same limits as a
  // literal's: 1e39 fails with the same message either way, while 3.4028235e38 rounds to FLT_MAX
  // and passes.
  const Case cases[] = {
      {"$1", {Value::parse("[1, 2.5]")}, {1, 2.5f}, "ok"},
      {"$1", {Value::parse("[]")}, {}, "ok"},
      {"$1", {Value::parse("[-3, 18446744073709551615, 0.1]")}, {-3, 18446744073709551615.0f, 0.1f}, "ok"},
      {"[4]", {}, {4}, "ok"},
      {"$1", {Value::parse(R"([1, "a"])")}, {}, "parameter $1: expected array of numbers"},
      {"$1", {Value(3)}, {}, "parameter $1: expected array of numbers"},
      {"$1", {Value::parse("[[1]]")}, {}, "parameter $1: expected array of numbers"},
      // Beyond the 32-bit range: refused as the literal is.
      {"$1", {Value::parse("[1, 1e39]")}, {}, "invalid number: `1000000000000000000000000000000000000000`"},
      {"[1, 1000000000000000000000000000000000000000]", {}, {}, "invalid number: `1000000000000000000000000000000000000000`"},
      {"$1", {Value::parse("[3.4028235e38]")}, {std::numeric_limits<float>::max()}, "ok"},
      {"$2", {Value::parse("[1]")}, {}, "parameter $2 out of range (only 1 parameter(s) provided)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Parser p = parser(c.text, c.params);
    auto r = p.parse_f32_array_or_param();
    EXPECT_EQ(error_of(r), c.message);
    if (r.ok()) {
      EXPECT_EQ(*r, c.value);
    }
  }
}

// The two literals return their pairs in different orders. A point keeps the order written, so
// POINT(10 20) gives {10, 20}; a polygon swaps each pair, so `0 1` gives {1, 0}. Code that
// combines them has to allow for this.
TEST(ParserCursorTest, PointAndPolygonLiterals) {
  using Pair = std::pair<double, double>;
  EXPECT_EQ(*parser("POINT(10 20)").parse_point_literal(), Pair(10, 20));
  EXPECT_EQ(*parser("point(-1.5 2)").parse_point_literal(), Pair(-1.5, 2));
  // The keyword may be quoted, and the coordinates may be parameters, since both go through the
  // general name and number readers.
  EXPECT_EQ(*parser("'Point'($1 $2)", {Value(3), Value(4.5)}).parse_point_literal(), Pair(3, 4.5));
  EXPECT_EQ(error_of(parser("POINT(10, 20)").parse_point_literal()), "expected number, got `Comma`");
  EXPECT_EQ(error_of(parser("PT(1 2)").parse_point_literal()), "expected POINT, got `PT`");
  EXPECT_EQ(error_of(parser("POINT(1 2").parse_point_literal()), "unexpected end of input, expected )");
  EXPECT_EQ(error_of(parser("5").parse_point_literal()), "expected identifier, got `Num(5.0)`");

  using Ring = std::vector<Pair>;
  EXPECT_EQ(*parser("((0 0, 0 1, 1 1))").parse_polygon_literal(), (Ring{{0, 0}, {1, 0}, {1, 1}}));
  // A single pair is accepted: neither a minimum number of corners nor a closing pair is demanded
  // at this stage.
  EXPECT_EQ(*parser("((1 2))").parse_polygon_literal(), (Ring{{2, 1}}));
  EXPECT_EQ(*parser("POLYGON((1 2, 3 4))").parse_polygon_with_keyword(), (Ring{{2, 1}, {4, 3}}));
  EXPECT_EQ(*parser("polygon((-1 -2))").parse_polygon_with_keyword(), (Ring{{-2, -1}}));
  struct Case {
    const char* text;
    const char* message;
  };
  // Pairs are separated by commas and the numbers inside a pair by space alone. A comma therefore
  // promises another pair, so `(1 2,)` fails on the missing number, and a third number in a pair
  // fails where a closing parenthesis is due.
  const Case bad[] = {
      {"SQUARE((1 2))", "expected POLYGON, got `SQUARE`"},
      {"POLYGON(())", "expected number, got `RParen`"},
      {"POLYGON((1 2,))", "expected number, got `RParen`"},
      {"POLYGON((1 2)", "unexpected end of input, expected )"},
      {"POLYGON((1 2 3))", "expected ), got `Num(3.0)`"},
      {"POLYGON(1 2)", "expected (, got `Num(1.0)`"},
      {"POLYGON", "unexpected end of input, expected ("},
  };
  for (const Case& c : bad) EXPECT_EQ(error_of(parser(c.text).parse_polygon_with_keyword()), c.message);
}

// ---- Fuzz ----------------------------------------------------------------------------------------

const char* const kCursorSeeds[] = {
    "SELECT name, age FROM users WHERE age >= 18 AND city = 'Oslo' ORDER BY age DESC LIMIT 10 OFFSET 2;",
    "SELECT * FROM docs ORDER BY emb <=> [0.1, 0.2, -0.3] LIMIT $1",
    "INSERT INTO users (_key, name, born) VALUES ('u1', \"Ann\", NOW()), ($1, $2, NULL)",
    "UPDATE users SET tags = ['a', 'b'], score = -1.5 WHERE data->'a'->>'b' ILIKE '%x%'",
    "SELECT * FROM places WHERE ST_Within(geo, POLYGON((0 0, 0 1, 1 1, 0 0)))",
    "SELECT * FROM places WHERE ST_DWithin(geo, POINT(10.5 59.9), 3.5)",
    "INSERT INTO g VALUES (ST_GeomFromGeoJSON('{\"type\":\"Point\",\"coordinates\":[1,2]}'))",
    "SELECT a.name FROM MATCH (a:Person)-[:KNOWS*1..3]->(b) WHERE b.age > $2 RETURN count(*)",
    "CREATE TABLE t (id TEXT PRIMARY KEY, v VECTOR, at TIMESTAMPTZ DEFAULT NOW())",
    "SELECT CASE WHEN x = 1 THEN 'one' ELSE NOT (y <> 2) END FROM t WHERE tags @> $3",
    "((((((((((a))))))))))[[[[[[1]]]]]]",
    "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC <-> users/u1 $18446744073709551615 1..5 -0",
};

// Applies one to four random edits to the raw bytes, not the tokens, so it can split multi-byte
// characters and leave quotes or brackets open. The result may be empty.
std::string cursor_mutate(std::string s, std::mt19937_64& rng) {
  // Mixes syntax that starts something unfinished, lone bytes of multi-byte characters, and a run
  // of 350 nines that overflows a double.
  static const std::string kPieces[] = {"(", ")", "[", "]", "'", "\"", "$", "$0", "$9", "-", "->", "->>", "<",
                                        ",", ".", "..", "NOW", "NOW()", "POINT", "POLYGON((", "NULL", " ",
                                        "\xC3", "\xA9", "\xE6\x97\xA5", "99999999999999999999999", "!", "@",
                                        ";", "\v", "#", "\xC2\xA0", "1e5", "ST_GeomFromGeoJSON(",
                                        std::string(350, '9')};
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // The extra 1 lets the position fall just past the last byte, so pieces can also be appended.
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 5) {
      case 0:  // flip a byte
        // The emptiness check also guards the remainder, which is undefined for a size of zero; an
        // earlier edit may have removed the whole text.
        if (!s.empty()) s[rng() % s.size()] = static_cast<char>(rng() % 256);
        break;
      case 1:  // insert a piece
        s.insert(at, kPieces[rng() % std::size(kPieces)]);
        break;
      case 2:  // delete a range
        if (at < s.size()) s.erase(at, 1 + rng() % 8);
        break;
      case 3:  // duplicate a range
        // substr builds a copy first, so inserting into the same string is fine. A length running
        // past the end is cut to what is there.
        if (at < s.size()) s.insert(at, s.substr(at, 1 + rng() % 16));
        break;
      default:  // truncate
        // The position is never beyond the size, so this can only shorten the text or leave it
        // alone.
        s.resize(at);
        break;
    }
  }
  return s;
}

// Runs random cursor operations over the tokens of `text` and checks the
// cursor's invariants: the position only grows and stays on a token, every
// error renders, every value serialises, nesting levels balance.
void drive_cursor(std::string_view text, std::mt19937_64& rng) {
  // The copy gets no terminator: the byte after the text is never written, so the length of the
  // view is the only sign of where the input ends.
  std::unique_ptr<char[]> buf(new char[text.size() + 1]);
  std::memcpy(buf.get(), text.data(), text.size());
  auto toks = tokenize(std::string_view(buf.get(), text.size()));
  if (!toks.ok()) {
    // Refusing damaged text is a valid outcome, provided that the error says something. There is
    // nothing to drive then, so the run ends here.
    ASSERT_FALSE(toks.error().message().empty());
    return;
  }
  std::vector<Value> params = {Value(1), Value("s"), Value::parse("[1, 2.5]"), Value::parse(R"({"type":"Point","coordinates":[1,2]})"),
                               Value(nullptr), Value(-1.5), Value(std::numeric_limits<double>::infinity()),
                               Value::parse(R"([1, "x"])")};
  // Keeps a random number of the eight values, from none up to the whole list. The same $2 is thus
  // in range in one run and out of range in the next, and $9 never resolves.
  params.resize(rng() % (params.size() + 1));
  Parser p(std::move(toks).value(), std::move(params));
  // Index of the Eof token. The subtraction cannot wrap, because the Parser supplies an Eof even
  // for an empty list.
  const size_t last = p.tokens().size() - 1;
  // Declared after the parser so that the guards are destroyed before it, also when a failed
  // assertion leaves the function early.
  std::vector<NestingGuard> levels;
  // A fatal assertion leaves only this lambda, not the loop. The failure is still recorded, and
  // the calling test sees it once drive_cursor returns.
  auto check = [&](const SqlError& e) { ASSERT_FALSE(e.message().empty()); };
  // Writing a value out must not throw, whatever bytes the edits have left in its strings.
  auto check_value = [&](const Value& v) { EXPECT_NO_THROW((void)v.dump()); };
  size_t steps = 0;
  // Several operations move nothing, so reaching the end is not certain and the number of steps is
  // bounded: two tokens allow 4 * 2 + 16 = 24.
  while (steps++ < 4 * p.tokens().size() + 16) {
    const size_t before = p.pos();
    bool failed = false;
    switch (rng() % 20) {
      case 0: p.advance(); break;
      case 1: if (auto r = p.expect_num(); !r.ok()) { check(r.error()); failed = true; } break;
      case 2: if (auto r = p.expect_str(); !r.ok()) { check(r.error()); failed = true; } break;
      case 3: if (auto r = p.expect_ident(); !r.ok()) { check(r.error()); failed = true; } break;
      case 4: if (auto r = p.expect_usize(); !r.ok()) { check(r.error()); failed = true; } break;
      // parse_value takes two of the twenty numbers, because it reaches the most other readers:
      // lists, NOW and GeoJSON.
      case 5:
      case 6:
        if (auto r = p.parse_value(); r.ok()) check_value(*r); else { check(r.error()); failed = true; }
        break;
      case 7:
        // A refused operator is left in place, so the type reader in the same step often gets the
        // same token.
        if (auto r = p.parse_cmp_op(); !r.ok()) { check(r.error()); failed = true; }
        if (auto r = p.parse_type(); !r.ok()) { check(r.error()); failed = true; }
        break;
      case 8: if (auto r = p.parse_source(); !r.ok()) { check(r.error()); failed = true; } break;
      case 9: p.parse_sort_dir(); break;
      case 10: p.read_path_key(); break;
      case 11: if (auto r = p.parse_f32_array_or_param(); !r.ok()) { check(r.error()); failed = true; } break;
      case 12: if (auto r = p.parse_point_literal(); !r.ok()) { check(r.error()); failed = true; } break;
      case 13: if (auto r = p.parse_polygon_with_keyword(); !r.ok()) { check(r.error()); failed = true; } break;
      case 14: if (auto r = p.parse_polygon_literal(); !r.ok()) { check(r.error()); failed = true; } break;
      case 15: {
        std::string f = p.parse_json_path_tail("f");
        // Even with no arrow to read, the base name must come back.
        EXPECT_FALSE(f.empty());
        break;
      }
      case 16: if (auto s = p.expect_lparen(); !s.ok()) { check(s.error()); failed = true; } break;
      // Not counted as a failure, so a refusal here does not push the cursor forward below.
      case 17: if (auto s = p.expect_end(); !s.ok()) check(s.error()); break;
      case 18:
        // The guard is kept across steps, so the other operations run at varying depths.
        if (auto g = p.nest(); g.ok()) levels.push_back(std::move(g).value()); else check(g.error());
        break;
      default:
        if (!levels.empty()) levels.pop_back();
        break;
    }
    ASSERT_GE(p.pos(), before);
    ASSERT_LE(p.pos(), last);
    // The list of held guards is the reference count. Operations that enter levels of their own
    // must have left them by the time they return, on errors too.
    ASSERT_EQ(p.depth(), levels.size());
    // Operations that leave a refused token in place could hold the cursor there for many steps;
    // this moves on to fresh input. Those that consumed the token are not advanced twice.
    if (failed && p.pos() == before) p.advance();
    // Stops at the end only one time in four, so that operations are also tried on Eof.
    if (p.at_eof() && rng() % 4 == 0) break;
  }
  levels.clear();
  ASSERT_EQ(p.depth(), 0u);
}

// The generator is shared by the edits and the driver, so a failing round depends on the draws
// before it and repeats only when run from the start. The sequence of this engine is fixed by the
// C++ standard, and taking remainders avoids the library's distributions, whose results may differ
// between implementations.
TEST(ParserCursorFuzzTest, MutatedStatements) {
  std::mt19937_64 rng(0x5eed);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text = kCursorSeeds[rng() % std::size(kCursorSeeds)];
    // One round in eight, the first included, uses a seed statement unchanged, so that well-formed
    // input is covered too.
    if (iter % 8 != 0) text = cursor_mutate(std::move(text), rng);
    // A fatal failure inside drive_cursor returns only from that function. This wrapper stops the
    // test at the first one and prints the text that caused it.
    ASSERT_NO_FATAL_FAILURE(drive_cursor(text, rng)) << text;
  }
}

// Builds input from whole words, so it lexes more often than edited bytes do and spends its rounds
// on odd token orders. Zero words is possible and gives the empty statement.
TEST(ParserCursorFuzzTest, RandomTokenSoup) {
  static const char* const kWords[] = {"(", ")", "[", "]", ",", "-", "->", "->>", "'s'", "\"t\"", "$1", "$2",
                                       "$5", "$9", "1", "-2.5", "0.1", "NOW", "now()", "POINT", "POLYGON",
                                       "NULL", "TRUE", "ALL", "ASC", "DESC", "ILIKE", "=", "<>", "<=", ">",
                                       "name", "SELECT", "ST_GeomFromGeoJSON", ".", "..", "{", "}", ":", ";"};
  std::mt19937_64 rng(77);
  for (int iter = 0; iter < 20000; ++iter) {
    std::string text;
    const size_t n = rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      text += kWords[rng() % std::size(kWords)];
      // One word in three gets no space after it and may fuse with the next: "-" followed by "1"
      // reads as the single number -1.
      if (rng() % 3) text.push_back(' ');
    }
    ASSERT_NO_FATAL_FAILURE(drive_cursor(text, rng)) << text;
  }
}

}  // namespace
}  // namespace velkora::sql
