// A direct reader for the common long INSERT: `INSERT INTO name (columns)
// VALUES (...), (...)` whose values are plain literals. The column list is
// tokenized as usual; the rows are read straight from the text into values,
// without a token list. Anything outside that shape is left to the general
// parser, which also reports every error.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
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

  // The values of all rows one after another, and where each row ends; or
  // nullopt where the text leaves the literal-only shape.
  bool run(size_t width, std::vector<json::Value>* values, std::vector<size_t>* ends) {
    const size_t guess = std::min<size_t>(kMaxRows, (s_.size() - i_) / (4 * width + 3) + 1);
    values->reserve(guess * width);
    ends->reserve(guess);
    while (true) {
      skip_space();
      if (!eat('(')) return false;
      do {
        skip_space();
        if (!value(values)) return false;
        skip_space();
      } while (eat(','));
      if (!eat(')')) return false;
      ends->push_back(values->size());
      if (ends->size() > kMaxRows) return false;
      skip_space();
      if (!eat(',')) break;
    }
    // Only the statement end may follow; ';' is skipped like space.
    while (i_ < s_.size() && (is_space(s_[i_]) || s_[i_] == ';')) ++i_;
    return i_ == s_.size();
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

// A string the INSERT may read as JSON text: its first non-space byte opens
// an array or object.
bool may_hold_json(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  const size_t b = s.find_first_not_of(" \t\n\r\f\v");
  return b != std::string::npos && (s[b] == '[' || s[b] == '{');
}

// Whether the rows meet the LiteralRows conditions (every row full width, a
// string `_key`, distinct columns, no system field, no JSON text).
bool literal_rows_fit(const std::vector<std::string>& columns, const std::vector<json::Value>& values,
                      const std::vector<size_t>& ends) {
  static constexpr std::string_view kSystem[] = {"_collection", "_id", "_created_unix", "_updated_unix"};
  const size_t width = columns.size();
  size_t key_at = width;
  for (size_t c = 0; c < width; ++c) {
    for (std::string_view sys : kSystem) {
      if (columns[c] == sys) return false;
    }
    for (size_t d = 0; d < c; ++d) {
      if (columns[d] == columns[c]) return false;
    }
    if (columns[c] == "_key") key_at = c;
  }
  if (key_at == width) return false;
  for (size_t r = 0; r < ends.size(); ++r) {
    if (ends[r] != (r + 1) * width) return false;
  }
  for (size_t i = 0; i < values.size(); ++i) {
    if (i % width == key_at && !values[i].is_string()) return false;
    if (may_hold_json(values[i])) return false;
  }
  return true;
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
  // INSERT INTO name ( name {, name} ) Eof, a name plain or quoted
  auto is_name = [](const Tok& tok) { return tok.is(TokKind::Ident) || tok.is(TokKind::Str); };
  if (t.size() < 7 || !t[0].is_kw(Kw::Insert) || !t[1].is_kw(Kw::Into) || !is_name(t[2]) || !t[3].is(TokKind::LParen)) {
    return std::nullopt;
  }
  std::vector<std::string> columns;
  size_t k = 4;
  while (true) {
    if (!is_name(t[k])) return std::nullopt;
    columns.push_back(t[k].text);
    ++k;
    if (t[k].is(TokKind::Comma)) {
      ++k;
      continue;
    }
    if (!t[k].is(TokKind::RParen) || !t[k + 1].is(TokKind::Eof)) return std::nullopt;
    break;
  }
  std::vector<json::Value> values;
  std::vector<size_t> ends;
  if (!RowScanner(sql, rows_at).run(columns.size(), &values, &ends)) return std::nullopt;
  if (ends.size() > 1 && literal_rows_fit(columns, values, ends)) {
    CompiledMutation::InsertBulk bulk;
    bulk.collection = t[2].text;
    bulk.literal = LiteralRows{std::move(columns), std::move(values)};
    return CompiledMutation(std::move(bulk));
  }
  std::vector<std::vector<json::Value>> rows;
  rows.reserve(ends.size());
  size_t begin = 0;
  for (size_t end : ends) {
    rows.emplace_back(std::make_move_iterator(values.begin() + begin), std::make_move_iterator(values.begin() + end));
    begin = end;
  }
  return compile_insert(t[2].text, columns, std::move(rows));
}

}  // namespace velkora::sql
