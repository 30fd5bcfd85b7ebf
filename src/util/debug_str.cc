/*
 * Builds quoted, escaped texts and the printed forms of result rows. The row functions put fixed
 * pieces together and pass slugs, endpoints and edge types through the escaping routine. That
 * routine walks its input once, printable ASCII byte by byte and the rest one decoded code point
 * at a time. The helpers append to a string of the caller, so nested forms need no temporary
 * texts.
 */
#include "util/debug_str.h"

#include <charconv>
#include <cstdint>

#include <unicode/uchar.h>

#include "util/utf8.h"

namespace velkora {
namespace {

constexpr size_t kReprPayloadBytes = 80;

// Characters other than combining marks that the debug form keeps as they
// are: all but controls, format characters, surrogates, private use,
// unassigned code points, and separators other than the ASCII space.
bool is_printable(UChar32 c) {
  if (c >= 0x20 && c < 0x7f) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex_escape(UChar32 c, std::string* out) {
  // Eight hex digits hold any 32-bit value, so to_chars has room enough and its error code is not
  // looked at.
  char hex[8];
  auto res = std::to_chars(hex, hex + sizeof(hex), static_cast<uint32_t>(c), 16);
  out->append("\\u{");
  out->append(hex, res.ptr);
  out->push_back('}');
}

void append_debug_opt(const std::optional<std::string>& s, std::string* out) {
  if (!s) {
    out->append("None");
    return;
  }
  out->append("Some(");
  append_debug_str(*s, out);
  out->push_back(')');
}

}  // namespace

void append_debug_str(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII: the common case
      if (b == '"' || b == '\\') out->push_back('\\');
      out->push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    const size_t start = i;
    int32_t c;
    // The returned length must be at least 1, or the loop would never end.
    i += next_code_point(s.substr(i), &c);
    switch (c) {
      case '\t': out->append("\\t"); continue;
      case '\n': out->append("\\n"); continue;
      case '\r': out->append("\\r"); continue;
      case 0: out->append("\\0"); continue;
      default: break;
    }
    // Tested before the property lookups, which need a real code point.
    if (c < 0) {
      out->append("\xEF\xBF\xBD");
    } else if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) || !is_printable(c)) {
      append_hex_escape(c, out);
    } else {
      out->append(s.substr(start, i - start));
    }
  }
  out->push_back('"');
}

std::string hit_repr(std::string_view slug, const std::optional<std::string>& payload) {
  std::string out = "Hit(slug=";
  append_debug_str(slug, &out);
  out.append(", payload=");
  if (payload) {
    // With 79 ASCII bytes before a two-byte character, the cut falls at 79, not inside the
    // character.
    out.append(*payload, 0, utf8_floor(*payload, kReprPayloadBytes));
  } else {
    out.append("None");
  }
  out.push_back(')');
  return out;
}

std::string edge_hit_repr(const std::optional<std::string>& from_slug,
                          const std::optional<std::string>& to_slug,
                          const std::optional<std::string>& edge_type) {
  std::string out = "EdgeHit(from=";
  append_debug_opt(from_slug, &out);
  out.append(", to=");
  append_debug_opt(to_slug, &out);
  out.append(", type=");
  append_debug_opt(edge_type, &out);
  out.push_back(')');
  return out;
}

}  // namespace velkora
