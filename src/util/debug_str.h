// Debug forms of texts and the representations of result rows as the
// Python classes `Hit` and `EdgeHit` print them.
#ifndef VELKORA_UTIL_DEBUG_STR_H_
#define VELKORA_UTIL_DEBUG_STR_H_

#include <optional>
#include <string>
#include <string_view>

namespace velkora {

// Appends the debug form of `s`: double-quoted; `"` and `\` escaped with a
// backslash; tab, line feed, carriage return and NUL as \t \n \r \0;
// combining marks (Grapheme_Extend) and non-printable characters (control,
// format, surrogate, private-use, unassigned, separators other than the
// space) as \u{hex}; everything else, single quotes and printable non-ASCII
// included, unchanged. An ill-formed UTF-8 sequence shows as U+FFFD. The
// SQL token debug forms and the `Hit`/`EdgeHit` representations share it.
void append_debug_str(std::string_view s, std::string* out);

// "Hit(slug=<debug slug>, payload=<payload>)": the payload text unquoted and
// cut to at most 80 bytes at a character boundary, or None.
std::string hit_repr(std::string_view slug, const std::optional<std::string>& payload);

// "EdgeHit(from=F, to=T, type=Y)", each Some(<debug text>) or None.
std::string edge_hit_repr(const std::optional<std::string>& from_slug,
                          const std::optional<std::string>& to_slug,
                          const std::optional<std::string>& edge_type);

}  // namespace velkora

#endif  // VELKORA_UTIL_DEBUG_STR_H_
