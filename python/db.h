// The class `DB`: the Python handle of one database. Each method makes one
// synchronous call into the CoreDB it owns, under a borrow counter that
// refuses re-entry ("Already borrowed", "Already mutably borrowed") and
// makes other threads wait (borrow.h).
#ifndef VELKORA_PYTHON_DB_H_
#define VELKORA_PYTHON_DB_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velkora::py {

// Creates the class object once per process; later calls return the same.
// A borrowed reference, or null with an exception set.
PyTypeObject* db_type();

}  // namespace velkora::py

#endif  // VELKORA_PYTHON_DB_H_
