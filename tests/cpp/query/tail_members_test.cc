#include "query/tail_members.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::query {
namespace {

// "name=value" per found member (compact JSON), in name order, and whether
// the tail settled every name.
struct Outcome {
  std::vector<std::string> found;
  bool settled;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << (o.settled ? "settled" : "open") << " {";
  for (const std::string& f : o.found) os << f << " ";
  return os << "}";
}

Outcome read(std::string_view tail, const std::vector<std::string>& names) {
  std::vector<std::optional<json::Value>> values;
  Outcome o;
  o.settled = read_tail_members(tail, names, &values);
  EXPECT_EQ(values.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    if (values[i]) o.found.push_back(names[i] + "=" + json::to_string(*values[i]));
  }
  return o;
}

TEST(TailMembersTest, WholeObjects) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    Outcome want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":"x"})", {"a", "b"}, {{"a=1", R"(b="x")"}, true}},
      // The whole object seen: a missing name is settled as absent.
      {R"({"a":1})", {"a", "z"}, {{"a=1"}, true}},
      {R"({})", {"a"}, {{}, true}},
      {" { \"a\" : [1, {\"b\":2}] ,\"c\":null }\n", {"a", "c"}, {{"a=[1,{\"b\":2}]", "c=null"}, true}},
      // Only top-level members: a nested key of the same name is skipped.
      {R"({"a":1,"o":{"a":2}})", {"a"}, {{"a=1"}, true}},
      {R"({"o":{"a":2}})", {"a"}, {{}, true}},
      // A repeated key: its last occurrence.
      {R"({"a":1,"a":2})", {"a"}, {{"a=2"}, true}},
      // Keys and colons inside strings are content.
      {R"({"s":"\"a\":9,","a":3})", {"a", "s"}, {{"a=3", R"(s="\"a\":9,")"}, true}},
      {R"({"s":"x\\","a":4})", {"a"}, {{"a=4"}, true}},
      // An escaped key is decoded.
      {R"({"\u0061":5})", {"a"}, {{"a=5"}, true}},
      {R"({"a\"b":6})", {"a\"b"}, {{"a\"b=6"}, true}},
      // Not an object, or broken: nothing is settled.
      {R"([1,2])", {"a"}, {{}, false}},
      {R"({"a":tru})", {"a"}, {{}, false}},
      {"", {"a"}, {{}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.text, c.names), c.want) << c.text;
}

TEST(TailMembersTest, PartialTails) {
  struct Case {
    std::string tail;
    std::vector<std::string> names;
    Outcome want;
  };
  const Case cases[] = {
      // Found before the walk reaches the cut: settled.
      {R"(xx","a":1,"b":2})", {"a", "b"}, {{"a=1", "b=2"}, true}},
      // A name the tail does not hold is left open.
      {R"(xx","b":2})", {"a", "b"}, {{"b=2"}, false}},
      // The cut falls inside a key or a value: nothing from there on.
      {R"(a":1,"b":2})", {"a", "b"}, {{"b=2"}, false}},
      {R"(1,2,3],"b":2})", {"a", "b"}, {{"b=2"}, false}},
      // The cut falls inside a string holding what looks like a member.
      {R"(,"a":7}","b":2})", {"a", "b"}, {{"b=2"}, false}},
      {R"(a\":7,","b":2})", {"a", "b"}, {{"b=2"}, false}},
      // Within a nested object cut by the tail: its keys are not top-level.
      {R"("a":1},"b":2})", {"a", "b"}, {{"b=2"}, false}},
      // A backslash run reaching the cut could be escaped or not.
      {R"(\"a\":5,"b":2})", {"a"}, {{}, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(read(c.tail, c.names), c.want) << c.tail;
}

}  // namespace
}  // namespace velkora::query
