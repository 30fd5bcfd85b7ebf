/*
 * Holds the keyword and token-name tables and the text forms of tokens and numbers. A word becomes
 * a keyword by being packed into two integers and looked up in a hash table that is built at
 * compile time from kKeywords. Numbers are printed in two stages: append_special deals with NaN,
 * infinities and zero, and only what it refuses goes to shortest_digits and the layout code. The
 * tables are indexed by enum value, so their rows must stay in the order of the enums.
 */
#include "sql/token.h"

#include <charconv>
#include <cmath>
#include <climits>

#include "util/unicode_case.h"

namespace velkora::sql {
namespace {

struct KeywordText {
  std::string_view upper;  // as written in SQL
  std::string_view lower;  // kw_to_str
  std::string_view debug;  // debug name
};

// The row number is the Kw value: kw_to_str indexes with it and keyword_from_word casts it back. A
// row out of place would give its word the meaning of another keyword.
constexpr KeywordText kKeywords[kKeywordCount] = {
    {"SELECT", "select", "Select"},
    {"FROM", "from", "From"},
    {"WHERE", "where", "Where"},
    {"AND", "and", "And"},
    {"ORDER", "order", "Order"},
    {"BY", "by", "By"},
    {"ASC", "asc", "Asc"},
    {"DESC", "desc", "Desc"},
    {"LIMIT", "limit", "Limit"},
    {"OFFSET", "offset", "Offset"},
    {"ALL", "all", "All"},
    {"BETWEEN", "between", "Between"},
    {"IN", "in", "In"},
    {"LIKE", "like", "Like"},
    {"ILIKE", "ilike", "ILike"},
    {"NULL", "null", "Null"},
    {"TRUE", "true", "True"},
    {"FALSE", "false", "False"},
    {"INSERT", "insert", "Insert"},
    {"INTO", "into", "Into"},
    {"VALUES", "values", "Values"},
    {"DELETE", "delete", "Delete"},
    {"UPDATE", "update", "Update"},
    {"SET", "set", "Set"},
    {"MATCH", "match", "Match"},
    {"RETURN", "return", "Return"},
    {"UNION", "union", "Union"},
    {"CREATE", "create", "Create"},
    {"TABLE", "table", "Table"},
    {"INDEX", "index", "Index"},
    {"ON", "on", "On"},
    {"USING", "using", "Using"},
    {"PRIMARY", "primary", "Primary"},
    {"KEY", "key", "Key"},
    {"WITH", "with", "With"},
    {"VECTOR_NEAR", "vector_near", "VectorNear"},
    {"NOT", "not", "Not"},
    {"OR", "or", "Or"},
    {"IS", "is", "Is"},
    {"AS", "as", "As"},
    {"COUNT", "count", "Count"},
    {"SUM", "sum", "Sum"},
    {"AVG", "avg", "Avg"},
    {"MIN", "min", "Min"},
    {"MAX", "max", "Max"},
    {"DISTINCT", "distinct", "Distinct"},
    {"GROUP", "group", "Group"},
    {"HAVING", "having", "Having"},
    {"SHOW", "show", "Show"},
    {"DROP", "drop", "Drop"},
    {"IF", "if", "If"},
    {"EXISTS", "exists", "Exists"},
    {"ALTER", "alter", "Alter"},
    {"COLUMN", "column", "Column"},
    {"RENAME", "rename", "Rename"},
    {"TO", "to", "To"},
    {"ADD", "add", "Add"},
    {"DEFAULT", "default", "Default"},
    {"REINDEX", "reindex", "Reindex"},
    {"CASE", "case", "Case"},
    {"WHEN", "when", "When"},
    {"THEN", "then", "Then"},
    {"ELSE", "else", "Else"},
    {"END", "end", "End"},
    {"EXPLAIN", "explain", "Explain"},
    {"ANALYZE", "analyze", "Analyze"},
    {"ANY", "any", "Any"},
    {"NONE", "none", "None_"},
    {"SINGLE", "single", "Single"},
    {"BEGIN", "begin", "Begin"},
    {"COMMIT", "commit", "Commit"},
    {"ROLLBACK", "rollback", "Rollback"},
    {"COMPACT", "compact", "Compact"},
};

// The length of VECTOR_NEAR, the longest entry. A longer keyword needs a higher limit here, or its
// lookup is refused before the table is searched; PackedWord has room for 16 characters.
constexpr size_t kMaxKeywordLength = 11;

// Keyword lookup: a word of up to 11 characters packed into two 64-bit
// integers (upper-cased), found by open addressing in a table of 256 slots.
struct PackedWord {
  // The first eight characters, the first one in the lowest byte; the rest go to `hi`. BY packs to
  // 0x5942, and VECTOR_NEAR splits into VECTOR_N and EAR. Unused bytes stay zero, which no keyword
  // character is, so words of different length cannot be equal.
  uint64_t lo = 0;
  uint64_t hi = 0;
  bool operator==(const PackedWord&) const = default;
};

// Tied to slot_of, whose shift by 56 leaves the top eight bits, 0 to 255. It must also exceed the
// number of keywords, since a probe for an unknown word stops only at an empty slot.
constexpr size_t kKeywordSlots = 256;

constexpr size_t slot_of(const PackedWord& w) {
  return static_cast<size_t>(((w.lo ^ (w.hi * 0x9E3779B97F4A7C15ull)) * 0xFF51AFD7ED558CCDull) >> 56);
}

// Packs `word` upper-cased; false when it holds a character no keyword has.
constexpr bool pack_word(std::string_view word, PackedWord* out) {
  // Works on a local copy, so `out` is untouched on failure. The word may have at most 16
  // characters: further ones would be OR-ed over earlier bytes of `hi`. keyword_from_word checks
  // the length before calling.
  PackedWord w;
  for (size_t i = 0; i < word.size(); ++i) {
    auto c = static_cast<uint8_t>(word[i]);
    if (c >= 'a' && c <= 'z') {
      c = static_cast<uint8_t>(c - 'a' + 'A');
    } else if (!((c >= 'A' && c <= 'Z') || c == '_')) {
      return false;
    }
    (i < 8 ? w.lo : w.hi) |= uint64_t{c} << (8 * (i % 8));
  }
  *out = w;
  return true;
}

struct KeywordTable {
  PackedWord words[kKeywordSlots] = {};
  uint8_t kw[kKeywordSlots] = {};  // keyword index + 1; 0 for an empty slot

  constexpr KeywordTable() {
    for (size_t i = 0; i < kKeywordCount; ++i) {
      PackedWord w;
      // The result can be ignored because the keywords consist of capital letters and underscores
      // only.
      pack_word(kKeywords[i].upper, &w);
      size_t slot = slot_of(w);
      while (kw[slot] != 0) slot = (slot + 1) % kKeywordSlots;
      // A taken slot sends the word on to the next free one, wrapping from 255 to 0. The lookup
      // walks the same way, so both must use the same start and stride.
      words[slot] = w;
      kw[slot] = static_cast<uint8_t>(i + 1);
    }
  }
};

constexpr KeywordTable kKeywordTable;

constexpr std::string_view kTokKindNames[kTokKindCount] = {
    "Kw",     "Ident",     "Str",       "Num",      "Star",        "Comma",   "Eq",       "Neq",
    "Gt",     "Lt",        "Gte",       "Lte",      "LParen",      "RParen",  "LBrace",   "RBrace",
    "Arrow",  "LongArrow", "BackArrow", "Colon",    "LBracket",    "RBracket", "Dot",     "DotDot",
    "Dash",   "Plus",      "Slash",     "VecCosineOp", "VecL2Op",  "VecDotOp", "VecL1Op", "ArrayContains",
    "Param",  "Eof",
};

// The shortest round-trip digits of a finite, non-zero |d| and the decimal
// exponent of the first digit: 1500 gives ("15", 3).
struct Digits {
  // Not terminated by a zero; `len` gives the extent. The shortest form of a double has at most 17
  // digits, so the buffer is large enough.
  char buf[32];
  size_t len = 0;
  int exp = 0;
};

Digits shortest_digits(double d) {
  char sci[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // 0.00025 comes out as 2.5e-04, which the code below takes apart into the digits 25 and the
  // exponent -4.
  auto res = std::to_chars(sci, sci + sizeof(sci), std::fabs(d), std::chars_format::scientific);
  Digits out;
  const char* p = sci;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.buf[out.len++] = *p;
  }
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  if (p < res.ptr) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), res.ptr, exp);
  out.exp = exp;
  return out;
}

// Plain notation of the digits; `min_frac` forces ".0" on integral values.
void append_plain_digits(const Digits& dg, bool min_frac, std::string* out) {
  std::string_view digits(dg.buf, dg.len);
  if (dg.exp >= 0) {
    // The number of digits before the point. Digits 15 with exponent 3 give 4, so two zeros are
    // added for 1500; digits 1275 with exponent 1 give 2, which splits them into 12.75.
    size_t int_len = static_cast<size_t>(dg.exp) + 1;
    if (digits.size() <= int_len) {
      out->append(digits);
      out->append(int_len - digits.size(), '0');
      if (min_frac) out->append(".0");
    } else {
      out->append(digits.substr(0, int_len));
      out->push_back('.');
      out->append(digits.substr(int_len));
    }
  } else {
    out->append("0.");
    // An exponent of -1 puts the first digit right after the point. Digits 25 with exponent -4
    // need three zeros, giving 0.00025.
    out->append(static_cast<size_t>(-dg.exp - 1), '0');
    out->append(digits);
  }
}

// Text of the special values; false for a finite non-zero value.
bool append_special(double d, bool min_frac, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
  } else if (std::isinf(d)) {
    out->append(d < 0 ? "-inf" : "inf");
  } else if (d == 0) {
    // Negative zero compares equal to zero, so only the sign bit tells them apart.
    out->append(std::signbit(d) ? "-0" : "0");
    if (min_frac) out->append(".0");
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string_view kw_to_str(Kw kw) { return kKeywords[static_cast<size_t>(kw)].lower; }

std::string_view kw_debug_name(Kw kw) { return kKeywords[static_cast<size_t>(kw)].debug; }

std::optional<Kw> keyword_from_word(std::string_view word) {
  PackedWord w;
  // The length is checked first because pack_word relies on it. No keyword is shorter than two
  // characters.
  if (word.size() < 2 || word.size() > kMaxKeywordLength || !pack_word(word, &w)) return std::nullopt;
  // Starts at the word's own slot and compares whole packed words, since different words can share
  // a slot. The first empty slot proves that the word is absent, because the table is never
  // changed after it is built.
  for (size_t slot = slot_of(w); kKeywordTable.kw[slot] != 0; slot = (slot + 1) % kKeywordSlots) {
    if (kKeywordTable.words[slot] == w) return static_cast<Kw>(kKeywordTable.kw[slot] - 1);
  }
  return std::nullopt;
}

std::string_view tok_kind_name(TokKind kind) { return kTokKindNames[static_cast<size_t>(kind)]; }

// Gives the kind's name, with the payload in parentheses for the kinds that have one: Kw(Select),
// Num(1.0), Param(2), but plain Comma.
std::string Tok::debug() const {
  std::string out(tok_kind_name(kind));
  switch (kind) {
    case TokKind::Kw:
      out.push_back('(');
      out.append(kw_debug_name(kw));
      out.push_back(')');
      break;
    case TokKind::Ident:
    case TokKind::Str:
      out.push_back('(');
      append_debug_str(text, &out);
      out.push_back(')');
      break;
    case TokKind::Num:
      out.push_back('(');
      append_debug_f64(num, &out);
      out.push_back(')');
      break;
    case TokKind::Param:
      out.push_back('(');
      out.append(std::to_string(param));
      out.push_back(')');
      break;
    default:
      break;
  }
  return out;
}

// Compares only the payload that belongs to the kind; the other fields may differ between equal
// tokens.
bool operator==(const Tok& a, const Tok& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokKind::Kw:
      return a.kw == b.kw;
    case TokKind::Ident:
    case TokKind::Str:
      return a.text == b.text;
    case TokKind::Num:
      // The sign bits keep 0.0 and -0.0 apart, as their debug forms are. A NaN token is not equal
      // even to itself.
      return a.num == b.num && std::signbit(a.num) == std::signbit(b.num);
    case TokKind::Param:
      return a.param == b.param;
    default:
      return true;
  }
}

void append_debug_f64(double d, std::string* out) {
  if (append_special(d, /*min_frac=*/true, out)) return;
  if (d < 0) out->push_back('-');
  Digits dg = shortest_digits(d);
  // Exponents from -4 to 15 are written plainly: 0.0001 stays as it is, while 0.00001 becomes 1e-5
  // and 1e16 stays 1e16. The mantissa gets a point only if it has more than one digit, as in
  // 1.5e20.
  if (dg.exp < -4 || dg.exp >= 16) {
    out->push_back(dg.buf[0]);
    if (dg.len > 1) {
      out->push_back('.');
      out->append(dg.buf + 1, dg.len - 1);
    }
    out->push_back('e');
    out->append(std::to_string(dg.exp));
    return;
  }
  append_plain_digits(dg, /*min_frac=*/true, out);
}

// Never uses an exponent, so the text can be long: 1e300 yields 301 digits. Integral values get no
// fraction, so 3.0 gives 3.
void append_plain_f64(double d, std::string* out) {
  if (append_special(d, /*min_frac=*/false, out)) return;
  if (d < 0) out->push_back('-');
  append_plain_digits(shortest_digits(d), /*min_frac=*/false, out);
}

std::string to_upper(std::string_view s) { return utf8_to_upper(s); }

// Only `name` is folded, so `upper` must already be in upper case. ASCII names are compared byte
// by byte without building a string; others need the full conversion, since upper-casing can
// change the length of the text.
bool upper_equals(std::string_view name, std::string_view upper) {
  if (is_ascii(name)) {
    if (name.size() != upper.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
      if (ascii_upper(name[i]) != upper[i]) return false;
    }
    return true;
  }
  return to_upper(name) == upper;
}

}  // namespace velkora::sql
