// The extension module `velkora`: the classes DB, Hit and EdgeHit, and
// nothing else.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <vector>

#include "convert.h"
#include "db.h"
#include "hit.h"
#include "util/json.h"

namespace {

PyModuleDef velkora_module = {
    PyModuleDef_HEAD_INIT, "velkora", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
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
      !add_type(module, "EdgeHit", py::edge_hit_type()) || !py::panic_type()) {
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
