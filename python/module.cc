// The extension module `velkora`: the classes DB, Hit and EdgeHit, and
// its version as __version__.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "convert.h"
#include "db.h"
#include "hit.h"
#include "core/compaction.h"
#include "core/core_db.h"
#include "util/json.h"

namespace {

constexpr const char* kModuleDoc =
    "velkora: an embedded graph and document database.\n"
    "\n"
    "Nodes are JSON objects stored under text keys (``\"users/alice\"``), linked by\n"
    "typed directed edges, and read back through SQL. ``DB()`` is a database in\n"
    "memory, ``DB(path)`` one in a local directory, ``DB.open_s3(...)`` a read-only\n"
    "one on an S3-compatible object store.\n"
    "\n"
    "Classes:\n"
    "    DB: the database handle and the only way in.\n"
    "    Hit: one result row of ``DB.query``, ``DB.show`` and ``DB.explain``.\n"
    "    EdgeHit: an edge; exported for annotations, returned by no method.\n"
    "\n"
    "Errors are raised as OSError (database and SQL errors), TypeError (an\n"
    "argument of the wrong type) and ValueError (a value that cannot be taken).\n"
    "\n"
    "Example::\n"
    "\n"
    "    import json, velkora\n"
    "\n"
    "    db = velkora.DB()\n"
    "    db.put(\"users/alice\", json.dumps({\"_collection\": \"users\", \"age\": 31}))\n"
    "    hits = db.query(\"SELECT _key, age FROM users WHERE age > $1\", [30])\n"
    "    print([json.loads(h.payload) for h in hits])   # [{'_key': 'alice', 'age': 31}]\n";

PyModuleDef velkora_module = {
    PyModuleDef_HEAD_INIT, "velkora", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

bool add_type(PyObject* module, const char* name, PyTypeObject* type) {
  return type && PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit_velkora() {
  PyObject* module = PyModule_Create(&velkora_module);
  if (!module) return nullptr;
  namespace py = velkora::py;
  if (!add_type(module, "DB", py::db_type()) || !add_type(module, "Hit", py::hit_type()) ||
      !add_type(module, "EdgeHit", py::edge_hit_type()) || !py::panic_type() ||
      PyModule_AddStringConstant(module, "__version__", VELKORA_VERSION) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}

// Test hook, reached through ctypes and never a module attribute: the
// compact JSON text of the values that `params` of query and execute binds
// (None when it binds none), or the exception the conversion raises.
extern "C" __attribute__((visibility("default"))) PyObject* velkora_test_params_json(PyObject* params) {
  std::optional<std::vector<velkora::json::Value>> values;
  if (!velkora::py::arg_params(params, &values)) return nullptr;
  if (!values) Py_RETURN_NONE;
  return velkora::py::to_py_str(velkora::json::to_string(velkora::json::Value(std::move(*values))));
}

// Test hook, reached through ctypes: the log size past which the upkeep of
// directories opened from now on runs (0: the default, 64 MiB).
extern "C" __attribute__((visibility("default"))) void velkora_test_set_upkeep_log_bytes(uint64_t bytes) {
  velkora::core::CoreDB::set_upkeep_log_bytes(bytes);
}

// Test hook, reached through ctypes: at the first step named `op` of the
// upkeep (see set_compaction_fault_hook) once `after_forks` checkpoints
// have forked, in the writer (`in_child` 0) or in a checkpoint's child (1),
// writes "stop" to standard output and sends `sig` to the process group,
// as a kill of the group or a terminal's Ctrl-C would; a negative `sig`
// (-SIGSTOP) goes to the calling process alone. SIGKILL ends the caller
// there. An empty `op` clears it.
extern "C" __attribute__((visibility("default"))) void velkora_test_signal_at_step(const char* op, int sig,
                                                                                   int after_forks, int in_child) {
  if (op == nullptr || *op == '\0') {
    velkora::core::set_compaction_fault_hook(nullptr);
    return;
  }
  struct Stop {
    std::string op;
    int sig;
    int after_forks;
    bool in_child;
    pid_t owner;
    int forks = 0;
    bool fired = false;
  };
  auto stop = std::make_shared<Stop>(Stop{op, sig, after_forks, in_child != 0, ::getpid()});
  velkora::core::set_compaction_fault_hook([stop](std::string_view at) -> velkora::Status {
    const bool child = ::getpid() != stop->owner;
    if (!child && at == "fork") ++stop->forks;
    if (stop->fired || at != stop->op || child != stop->in_child || stop->forks < stop->after_forks) return {};
    stop->fired = true;
    (void)!::write(1, "stop\n", 5);
    if (stop->sig < 0) {
      ::kill(::getpid(), -stop->sig);
      return {};
    }
    ::kill(0, stop->sig);
    while (stop->sig == SIGKILL) ::pause();
    return {};
  });
}
