#include "util/json_members.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velkora::json {
namespace {

const std::vector<std::string> kNames = {"a", "b", "\xC3\xA9", "q\"k"};

size_t slot(std::string_view key) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == key) return i;
  }
  return kNames.size();
}

// "ok|object|a=..|b=.." of one reader, or "no".
template <class Reader>
std::string outcome(Reader reader, std::string_view text) {
  std::vector<std::optional<Value>> values(kNames.size());
  bool is_object = false;
  if (!reader(text, slot, values, &is_object)) return "no";
  std::string out = is_object ? "object" : "other";
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (values[i]) out += "|" + kNames[i] + "=" + to_string(*values[i]) + ":" + values[i]->type_name();
  }
  return out;
}

// The stored reader answers as the validating one on every text that
// parses: same members, same value kinds, and the same for the wanted
// numbers' exact forms.
TEST(StoredMembers, SameAsValidatingOnParsedTexts) {
  const char* const texts[] = {
      R"({"a":1,"b":"x","c":[1,{"a":9}]})",
      R"({"c":{"a":9},"b":null})",
      R"({"a":1,"a":2.5})",
      R"({"\u0061":true,"b\n":1,"\u00e9":-0})",
      " { \"a\" : [ 1 , \"]\" ] } \n",
      "{}",
      " { } ",
      R"({"z":["]}\"",{"a":"}"}],"a":"a\"}b","b":"x\\"})",
      R"({"z":"\\\\","a":18446744073709551615,"b":-9223372036854775808})",
      R"({"z":1e999999999999,"a":-0.0,"b":1E+2})",
      R"({"q\"k":{"n":[[],{}]},"b":"\ud83d\ude00"})",
      R"({"z":"\\","a":"caf\u00e9","z2":[true,false,null]})",
      "{\"\xC3\xA9\":\"\xE2\x98\x83\",\"b\":[{\"a\":{\"b\":[\"\\\"\"]}}]}",
  };
  for (const char* t : texts) {
    ASSERT_TRUE(parse(t).ok() || std::string_view(t).find("1e999") != std::string_view::npos) << t;
    const std::string slow = outcome(read_top_members, t);
    if (slow == "no") continue;  // the stored reader never sees such text
    EXPECT_EQ(outcome(read_top_members_stored, t), slow) << t;
  }
}

// Texts it cannot delimit, and texts that are no object, are left to the
// validating reader.
TEST(StoredMembers, DeclinesWhatItCannotDelimit) {
  for (const char* t : {"", "[1]", "\"a\"", "1", "{", R"({"a":1)", R"({"a":1,})", R"({"a":1} x)", R"({"a")",
                        R"({"a":"x)", R"({"z":tru,"a":1})", R"({"z":[1,"a":1})", R"({"a":})", R"({"a" 1})",
                        R"({"a":1 "b":2})", R"({"a":bad})", R"({"z":{"a":"\"}})"}) {
    EXPECT_EQ(outcome(read_top_members_stored, t), "no") << t;
  }
}

// Cut and flipped bytes of a valid text: the reader stays inside the text
// and either declines or reads members (the sanitizer build checks the
// bounds).
TEST(StoredMembers, DamagedBytesStayInBounds) {
  const std::string base =
      R"({"name":"user1","a":41,"tags":["x",{"b":"}\"]"}],"b":{"c":[1,2,{"d":"\\"}]},"q\"k":null})";
  std::mt19937 rng(5);
  for (int round = 0; round < 20000; ++round) {
    std::string t = base.substr(0, rng() % (base.size() + 1));
    for (int k = rng() % 4; k > 0 && !t.empty(); --k) t[rng() % t.size()] = "\"\\{}[]:,x1 "[rng() % 11];
    // Read from a buffer of exactly the text's size.
    std::unique_ptr<char[]> exact(new char[t.size()]);
    std::copy(t.begin(), t.end(), exact.get());
    std::vector<std::optional<Value>> values(kNames.size());
    bool is_object = false;
    (void)read_top_members_stored(std::string_view(exact.get(), t.size()), slot, values, &is_object);
  }
}

}  // namespace
}  // namespace velkora::json
