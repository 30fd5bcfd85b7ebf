/*
 * Checks eval_scalar_func, which takes its arguments by pointer and returns a plain value, so
 * failures show as JSON null.
 */
#include "scalar/scalar.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velkora::scalar {
namespace {

using json::Value;

// The pointers refer to elements of args, which lives until the call returns; looping over copies
// would leave them dangling.
Value call(std::string_view name, std::vector<Value> args) {
  std::vector<const Value*> ptrs;
  for (const Value& a : args) ptrs.push_back(&a);
  return eval_scalar_func(name, ptrs, Value::object());
}

TEST(ScalarCallTest, Concat) {
  EXPECT_EQ(call("CONCAT", {Value("Ann"), Value(" "), Value(42)}), Value("Ann "));
  EXPECT_EQ(call("concat", {Value("a"), Value(nullptr), Value("b")}), Value("ab"));
  EXPECT_EQ(call("Concat", {}), Value(""));
}

TEST(ScalarCallTest, Replace) {
  EXPECT_EQ(call("REPLACE", {Value("banana"), Value("a"), Value("o")}), Value("bonono"));
  EXPECT_EQ(call("replace", {Value("aaa"), Value("aa"), Value("b")}), Value("ba"));
  EXPECT_EQ(call("REPLACE", {Value("h\xC3\xA9"), Value(""), Value("-")}), Value("-h-\xC3\xA9-"));
  // An empty text has one gap to fill, where the two characters above have three.
  EXPECT_EQ(call("REPLACE", {Value(""), Value(""), Value("x")}), Value("x"));
  EXPECT_EQ(call("REPLACE", {Value(5), Value("a"), Value("b")}), Value(nullptr));
  EXPECT_EQ(call("REPLACE", {Value("a"), Value(1), Value("b")}), Value(nullptr));
  EXPECT_EQ(call("REPLACE", {Value("a"), Value("a")}), Value(nullptr));
}

// Unlike eval_builtin's empty optional, this null looks the same as one for unsuitable arguments.
TEST(ScalarCallTest, UnknownNamesAreNull) {
  EXPECT_EQ(call("NO_SUCH_FUNCTION", {Value("a")}), Value(nullptr));
}

}  // namespace
}  // namespace velkora::scalar
