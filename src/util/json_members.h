// Reading chosen top-level members of a JSON text without building the rest
// of the document.
#ifndef VELKORA_UTIL_JSON_MEMBERS_H_
#define VELKORA_UTIL_JSON_MEMBERS_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "absl/container/inlined_vector.h"

#include "absl/functional/function_ref.h"
#include "util/json.h"

namespace velkora::json {

// Reads `text` in one pass with exactly the acceptance of parse() (default
// options): one value, white space after it, nesting up to 127, valid UTF-8
// and escapes, numbers in range. Only the values of wanted top-level members
// are built: `slot_of(key)` (the key decoded) gives the member's index into
// `values`, or any index past its end for a member not wanted. A repeated
// key keeps its last value. False when the text does not parse; the values
// are then unspecified. `*is_object`: whether the text is an object (a text
// that is none has no members). Values of names not met are left untouched.
bool read_top_members(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                      std::span<std::optional<Value>> values, bool* is_object);

class StoredMembers;
// The same, listing in `all` every top-level member, wanted or not, with
// its value's text (as StoredMembers::read lists them), in the same pass.
bool read_top_members_listed(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                             std::span<std::optional<Value>> values, bool* is_object, StoredMembers* all);

// The same members of a text that was read whole before (a stored record):
// values not wanted are skipped without checking their contents, wanted ones
// are read as above. Never reads outside `text`, whatever it holds. False
// when it cannot tell, for example on a text that is no object or does not
// delimit; read_top_members then gives the answer.
bool read_top_members_stored(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                             std::span<std::optional<Value>> values, bool* is_object);

// The same, handing every member not wanted to `rest(key, value)` with its
// value's text as stored (the key is decoded: its bytes last only for the
// call when it holds an escape).
bool read_top_members_and_rest_stored(std::string_view text, absl::FunctionRef<size_t(std::string_view)> slot_of,
                                      std::span<std::optional<Value>> values, bool* is_object,
                                      absl::FunctionRef<void(std::string_view, std::string_view)> rest);

// The value text `value` of a stored text (one member's, as `rest` above
// hands it): a string to `take_string`, anything else to `take`, an array
// or an object empty (its contents skipped). False when it does not read.
bool read_scalar_stored(std::string_view value, absl::FunctionRef<void(Value&&)> take,
                        absl::FunctionRef<void(std::string_view)> take_string);

// A scalar of the plainest forms read from its text without building a
// value: null, true, false, a non-negative integer of up to 19 digits
// (unsigned, as the reader gives it), a decimal fraction such as -0.25, a
// string of printable ASCII without escapes (its text between the quotes).
struct PlainScalar {
  enum class Kind : uint8_t { kNone, kNull, kFalse, kTrue, kUnsigned, kFloat, kString };
  Kind kind = Kind::kNone;
  uint64_t u = 0;
  double d = 0;
  std::string_view str;
};
// The value text `value` (as read_scalar_stored takes it) when it is of a
// plain form, with what read_scalar_stored gives for it; kNone otherwise.
PlainScalar read_plain_scalar(std::string_view value);

// The top-level members of a stored text in order: names (decoded) and
// value texts as stored.
class StoredMembers {
 public:
  using Member = std::pair<std::string_view, std::string_view>;
  // False when the text is no object or does not delimit (as
  // read_top_members_stored); the list is then unspecified.
  bool read(std::string_view text);
  std::span<const Member> list() const { return {members_.data(), members_.size()}; }

  void clear();
  // Lists one member; a name that does not lie in `text` is copied.
  void add(std::string_view text, std::string_view key, std::string_view value);

 private:
  absl::InlinedVector<Member, 16> members_;
  std::list<std::string> escaped_;  // names that held an escape, decoded
};

}  // namespace velkora::json

#endif  // VELKORA_UTIL_JSON_MEMBERS_H_
