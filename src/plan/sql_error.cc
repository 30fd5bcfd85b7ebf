/*
 * Turns an SqlError into the text shown to the user. message() visits the stored variant with
 * Render, whose overload for it joins fixed wording and fields through concat. Render has no
 * catch-all, so a variant added to SqlError without an overload here does not compile.
 */
#include "plan/sql_error.h"

#include <string_view>

namespace velkora::sql {
namespace {

// The type of a piece picks the overload. A single char would convert to uint64_t and print as its
// code, "96" for a backquote, so punctuation is passed as strings.
void append(std::string* out, std::string_view s) { out->append(s); }
void append(std::string* out, uint64_t n) { out->append(std::to_string(n)); }

// Appends the pieces in order.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (append(&out, parts), ...);
  return out;
}

struct Render {
  std::string operator()(const SqlError::Expected& e) const {
    return concat("expected ", e.expected, ", got `", e.got, "`");
  }
  std::string operator()(const SqlError::UnexpectedEof& e) const {
    return concat("unexpected end of input, expected ", e.expected);
  }
  std::string operator()(const SqlError::InvalidNumber& e) const {
    return concat("invalid number: `", e.text, "`");
  }
  std::string operator()(const SqlError::MissingField& e) const {
    return concat("INSERT requires a `", e.field, "` field");
  }
  std::string operator()(const SqlError::CountMismatch& e) const {
    return concat("field count (", e.fields, ") does not match value count (", e.values, ")");
  }
  std::string operator()(const SqlError::InvalidValue& e) const { return concat("invalid value: ", e.message); }
  std::string operator()(const SqlError::IndexNotBuilt& e) const {
    // The second line is a statement the user can run: kind K on c.f gives "REINDEX ON c USING K
    // (f)".
    return concat(e.kind, " index on ", e.collection, ".", e.field, " is declared but not built.\n",
                  "  Hint: REINDEX ON ", e.collection, " USING ", e.kind, " (", e.field, ")");
  }
  std::string operator()(const SqlError::IndexBuildFailed& e) const {
    return concat("cannot build ", e.kind, " index on ", e.collection, ".", e.field, ": ", e.reason, ".\n",
                  "  Hint: once data is ready, run: REINDEX ON ", e.collection, " USING ", e.kind, " (",
                  e.field, ")");
  }
  std::string operator()(const SqlError::NotGrouped& e) const {
    return concat("column \"", e.column,
                  "\" must appear in the GROUP BY clause or be used in an aggregate function");
  }
  std::string operator()(const SqlError::ParamOutOfRange& e) const {
    // Index 3 with two values supplied reads "parameter $3 out of range (only 2 parameter(s)
    // provided)".
    return concat("parameter $", e.index, " out of range (only ", e.provided, " parameter(s) provided)");
  }
  std::string operator()(const SqlError::ParamType& e) const {
    return concat("parameter $", e.index, ": expected ", e.expected);
  }
  std::string operator()(const SqlError::Transaction& e) const {
    return concat("transaction error: ", e.message);
  }
  // The text goes out without a template, so SqlError::interrupted() shows as "interrupted".
  std::string operator()(const SqlError::Refused& e) const { return e.message; }
};

}  // namespace

// A default-constructed error holds an Expected with empty strings and gives "expected , got ``".
std::string SqlError::message() const { return std::visit(Render{}, v_); }

}  // namespace velkora::sql
