// Output names of select lists. Items without AS take a name from what they
// read (a member, "count", "a.name", ...), and two items of one name would
// write one column of the row: the later value would replace the earlier
// without a word. Such a list is refused; items named with AS are not
// checked (a later one still replaces an earlier one of the same name).
#ifndef VELKORA_SQL_OUTPUT_NAMES_H_
#define VELKORA_SQL_OUTPUT_NAMES_H_

#include <string>
#include <string_view>
#include <vector>

#include "plan/sql_error.h"

namespace velkora::sql {

class OutputNames {
 public:
  // Records the name of an item written without AS; InvalidValue naming it
  // when an earlier item without AS has it too.
  SqlStatus add_unaliased(std::string_view name);

 private:
  std::vector<std::string> names_;
};

}  // namespace velkora::sql

#endif  // VELKORA_SQL_OUTPUT_NAMES_H_
