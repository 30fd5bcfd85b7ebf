#include "convert.h"

#include <cmath>

#include "engine/credential_scrub.h"

namespace velkora::py {
namespace {

constexpr const char* kElementError = "parameter must be str, int, float, bool, None, or list[float]";

// The smallest magnitude that rounds to infinity as a 32-bit float:
// halfway between FLT_MAX and 2^128 (the tie goes to infinity).
const double kF32Overflow = std::ldexp(1.0, 128) - std::ldexp(1.0, 103);

void type_error_cannot_convert(const char* name, PyObject* o, const char* target) {
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               Py_TYPE(o)->tp_name, target);
}

// "takes 2 positional arguments but 3 were given"
void raise_too_many(const Signature& sig, Py_ssize_t given) {
  const char* were = given == 1 ? "was" : "were";
  if (sig.required == sig.count) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given", sig.name, sig.count,
                 sig.count == 1 ? "" : "s", given, were);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given", sig.name,
                 sig.required, sig.count, given, were);
  }
}

bool bind_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** out) {
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) != 0) continue;
    if (out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name, sig.params[i]);
      return false;
    }
    out[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
  return false;
}

// "missing 2 required positional arguments: 'key' and 'json'"
bool check_required(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  for (int i = 0; i < sig.required; ++i) {
    if (!out[i]) missing.push_back(sig.params[i]);
  }
  if (missing.empty()) return true;
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += '\'';
    names += missing[i];
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %zu required positional argument%s: %s", sig.name,
               missing.size(), missing.size() == 1 ? "" : "s", names.c_str());
  return false;
}

bool has_number_protocol(PyObject* o) {
  PyNumberMethods* nm = Py_TYPE(o)->tp_as_number;
  return nm && (nm->nb_float || nm->nb_index);
}

// A 64-bit float by the interpreter's conversion (float, int, __float__,
// __index__). False when it does not convert: without an exception set when
// the object has no conversion, with the exception its conversion raised.
bool as_f64(PyObject* o, double* out) {
  if (PyFloat_CheckExact(o)) {
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (!has_number_protocol(o)) return false;
  double d = PyFloat_AsDouble(o);
  if (d == -1.0 && PyErr_Occurred()) return false;
  *out = d;
  return true;
}

// An int (or subclass) as a JSON integer: the 64-bit kinds where it fits,
// else its decimal digits, kept exactly. False with the interpreter's
// exception set when it lies beyond the float range (OverflowError), which
// no JSON number the reader takes can.
bool int_value(PyObject* o, json::Value* out) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return false;
    if (v >= 0) {
      *out = static_cast<uint64_t>(v);
    } else {
      *out = static_cast<int64_t>(v);
    }
    return true;
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!PyErr_Occurred()) {
      *out = static_cast<uint64_t>(u);
      return true;
    }
    PyErr_Clear();
  }
  if (PyLong_AsDouble(o) == -1.0 && PyErr_Occurred()) return false;
  // Base 10 by value: str() of a subclass (an IntEnum) gives its name.
  PyObject* text = PyNumber_ToBase(o, 10);
  if (!text) return false;
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(text, &n);
  if (p) *out = json::integer_text(std::string_view(p, static_cast<size_t>(n)));
  Py_DECREF(text);
  return p != nullptr;
}

// Replaces the pending exception by `type` with "<what>: <its type>: <its
// text>", chained from it (raise ... from ...).
void raise_from_current(PyObject* type, const char* what) {
  PyObject *cause_type, *cause, *tb;
  PyErr_Fetch(&cause_type, &cause, &tb);
  PyErr_NormalizeException(&cause_type, &cause, &tb);
  if (tb) {
    PyException_SetTraceback(cause, tb);
    Py_DECREF(tb);
  }
  PyErr_Format(type, "%s: %s: %S", what, reinterpret_cast<PyTypeObject*>(cause_type)->tp_name, cause);
  Py_DECREF(cause_type);
  PyObject *exc_type, *exc, *exc_tb;
  PyErr_Fetch(&exc_type, &exc, &exc_tb);
  PyErr_NormalizeException(&exc_type, &exc, &exc_tb);
  PyException_SetContext(exc, Py_NewRef(cause));
  PyException_SetCause(exc, cause);  // takes the reference
  PyErr_Restore(exc_type, exc, exc_tb);
}

// Row 6 of the element rule: a sequence whose items all convert to 64-bit
// floats, narrowed to 32 bits. An item that is not finite in 32 bits keeps
// its 64-bit value, which the statement refuses with the number's text as it
// refuses the literal. Binary data and ranges are no vectors.
bool f32_array_value(PyObject* o, json::Value* out) {
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyRange_Check(o)) return false;
  PyObject* seq = PySequence_Fast(o, "");
  if (!seq) return false;
  json::Value arr = json::Value::array();
  auto& items = arr.get_ref<json::Value::array_t&>();
  items.reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)));
  bool ok = true;
  // The size is read again every round: __float__ may change a list.
  for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq); ++i) {
    PyObject* item = Py_NewRef(PySequence_Fast_GET_ITEM(seq, i));
    double d;
    ok = as_f64(item, &d);
    Py_DECREF(item);
    if (!ok) break;
    if (std::isnan(d) || std::fabs(d) >= kF32Overflow) {
      items.emplace_back(d);
    } else {
      items.emplace_back(static_cast<double>(static_cast<float>(d)));
    }
  }
  Py_DECREF(seq);
  if (ok) *out = std::move(arr);
  return ok;
}

// One parameter by the element rule; the first row that accepts it wins.
// False when no row does: without an exception set, or with the exception a
// conversion raised (an int beyond the float range, a failing __float__ or
// __iter__ of a vector's items, a str that does not encode).
bool element_value(PyObject* o, json::Value* out) {
  if (PyBool_Check(o)) {
    *out = (o == Py_True);
    return true;
  }
  // Only the JSON types: a Decimal, a Fraction or any other object that
  // merely converts to a number is refused, as it would not be stored as
  // written.
  if (PyLong_Check(o)) return int_value(o, out);
  if (PyFloat_Check(o)) {
    // Not finite: refused by the caller, which names the parameter.
    *out = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyUnicode_Check(o)) {
    Py_ssize_t n;
    const char* p = PyUnicode_AsUTF8AndSize(o, &n);
    if (!p) return false;
    *out = std::string(p, static_cast<size_t>(n));
    return true;
  }
  if (o == Py_None) {
    *out = nullptr;
    return true;
  }
  return PySequence_Check(o) && f32_array_value(o, out);
}

}  // namespace

bool match_args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                PyObject** out) {
  if (nargs > sig.count) {
    raise_too_many(sig, nargs);
    return false;
  }
  for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? args[i] : nullptr;
  if (kwnames) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      if (!bind_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool match_args(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > sig.count) {
    raise_too_many(sig, nargs);
    return false;
  }
  for (int i = 0; i < sig.count; ++i) out[i] = i < nargs ? PyTuple_GET_ITEM(args, i) : nullptr;
  if (kwargs) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      if (!bind_keyword(sig, key, value, out)) return false;
    }
  }
  return check_required(sig, out);
}

bool arg_str(PyObject* o, const char* name, std::string_view* out) {
  if (!PyUnicode_Check(o)) {
    type_error_cannot_convert(name, o, "str");
    return false;
  }
  Py_ssize_t n;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) return false;
  *out = std::string_view(p, static_cast<size_t>(n));
  return true;
}

bool arg_opt_str(PyObject* o, const char* name, std::optional<std::string_view>* out) {
  if (!o || o == Py_None) {
    out->reset();
    return true;
  }
  std::string_view s;
  if (!arg_str(o, name, &s)) return false;
  *out = s;
  return true;
}

bool arg_bool(PyObject* o, const char* name, bool dflt, bool* out) {
  if (!o) {
    *out = dflt;
    return true;
  }
  if (!PyBool_Check(o)) {
    type_error_cannot_convert(name, o, "bool");
    return false;
  }
  *out = (o == Py_True);
  return true;
}

bool arg_u64(PyObject* o, const char* name, uint64_t* out) {
  if (!PyIndex_Check(o)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be interpreted as an integer", name,
                 Py_TYPE(o)->tp_name);
    return false;
  }
  PyObject* idx = PyNumber_Index(o);
  if (!idx) return false;
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  *out = v;
  return true;
}

bool arg_params(PyObject* o, std::optional<std::vector<json::Value>>* out) {
  out->reset();
  if (!o || o == Py_None) return true;
  if (PyUnicode_Check(o)) {
    PyErr_SetString(PyExc_TypeError,
                    "argument 'params': a str is not taken as a sequence of parameters; pass a list");
    return false;
  }
  // Bytes are a sequence of small ints, which no caller means as parameters.
  if (PyBytes_Check(o) || PyByteArray_Check(o) || PyMemoryView_Check(o)) {
    PyErr_Format(PyExc_TypeError,
                 "argument 'params': a %s is not taken as a sequence of parameters; pass a list",
                 Py_TYPE(o)->tp_name);
    return false;
  }
  if (!PySequence_Check(o)) {
    type_error_cannot_convert("params", o, "Sequence");
    return false;
  }
  PyObject* seq = PySequence_Fast(o, "argument 'params': expected a sequence");
  if (!seq) return false;
  std::vector<json::Value> values;
  bool ok = py_list_to_values(seq, &values);
  Py_DECREF(seq);
  if (ok) *out = std::move(values);
  return ok;
}

bool py_list_to_values(PyObject* seq, std::vector<json::Value>* out) {
  out->clear();
  out->reserve(static_cast<size_t>(PySequence_Fast_GET_SIZE(seq)));
  // The size is read again every round: a vector item's __float__ may change the list.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq); ++i) {
    PyObject* item = Py_NewRef(PySequence_Fast_GET_ITEM(seq, i));
    json::Value v;
    bool ok = element_value(item, &v);
    Py_DECREF(item);
    if (!ok) {
      if (PyErr_Occurred()) {
        raise_from_current(PyExc_TypeError, "parameter could not be converted");
      } else {
        PyErr_SetString(PyExc_TypeError, kElementError);
      }
      return false;
    }
    if (v.is_number_float() && !std::isfinite(v.get<double>())) {
      const double d = v.get<double>();
      PyErr_Format(PyExc_ValueError, "parameter $%zd: %s is not a finite number", i + 1,
                   std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf");
      return false;
    }
    out->push_back(std::move(v));
  }
  return true;
}

PyObject* to_py_str(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

namespace {

PyObject* error_text(std::string_view msg) { return to_py_str(engine::scrub_credentials(std::string(msg))); }

}  // namespace

PyObject* raise_io(std::string_view msg) {
  PyObject* text = error_text(msg);
  if (text) {
    PyErr_SetObject(PyExc_OSError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

bool signal_raised() { return PyErr_CheckSignals() != 0; }

PyObject* db_err(const Error& e) { return raise_io(e.message); }
PyObject* db_err(const json::JsonError& e) { return raise_io(e.text()); }
PyObject* db_err(const sql::SqlError& e) { return raise_io(e.message()); }

PyObject* write_err(const Error& e) {
  if (e.kind != ErrorKind::kInvalidInput) return db_err(e);
  PyObject* text = error_text(e.message);
  if (text) {
    PyErr_SetObject(PyExc_ValueError, text);
    Py_DECREF(text);
  }
  return nullptr;
}

PyObject* write_err(const json::JsonError& e) {
  if (e.category == json::JsonError::Category::kIo) return write_err(e.to_error());
  return db_err(e);
}

PyObject* panic_type() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "velkora.PanicException",
        "A fatal failure inside the database (a failed write or sync of its files). The handle that\n"
        "raised it refuses further calls; reopen the database.",
        PyExc_BaseException, nullptr);
  }
  return type;
}

PyObject* raise_panic(std::string_view msg) {
  PyObject* type = panic_type();
  if (!type) return nullptr;
  PyObject* text = error_text(msg);
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  return nullptr;
}

}  // namespace velkora::py
