/*
 * Evaluates scalar SQL functions by name. A call enters through one of the two eval_builtin
 * overloads; the one taking values builds a pointer list and forwards to the other, which resolves
 * the name with find and runs the handler it gets from the table. The handlers share one
 * signature, check their own arguments and answer JSON null when these do not fit, so the
 * dispatcher needs no knowledge of arity or types. The only state kept between calls here is the
 * table, built on first use and not changed afterwards.
 */
#include "scalar/builtins.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "scalar/date_funcs.h"
#include "scalar/scalar.h"
#include "scalar/text_funcs.h"
#include "scalar/uuid_funcs.h"
#include "util/unicode_case.h"

namespace velkora::scalar {
namespace {

using Args = std::span<const json::Value* const>;
using Fn = json::Value (*)(Args);

json::Value null_value() { return json::Value(nullptr); }

// Picks the JSON number kind by sign: 5 is stored as unsigned, -5 as signed. The cast loses
// nothing because it is reached only for v >= 0.
json::Value int_value(int64_t v) {
  return v >= 0 ? json::Value(static_cast<uint64_t>(v)) : json::Value(v);
}

// The string at position `i`, or nullptr when it is missing or no string.
const std::string* string_arg(Args args, size_t i) {
  // The bounds test must come first, since it keeps args[i] from being read past the end. The
  // returned pointer borrows from the argument and is valid only as long as that value lives.
  if (i >= args.size() || !args[i]->is_string()) return nullptr;
  return &args[i]->get_ref<const std::string&>();
}

json::Value length(Args args) {
  const std::string* s = string_arg(args, 0);
  return s ? json::Value(static_cast<uint64_t>(char_count(*s))) : null_value();
}

json::Value trim(Args args) {
  const std::string* s = string_arg(args, 0);
  return s ? json::Value(std::string(utf8_trim_space(*s))) : null_value();
}

json::Value ltrim(Args args) {
  const std::string* s = string_arg(args, 0);
  return s ? json::Value(std::string(str_ltrim(*s))) : null_value();
}

json::Value rtrim(Args args) {
  const std::string* s = string_arg(args, 0);
  return s ? json::Value(std::string(str_rtrim(*s))) : null_value();
}

json::Value lower(Args args) {
  const std::string* s = string_arg(args, 0);
  return s ? json::Value(utf8_to_lower(*s)) : null_value();
}

json::Value upper(Args args) {
  const std::string* s = string_arg(args, 0);
  return s ? json::Value(utf8_to_upper(*s)) : null_value();
}

// Measures first, then appends, so the result is allocated at most once. Non-strings are skipped
// in both passes; with no string at all the result is an empty string, not null.
json::Value concat(Args args) {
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

json::Value replace(Args args) {
  const std::string* text = string_arg(args, 0);
  const std::string* from = string_arg(args, 1);
  const std::string* to = string_arg(args, 2);
  if (!text || !from || !to) return null_value();
  return json::Value(str_replace(*text, *from, *to));
}

json::Value substring(Args args) {
  // Only the count is checked here; the values go on with whatever JSON type they have.
  if (args.size() < 3) return null_value();
  return substring_call(*args[0], *args[1], *args[2]);
}

json::Value now(Args) { return json::Value(format_rfc3339(now_instant())); }

json::Value uuidv4(Args) { return json::Value(uuid_v4()); }

json::Value uuidv5(Args args) {
  const std::string* ns = string_arg(args, 0);
  const std::string* name = string_arg(args, 1);
  if (!ns || !name) return null_value();
  return json::Value(uuid_v5(*ns, *name));
}

// A calendar field: null for a non-string, 0 for a string that does not read.
template <std::optional<int> (*Field)(std::string_view)>
json::Value calendar(Args args) {
  const std::string* s = string_arg(args, 0);
  if (!s) return null_value();
  return int_value(Field(*s).value_or(0));
}

// The function is a template argument, so each instantiation is a plain function that fits Fn and
// can sit in the table.
template <int64_t (*Age)(int64_t)>
json::Value age(Args args) {
  if (args.empty()) return null_value();
  const auto t = val_to_epoch(*args[0]);
  return t ? int_value(Age(*t)) : null_value();
}

json::Value trunc(Args args) {
  // The unit comes first and the time second, as in DATE_TRUNC('day', text).
  const std::string* unit = string_arg(args, 0);
  const std::string* text = string_arg(args, 1);
  if (!unit || !text) return null_value();
  const auto t = parse_rfc3339(*text);
  return t ? json::Value(date_trunc(*unit, *t)) : null_value();
}

json::Value json_array_length(Args args) {
  // An empty array gives 0, while a missing or non-array argument gives null. Nested arrays count
  // as one element each.
  if (args.empty() || !args[0]->is_array()) return null_value();
  return json::Value(static_cast<uint64_t>(args[0]->size()));
}

const absl::flat_hash_map<std::string_view, Fn>& table() {
  // Allocated once and never freed, so lookups stay valid even during program exit. Keys must be
  // upper case, because find converts the name before looking it up.
  static const auto* t = new absl::flat_hash_map<std::string_view, Fn>{
      {"LEN", length},
      {"LENGTH", length},
      {"TRIM", trim},
      {"LTRIM", ltrim},
      {"RTRIM", rtrim},
      {"LOWER", lower},
      {"UPPER", upper},
      {"CONCAT", concat},
      {"REPLACE", replace},
      {"SUBSTRING", substring},
      {"NOW", now},
      {"UUIDV4", uuidv4},
      {"UUIDV5", uuidv5},
      {"DAY", calendar<day>},
      {"DOW", calendar<dow>},
      {"YEAR", calendar<year>},
      {"MONTH", calendar<month>},
      {"QUARTER", calendar<quarter>},
      {"HOUR", calendar<hour>},
      {"MINUTE", calendar<minute>},
      {"SECOND", calendar<second>},
      {"AGE_DAYS", age<age_days>},
      {"AGE_HOURS", age<age_hours>},
      {"DATE_TRUNC", trunc},
      {"JSON_ARRAY_LENGTH", json_array_length},
  };
  return *t;
}

Fn find(std::string_view name) {
  const auto& t = table();
  // ASCII names are upper-cased on the stack; the rest go through the full
  // Unicode mapping, which may turn letters such as U+0131 into ASCII ones.
  char buf[24];
  bool ascii = true;
  for (char c : name) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    // Rejecting here also keeps the loop below inside buf. Every key must therefore fit in 24
    // bytes; the longest now, JSON_ARRAY_LENGTH, has 17.
    if (name.size() > sizeof(buf)) return nullptr;
    for (size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      // Only a to z change, so digits and underscores pass through: "age_days" becomes "AGE_DAYS".
      buf[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
    }
    const auto it = t.find(std::string_view(buf, name.size()));
    return it == t.end() ? nullptr : it->second;
  }
  const auto it = t.find(utf8_to_upper(name));
  return it == t.end() ? nullptr : it->second;
}

}  // namespace

std::optional<json::Value> eval_builtin(std::string_view name, std::span<const json::Value* const> args,
                                        const json::Value& /*row*/) {
  const Fn fn = find(name);
  // An unknown name gives nullopt, which callers can tell apart from the JSON null of a known
  // function that had no result.
  if (fn == nullptr) return std::nullopt;
  return fn(args);
}

std::optional<json::Value> eval_builtin(std::string_view name, std::span<const json::Value> args,
                                        const json::Value& row) {
  // Up to 8 arguments need no heap allocation; a ninth switches to the vector. Both containers
  // must outlive the forwarded call, which reads through ptrs, and only the first args.size()
  // slots are ever set or read.
  std::array<const json::Value*, 8> small;
  std::vector<const json::Value*> large;
  const json::Value** ptrs = small.data();
  if (args.size() > small.size()) {
    large.resize(args.size());
    ptrs = large.data();
  }
  for (size_t i = 0; i < args.size(); ++i) ptrs[i] = &args[i];
  return eval_builtin(name, std::span<const json::Value* const>(ptrs, args.size()), row);
}

}  // namespace velkora::scalar
