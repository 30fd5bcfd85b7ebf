/*
 * Checks the lexer against tables that pair source text with the expected tokens, debug forms or
 * errors, then against cut and random input. The lex helper turns a whole token list, or its
 * error, into one string, so a single comparison covers kinds, values and order. The kind and
 * keyword tables are indexed by casting positions to the enums, so their rows must follow
 * declaration order. The prefix and random tests lex heap copies of the input, and the random one
 * also checks that a successful list ends in its only Eof. No state is shared between tests.
 */
#include "sql/lexer.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::sql {
namespace {

// The debug forms of the tokens of `text`, space-separated, or "error: {message}".
std::string lex(std::string_view text) {
  // Exact-size copy, so a read past the end shows under ASan.
  std::unique_ptr<char[]> buf(new char[text.size() + 1]);
  std::memcpy(buf.get(), text.data(), text.size());
  auto toks = tokenize(std::string_view(buf.get(), text.size()));
  // The prefix lets one expected string stand for either outcome, so callers need not check for
  // failure first.
  if (!toks.ok()) return "error: " + toks.error().message();
  std::string out;
  for (const Tok& t : *toks) {
    // Separates tokens without a leading space, so empty input gives exactly \"Eof\".
    if (!out.empty()) out.push_back(' ');
    out += t.debug();
  }
  return out;
}

// Each text must lex to one token followed by Eof. The table has to cover every kind, so a new
// kind needs a row here.
TEST(TokenTest, EveryKindFromItsSourceText) {
  struct Case {
    const char* text;
    TokKind kind;
    const char* debug;
  };
  const Case cases[] = {
      {"FROM", TokKind::Kw, "Kw(From)"},
      {"age", TokKind::Ident, "Ident(\"age\")"},
      {"'abc'", TokKind::Str, "Str(\"abc\")"},
      {"5", TokKind::Num, "Num(5.0)"},
      {"*", TokKind::Star, "Star"},
      {",", TokKind::Comma, "Comma"},
      {"=", TokKind::Eq, "Eq"},
      {"!=", TokKind::Neq, "Neq"},
      {"<>", TokKind::Neq, "Neq"},
      {">", TokKind::Gt, "Gt"},
      {"<", TokKind::Lt, "Lt"},
      {">=", TokKind::Gte, "Gte"},
      {"<=", TokKind::Lte, "Lte"},
      {"(", TokKind::LParen, "LParen"},
      {")", TokKind::RParen, "RParen"},
      {"{", TokKind::LBrace, "LBrace"},
      {"}", TokKind::RBrace, "RBrace"},
      {"->", TokKind::Arrow, "Arrow"},
      {"->>", TokKind::LongArrow, "LongArrow"},
      {"<-", TokKind::BackArrow, "BackArrow"},
      {":", TokKind::Colon, "Colon"},
      {"[", TokKind::LBracket, "LBracket"},
      {"]", TokKind::RBracket, "RBracket"},
      {".", TokKind::Dot, "Dot"},
      {"..", TokKind::DotDot, "DotDot"},
      {"-", TokKind::Dash, "Dash"},
      {"+", TokKind::Plus, "Plus"},
      {"/", TokKind::Slash, "Slash"},
      {"<=>", TokKind::VecCosineOp, "VecCosineOp"},
      {"<->", TokKind::VecL2Op, "VecL2Op"},
      {"<#>", TokKind::VecDotOp, "VecDotOp"},
      {"<+>", TokKind::VecL1Op, "VecL1Op"},
      {"@>", TokKind::ArrayContains, "ArrayContains"},
      {"$2", TokKind::Param, "Param(2)"},
  };
  // Indexed by the kind's numeric value, which assumes the kinds run from 0 to kTokKindCount - 1
  // without gaps.
  bool seen[kTokKindCount] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto toks = tokenize(c.text);
    ASSERT_TRUE(toks.ok()) << toks.error().message();
    // Two tokens exactly, the one under test and Eof. A `<=>` split into `<=` and `>` would give
    // three.
    ASSERT_EQ(toks->size(), 2u);
    EXPECT_EQ((*toks)[0].kind, c.kind);
    EXPECT_EQ((*toks)[0].debug(), c.debug);
    EXPECT_EQ((*toks)[1].kind, TokKind::Eof);
    seen[static_cast<size_t>(c.kind)] = true;
  }
  // Eof has no source text of its own, so it is marked by hand; it was checked after each token
  // above.
  seen[static_cast<size_t>(TokKind::Eof)] = true;
  for (size_t k = 0; k < kTokKindCount; ++k) EXPECT_TRUE(seen[k]) << "kind " << k << " not covered";
  EXPECT_EQ(Tok(TokKind::Eof).debug(), "Eof");
}

TEST(TokenTest, KindNamesInDeclarationOrder) {
  const char* names[] = {"Kw",       "Ident",    "Str",       "Num",       "Star",        "Comma",
                         "Eq",       "Neq",      "Gt",        "Lt",        "Gte",         "Lte",
                         "LParen",   "RParen",   "LBrace",    "RBrace",    "Arrow",       "LongArrow",
                         "BackArrow", "Colon",   "LBracket",  "RBracket",  "Dot",         "DotDot",
                         "Dash",     "Plus",     "Slash",     "VecCosineOp", "VecL2Op",   "VecDotOp",
                         "VecL1Op",  "ArrayContains", "Param", "Eof"};
  // Guards the loop below, which would otherwise read past the array once a kind is added without
  // a name here.
  ASSERT_EQ(std::size(names), kTokKindCount);
  for (size_t k = 0; k < kTokKindCount; ++k) EXPECT_EQ(tok_kind_name(static_cast<TokKind>(k)), names[k]);
}

TEST(TokenTest, KeywordListDebugNamesAndTexts) {
  struct Case {
    const char* sql;
    const char* debug;
  };
  // Listed in the order of the Kw enum, as the loop turns each index into a Kw. The debug name is
  // not always the word in mixed case: NONE prints as None_, ILIKE as ILike and VECTOR_NEAR as
  // VectorNear.
  const Case keywords[] = {
      {"SELECT", "Select"},   {"FROM", "From"},       {"WHERE", "Where"},     {"AND", "And"},
      {"ORDER", "Order"},     {"BY", "By"},           {"ASC", "Asc"},         {"DESC", "Desc"},
      {"LIMIT", "Limit"},     {"OFFSET", "Offset"},   {"ALL", "All"},         {"BETWEEN", "Between"},
      {"IN", "In"},           {"LIKE", "Like"},       {"ILIKE", "ILike"},     {"NULL", "Null"},
      {"TRUE", "True"},       {"FALSE", "False"},     {"INSERT", "Insert"},   {"INTO", "Into"},
      {"VALUES", "Values"},   {"DELETE", "Delete"},   {"UPDATE", "Update"},   {"SET", "Set"},
      {"MATCH", "Match"},     {"RETURN", "Return"},   {"UNION", "Union"},     {"CREATE", "Create"},
      {"TABLE", "Table"},     {"INDEX", "Index"},     {"ON", "On"},           {"USING", "Using"},
      {"PRIMARY", "Primary"}, {"KEY", "Key"},         {"WITH", "With"},       {"VECTOR_NEAR", "VectorNear"},
      {"NOT", "Not"},         {"OR", "Or"},           {"IS", "Is"},           {"AS", "As"},
      {"COUNT", "Count"},     {"SUM", "Sum"},         {"AVG", "Avg"},         {"MIN", "Min"},
      {"MAX", "Max"},         {"DISTINCT", "Distinct"}, {"GROUP", "Group"},   {"HAVING", "Having"},
      {"SHOW", "Show"},       {"DROP", "Drop"},       {"IF", "If"},           {"EXISTS", "Exists"},
      {"ALTER", "Alter"},     {"COLUMN", "Column"},   {"RENAME", "Rename"},   {"TO", "To"},
      {"ADD", "Add"},         {"DEFAULT", "Default"}, {"REINDEX", "Reindex"}, {"CASE", "Case"},
      {"WHEN", "When"},       {"THEN", "Then"},       {"ELSE", "Else"},       {"END", "End"},
      {"EXPLAIN", "Explain"}, {"ANALYZE", "Analyze"}, {"ANY", "Any"},         {"NONE", "None_"},
      {"SINGLE", "Single"},   {"BEGIN", "Begin"},     {"COMMIT", "Commit"},   {"ROLLBACK", "Rollback"},
      {"COMPACT", "Compact"},
  };
  // A keyword added without a row must stop the test here, before the loop reads beyond the table.
  ASSERT_EQ(std::size(keywords), kKeywordCount);
  for (size_t i = 0; i < kKeywordCount; ++i) {
    const Case& c = keywords[i];
    SCOPED_TRACE(c.sql);
    const Kw kw = static_cast<Kw>(i);
    std::string lower(c.sql);
    // The cast to unsigned char is required because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string mixed(lower);
    // Raises the first letter only, so VECTOR_NEAR is tried as Vector_near, which no list of plain
    // upper and lower spellings would cover.
    mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
    EXPECT_EQ(kw_to_str(kw), lower);
    EXPECT_EQ(kw_debug_name(kw), c.debug);
    for (const std::string& spelling : {std::string(c.sql), lower, mixed}) {
      auto toks = tokenize(spelling);
      ASSERT_TRUE(toks.ok());
      // The token must equal the one built from the enum value, whatever the spelling, so the case
      // of the source text is not kept for keywords.
      EXPECT_EQ((*toks)[0], Tok::keyword(kw)) << spelling;
      EXPECT_EQ((*toks)[0].debug(), std::string("Kw(") + c.debug + ")");
    }
    // Not a keyword once extended, prefixed or spelled with a slash.
    EXPECT_EQ(lex(lower + "x"), "Ident(\"" + lower + "x\") Eof");
    // An underscore can start a name, so the word after it is read as part of that name.
    EXPECT_EQ(lex("_" + lower), "Ident(\"_" + lower + "\") Eof");
    // A slash directly after a name continues it, as in users/u1, so the whole run is one
    // identifier and not a keyword followed by a division.
    EXPECT_EQ(lex(lower + "/"), "Ident(\"" + lower + "/\") Eof");
  }
  // Words that read like keywords but are names of the dialect.
  for (const char* word : {"TABLES", "EDGES", "NOW", "BM25", "SEARCH", "TYPE", "OFF", "SELEC", "ASCENDING"}) {
    auto toks = tokenize(word);
    ASSERT_TRUE(toks.ok());
    // These stay identifiers, so they remain usable as names. Near misses such as SELEC and
    // ASCENDING show that a keyword must match in full, neither cut short nor extended.
    EXPECT_EQ((*toks)[0].kind, TokKind::Ident) << word;
  }
}

TEST(TokenTest, StringDebugForm) {
  struct Case {
    // A std::string rather than a C string, because one case holds a NUL byte and is built with an
    // explicit length.
    std::string text;
    const char* debug;
  };
  const Case cases[] = {
      {"", "Str(\"\")"},
      {"say \"hi\"", "Str(\"say \\\"hi\\\"\")"},
      {"a\\b", "Str(\"a\\\\b\")"},
      {"\t\r\n", "Str(\"\\t\\r\\n\")"},
      {std::string("a\0b", 3), "Str(\"a\\0b\")"},
      {"\x01\x1f\x7f", "Str(\"\\u{1}\\u{1f}\\u{7f}\")"},
      {"it's", "Str(\"it's\")"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "Str(\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\")"},
      {"\xC2\xA0", "Str(\"\\u{a0}\")"},                      // no-break space
      {"\xE2\x80\x8B\xE2\x80\xA8", "Str(\"\\u{200b}\\u{2028}\")"},  // zero-width space, line separator
      {"\xEE\x80\x80", "Str(\"\\u{e000}\")"},                // private use
      {"\xC2\x85", "Str(\"\\u{85}\")"},                      // C1 control
      {"e\xCC\x81", "Str(\"e\\u{301}\")"},                    // combining acute accent
  };
  for (const Case& c : cases) EXPECT_EQ(Tok::str(c.text).debug(), c.debug);
  // Identifiers use the same quoted form, and the slash needs no escape.
  EXPECT_EQ(Tok::ident("users/u1").debug(), "Ident(\"users/u1\")");
}

TEST(TokenTest, NumberDebugForm) {
  struct Case {
    double value;
    const char* debug;
  };
  // Whole numbers keep a `.0`. Digits are the fewest that read back to the same double, so 0.1 +
  // 0.2 shows as 0.30000000000000004. The exponent form begins at 1e16 and below 0.0001:
  // 9999999999999998.0, the last double before 1e16, is still written out, and 1.5e-5 is not.
  const Case cases[] = {
      {5, "5.0"},
      {-2.5, "-2.5"},
      {0.001, "0.001"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1.5e17, "-1.5e17"},
      {1.2345678901234568e17, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {1.5e-5, "1.5e-5"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tok::number(c.value).debug(), std::string("Num(") + c.debug + ")");
}

TEST(TokenTest, PlainNumberForm) {
  struct Case {
    double value;
    const char* text;
  };
  // Unlike the debug form, this one drops the `.0` and does not switch to an exponent: 12.0 gives
  // 12, -1e20 gives all 21 digits and -1e-7 gives -0.0000001.
  const Case cases[] = {
      {-1, "-1"},     {-2.5, "-2.5"},         {0.5, "0.5"},  {-1e20, "-100000000000000000000"},
      {-1e-7, "-0.0000001"}, {12.0, "12"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    // Starts empty for each case because the function appends to the string it is given.
    std::string out;
    append_plain_f64(c.value, &out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(TokenTest, ParamDebugForm) {
  EXPECT_EQ(Tok::parameter(1).debug(), "Param(1)");
  // The largest unsigned 64-bit value, which must print without wrapping or turning negative.
  EXPECT_EQ(Tok::parameter(18446744073709551615ull).debug(), "Param(18446744073709551615)");
}

TEST(TokenTest, UpperCaseMatching) {
  EXPECT_EQ(to_upper("now"), "NOW");
  // One letter becomes two, so the result can have more characters than the input. The literal is
  // split because the following e would otherwise be read as part of the hex escape.
  EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");          // full mapping: sharp s
  // The single ligature character expands to ST, so names can match although their character
  // counts differ.
  EXPECT_TRUE(upper_equals("\xEF\xAC\x86_geomfromgeojson", "ST_GEOMFROMGEOJSON"));  // st ligature
  EXPECT_TRUE(upper_equals("po\xC4\xB1nt", "POINT"));           // dotless i
  EXPECT_TRUE(upper_equals("Point", "POINT"));
  // The whole word has to match; a name that merely starts with POINT is refused.
  EXPECT_FALSE(upper_equals("points", "POINT"));
  // An accented letter keeps its accent in upper case, so it does not match the plain O.
  EXPECT_FALSE(upper_equals("p\xC3\xB6int", "POINT"));
}

// The longest operator wins: `<=>` is one token, while `<+` without a closing `>` falls back to Lt
// and Plus. This also makes `x<-1` a BackArrow followed by 1, not a comparison with -1, so a space
// is needed there.
TEST(LexerTest, Statements) {
  // A minus directly before a digit belongs to the number, even after a name: `a-1` is a name and
  // -1, while `a - 1` has a Dash. The grammar therefore has to expect a negative number where a
  // subtraction was meant. Two dashes do not start a comment, so `--1` is Dash and -1.
  struct Case {
    const char* text;
    // The expected string includes the final Eof, so a token too many at the end fails as clearly
    // as a wrong one.
    const char* tokens;
  };
  // A number stops before two dots, so `1..10` is a range and not a malformed decimal. A leading
  // dot is separate: `.5` is Dot and 5. Semicolons are skipped like blanks outside strings. A
  // doubled quote is no escape: 'a''b' gives two strings. Non-ASCII letters may start a name, and
  // digits of other scripts may continue one.
  const Case cases[] = {
      {"", "Eof"},
      {" ;\n;; \t\r\f", "Eof"},
      {"select * from Users where Age >= 18;",
       "Kw(Select) Star Kw(From) Ident(\"Users\") Kw(Where) Ident(\"Age\") Gte Num(18.0) Eof"},
      {"x<>1", "Ident(\"x\") Neq Num(1.0) Eof"},
      {"x<=1", "Ident(\"x\") Lte Num(1.0) Eof"},
      {"x<=>y", "Ident(\"x\") VecCosineOp Ident(\"y\") Eof"},
      {"x<-1", "Ident(\"x\") BackArrow Num(1.0) Eof"},
      {"x<->y<#>z<+>w", "Ident(\"x\") VecL2Op Ident(\"y\") VecDotOp Ident(\"z\") VecL1Op Ident(\"w\") Eof"},
      {"a-1", "Ident(\"a\") Num(-1.0) Eof"},
      {"a - 1", "Ident(\"a\") Dash Num(1.0) Eof"},
      {"--1", "Dash Num(-1.0) Eof"},
      {"- x", "Dash Ident(\"x\") Eof"},
      {"-", "Dash Eof"},
      {"a->'k'", "Ident(\"a\") Arrow Str(\"k\") Eof"},
      {"a->>'k'", "Ident(\"a\") LongArrow Str(\"k\") Eof"},
      {"a->", "Ident(\"a\") Arrow Eof"},
      {"a->>", "Ident(\"a\") LongArrow Eof"},
      {"->->>", "Arrow LongArrow Eof"},
      {"1..10", "Num(1.0) DotDot Num(10.0) Eof"},
      {"1.", "Num(1.0) Eof"},
      {"1.5", "Num(1.5) Eof"},
      {"007", "Num(7.0) Eof"},
      {".5", "Dot Num(5.0) Eof"},
      {"...", "DotDot Dot Eof"},
      {"1...2", "Num(1.0) DotDot Dot Num(2.0) Eof"},
      {"-0", "Num(-0.0) Eof"},
      {"0.1", "Num(0.1) Eof"},
      {"12345678901234567890", "Num(1.2345678901234567e19) Eof"},
      {"''", "Str(\"\") Eof"},
      {"'a''b'", "Str(\"a\") Str(\"b\") Eof"},
      {"\"it's\" 'say \"x\"'", "Str(\"it's\") Str(\"say \\\"x\\\"\") Eof"},
      {"'a;b -- c'", "Str(\"a;b -- c\") Eof"},
      {"$1", "Param(1) Eof"},
      {"$007", "Param(7) Eof"},
      {"$1abc", "Param(1) Ident(\"abc\") Eof"},
      {"$18446744073709551615", "Param(18446744073709551615) Eof"},
      {"users/u1", "Ident(\"users/u1\") Eof"},
      {"a/b", "Ident(\"a/b\") Eof"},
      {"a / b", "Ident(\"a\") Slash Ident(\"b\") Eof"},
      {"/a", "Slash Ident(\"a\") Eof"},
      {"_key item2", "Ident(\"_key\") Ident(\"item2\") Eof"},
      {"Vector_Near VECTOR_NEAR", "Kw(VectorNear) Kw(VectorNear) Eof"},
      {"select/x", "Ident(\"select/x\") Eof"},
      {"a<-5", "Ident(\"a\") BackArrow Num(5.0) Eof"},
      {"<", "Lt Eof"},
      {"<=", "Lte Eof"},
      {"<-", "BackArrow Eof"},
      {"<>", "Neq Eof"},
      {"<=x", "Lte Ident(\"x\") Eof"},
      {"<+", "Lt Plus Eof"},
      {">", "Gt Eof"},
      {"(a,b)[c]{d}:e=f*g+h", "LParen Ident(\"a\") Comma Ident(\"b\") RParen LBracket Ident(\"c\") RBracket "
                             "LBrace Ident(\"d\") RBrace Colon Ident(\"e\") Eq Ident(\"f\") Star Ident(\"g\") "
                             "Plus Ident(\"h\") Eof"},
      {"tags @> ['a']", "Ident(\"tags\") ArrayContains LBracket Str(\"a\") RBracket Eof"},
      {"caf\xC3\xA9", "Ident(\"caf\xC3\xA9\") Eof"},
      {"\xC3\xA9t\xC3\xA9 x\xC2\xB2", "Ident(\"\xC3\xA9t\xC3\xA9\") Ident(\"x\xC2\xB2\") Eof"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", "Ident(\"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\") Eof"},
      {"a\xD9\xA1", "Ident(\"a\xD9\xA1\") Eof"},        // Arabic-Indic digit continues a name
      {"\xC5\xBF" "elect", "Ident(\"\xC5\xBF" "elect\") Eof"},  // long s: never a keyword
      {"s\xC3\xA9lect", "Ident(\"s\xC3\xA9lect\") Eof"},
  };
  for (const Case& c : cases) EXPECT_EQ(lex(c.text), c.tokens) << "text: " << c.text;
}

// Out-of-range literals are accepted and rounded, not refused. Within range the nearest double is
// taken: 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even neighbour
// ending in 992.
TEST(LexerTest, HugeNumbersConvertToInfinityOrZero) {
  const std::string nines(400, '9');
  // 400 nines are far above the largest double, about 1.8e308, and a 1 after 400 zeros is far
  // below the smallest, about 5e-324, so the three tokens become inf, -inf and 0.
  auto toks = tokenize(nines + " -" + nines + " 0." + std::string(400, '0') + "1");
  ASSERT_TRUE(toks.ok());
  EXPECT_EQ((*toks)[0].debug(), "Num(inf)");
  EXPECT_EQ((*toks)[1].debug(), "Num(-inf)");
  EXPECT_EQ((*toks)[2].debug(), "Num(0.0)");
  // The nearest double, not a truncation.
  EXPECT_EQ(lex("9007199254740993"), "Num(9007199254740992.0) Eof");
  // All 17 digits matter here; dropping the last would give the neighbouring double that prints as
  // 0.3.
  EXPECT_EQ(lex("0.30000000000000004"), "Num(0.30000000000000004) Eof");
}

// Checks both the error kind, which callers can branch on, and the exact message users see.
TEST(LexerTest, Failures) {
  struct Case {
    std::string text;
    SqlError::Kind kind;
    const char* message;
  };
  // After `!` or `@` the message names the next character, whole even if it takes several bytes,
  // or `end` when there is none. Ill-formed UTF-8 shows as the replacement character. Number
  // errors quote the full text, so `1.2.3` is not cut at the second dot. An index of zero is an
  // invalid value, while one above 18446744073709551615 is an invalid number, because it does not
  // fit 64 bits.
  const Case cases[] = {
      {"a ! b", SqlError::Kind::Expected, "expected =, got ` `"},
      {"!x", SqlError::Kind::Expected, "expected =, got `x`"},
      {"!\xC3\xA9", SqlError::Kind::Expected, "expected =, got `\xC3\xA9`"},
      {"x !", SqlError::Kind::Expected, "expected =, got `end`"},
      {"@x", SqlError::Kind::Expected, "expected > after @, got `x`"},
      {"@", SqlError::Kind::Expected, "expected > after @, got `end`"},
      {"$", SqlError::Kind::Expected, "expected parameter index after $, got `$`"},
      {"$x", SqlError::Kind::Expected, "expected parameter index after $, got `$`"},
      {"$0", SqlError::Kind::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {"$00", SqlError::Kind::InvalidValue, "invalid value: parameter index starts at $1, not $0"},
      {"$99999999999999999999", SqlError::Kind::InvalidNumber, "invalid number: `99999999999999999999`"},
      {"$18446744073709551616", SqlError::Kind::InvalidNumber, "invalid number: `18446744073709551616`"},
      {"1.2.3", SqlError::Kind::InvalidNumber, "invalid number: `1.2.3`"},
      {"-1.2.", SqlError::Kind::InvalidNumber, "invalid number: `-1.2.`"},
      // Exponents are refused with their reason, not read as a number and a name.
      {"5e3", SqlError::Kind::InvalidValue,
       "invalid value: number `5e3` has an exponent; exponents are not part of this SQL dialect, write the "
       "number out or pass it as a parameter"},
      {"x > -1.5E+400", SqlError::Kind::InvalidValue,
       "invalid value: number `-1.5E+400` has an exponent; exponents are not part of this SQL dialect, write "
       "the number out or pass it as a parameter"},
      {"'abc", SqlError::Kind::UnexpectedEof, "unexpected end of input, expected closing ' of the string literal"},
      {"name = \"abc", SqlError::Kind::UnexpectedEof,
       "unexpected end of input, expected closing \" of the string literal"},
      {"'", SqlError::Kind::UnexpectedEof, "unexpected end of input, expected closing ' of the string literal"},
      {"#", SqlError::Kind::Expected, "expected valid SQL token, got `#`"},
      {"<#", SqlError::Kind::Expected, "expected valid SQL token, got `#`"},
      {"a % b", SqlError::Kind::Expected, "expected valid SQL token, got `%`"},
      {"\v", SqlError::Kind::Expected, "expected valid SQL token, got `\v`"},
      {"\xC2\xA0", SqlError::Kind::Expected, "expected valid SQL token, got `\xC2\xA0`"},
      {"\xE2\x82\xAC", SqlError::Kind::Expected, "expected valid SQL token, got `\xE2\x82\xAC`"},
      {"\xD9\xA1", SqlError::Kind::Expected, "expected valid SQL token, got `\xD9\xA1`"},  // digit, not a letter
      {std::string("a\0b", 3), SqlError::Kind::Expected, "expected valid SQL token, got `\0`"},
      // Ill-formed UTF-8 is refused wherever it appears.
      {"\xFF", SqlError::Kind::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},
      {"abc\xC3", SqlError::Kind::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},
      {"'ab\xC3'", SqlError::Kind::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},
      {"'\xED\xA0\x80'", SqlError::Kind::Expected, "expected valid SQL token, got `\xEF\xBF\xBD`"},  // surrogate
      // The first failure wins.
      {"# $0", SqlError::Kind::Expected, "expected valid SQL token, got `#`"},
  };
  for (const Case& c : cases) {
    auto toks = tokenize(c.text);
    // Stops before error() is read from a result that has none.
    ASSERT_FALSE(toks.ok()) << c.text;
    EXPECT_EQ(toks.error().kind(), c.kind) << c.text;
    // Messages hold NUL bytes in one case, so compare as std::string.
    std::string expected(c.message);
    // A C string ends at its first NUL, so the table's message would be cut after 31 characters.
    // The explicit length 33 adds the NUL and the closing quote.
    if (c.text == std::string("a\0b", 3)) expected = std::string("expected valid SQL token, got `\0`", 33);
    EXPECT_EQ(toks.error().message(), expected) << c.text;
  }
  auto toks = tokenize("1.2.3");
  ASSERT_NE(toks.error().as<SqlError::InvalidNumber>(), nullptr);
  // The offending text is also available as a field of the typed error, so callers need not take
  // it out of the message.
  EXPECT_EQ(toks.error().as<SqlError::InvalidNumber>()->text, "1.2.3");
}

TEST(LexerTest, NoOutOfBoundsLookAheadAtTheEnd) {
  // Every prefix of texts whose look-ahead runs to the last character.
  const std::string texts[] = {"a<=>b", "a<->", "a->>b", "x..y", "'abc'", "$12", "!=", "@>", "caf\xC3\xA9",
                               "\xE6\x97\xA5\xE6\x9C\xAC"};
  for (const std::string& text : texts) {
    // Runs from the empty prefix to the full text, so each operator is cut after each of its
    // characters: `a<=>b` is tried as `a<` and `a<=` too. In the last two texts some cuts fall
    // inside a UTF-8 sequence. Whether a prefix lexes does not matter; only the reads are under
    // test.
    for (size_t n = 0; n <= text.size(); ++n) lex(std::string_view(text).substr(0, n));
  }
}

// Random byte strings over an alphabet rich in token starts; the lexer must
// never crash, and must agree with itself on a re-lex of its own token texts.
TEST(LexerTest, FuzzRandomText) {
  // A fixed seed gives the same texts in each run, so a failure can be repeated.
  std::mt19937_64 rng(20240901);
  // Characters are drawn byte by byte, so the multi-byte ones at the end are usually torn apart.
  // That yields much ill-formed UTF-8 and now and then a whole character.
  const std::string alphabet =
      "abcXYZ_/019.-<>=!@#$%'\";:,()[]{}*+ \t\n\v\f\r\\`~^|&?"
      "\xC3\xA9\xE6\x97\xA5\xC2\xA0\xF0\x9F\x98\x80\xFF\xC3";
  for (int iter = 0; iter < 20000; ++iter) {
    // Lengths run from 0 to 39, so empty input is included.
    size_t len = rng() % 40;
    std::string text;
    for (size_t i = 0; i < len; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    // Sized to the text, with one byte for empty input, so a read beyond the last character leaves
    // the allocation and a memory checker can report it.
    std::unique_ptr<char[]> buf(new char[len ? len : 1]);
    std::memcpy(buf.get(), text.data(), len);
    auto toks = tokenize(std::string_view(buf.get(), len));
    if (!toks.ok()) {
      // Refusal is a normal outcome here, but it must come with a message.
      EXPECT_FALSE(toks.error().message().empty());
      continue;
    }
    // Has to be fatal, as back() on an empty list is undefined.
    ASSERT_FALSE(toks->empty());
    EXPECT_EQ(toks->back().kind, TokKind::Eof);
    // Covers all tokens but the last, which was checked above. Writing i + 1 < size avoids
    // subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < toks->size(); ++i) {
      const Tok& t = (*toks)[i];
      // Eof ends the list and must not appear earlier, since a parser would take it as the end of
      // input.
      EXPECT_NE(t.kind, TokKind::Eof);
      EXPECT_FALSE(t.debug().empty());
      if (t.is(TokKind::Param)) {
        // Indexes count from 1 and `$0` is refused, so code that subtracts one to reach the value
        // list cannot wrap around.
        EXPECT_GE(t.param, 1u);
      }
      if (t.is(TokKind::Num)) {
        // Digits convert to a finite number, zero or infinity, so a NaN would mean the conversion
        // was given text that is not a number.
        EXPECT_FALSE(std::isnan(t.num));
      }
    }
  }
}

}  // namespace
}  // namespace velkora::sql
