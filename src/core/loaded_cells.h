// The typed cells of the members an opening loaded from a compacted
// directory's files, whose records sit in payloads.bin.
#ifndef VELKORA_CORE_LOADED_CELLS_H_
#define VELKORA_CORE_LOADED_CELLS_H_

#include "core/core_db.h"

namespace velkora::core {

// Reads the records of the loaded members once, in file order and in large
// runs, and fills their collections' cells from them, making the columns a
// replay of the same records would make (query::OpeningCells). Nothing read
// is kept but the cells. Needs exclusive use; nothing for a store that is
// not the file kind.
void fill_loaded_cells(const CoreDB& db);

}  // namespace velkora::core

#endif  // VELKORA_CORE_LOADED_CELLS_H_
