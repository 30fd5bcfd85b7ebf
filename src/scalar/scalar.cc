#include "scalar/scalar.h"

#include "sql/token.h"

namespace velkora::scalar {
namespace {

json::Value concat(std::span<const json::Value* const> args) {
  size_t size = 0;
  for (const json::Value* a : args) {
    if (a->is_string()) size += a->get_ref<const std::string&>().size();
  }
  std::string out;
  out.reserve(size);
  for (const json::Value* a : args) {
    if (a->is_string()) out += a->get_ref<const std::string&>();
  }
  return json::Value(std::move(out));
}

json::Value replace(std::span<const json::Value* const> args) {
  if (args.size() < 3 || !args[0]->is_string() || !args[1]->is_string() || !args[2]->is_string()) {
    return json::Value(nullptr);
  }
  return json::Value(str_replace(args[0]->get_ref<const std::string&>(), args[1]->get_ref<const std::string&>(),
                                 args[2]->get_ref<const std::string&>()));
}

}  // namespace

std::string str_replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    out.reserve(text.size() + (text.size() + 1) * to.size());
    size_t i = 0;
    while (i < text.size()) {
      int32_t cp;
      const size_t len = sql::next_code_point(text.substr(i), &cp);
      out.append(to).append(text.substr(i, len));
      i += len;
    }
    out.append(to);
    return out;
  }
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos)).append(to);
  }
  out.append(text.substr(pos));
  return out;
}

json::Value eval_scalar_func(std::string_view name, std::span<const json::Value* const> args,
                             const json::Value& /*row*/) {
  if (sql::upper_equals(name, "CONCAT")) return concat(args);
  if (sql::upper_equals(name, "REPLACE")) return replace(args);
  return json::Value(nullptr);
}

}  // namespace velkora::scalar
