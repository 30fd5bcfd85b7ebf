/*
 * Builds the projection texts that stand for select items and takes them apart again, by prefix
 * and separator alone. A function form is cut again right after it is built, with the same helper
 * that later removes its marks, so an ambiguous text is refused before it gets out. The readers
 * split_alias, agg_inner and split_agg return views into the given text, which must outlive them.
 * The output key tests the alias prefix first, so a given name wins over the form inside it.
 */
#include "plan/projection_form.h"

#include <algorithm>

#include "util/unicode_case.h"

namespace velkora::query {
namespace {

// Cuts the first part off `*rest` at the next "__"; the last part takes the
// whole remainder.
std::string_view cut_form_part(std::string_view* rest, bool* more) {
  // "SUM__a__b" gives "SUM" and leaves "a__b" with *more true; "b" gives "b", empties *rest and
  // sets *more false. The flag tells a last empty part, as in "NOW__", from the end of the text.
  const size_t cut = rest->find(kPartSeparator);
  std::string_view part = rest->substr(0, cut);
  *more = cut != std::string_view::npos;
  rest->remove_prefix(*more ? cut + kPartSeparator.size() : rest->size());
  return part;
}

// Folds the letters of `a` alone, so `upper` has to be in upper case already.
bool ascii_iequals(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - ('a' - 'A')) : a[i];
    if (c != upper[i]) return false;
  }
  return true;
}

// A function form without the marks of its member-position arguments.
std::string unmarked_func(std::string_view text) {
  std::string_view rest = text.substr(kFuncPrefix.size());
  bool more = true;
  const std::string_view name = cut_form_part(&rest, &more);
  std::string out(text.substr(0, kFuncPrefix.size() + name.size()));
  for (size_t i = 0; more; ++i) {
    std::string_view arg = cut_form_part(&rest, &more);
    // A mark byte in a literal position belongs to the argument's own text and stays: for CONCAT
    // it is cut from argument 0 but kept in argument 1.
    if (!arg.empty() && (arg[0] == kMemberArg || arg[0] == kTextArg) && func_arg_reads_row(name, i)) {
      arg.remove_prefix(1);
    }
    out.append(kPartSeparator).append(arg);
  }
  return out;
}

}  // namespace

bool func_arg_reads_row(std::string_view name, size_t index) {
  if (name == "CONCAT" || name == "REPLACE") return index == 0;
  if (name == "DATE_TRUNC") return index != 0;
  // A name not listed in this function counts as reading the row in each position.
  return name != "UUIDV5" && name != "NOW" && name != "UUIDV4";
}

std::string member_arg(std::string_view name) {
  std::string out(1, kMemberArg);
  out.append(name);
  return out;
}

std::string text_arg(std::string_view text) {
  std::string out(1, kTextArg);
  out.append(text);
  return out;
}

// ---- Writers ----------------------------------------------------------------

std::string alias_form(std::string_view alias, std::string_view inner) {
  std::string out;
  out.reserve(kAliasPrefix.size() + alias.size() + 1 + inner.size());
  out.append(kAliasPrefix).append(alias).push_back(kAliasEnd);
  out.append(inner);
  return out;
}

std::string agg_form(std::string_view name, std::string_view field) {
  std::string out;
  out.reserve(kAggPrefix.size() + name.size() + 2 + field.size());
  out.append(kAggPrefix).append(name).append(kPartSeparator).append(field);
  return out;
}

std::optional<std::string> func_form(std::string_view name, std::span<const std::string_view> args) {
  std::string out(kFuncPrefix);
  out.append(name);
  for (std::string_view a : args) out.append(kPartSeparator).append(a);
  // The text must split back into exactly the parts it was made of.
  std::string_view rest = std::string_view(out).substr(kFuncPrefix.size());
  bool more = true;
  // For name F with arguments "a_" and "b" the text after the prefix is "F__a___b". The cut after
  // F yields "a" instead of "a_", so the form is refused.
  if (cut_form_part(&rest, &more) != name) return std::nullopt;
  for (std::string_view a : args) {
    // `more` is tested first because a cut past the end yields an empty part, which would pass for
    // an empty argument.
    if (!more || cut_form_part(&rest, &more) != a) return std::nullopt;
  }
  if (more) return std::nullopt;
  return out;
}

std::optional<std::string> func_form(std::string_view name, std::initializer_list<std::string_view> args) {
  return func_form(name, std::span<const std::string_view>(args.begin(), args.size()));
}

std::string case_form(const PlainCase& c) {
  std::string out(kCasePrefix);
  c.serialize(&out);
  return out;
}

// ---- Readers ----------------------------------------------------------------

std::optional<AliasSplit> split_alias(std::string_view text) {
  if (!text.starts_with(kAliasPrefix)) return std::nullopt;
  // The first U+0001 ends the alias, so the inner form may hold further ones.
  const size_t end = text.find(kAliasEnd, kAliasPrefix.size());
  if (end == std::string_view::npos) return std::nullopt;
  return AliasSplit{text.substr(kAliasPrefix.size(), end - kAliasPrefix.size()), text.substr(end + 1)};
}

std::optional<std::string_view> agg_inner(std::string_view text) {
  if (text.starts_with(kAliasPrefix)) {
    auto split = split_alias(text);
    if (!split) return std::nullopt;
    text = split->inner;
  }
  if (!text.starts_with(kAggPrefix)) return std::nullopt;
  return text;
}

AggParts split_agg(std::string_view agg_text) {
  // The prefix is skipped by length and not compared, so the text should already be known as an
  // aggregate form. The min keeps substr from throwing on a text shorter than the prefix.
  std::string_view rest = agg_text.substr(std::min(agg_text.size(), kAggPrefix.size()));
  const size_t cut = rest.find(kPartSeparator);
  if (cut == std::string_view::npos) return AggParts{rest, "*"};
  return AggParts{rest.substr(0, cut), rest.substr(cut + kPartSeparator.size())};
}

std::string field_output_key(std::string_view text) {
  if (text.starts_with(kAliasPrefix)) {
    std::string_view rest = text.substr(kAliasPrefix.size());
    // Without a U+0001 the whole remainder becomes the key, whereas split_alias returns none for
    // such a text.
    return std::string(rest.substr(0, rest.find(kAliasEnd)));
  }
  if (text.starts_with(kAggPrefix)) {
    std::string_view rest = text.substr(kAggPrefix.size());
    const std::string_view name = rest.substr(0, rest.find(kPartSeparator));
    if (name.empty()) return "agg";
    if (ascii_iequals(name, "COUNTD")) return "count";
    return utf8_to_lower(name);
  }
  if (text.starts_with(kJsonPathTextPrefix) || text.starts_with(kJsonPathPrefix)) {
    // Both prefixes end in "__", so rfind always finds one: "__JP_TEXT__doc__a" gives "a", and
    // "__JP_OBJ__doc" without a key gives "doc".
    const size_t last = text.rfind(kPartSeparator);
    return std::string(text.substr(last + kPartSeparator.size()));
  }
  if (text.starts_with(kCasePrefix)) return "case";
  if (text.starts_with(kGeoJsonPrefix)) return std::string(text.substr(kGeoJsonPrefix.size()));
  if (text.starts_with(kFuncPrefix)) return unmarked_func(text);
  return std::string(text);
}

bool is_simple_field(std::string_view text) {
  // This also rules out the prefixed forms, since their prefixes contain "__".
  if (text.find(kPartSeparator) != std::string_view::npos) return false;
  if (text.find("->") != std::string_view::npos) return false;
  return text.find_first_of("*()") == std::string_view::npos;
}

}  // namespace velkora::query
