// Random and mutated inputs through the reader, the validator and the pull
// reader: no crash, and the three agree on what is well-formed.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/json_cursor.h"

namespace velkora::json {
namespace {

// The first four resemble the records and variants that check reads with the typed helpers, so
// small edits reach deep into those paths. The rest cover numbers, escapes, nesting, raw UTF-8 and
// whitespace.
const char* const kSeeds[] = {
    R"({"name":"a","count":2,"tags":["x","y"],"flag":true})",
    R"(["a",2,["t"],false])",
    R"({"Gamma":5})",
    R"("Beta")",
    R"([1,-2,3.5e10,-0,0.000001,18446744073709551616,"\u00e9\ud83d\ude00\n\\\"",null,{}])",
    R"({"a":{"b":{"c":[[[[1]]]]}},"d":"h\u00e9llo w\u00f6rld","e":[true,false,null]})",
    "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
    " \t\n{ \"k\" : [ 1 , 2 ] }\r\n",
};

// Drops the value and keeps the outcome, so readers of different types can share one return type
// in walk.
template <class T>
JStatus status_of(JResult<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

// Walks any value with the pull reader; the first error ends the walk.
JStatus walk(Cursor& c) {
  // The kind comes from peek, which consumes nothing, so the matching reader still sees the whole
  // value. The recursion goes one level deeper per open container and is bounded by the cursor's
  // own depth limit.
  VK_ASSIGN_OR_RETURN(Kind kind, c.peek());
  switch (kind) {
    case Kind::kNull: {
      VK_ASSIGN_OR_RETURN(bool null, c.read_null());
      // read_null answers false, not an error, for another value, so that answer is turned into an
      // error here.
      if (!null) return c.error("null expected");
      return {};
    }
    case Kind::kBool:
      return status_of(c.read_bool());
    case Kind::kNumber:
      // read_f64 takes integers as well as fractions, so it serves for any number.
      return status_of(c.read_f64());
    case Kind::kString:
      return status_of(c.read_string());
    case Kind::kArray: {
      VK_RETURN_IF_ERROR(c.begin_array());
      for (;;) {
        VK_ASSIGN_OR_RETURN(bool more, c.next_element());
        if (!more) return {};
        VK_RETURN_IF_ERROR(walk(c));
      }
    }
    case Kind::kObject: {
      VK_RETURN_IF_ERROR(c.begin_object());
      for (;;) {
        VK_ASSIGN_OR_RETURN(std::optional<std::string> key, c.next_key());
        if (!key) return {};
        VK_RETURN_IF_ERROR(walk(c));
      }
    }
  }
  return {};
}

// Makes one to four edits: overwrite, insert, erase, truncate, repeat a piece, or set a random
// byte. The position may equal the length, where an insert appends and the other edits change
// nothing.
std::string mutate(std::string s, std::mt19937& rng) {
  static const char kBytes[] = "[]{}\",:\\/ \n\t0123456789-+.eEtrufalsn\x01\x7f\xc3\xa9\xed\xa0\xff";
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
    // The size less one leaves out the literal's closing NUL.
    char b = kBytes[rng() % (sizeof(kBytes) - 1)];
    switch (rng() % 6) {
      case 0:
        if (pos < s.size()) s[pos] = b;
        break;
      case 1:
        s.insert(s.begin() + static_cast<std::ptrdiff_t>(pos), b);
        break;
      case 2:
        if (pos < s.size()) s.erase(pos, 1 + rng() % 3);
        break;
      case 3:
        s.resize(pos);
        break;
      case 4:
        if (pos < s.size()) s.insert(pos, s.substr(pos, 1 + rng() % 8));
        break;
      case 5:
        if (pos < s.size()) s[pos] = static_cast<char>(rng());
        break;
    }
  }
  return s;
}

// A failed ASSERT returns only from this function, so the loops that call it ask HasFatalFailure
// to stop at the first bad input.
void check(const std::string& text) {
  auto parsed = parse(text);
  bool valid = validate(text);
  ASSERT_EQ(parsed.ok(), valid) << text;
  if (!parsed.ok()) {
    const JsonError& e = parsed.error();
    ASSERT_GE(e.line, 1u);
    ASSERT_LE(e.column, text.size());
  } else {
    // The first writing may differ from the input in spacing or number form, so the comparison is
    // between the first and second writings, which must be equal.
    std::string once = to_string(*parsed);
    auto again = parse(once);
    ASSERT_TRUE(again.ok()) << once;
    ASSERT_EQ(to_string(*again), once);
  }

  Cursor c(text);
  JStatus st = walk(c);
  // walk ends after one value, while parse and validate judge the whole text, so finish is needed
  // to refuse trailing bytes.
  if (st.ok()) st = c.finish();
  ASSERT_EQ(st.ok(), valid) << text;

  Cursor raw(text);
  auto span = raw.raw_value();
  // Checked in one direction only: raw_value may succeed on a good value followed by garbage that
  // makes the whole text invalid.
  if (span.ok()) {
    ASSERT_TRUE(validate(*span));
  }

  // The typed helpers on arbitrary input: only that they end cleanly.
  std::string s;
  uint64_t n = 0;
  std::vector<std::string> tags;
  const FieldReader fields[] = {
      {"name", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(s, c.read_string());
         return {};
       }},
      {"count", [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(n, c.read_u64());
         return {};
       }},
      {"tags", [&](Cursor& c) -> JStatus {
         VK_RETURN_IF_ERROR(c.begin_array());
         for (;;) {
           VK_ASSIGN_OR_RETURN(bool more, c.next_element());
           if (!more) return {};
           VK_ASSIGN_OR_RETURN(std::string t, c.read_string());
           tags.push_back(std::move(t));
         }
       },
       false},
  };
  Cursor rec(text);
  (void)read_record(rec, fields, "struct Thing");
  const std::string_view names[] = {"Alpha", "Beta", "Gamma"};
  Cursor var(text);
  auto head = begin_variant(var, names);
  // Any content has to be consumed before end_variant, which expects the closing brace next.
  if (head.ok()) {
    if (head->has_content) (void)var.skip_value();
    (void)end_variant(var, *head);
  }
}

TEST(JsonFuzz, MutatedInputs) {
  // A fixed seed gives the same inputs on every run, so a failure can be repeated.
  std::mt19937 rng(12345);
  for (const char* seed : kSeeds) check(seed);
  for (int i = 0; i < 60000; ++i) {
    std::string text = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
    check(text);
    if (HasFatalFailure()) return;
  }
}

TEST(JsonFuzz, RandomInputs) {
  std::mt19937 rng(777);
  static const char kBytes[] = "[]{}\",:\\ 01-.etrunl\xc3\xa9";
  for (int i = 0; i < 60000; ++i) {
    // Lengths run from 0 to 23, and the small alphabet makes short well-formed texts far likelier
    // than arbitrary bytes would.
    std::string text(rng() % 24, ' ');
    for (char& ch : text) ch = kBytes[rng() % (sizeof(kBytes) - 1)];
    check(text);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velkora::json
