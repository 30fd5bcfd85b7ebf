// A direct reader for the common long INSERT: `INSERT INTO name (columns)
// VALUES (...), (...)` whose values are plain literals. The column list is
// tokenized as usual; the rows are read straight from the text into values,
// without a token list. Anything outside that shape is left to the general
// parser, which also reports every error.
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "sql/lexer.h"
#include "sql/mutation.h"
#include "util/utf8.h"

namespace velkora::sql {

namespace {

constexpr size_t kMaxRows = 1000000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '/';
}

class RowScanner {
 public:
  explicit RowScanner(std::string_view s, size_t pos) : s_(s), i_(pos) {}

  // The rows, or nullopt where the text leaves the literal-only shape.
  std::optional<std::vector<std::vector<json::Value>>> run(size_t width) {
    std::vector<std::vector<json::Value>> rows;
    rows.reserve(std::min<size_t>(kMaxRows, (s_.size() - i_) / (4 * width + 3) + 1));
    while (true) {
      skip_space();
      if (!eat('(')) return std::nullopt;
      std::vector<json::Value> row;
      row.reserve(width);
      do {
        skip_space();
        if (!value(&row)) return std::nullopt;
        skip_space();
      } while (eat(','));
      if (!eat(')')) return std::nullopt;
      rows.push_back(std::move(row));
      if (rows.size() > kMaxRows) return std::nullopt;
      skip_space();
      if (!eat(',')) break;
    }
    // Only the statement end may follow; ';' is skipped like space.
    while (i_ < s_.size() && (is_space(s_[i_]) || s_[i_] == ';')) ++i_;
    if (i_ != s_.size()) return std::nullopt;
    return rows;
  }

 private:
  void skip_space() {
    while (i_ < s_.size() && is_space(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool value(std::vector<json::Value>* row) {
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '\'' || c == '"') return string(row);
    if (is_digit(c) || (c == '-' && i_ + 1 < s_.size() && is_digit(s_[i_ + 1]))) return number(row);
    return word(row);
  }

  // From a quote to the next same quote, well-formed UTF-8.
  bool string(std::vector<json::Value>* row) {
    const char quote = s_[i_];
    const size_t begin = i_ + 1;
    const void* close = begin < s_.size() ? std::memchr(s_.data() + begin, quote, s_.size() - begin) : nullptr;
    if (!close) return false;
    const size_t end = static_cast<size_t>(static_cast<const char*>(close) - s_.data());
    const std::string_view body = s_.substr(begin, end - begin);
    for (size_t k = 0; k < body.size();) {
      if (static_cast<unsigned char>(body[k]) < 0x80) {
        ++k;
        continue;
      }
      int32_t cp;
      k += next_code_point(body.substr(k), &cp);
      if (cp < 0) return false;
    }
    row->emplace_back(std::string(body));
    i_ = end + 1;
    return true;
  }

  // Digits and full stops, finite, no exponent.
  bool number(std::vector<json::Value>* row) {
    const size_t begin = i_;
    size_t k = s_[i_] == '-' ? i_ + 1 : i_;
    while (k < s_.size() && (is_digit(s_[k]) || (s_[k] == '.' && !(k + 1 < s_.size() && s_[k + 1] == '.')))) ++k;
    if (k < s_.size() && !is_space(s_[k]) && s_[k] != ',' && s_[k] != ')') return false;
    double d = 0;
    auto res = std::from_chars(s_.data() + begin, s_.data() + k, d, std::chars_format::fixed);
    if (res.ec != std::errc() || res.ptr != s_.data() + k || !std::isfinite(d)) return false;
    row->emplace_back(d);
    i_ = k;
    return true;
  }

  // NULL, TRUE or FALSE in any case.
  bool word(std::vector<json::Value>* row) {
    size_t k = i_;
    while (k < s_.size() && is_name_char(s_[k])) ++k;
    if (k < s_.size() && static_cast<unsigned char>(s_[k]) >= 0x80) return false;
    const std::optional<Kw> kw = keyword_from_word(s_.substr(i_, k - i_));
    if (!kw) return false;
    switch (*kw) {
      case Kw::Null: row->emplace_back(nullptr); break;
      case Kw::True: row->emplace_back(true); break;
      case Kw::False: row->emplace_back(false); break;
      default: return false;
    }
    i_ = k;
    return true;
  }

  std::string_view s_;
  size_t i_;
};

// The end of `VALUES` after the column list's `)` at `close`, or npos.
size_t after_values_word(std::string_view sql, size_t close) {
  size_t k = close + 1;
  while (k < sql.size() && is_space(sql[k])) ++k;
  size_t e = k;
  while (e < sql.size() && is_name_char(sql[e])) ++e;
  if (e < sql.size() && static_cast<unsigned char>(sql[e]) >= 0x80) return std::string_view::npos;
  if (keyword_from_word(sql.substr(k, e - k)) != Kw::Values) return std::string_view::npos;
  return e;
}

}  // namespace

std::optional<SqlResult<CompiledMutation>> scan_insert_values(std::string_view sql) {
  const size_t close = sql.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const size_t rows_at = after_values_word(sql, close);
  if (rows_at == std::string_view::npos) return std::nullopt;
  auto toks = tokenize(sql.substr(0, close + 1));
  if (!toks.ok()) return std::nullopt;
  const std::vector<Tok>& t = toks.value();
  // INSERT INTO name ( name {, name} ) Eof
  if (t.size() < 7 || !t[0].is_kw(Kw::Insert) || !t[1].is_kw(Kw::Into) || !t[2].is(TokKind::Ident) ||
      !t[3].is(TokKind::LParen)) {
    return std::nullopt;
  }
  std::vector<std::string> columns;
  size_t k = 4;
  while (true) {
    if (!t[k].is(TokKind::Ident)) return std::nullopt;
    columns.push_back(t[k].text);
    ++k;
    if (t[k].is(TokKind::Comma)) {
      ++k;
      continue;
    }
    if (!t[k].is(TokKind::RParen) || !t[k + 1].is(TokKind::Eof)) return std::nullopt;
    break;
  }
  auto rows = RowScanner(sql, rows_at).run(columns.size());
  if (!rows) return std::nullopt;
  return compile_insert(t[2].text, columns, std::move(*rows));
}

}  // namespace velkora::sql
