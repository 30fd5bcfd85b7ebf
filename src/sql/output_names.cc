/*
 * Keeps each accepted name in a list and refuses an exact, case-sensitive repeat by linear search;
 * a refused name is not added.
 */
#include "sql/output_names.h"

#include <algorithm>

namespace velkora::sql {

SqlStatus OutputNames::add_unaliased(std::string_view name) {
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    return SqlError::invalid_value("two items without AS are both named \"" + std::string(name) +
                                   "\"; name one of them with AS or leave one out");
  }
  names_.emplace_back(name);
  return {};
}

}  // namespace velkora::sql
