/*
 * Appends compact JSON to a caller's string, builds the errors for values of a wrong type or
 * length, and measures JSON values for depth and finiteness. The writers add to what the string
 * already holds, so larger texts can be composed from them. value_depth and value_finite share one
 * walk and differ in the function they pass to it.
 */
#include "plan/json_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

namespace velkora::query::json_form {

void write_u64(uint64_t v, std::string* out) {
  char buf[24];
  // The largest value, 18446744073709551615, has 20 digits and fits in the buffer. to_chars writes
  // no terminator, so the text ends at r.ptr.
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr);
}

void write_key(std::string_view key, std::string* out) {
  json::write_string(key, out);
  out->push_back(':');
}

void write_f32_list(std::span<const float> v, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->push_back(',');
    json::write_f32(v[i], out);
  }
  out->push_back(']');
}

void write_string_list(std::span<const std::string> v, std::string* out) {
  out->push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out->push_back(',');
    json::write_string(v[i], out);
  }
  out->push_back(']');
}

json::JsonError unexpected(Cursor& c, std::string_view expected) {
  // The position of the offending value, not the one after it.
  json::JsonError at = c.error("");
  auto v = c.read_value();
  if (!v.ok()) return std::move(v).error();
  at.message = "invalid type: " + json::describe_unexpected(v.value()) + ", expected " + std::string(expected);
  return at;
}

JStatus read_unit(Cursor& c) {
  VK_ASSIGN_OR_RETURN(bool is_null, c.read_null());
  if (is_null) return {};
  return unexpected(c, "unit");
}

json::JsonError short_tuple(const Cursor& c, size_t have, std::string_view what, size_t want) {
  std::string msg = "invalid length " + std::to_string(have) + ", expected " + std::string(what);
  // A name like "a tuple of size 2" already tells the length. A variant's name does not, so one
  // element of two gives "invalid length 1, expected tuple variant Step::WhereGt with 2 elements".
  if (what.starts_with("tuple variant")) {
    msg += " with " + std::to_string(want) + (want == 1 ? " element" : " elements");
  }
  return c.error(std::move(msg));
}

namespace {

template <class F>
bool walk_values(const json::Value& root, F&& visit) {
  // An explicit stack keeps deep nesting off the call stack. Children are visited last first, so
  // `visit` must not depend on document order.
  std::vector<std::pair<const json::Value*, size_t>> stack;  // value, its depth
  stack.emplace_back(&root, 0);
  while (!stack.empty()) {
    auto [v, d] = stack.back();
    stack.pop_back();
    if (!visit(*v, d)) return false;
    if (v->is_array() || v->is_object()) {
      for (const auto& child : *v) stack.emplace_back(&child, d + 1);
    }
  }
  return true;
}

}  // namespace

size_t value_depth(const json::Value& v) {
  size_t deepest = 0;
  walk_values(v, [&](const json::Value& x, size_t d) {
    // For {"a":[1]} the object at d 0 gives 1, the array at d 1 gives 2, and the number adds
    // nothing.
    if (x.is_array() || x.is_object()) deepest = std::max(deepest, d + 1);
    return true;
  });
  return deepest;
}

bool value_finite(const json::Value& v) {
  return walk_values(v, [](const json::Value& x, size_t) {
    return !x.is_number_float() || std::isfinite(x.get<double>());
  });
}

bool floats_finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float f) { return std::isfinite(f); });
}

}  // namespace velkora::query::json_form
