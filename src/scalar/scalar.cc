/*
 * Evaluates built-in functions and replaces text. The function call hands everything to
 * eval_builtin and turns an empty result into JSON null.
 */
#include "scalar/scalar.h"

#include "scalar/builtins.h"
#include "util/utf8.h"

namespace velkora::scalar {

std::string str_replace(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    // Text bytes are at least as many as its characters, so this covers the result: "ab" with "-"
    // gives "-a-b-", 2 + 3 * 1 bytes.
    out.reserve(text.size() + (text.size() + 1) * to.size());
    size_t i = 0;
    while (i < text.size()) {
      int32_t cp;
      const size_t len = next_code_point(text.substr(i), &cp);
      out.append(to).append(text.substr(i, len));
      i += len;
    }
    out.append(to);
    return out;
  }
  out.reserve(text.size());
  size_t pos = 0;
  // The search resumes behind the match in the source, so inserted text is not searched again.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos)).append(to);
  }
  out.append(text.substr(pos));
  return out;
}

json::Value eval_scalar_func(std::string_view name, std::span<const json::Value* const> args,
                             const json::Value& row) {
  return eval_builtin(name, args, row).value_or(json::Value(nullptr));
}

}  // namespace velkora::scalar
