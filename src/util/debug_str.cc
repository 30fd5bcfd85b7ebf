#include "util/debug_str.h"

#include <charconv>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace velkora {
namespace {

constexpr size_t kReprPayloadBytes = 80;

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
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    uint8_t b = bytes[i];
    if (b >= 0x20 && b < 0x7f) {  // printable ASCII: the common case
      if (b == '"' || b == '\\') out->push_back('\\');
      out->push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    switch (c) {
      case '\t': out->append("\\t"); continue;
      case '\n': out->append("\\n"); continue;
      case '\r': out->append("\\r"); continue;
      case 0: out->append("\\0"); continue;
      default: break;
    }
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

size_t utf8_prefix_len(std::string_view s, size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

std::string hit_repr(std::string_view slug, const std::optional<std::string>& payload) {
  std::string out = "Hit(slug=";
  append_debug_str(slug, &out);
  out.append(", payload=");
  if (payload) {
    out.append(*payload, 0, utf8_prefix_len(*payload, kReprPayloadBytes));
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
