/*
 * Cuts statement text into tokens in one pass from left to right. run() looks at the byte under
 * the shared cursor i_ and picks the token kind: operators go through push(), longer tokens
 * through the lex_ methods. Those expect i_ on the token's first byte, scan ahead with a local
 * index, then append to out_ and move i_ past the token. Bytes that run() has no case for end in
 * lex_other(), which passes non-ASCII letters back to lex_name() and refuses the rest. The first
 * error ends the pass, and no partial list is returned.
 */
#include "sql/lexer.h"

#include <charconv>
#include <cstring>
#include <limits>
#include <string>

#include <unicode/uchar.h>

#include "util/interrupt.h"
#include "util/release_later.h"

namespace velkora::sql {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// Without the cast, bytes from 0x80 up are negative where char is signed and would pass as ASCII.
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }

bool is_alphabetic(int32_t cp) { return cp >= 0 && u_hasBinaryProperty(cp, UCHAR_ALPHABETIC); }
// Used only to continue a name: `x²` is one name, but `²` alone is refused, because lex_other()
// asks for a letter.
bool is_numeric(int32_t cp) {
  if (cp < 0) return false;
  switch (u_charType(cp)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {}

  SqlResult<std::vector<Tok>> run();

 private:
  // at() checks no bounds, so a has() of at least the same distance must come before it.
  bool has(size_t ahead) const { return i_ + ahead < s_.size(); }
  char at(size_t ahead) const { return s_[i_ + ahead]; }

  void push(TokKind kind, size_t len) {
    out_.emplace_back(kind);
    i_ += len;
  }

  // The character at `pos` as text (U+FFFD for an ill-formed sequence).
  std::string char_at(size_t pos) const {
    int32_t cp;
    size_t len = next_code_point(s_.substr(pos), &cp);
    return cp < 0 ? std::string(kReplacementChar) : std::string(s_.substr(pos, len));
  }
  // Expected, with got part the character after the current one or "end".
  SqlError bad_follower(std::string_view expected) const {
    return SqlError::expected(has(1) ? char_at(i_ + 1) : std::string("end"), std::string(expected));
  }

  SqlStatus lex_string();
  SqlStatus lex_number();
  SqlStatus lex_param();
  void lex_name();
  SqlStatus lex_other();

  // Token text is copied out of this view, so the statement text need only live as long as the
  // call.
  std::string_view s_;
  size_t i_ = 0;
  std::vector<Tok> out_;
};

// The reserve is an estimate, not a bound: "1,22,333" has 8 bytes, so room for 6 tokens, exactly
// its 5 and Eof. Denser text such as a long run of parentheses still grows the list.
SqlResult<std::vector<Tok>> Lexer::run() {
  // Enough for a dense list of short values ("1,22,333"): growing the
  // list of a long statement would move millions of tokens between two
  // polls. Pages past the tokens made are never touched.
  out_.reserve(s_.size() / 2 + 2);
  // Each turn moves i_ forward or returns, so the loop ends. The poll comes between tokens, not
  // inside a long string literal.
  while (i_ < s_.size()) {
    // A statement of many megabytes takes long to read.
    if (interrupt::poll()) {
      // Millions of tokens take long to free: not here.
      interrupt::release_later(std::move(out_));
      return SqlError::interrupted();
    }
    const char c = s_[i_];
    switch (c) {
      // As ';' leaves no token, the parser sees `BEGIN; COMMIT` and `BEGIN COMMIT` as the same
      // list.
      case ' ': case '\t': case '\n': case '\f': case '\r': case ';':
        ++i_;
        break;
      case '\'': case '"':
        VK_RETURN_IF_ERROR(lex_string());
        break;
      case '(': push(TokKind::LParen, 1); break;
      case ')': push(TokKind::RParen, 1); break;
      case '*': push(TokKind::Star, 1); break;
      case '+': push(TokKind::Plus, 1); break;
      case ',': push(TokKind::Comma, 1); break;
      case '/': push(TokKind::Slash, 1); break;
      case ':': push(TokKind::Colon, 1); break;
      case '=': push(TokKind::Eq, 1); break;
      case '[': push(TokKind::LBracket, 1); break;
      case ']': push(TokKind::RBracket, 1); break;
      case '{': push(TokKind::LBrace, 1); break;
      case '}': push(TokKind::RBrace, 1); break;
      case '!':
        if (!has(1) || at(1) != '=') return bad_follower("=");
        push(TokKind::Neq, 2);
        break;
      case '-':
        // The longest operator is tested first, or `->>` would split into `->` and `>`.
        if (has(2) && at(1) == '>' && at(2) == '>') {
          push(TokKind::LongArrow, 3);
        } else if (has(1) && at(1) == '>') {
          push(TokKind::Arrow, 2);
        } else if (has(1) && is_digit(at(1))) {
          // The token before is not considered: `a-1` gives a name and the number -1, while `a -
          // 1` gives a Dash between them.
          VK_RETURN_IF_ERROR(lex_number());
        } else {
          push(TokKind::Dash, 1);
        }
        break;
      case '.':
        if (has(1) && at(1) == '.') {
          push(TokKind::DotDot, 2);
        } else {
          push(TokKind::Dot, 1);
        }
        break;
      case '<':
        // Tested before the two-byte forms, or `<->` would be read as `<-` and `>`, and `<=>` as
        // `<=` and `>`.
        if (has(2) && at(2) == '>' && (at(1) == '=' || at(1) == '-' || at(1) == '#' || at(1) == '+')) {
          push(at(1) == '=' ? TokKind::VecCosineOp
               : at(1) == '-' ? TokKind::VecL2Op
               : at(1) == '#' ? TokKind::VecDotOp
                              : TokKind::VecL1Op,
               3);
        } else if (has(1) && at(1) == '-') {
          push(TokKind::BackArrow, 2);
        } else if (has(1) && at(1) == '>') {
          push(TokKind::Neq, 2);
        } else if (has(1) && at(1) == '=') {
          push(TokKind::Lte, 2);
        } else {
          push(TokKind::Lt, 1);
        }
        break;
      case '>':
        if (has(1) && at(1) == '=') {
          push(TokKind::Gte, 2);
        } else {
          push(TokKind::Gt, 1);
        }
        break;
      case '$':
        VK_RETURN_IF_ERROR(lex_param());
        break;
      case '@':
        if (!has(1) || at(1) != '>') return bad_follower("> after @");
        push(TokKind::ArrayContains, 2);
        break;
      default:
        if (is_digit(c)) {
          VK_RETURN_IF_ERROR(lex_number());
        } else if (is_ascii_letter(c) || c == '_') {
          lex_name();
        } else {
          VK_RETURN_IF_ERROR(lex_other());
        }
        break;
    }
  }
  // Callers may look one token past any other without a size check, as scan_insert_values does
  // after `)`.
  out_.emplace_back(TokKind::Eof);
  // out_ is a member, so without the move the whole list would be copied.
  return std::move(out_);
}

SqlStatus Lexer::lex_string() {
  const char quote = s_[i_];
  const size_t begin = i_ + 1;
  // A quote that is the last byte leaves nothing to search and counts as unclosed. A doubled quote
  // is no escape: 'it''s' gives two strings, `it` and `s`.
  const void* close = begin < s_.size() ? std::memchr(s_.data() + begin, quote, s_.size() - begin) : nullptr;
  if (!close) return SqlError::unexpected_eof(std::string("closing ") + quote + " of the string literal");
  const size_t end = static_cast<size_t>(static_cast<const char*>(close) - s_.data());
  std::string_view body = s_.substr(begin, end - begin);
  // The text must be well-formed UTF-8: string values end up in JSON.
  for (size_t k = 0; k < body.size();) {
    if (is_ascii(body[k])) {
      ++k;
      continue;
    }
    int32_t cp;
    k += next_code_point(body.substr(k), &cp);
    if (cp < 0) return SqlError::expected(std::string(kReplacementChar), "valid SQL token");
  }
  out_.emplace_back(TokKind::Str).text.assign(body);
  i_ = end + 1;
  return {};
}

SqlStatus Lexer::lex_number() {
  const size_t begin = i_;
  size_t k = s_[i_] == '-' ? i_ + 1 : i_;
  while (k < s_.size()) {
    const char c = s_[k];
    if (is_digit(c)) {
      ++k;
    } else if (c == '.' && !(k + 1 < s_.size() && s_[k + 1] == '.')) {
      // A full stop followed by another is left alone, so `1..3` reads as 1, `..`, 3. Further
      // single stops are taken in, so that the error for `1.2.3` shows the whole text.
      ++k;
    } else {
      break;
    }
  }
  // 1e21 would otherwise read as the number 1 and a name: refused instead.
  size_t e = k + 1;
  if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
  // Only a digit after the e, with or without a sign, makes an exponent: `2E-5` is refused, but
  // `1em` is the number 1 and the name `em`.
  if (k < s_.size() && (s_[k] == 'e' || s_[k] == 'E') && e < s_.size() && is_digit(s_[e])) {
    while (e < s_.size() && is_digit(s_[e])) ++e;
    return SqlError::invalid_value("number `" + std::string(s_.substr(begin, e - begin)) +
                                   "` has an exponent; exponents are not part of this SQL dialect, write the "
                                   "number out or pass it as a parameter");
  }
  std::string_view text = s_.substr(begin, k - begin);
  i_ = k;
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // Checked before the range, so that malformed text is reported even when its leading part would
  // overflow.
  if (res.ptr != text.data() + text.size()) return SqlError::invalid_number(std::string(text));
  if (res.ec == std::errc::result_out_of_range) {
    // Without an exponent only a huge integer part overflows; anything else
    // is a fraction too small for a double and rounds to zero.
    std::string_view digits = text.substr(text[0] == '-' ? 1 : 0);
    size_t int_end = digits.find('.');
    std::string_view int_part = digits.substr(0, int_end);
    size_t nonzero = int_part.find_first_not_of('0');
    // A 1 with 400 zeros after it becomes infinity; a 1 after 400 zeros behind the full stop
    // becomes 0, or -0 with a minus sign. RowScanner::number refuses such text instead.
    bool overflow = nonzero != std::string_view::npos;
    value = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    if (text[0] == '-') value = -value;
  } else if (res.ec != std::errc()) {
    return SqlError::invalid_number(std::string(text));
  }
  out_.emplace_back(TokKind::Num).num = value;
  return {};
}

SqlStatus Lexer::lex_param() {
  size_t k = i_ + 1;
  while (k < s_.size() && is_digit(s_[k])) ++k;
  if (k == i_ + 1) return SqlError::expected("$", "parameter index after $");
  std::string_view digits = s_.substr(i_ + 1, k - i_ - 1);
  i_ = k;
  uint64_t index = 0;
  // The text is all digits, so only overflow can fail here; leading zeros are accepted, and `$007`
  // is parameter 7.
  auto res = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) {
    return SqlError::invalid_number(std::string(digits));
  }
  if (index == 0) return SqlError::invalid_value("parameter index starts at $1, not $0");
  out_.emplace_back(TokKind::Param).param = index;
  return {};
}

// The slash belongs to the name, so `users/u42` is one token and `a/b` is no division; that needs
// a space before the slash.
void Lexer::lex_name() {
  const size_t begin = i_;
  bool ascii = true;
  size_t k = i_;
  while (k < s_.size()) {
    const char c = s_[k];
    if (is_ascii(c)) {
      if (is_ascii_letter(c) || is_digit(c) || c == '_' || c == '/') {
        ++k;
        continue;
      }
      break;
    }
    int32_t cp;
    size_t len = next_code_point(s_.substr(k), &cp);
    // An ill-formed sequence also stops the name here; run() then meets the same bytes and
    // lex_other() reports them.
    if (!is_alphabetic(cp) && !is_numeric(cp)) break;
    ascii = false;
    k += len;
  }
  std::string_view name = s_.substr(begin, k - begin);
  i_ = k;
  // The whole name is looked up, so `null_1` is not split at NULL, and one non-ASCII letter rules
  // out a keyword.
  if (ascii) {
    if (auto kw = keyword_from_word(name)) {
      out_.emplace_back(TokKind::Kw).kw = *kw;
      return;
    }
  }
  out_.emplace_back(TokKind::Ident).text.assign(name);
}

SqlStatus Lexer::lex_other() {
  int32_t cp;
  size_t len = next_code_point(s_.substr(i_), &cp);
  // ASCII letters were taken by run(), so an ASCII byte that gets here, such as `%`, is an error.
  if (cp >= 0 && !is_ascii(s_[i_]) && is_alphabetic(cp)) {
    lex_name();
    return {};
  }
  std::string got = cp < 0 ? std::string(kReplacementChar) : std::string(s_.substr(i_, len));
  return SqlError::expected(std::move(got), "valid SQL token");
}

}  // namespace

SqlResult<std::vector<Tok>> tokenize(std::string_view text) { return Lexer(text).run(); }

}  // namespace velkora::sql
