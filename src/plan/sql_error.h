// The one error type of the SQL front end and of statement execution.
//
// Every refusal of a statement is an SqlError value; nothing in the front end
// throws. The error travels up unchanged to the database object, which shows
// `message()` to the user, so the message templates are user-visible wording.
#ifndef VELKORA_PLAN_SQL_ERROR_H_
#define VELKORA_PLAN_SQL_ERROR_H_

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/status.h"

namespace velkora::sql {

class SqlError {
 public:
  // A token other than the one required. `got` is normally the token's debug
  // form (Tok::debug); `expected` names what the raising operation wanted.
  struct Expected {
    std::string got;
    std::string expected;
  };
  // The text ended where a token was required.
  struct UnexpectedEof {
    std::string expected;
  };
  // A number text that does not convert, an over-long parameter index, or a
  // numeric literal that is not finite.
  struct InvalidNumber {
    std::string text;
  };
  // An inserted row whose key cannot be formed.
  struct MissingField {
    std::string field;
  };
  // A row of values whose length differs from the column list.
  struct CountMismatch {
    uint64_t fields = 0;
    uint64_t values = 0;
  };
  // Limits and checks of the parser and statement-level refusals.
  struct InvalidValue {
    std::string message;
  };
  // An index declared but not built.
  struct IndexNotBuilt {
    std::string collection;
    std::string kind;
    std::string field;
  };
  // Building a declared index failed.
  struct IndexBuildFailed {
    std::string collection;
    std::string kind;
    std::string field;
    std::string reason;
  };
  // A selected column that is neither grouped nor aggregated.
  struct NotGrouped {
    std::string column;
  };
  // A `$n` beyond the supplied parameters.
  struct ParamOutOfRange {
    uint64_t index = 0;
    uint64_t provided = 0;
  };
  // A `$n` whose JSON value has the wrong kind.
  struct ParamType {
    std::string expected;
    uint64_t index = 0;
  };
  // Misuse of BEGIN/COMMIT/ROLLBACK and failures of COMPACT and SET WAL_FORMAT.
  struct Transaction {
    std::string message;
  };
  // A statement the database refuses as a whole (a write to a read-only
  // database); the text as given.
  struct Refused {
    std::string message;
  };

  // The variants in declaration order; `kind()` is the index.
  enum class Kind : uint8_t {
    Expected,
    UnexpectedEof,
    InvalidNumber,
    MissingField,
    CountMismatch,
    InvalidValue,
    IndexNotBuilt,
    IndexBuildFailed,
    NotGrouped,
    ParamOutOfRange,
    ParamType,
    Transaction,
    Refused,
  };

  using Variant = std::variant<Expected, UnexpectedEof, InvalidNumber, MissingField, CountMismatch,
                               InvalidValue, IndexNotBuilt, IndexBuildFailed, NotGrouped, ParamOutOfRange,
                               ParamType, Transaction, Refused>;

  SqlError() = default;
  // From any variant: `SqlError(SqlError::ParamType{"number", 2})`.
  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&>>>
  SqlError(T&& v) : v_(std::forward<T>(v)) {}  // NOLINT: implicit by design

  // Shorthands for the variants the parser raises most.
  static SqlError expected(std::string got, std::string expected) {
    return Expected{std::move(got), std::move(expected)};
  }
  static SqlError unexpected_eof(std::string expected) { return UnexpectedEof{std::move(expected)}; }
  static SqlError invalid_number(std::string text) { return InvalidNumber{std::move(text)}; }
  static SqlError invalid_value(std::string message) { return InvalidValue{std::move(message)}; }
  // A statement stopped from outside (interrupt::stopped()).
  static SqlError interrupted() { return Refused{"interrupted"}; }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const Variant& variant() const { return v_; }
  // The variant's fields, or null when the error is another variant.
  template <class T>
  const T* as() const {
    return std::get_if<T>(&v_);
  }

  // The user-visible text: the variant's template filled with its fields.
  std::string message() const;

 private:
  Variant v_;
};

template <class T>
using SqlResult = Result<T, SqlError>;
using SqlStatus = BasicStatus<SqlError>;

}  // namespace velkora::sql

#endif  // VELKORA_PLAN_SQL_ERROR_H_
