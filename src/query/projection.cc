/*
 * Turns the text form of a select item or operand into a value read from a JSON row. FieldExpr
 * works in two stages: decoding picks a Kind from the prefix of the text and stores names, keys
 * and arguments, then lookup switches on that Kind for each row without splitting the text again.
 * json_path_get does both at once for a single use. lookup returns pointers into the row, into the
 * expression or to the caller's scratch value, so a result lasts only as long as its holder.
 */
#include "query/projection.h"

#include <array>
#include <cstring>
#include <limits>

#include "geo/geometry.h"
#include "query/compare.h"
#include "scalar/scalar.h"
#include "util/unicode_case.h"

namespace velkora::query {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Cuts the first part off `*rest` at the next "__"; the last part takes the
// whole remainder. Splitting "" gives one empty part.
std::string_view next_part(std::string_view* rest, bool* more) {
  // For "a__b" the first call gives "a" and leaves "b" with *more true; the second gives "b" and
  // clears *more. "a__" ends with an empty part. Without a separator, cut is npos and substr takes
  // everything.
  const size_t cut = rest->find(kPartSeparator);
  std::string_view part = rest->substr(0, cut);
  *more = cut != std::string_view::npos;
  rest->remove_prefix(*more ? cut + kPartSeparator.size() : rest->size());
  return part;
}

std::vector<std::string_view> split_parts(std::string_view rest) {
  std::vector<std::string_view> parts;
  bool more = true;
  while (more) parts.push_back(next_part(&rest, &more));
  return parts;
}

const json::Value* member(const json::Value& obj, std::string_view name) {
  // Anything but an object counts as having no members, so a path that meets an array or a scalar
  // ends as absent; a key such as "0" does not index an array.
  if (!obj.is_object()) return nullptr;
  const auto& map = obj.get_ref<const json::Value::object_t&>();
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// The text after an alias prefix, removed as often as one is present.
std::string_view strip_aliases(std::string_view text) {
  while (auto split = split_alias(text)) text = split->inner;
  return text;
}

// A JSON string as it is, any other value as its compact JSON text.
json::Value as_text(const json::Value& v) {
  if (v.is_string()) return v;
  return json::Value(json::to_string(v));
}

// "digits_digits" as two unsigned integers.
bool parse_start_length(std::string_view s, uint64_t* start, uint64_t* length) {
  // The cut is at the first underscore: "2_3" gives 2 and 3, while "1_2_3" fails because "2_3" is
  // not all digits. *start may be set even when the result is false.
  const size_t cut = s.find('_');
  if (cut == std::string_view::npos) return false;
  auto parse = [](std::string_view d, uint64_t* out) {
    if (d.empty()) return false;
    uint64_t v = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // Tests v * 10 + digit against the maximum without overflowing. For v = 1844674407370955161,
      // digit 5 still fits (the 64-bit maximum), while digit 6 lowers the bound to
      // 1844674407370955160 and is refused.
      if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      v = v * 10 + digit;
    }
    *out = v;
    return true;
  };
  return parse(s.substr(0, cut), start) && parse(s.substr(cut + 1), length);
}

}  // namespace

std::optional<json::Value> json_path_get(std::string_view text, const json::Value& payload) {
  const bool as_text_path = starts_with(text, kJsonPathTextPrefix);
  if (!as_text_path && !starts_with(text, kJsonPathPrefix)) {
    // Without a path prefix the whole text is one member name, even when it contains the
    // separator.
    const json::Value* v = member(payload, text);
    if (v == nullptr) return std::nullopt;
    return *v;
  }
  std::string_view rest = text.substr(as_text_path ? kJsonPathTextPrefix.size() : kJsonPathPrefix.size());
  const json::Value* cur = &payload;
  bool more = true;
  while (more) {
    cur = member(*cur, next_part(&rest, &more));
    if (cur == nullptr) return std::nullopt;
  }
  return as_text_path ? as_text(*cur) : *cur;
}

std::optional<json::Value> eval_field_expr(std::string_view text, const json::Value& row) {
  // Decodes the text on every call; to evaluate many rows, keep a decoded FieldExpr instead.
  return FieldExpr::decode(text).eval(row);
}

// ---- FieldExpr ----------------------------------------------------------------

FieldExpr FieldExpr::decode(std::string_view text) {
  FieldExpr e;
  // Aliases go first, since the prefix tests below look only at the start of the text.
  text = strip_aliases(text);
  if (starts_with(text, kAggPrefix)) {
    e.kind_ = Kind::kAbsent;
  } else if (starts_with(text, kCasePrefix)) {
    auto parsed = PlainCase::deserialize(text.substr(kCasePrefix.size()));
    if (parsed.ok()) {
      e.kind_ = Kind::kCase;
      e.case_ = std::move(parsed).value();
    } else {
      // A CASE that does not parse gives a JSON null that is present, unlike kAbsent, for which
      // lookup returns nullptr.
      e.kind_ = Kind::kConst;  // JSON null
    }
  } else if (starts_with(text, kJsonPathTextPrefix)) {
    e.decode_path(text.substr(kJsonPathTextPrefix.size()), Kind::kPathText);
  } else if (starts_with(text, kJsonPathPrefix)) {
    e.decode_path(text.substr(kJsonPathPrefix.size()), Kind::kPath);
  } else if (starts_with(text, kCentroidPrefix)) {
    e.kind_ = Kind::kCentroid;
    e.name_ = text.substr(kCentroidPrefix.size());
  } else if (starts_with(text, kGeoJsonPrefix)) {
    e.kind_ = Kind::kGeoJsonText;
    e.name_ = text.substr(kGeoJsonPrefix.size());
  } else if (starts_with(text, kFuncPrefix)) {
    e.decode_func(text.substr(kFuncPrefix.size()));
  } else {
    // kind_ keeps its default, which has to be kMember for lookup to read name_ as a plain member.
    e.name_ = text;
  }
  return e;
}

// Narrower than decode: apart from functions and the two path forms, the text is a member name as
// it stands. Aliases are not stripped, and CASE, aggregate, centroid and GeoJSON prefixes have no
// special meaning.
FieldExpr FieldExpr::decode_condition(std::string_view text) {
  if (starts_with(text, kFuncPrefix)) return decode(text);
  FieldExpr e;
  if (starts_with(text, kJsonPathTextPrefix)) {
    e.decode_path(text.substr(kJsonPathTextPrefix.size()), Kind::kPathText);
  } else if (starts_with(text, kJsonPathPrefix)) {
    e.decode_path(text.substr(kJsonPathPrefix.size()), Kind::kPath);
  } else {
    e.name_ = text;
  }
  return e;
}

void FieldExpr::decode_path(std::string_view rest, Kind kind) {
  kind_ = kind;
  bool more = true;
  name_ = next_part(&rest, &more);
  while (more) keys_.emplace_back(next_part(&rest, &more));
}

void FieldExpr::decode_func(std::string_view rest) {
  const std::vector<std::string_view> parts = split_parts(rest);
  // A name without any separator has no argument part and is absent; a trailing separator is
  // enough to give one empty argument.
  if (parts.size() < 2) {
    kind_ = Kind::kAbsent;
    return;
  }
  kind_ = Kind::kFunc;
  name_ = utf8_to_upper(parts[0]);
  uint64_t start = 0;
  uint64_t length = 0;
  // "substring__title__2_3" has three parts and its last one parses, so one ordinary argument is
  // left and 2 and 3 are appended below as numbers. "substring__title__2__3" has four parts and
  // takes the general route, with 2 and 3 kept as text.
  const bool substring_form =
      name_ == "SUBSTRING" && parts.size() == 3 && parse_start_length(parts[2], &start, &length);
  const size_t nargs = parts.size() - 1 - (substring_form ? 1 : 0);
  args_.reserve(nargs + (substring_form ? 2 : 0));
  for (size_t i = 0; i < nargs; ++i) {
    const std::string_view part = parts[i + 1];
    const bool reads_row = func_arg_reads_row(name_, i);
    // Marks count only where the argument reads the row; elsewhere a leading mark character stays
    // part of the literal.
    const char mark = reads_row && !part.empty() ? part[0] : '\0';
    Arg a;
    if (mark == kMemberArg) {
      a.source = ArgSource::kMember;
      a.name = part.substr(1);
    } else if (mark == kTextArg) {
      a.literal = std::string(part.substr(1));
    } else {
      // An unmarked argument that reads the row keeps its text both as member name and as fallback
      // literal. The literal-only cases leave source at its default, which has to be kText.
      if (reads_row) {
        a.source = ArgSource::kMemberOrText;
        a.name = part;
      }
      a.literal = std::string(part);
    }
    args_.push_back(std::move(a));
  }
  if (substring_form) {
    args_.push_back(Arg{ArgSource::kText, {}, json::Value(start)});
    args_.push_back(Arg{ArgSource::kText, {}, json::Value(length)});
  }
}

const json::Value* FieldExpr::walk_path(const json::Value& row) const {
  const json::Value* cur = member(row, name_);
  for (size_t i = 0; cur != nullptr && i < keys_.size(); ++i) cur = member(*cur, keys_[i]);
  return cur;
}

// nullptr means absent, which differs from a pointer to a JSON null. A caller may move from the
// result only when it is `scratch`, as the other pointers lead into the row or this expression.
// `row` must not be `*scratch`, which is overwritten.
const json::Value* FieldExpr::lookup(const json::Value& row, json::Value* scratch) const {
  switch (kind_) {
    case Kind::kMember:
      return member(row, name_);
    case Kind::kAbsent:
      return nullptr;
    case Kind::kConst:
      return &const_;
    case Kind::kCase: {
      static const json::Value kNull;
      // The first matching branch wins, and a missing field is compared as null, so it can still
      // match.
      for (const CaseBranch& b : case_.branches) {
        const json::Value* v = member(row, b.cond.field);
        if (eval_cmp(v != nullptr ? *v : kNull, b.cond.op, b.cond.val)) return &b.value;
      }
      return &case_.else_val;
    }
    case Kind::kPath:
      return walk_path(row);
    case Kind::kPathText: {
      const json::Value* v = walk_path(row);
      if (v == nullptr || v->is_string()) return v;
      *scratch = json::Value(json::to_string(*v));
      return scratch;
    }
    case Kind::kCentroid: {
      // The geometry is looked for in the whole row; the named field is not used.
      const std::optional<geo::Point> c = geo::extract_centroid(row);
      if (!c) return nullptr;
      *scratch = json::Value{{"coordinates", {c->lon, c->lat}}, {"type", "Point"}};
      return scratch;
    }
    case Kind::kGeoJsonText: {
      const json::Value* v = member(row, name_);
      if (v == nullptr) return nullptr;
      *scratch = json::Value(json::to_string(*v));
      return scratch;
    }
    case Kind::kFunc: {
      if (!row.is_object()) return nullptr;
      // Each argument is resolved exactly once, here.
      std::array<const json::Value*, 8> small;
      std::vector<const json::Value*> large;
      const json::Value** args = small.data();
      // Up to eight arguments need no heap allocation. `large` is declared outside this block so
      // that `args` stays valid for the call below.
      if (args_.size() > small.size()) {
        large.resize(args_.size());
        args = large.data();
      }
      static const json::Value kNull;
      // A member that is present wins, even when its value is null. For an unmarked argument
      // "name", a row with that member passes its value, and a row without it passes the text
      // "name".
      for (size_t i = 0; i < args_.size(); ++i) {
        const Arg& a = args_[i];
        const json::Value* v = a.source != ArgSource::kText ? member(row, a.name) : nullptr;
        // A missing member is null, which no function takes for a value of its
        // kind.
        args[i] = v != nullptr ? v : a.source == ArgSource::kMember ? &kNull : &a.literal;
      }
      *scratch = scalar::eval_scalar_func(name_, std::span<const json::Value* const>(args, args_.size()),
                                          row);
      return scratch;
    }
  }
  return nullptr;
}

std::optional<json::Value> FieldExpr::eval(const json::Value& row) const {
  json::Value scratch;
  const json::Value* v = lookup(row, &scratch);
  if (v == nullptr) return std::nullopt;
  // scratch is local, so its value is handed out in the returned optional and never by pointer.
  if (v == &scratch) return scratch;
  return *v;
}

}  // namespace velkora::query
