// What an opening derives from the records of the members it loaded from a
// compacted directory's files, which sit in payloads.bin: their typed
// cells, whether their `_key` is their key's part, and their entries in the
// key lists.
#ifndef VELKORA_CORE_LOADED_CELLS_H_
#define VELKORA_CORE_LOADED_CELLS_H_

#include "core/core_db.h"

namespace velkora::core {

// Reads the records of the loaded members once, in file order and in large
// runs, and fills their collections' cells from them, making the columns a
// replay of the same records would make (query::OpeningCells); each member
// read learns whether its `_key` is its key's part (NodeData::plain_key),
// the members of the collections whose key lists loading left unsettled
// take their entries from them, and a list whose members all did is
// settled (key_members.h). Nothing read is kept but the cells, the flags
// and the entries. Needs exclusive use; nothing for a store that is not the
// file kind.
void fill_loaded_cells(CoreDB& db);

// The cells of the collection `coll` alone, from its members' records in
// payloads.bin, as fill_loaded_cells makes them (within what the cache lets
// a fill make); key flags and lists are left as they are.
void fill_collection_cells(const CoreDB& db, uint64_t coll);

}  // namespace velkora::core

#endif  // VELKORA_CORE_LOADED_CELLS_H_
