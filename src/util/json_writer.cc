// The compact JSON writer and its number and string forms.

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/json.h"

namespace velkora::json {

namespace {

// Escape class of each byte: 0 = copied, 1 = short escape, 2 = \u00xx.
constexpr auto kEscape = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 2;
  // Runs after the control range is set to 2, so these entries override it. Bytes from 0x80 up
  // stay 0, which lets UTF-8 text through unchanged and unchecked.
  t['\b'] = t['\t'] = t['\n'] = t['\f'] = t['\r'] = 1;
  t['"'] = t['\\'] = 1;
  return t;
}();

char short_escape(unsigned char c) {
  switch (c) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return static_cast<char>(c);  // '"' and '\\'
  }
}

// Lays out the shortest round-trip digits of a finite, non-zero float:
// plain notation when the exponent of the first digit is in [lo, hi],
// else scientific with a signed exponent.
template <class F>
void write_float(F f, int lo, int hi, std::string* out) {
  // JSON has no notation for infinity or NaN.
  if (!std::isfinite(f)) {
    out->append("null");
    return;
  }
  // Zero is settled here with its sign kept, so -0.0 survives a round trip.
  if (f == 0) {
    out->append(std::signbit(f) ? "-0.0" : "0.0");
    return;
  }
  // Scientific form "d[.ddd]e[+-]xx" gives the digits and the exponent.
  char sci[48];
  auto [end, ec] = std::to_chars(sci, sci + sizeof(sci), f, std::chars_format::scientific);
  (void)ec;  // 48 bytes always suffice
  const char* p = sci;
  char buf[64];
  char* o = buf;
  if (*p == '-') {
    *o++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.') {
    ++p;
    while (*p != 'e') digits[n++] = *p++;
  }
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;
  int e = 0;
  while (p < end) e = e * 10 + (*p++ - '0');
  if (neg_exp) e = -e;

  if (e >= lo && e <= hi) {
    if (e >= 0) {
      // All digits lie before the point: 1500 has digits 15 and e = 3, so two zeros fill it up and
      // ".0" marks it as a float.
      if (n <= e + 1) {
        std::memcpy(o, digits, n);
        o += n;
        for (int i = n; i < e + 1; ++i) *o++ = '0';
        *o++ = '.';
        *o++ = '0';
      } else {
        // The point falls inside the digits: 12.5 has digits 125 and e = 1, so two go before it
        // and one after.
        std::memcpy(o, digits, e + 1);
        o += e + 1;
        *o++ = '.';
        std::memcpy(o, digits + e + 1, n - (e + 1));
        o += n - (e + 1);
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // For 0.00125 e is -3, so two zeros go between the point and the digits 125.
      for (int i = 0; i < -e - 1; ++i) *o++ = '0';
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = e < 0 ? '-' : '+';
    // Writing the exponent anew drops the padding of the scientific form: e-07 becomes e-7.
    o = std::to_chars(o, buf + sizeof(buf), e < 0 ? -e : e).ptr;
  }
  out->append(buf, o - buf);
}

template <class I>
void write_int(I v, std::string* out) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, r.ptr - buf);
}

}  // namespace

// Copies stretches of plain bytes in one append and breaks off only at a byte that needs an
// escape. `run` marks the first byte not yet written, so the tail after the last escape must be
// appended after the loop.
void write_string(std::string_view s, std::string* out) {
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    uint8_t cls = kEscape[c];
    if (cls == 0) continue;
    out->append(run, p - run);
    run = p + 1;
    if (cls == 1) {
      char esc[2] = {'\\', short_escape(c)};
      out->append(esc, 2);
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out->append(esc, 6);
    }
  }
  out->append(run, end - run);
  out->push_back('"');
}

// 1e15 is written as 1000000000000000.0 and 1e16 as 1e+16; at the small end 0.00001 stays plain
// and 0.000001 becomes 1e-6.
void write_f64(double d, std::string* out) { write_float(d, -5, 15, out); }

// Kept in float throughout, since widening first would print 0.1f as 0.10000000149011612.
void write_f32(float f, std::string* out) { write_float(f, -6, 12, out); }

// Appends to `out` without clearing it and calls itself for each element and member, so stack use
// grows with the nesting of the value.
void write(const Value& v, std::string* out) {
  switch (v.type()) {
    case Value::value_t::null:
    // Falls in with null so that the output stays well-formed.
    case Value::value_t::discarded:
      out->append("null");
      return;
    case Value::value_t::boolean:
      out->append(v.get_ref<const Value::boolean_t&>() ? "true" : "false");
      return;
    case Value::value_t::number_integer:
      write_int(v.get_ref<const Value::number_integer_t&>(), out);
      return;
    case Value::value_t::number_unsigned:
      write_int(v.get_ref<const Value::number_unsigned_t&>(), out);
      return;
    case Value::value_t::number_float:
      write_f64(v.get_ref<const Value::number_float_t&>(), out);
      return;
    case Value::value_t::string:
      write_string(v.get_ref<const Value::string_t&>(), out);
      return;
    case Value::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const Value& e : v.get_ref<const Value::array_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        write(e, out);
      }
      out->push_back(']');
      return;
    }
    case Value::value_t::object: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, member] : v.get_ref<const Value::object_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        write_string(key, out);
        out->push_back(':');
        write(member, out);
      }
      out->push_back('}');
      return;
    }
    case Value::value_t::binary: {
      // Integers that fit no 64-bit kind are carried as text in a binary value. Their digits are
      // written as they were read, without quotes or rounding.
      if (std::optional<std::string_view> t = integer_text_of(v)) {
        out->append(*t);
        return;
      }
      // Not produced by the reader; written as an array of byte values.
      out->push_back('[');
      bool first = true;
      for (uint8_t b : v.get_ref<const Value::binary_t&>()) {
        if (!first) out->push_back(',');
        first = false;
        write_int(b, out);
      }
      out->push_back(']');
      return;
    }
  }
}

std::string to_string(const Value& v) {
  std::string out;
  write(v, &out);
  return out;
}

}  // namespace velkora::json
