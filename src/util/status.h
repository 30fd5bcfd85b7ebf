// Failures as values: an I/O-style error with a kind and a text, a Result<T>,
// and the fatal failure that ends a call ("velkora: ...").
#ifndef VELKORA_UTIL_STATUS_H_
#define VELKORA_UTIL_STATUS_H_

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velkora {

// The kinds an I/O-style error can have. The names follow the operating
// system's error classes; `kind_name` gives the lower-case text.
enum class ErrorKind : uint8_t {
  kNotFound,
  kPermissionDenied,
  kAlreadyExists,
  kWouldBlock,
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,
  kInterrupted,
  kOther,
};

std::string_view kind_name(ErrorKind kind);

// An I/O-style error: a kind and the text a user sees.
struct Error {
  ErrorKind kind = ErrorKind::kOther;
  std::string message;

  Error() = default;
  Error(ErrorKind k, std::string msg) : kind(k), message(std::move(msg)) {}

  static Error invalid_data(std::string msg) { return {ErrorKind::kInvalidData, std::move(msg)}; }
  static Error invalid_input(std::string msg) { return {ErrorKind::kInvalidInput, std::move(msg)}; }
  static Error other(std::string msg) { return {ErrorKind::kOther, std::move(msg)}; }
  // From an errno value: the kind it maps to and strerror's text.
  static Error from_errno(int err);
  static Error from_errno(int err, std::string_view context);

  const std::string& text() const { return message; }
};

// Success, or an error of type E.
template <class E = Error>
class [[nodiscard]] BasicStatus {
 public:
  BasicStatus() = default;
  BasicStatus(E err) : err_(std::move(err)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { return err_; }
  E&& error() && { return std::move(err_); }

 private:
  E err_{};
  bool ok_ = true;
};

using Status = BasicStatus<Error>;

// A value of type T, or an error of type E.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(E err) : v_(std::in_place_index<1>, std::move(err)) {}      // NOLINT
  template <class E2, class = std::enable_if_t<!std::is_same_v<E2, E> && std::is_convertible_v<E2, E>>>
  Result(BasicStatus<E2> st) : v_(std::in_place_index<1>, E(std::move(st).error())) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A failure that ends the call: a failed write or sync of a data file.
// It carries the "velkora: ..." text and reaches Python as the panic
// exception. The only exception the library throws.
class FatalError : public std::exception {
 public:
  explicit FatalError(std::string msg) : msg_(std::move(msg)) {}
  const char* what() const noexcept override { return msg_.c_str(); }
  const std::string& message() const { return msg_; }

 private:
  std::string msg_;
};

[[noreturn]] void fatal(std::string msg);

}  // namespace velkora

#define VK_CONCAT_INNER_(a, b) a##b
#define VK_CONCAT_(a, b) VK_CONCAT_INNER_(a, b)

// Returns the error of a Status or Result expression from the enclosing function.
#define VK_RETURN_IF_ERROR(expr)                     \
  do {                                               \
    auto vk_st_ = (expr);                            \
    if (!vk_st_.ok()) return std::move(vk_st_).error(); \
  } while (0)

// `VK_ASSIGN_OR_RETURN(auto x, f());` binds the value or returns the error.
#define VK_ASSIGN_OR_RETURN(lhs, expr) VK_ASSIGN_OR_RETURN_IMPL_(VK_CONCAT_(vk_res_, __LINE__), lhs, expr)
#define VK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.ok()) return std::move(tmp).error();   \
  lhs = std::move(tmp).value()

#endif  // VELKORA_UTIL_STATUS_H_
