// The result classes `Hit` (one query row: a key and its JSON text) and
// `EdgeHit` (one edge of a path: four optional texts). Read-only records
// built by the module only; Python code cannot construct or subclass them.
#ifndef VELKORA_PYTHON_HIT_H_
#define VELKORA_PYTHON_HIT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <vector>

#include "core/hit.h"
#include "query/key_rows.h"

namespace velkora::py {

// Creates the class objects once per process; later calls return the same.
// Borrowed references, or null with an exception set.
PyTypeObject* hit_type();
PyTypeObject* edge_hit_type();

// A new `Hit` for one query row: the key moved over, the payload as compact
// JSON text (or none); the node id is dropped.
PyObject* to_pyhit(core::Hit&& row);
// A new list of `Hit`, one per row in order; null when a signal handler
// raised meanwhile (Ctrl-C), with its exception set.
PyObject* hits_to_list(std::vector<core::Hit>&& rows);
// The same for key rows held compactly.
PyObject* key_rows_to_list(const query::KeyRows& rows);

}  // namespace velkora::py

#endif  // VELKORA_PYTHON_HIT_H_
