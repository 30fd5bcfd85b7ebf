// Argument and error conversion between Python and the database core.
//
// Every function that can fail returns false (or null) with a Python
// exception set. All of them run with the interpreter lock held.
#ifndef VELKORA_PYTHON_CONVERT_H_
#define VELKORA_PYTHON_CONVERT_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_db.h"
#include "plan/sql_error.h"
#include "util/interrupt.h"
#include "util/json.h"
#include "util/status.h"

namespace velkora::py {

// ---- Argument matching ------------------------------------------------------

// The parameters of one callable: its name for messages ("DB.put"), the
// parameter names in order, and how many of the first ones are required.
struct Signature {
  const char* name;
  const char* const* params;
  int count;
  int required;
};

// Matches positional and keyword arguments (vectorcall form) to the
// parameters; out[i] is the borrowed argument or null when absent. TypeError
// for surplus, unknown, doubled or missing arguments.
bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out);
// The same for an argument tuple and an optional keyword dict.
bool match_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// ---- Argument conversion ----------------------------------------------------

// A `str` (or subclass) as UTF-8, borrowed from the object: valid while the
// object lives. TypeError "argument '<name>': ..." for other types; the
// interpreter's UnicodeEncodeError for lone surrogates.
bool arg_str(PyObject* o, const char* name, std::string_view* out);
// As arg_str; an absent argument or None gives none.
bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string_view>* out);
// A `bool`; an absent argument gives `dflt`. Anything else, None included,
// is a TypeError.
bool arg_bool(PyObject* o, const char* name, bool dflt, bool* out);
// An unsigned 64-bit integer (`int` or an object with __index__); the
// interpreter's OverflowError when negative or too large.
bool arg_u64(PyObject* o, const char* name, uint64_t* out);
// The `params` argument of query and execute: none when absent or None,
// otherwise the JSON values of the sequence's items (py_list_to_values);
// a str, bytes, bytearray or memoryview is refused with TypeError.
bool arg_params(PyObject* o, std::optional<std::vector<json::Value>>* out);

// Converts each item of `seq` (a list or tuple) by the element rule: bool,
// int (beyond 64 bits kept as its digits), 64-bit float, str, None, or a
// sequence of numbers narrowed to 32-bit floats (an item they cannot hold
// keeps its 64-bit value, for the statement to refuse). The first item no
// rule accepts raises TypeError "parameter must be str, int, float, bool,
// None, or list[float]"; a float that is not finite raises ValueError
// "parameter $n: nan is not a finite number" (or inf, -inf).
bool py_list_to_values(PyObject* seq, std::vector<json::Value>* out);

// ---- Results and errors -----------------------------------------------------

// A new `str` from UTF-8 text; an ill-formed sequence decodes as U+FFFD.
PyObject* to_py_str(std::string_view s);

// Every error text below reaches Python scrubbed of the credentials of the
// live object-store clients.

// Raises IOError (OSError) with the single argument `msg`; returns null.
PyObject* raise_io(std::string_view msg);
// db_err: the error's display text as IOError; returns null.
PyObject* db_err(const Error& e);
PyObject* db_err(const json::JsonError& e);
PyObject* db_err(const sql::SqlError& e);
// The error of a write: ValueError for a refused input (a log entry over
// the frame limit), else as db_err.
PyObject* write_err(const Error& e);
PyObject* write_err(const json::JsonError& e);

// The panic exception (a BaseException subclass, deliberately no module
// attribute) that carries fatal failures of the core. Created on first use.
PyObject* panic_type();
// Raises the panic exception with `msg`; returns null.
PyObject* raise_panic(std::string_view msg);

// The check that stops a call into the core: runs the interpreter's signal
// handlers; true when one raised (KeyboardInterrupt for Ctrl-C), with the
// exception set.
bool signal_raised();

// Runs `fn` (a call into the core) and traps what it throws: a fatal
// failure marks `db` (when given) as failed and raises the panic exception;
// running out of memory raises MemoryError. A payload of `db` that could not
// be read during the call raises IOError with the reason. A signal handler
// that raised during the call stops it: its exception stands and the
// call's answer is dropped (the core left the database as before). False
// when `fn` threw, a read failed or a handler raised.
template <class Fn>
bool call_core(core::CoreDB* db, Fn&& fn) {
  interrupt::Scope scope(&signal_raised);
  try {
    if (db) (void)db->take_read_failure();  // left by an earlier call that threw
    fn();
    if (scope.stopped()) {
      if (db) (void)db->take_read_failure();
      return false;
    }
    // A payload that could not be read was answered as missing: the call
    // fails with the reason instead.
    if (db) {
      if (std::optional<Error> failed = db->take_read_failure()) {
        db_err(*failed);
        return false;
      }
    }
    return true;
  } catch (const FatalError& e) {
    if (db) db->mark_failed(e.message());
    raise_panic(e.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Nothing but FatalError is thrown on purpose: anything else is a bug
    // that may have left the state half-changed.
    std::string msg = std::string("velkora: internal error: ") + e.what();
    if (db) db->mark_failed(msg);
    raise_panic(msg);
  }
  return false;
}

}  // namespace velkora::py

#endif  // VELKORA_PYTHON_CONVERT_H_
