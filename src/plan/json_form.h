// Small pieces shared by the JSON writers and readers of the plan and
// expression types: integer and vector output, fixed-length arrays, lists,
// and the payload of a variant that carries none.
#ifndef VELKORA_PLAN_JSON_FORM_H_
#define VELKORA_PLAN_JSON_FORM_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_cursor.h"

namespace velkora::query::json_form {

using json::Cursor;
using json::JResult;
using json::JStatus;

void write_u64(uint64_t v, std::string* out);
// `"key":`
void write_key(std::string_view key, std::string* out);
// [f,...] with every component in the 32-bit float form.
void write_f32_list(std::span<const float> v, std::string* out);
// [s,...]
void write_string_list(std::span<const std::string> v, std::string* out);

// The error for a next value of the wrong type: "invalid type: {found},
// expected {expected}". Moves past the value; a malformed value gives the
// reader's own error instead.
json::JsonError unexpected(Cursor& c, std::string_view expected);

// The content of a variant without payload given in object form: only null.
JStatus read_unit(Cursor& c);

// Reads an array whose elements are read by `read(c)` one after the other,
// until its end.
template <class F>
JStatus read_list(Cursor& c, F&& read, std::string_view what = "a sequence") {
  VK_RETURN_IF_ERROR(c.begin_array(what));
  while (true) {
    VK_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return {};
    VK_RETURN_IF_ERROR(read(c));
  }
}

// The error of a fixed-length array that ends after `have` of `want` elements.
json::JsonError short_tuple(const Cursor& c, size_t have, std::string_view what, size_t want);

// Reads an array of exactly sizeof...(reads) elements, the i-th by the i-th
// function. `what` names the array in errors ("tuple variant Step::WhereGt");
// more elements fail as end_array does.
template <class... F>
JStatus read_tuple(Cursor& c, std::string_view what, F&&... reads) {
  constexpr size_t kWant = sizeof...(F);
  VK_RETURN_IF_ERROR(c.begin_array(what));
  size_t have = 0;
  JStatus st;
  auto one = [&](auto&& read) -> bool {
    auto more = c.next_element();
    if (!more.ok()) {
      st = std::move(more).error();
      return false;
    }
    if (!more.value()) {
      st = short_tuple(c, have, what, kWant);
      return false;
    }
    st = read(c);
    if (!st.ok()) return false;
    ++have;
    return true;
  };
  if (!(one(reads) && ...)) return st;
  return c.end_array();
}

// A two-element array read as in read_tuple, named "a tuple of size 2".
template <class A, class B>
JStatus read_pair(Cursor& c, A&& a, B&& b) {
  return read_tuple(c, "a tuple of size 2", std::forward<A>(a), std::forward<B>(b));
}

// Readers of the scalar payload kinds into a destination.
inline auto into_u64(uint64_t* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, c.read_u64());
    return {};
  };
}
inline auto into_u32(uint32_t* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, c.read_u32());
    return {};
  };
}
inline auto into_f64(double* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, c.read_f64());
    return {};
  };
}
inline auto into_bool(bool* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, c.read_bool());
    return {};
  };
}
inline auto into_string(std::string* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, c.read_string());
    return {};
  };
}
inline auto into_value(json::Value* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, c.read_value());
    return {};
  };
}
inline auto into_f32_list(std::vector<float>* dst) {
  return [dst](Cursor& c) -> JStatus {
    dst->clear();
    return read_list(c, [dst](Cursor& c) -> JStatus {
      VK_ASSIGN_OR_RETURN(float f, c.read_f32());
      dst->push_back(f);
      return {};
    });
  };
}
inline auto into_string_list(std::vector<std::string>* dst) {
  return [dst](Cursor& c) -> JStatus {
    dst->clear();
    return read_list(c, [dst](Cursor& c) -> JStatus {
      VK_ASSIGN_OR_RETURN(std::string s, c.read_string());
      dst->push_back(std::move(s));
      return {};
    });
  };
}
inline auto into_value_list(std::vector<json::Value>* dst) {
  return [dst](Cursor& c) -> JStatus {
    dst->clear();
    return read_list(c, [dst](Cursor& c) -> JStatus {
      VK_ASSIGN_OR_RETURN(json::Value v, c.read_value());
      dst->push_back(std::move(v));
      return {};
    });
  };
}

// Nesting depth of a JSON value's written form (0 for a scalar).
size_t value_depth(const json::Value& v);
// Whether every float inside a JSON value is finite.
bool value_finite(const json::Value& v);
// Whether every component of a vector is finite.
bool floats_finite(std::span<const float> v);

}  // namespace velkora::query::json_form

#endif  // VELKORA_PLAN_JSON_FORM_H_
