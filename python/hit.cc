/*
 * Turns query rows into Python objects and defines the two read-only classes they belong to. A
 * list builder gets the cached class object, sizes the list up front and fills it in row order,
 * each item being one allocation that holds the row's texts. Ordinary rows get their JSON text at
 * that point, while key rows put it off until `payload` or the repr is read. When a row fails,
 * with an exception set, the builder passes the partial list to give_up(), which spreads its
 * release over later calls.
 */
#include "hit.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert.h"
#include "util/debug_str.h"
#include "util/json.h"
#include "util/release_later.h"

namespace velkora::py {
namespace {

// A Hit holds its texts in place after the header: the key, then the
// payload (ob_size counts both). A key row holds the key alone and writes
// its payload when asked for.
struct PyHit {
  // With a 7-byte key and a 10-byte payload, ob_size is 17, slug_len is 7 and the payload runs
  // from text + 7 to text + 17. No terminating zero is stored, so the texts are read by length
  // only.
  PyObject_VAR_HEAD
  Py_ssize_t slug_len;
  // When set, slug_len equals ob_size and payload() is an empty view, so readers must go through
  // payload_text().
  bool key_row;
  char text[1];

  std::string_view slug() const { return {text, static_cast<size_t>(slug_len)}; }
  std::string_view payload() const { return {text + slug_len, static_cast<size_t>(Py_SIZE(this) - slug_len)}; }
  // Returns a string by value since a key row's JSON has no storage to point into. It can throw
  // std::bad_alloc, which callers catch before returning to Python.
  std::string payload_text() const { return key_row ? query::KeyRows::payload_text(slug()) : std::string(payload()); }
};

struct EdgeHitData {
  std::optional<std::string> from_slug;
  std::optional<std::string> to_slug;
  std::optional<std::string> edge_type;
  std::optional<std::string> meta_json;
};

struct PyEdgeHit {
  PyObject_HEAD
  EdgeHitData d;
};

PyObject* opt_str(const std::optional<std::string>& s) { return s ? to_py_str(*s) : Py_NewRef(Py_None); }

// PyHit has only plain fields, so no destructor runs. An instance of a heap type owns a reference
// to its type, dropped last because tp_free is read through it.
void hit_dealloc(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

void edge_hit_dealloc(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  // The optional strings own heap memory that tp_free knows nothing about, so they are destroyed
  // first, while the object's memory still exists.
  std::destroy_at(&reinterpret_cast<PyEdgeHit*>(obj)->d);
  tp->tp_free(obj);
  Py_DECREF(tp);
}

// Without this slot the class would inherit object's constructor, and Python code could get a Hit
// whose fields new_hit() never filled.
PyObject* hit_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Hit");
  return nullptr;
}

PyObject* edge_hit_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for EdgeHit");
  return nullptr;
}

PyObject* hit_repr_slot(PyObject* obj) {
  const auto* h = reinterpret_cast<const PyHit*>(obj);
  // Building the texts can throw, and a C++ exception must not unwind through the interpreter's C
  // frames; it becomes MemoryError here.
  try {
    return to_py_str(hit_repr(h->slug(), h->payload_text()));
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

PyObject* edge_hit_repr_slot(PyObject* obj) {
  auto* e = reinterpret_cast<PyEdgeHit*>(obj);
  return to_py_str(edge_hit_repr(e->d.from_slug, e->d.to_slug, e->d.edge_type));
}

PyObject* hit_slug(PyObject* obj, void*) { return to_py_str(reinterpret_cast<const PyHit*>(obj)->slug()); }
PyObject* hit_payload(PyObject* obj, void*) {
  const auto* h = reinterpret_cast<const PyHit*>(obj);
  // An ordinary payload is converted straight from the object's bytes, without the copy
  // payload_text() would make. A key row writes its JSON anew on each read and keeps nothing.
  if (!h->key_row) return to_py_str(h->payload());
  try {
    return to_py_str(h->payload_text());
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}

template <std::optional<std::string> EdgeHitData::*Field>
PyObject* edge_field(PyObject* obj, void*) {
  return opt_str(reinterpret_cast<PyEdgeHit*>(obj)->d.*Field);
}

PyGetSetDef hit_getset[] = {
    {"slug", hit_slug, nullptr, "The node's key, or \"\" for a row that is not one node.", nullptr},
    {"payload", hit_payload, nullptr, "Raw JSON string \xE2\x80\x94 call json.loads() on the Python side.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef edge_hit_getset[] = {
    {"from_slug", edge_field<&EdgeHitData::from_slug>, nullptr, nullptr, nullptr},
    {"to_slug", edge_field<&EdgeHitData::to_slug>, nullptr, nullptr, nullptr},
    {"edge_type", edge_field<&EdgeHitData::edge_type>, nullptr, nullptr, nullptr},
    {"meta_json", edge_field<&EdgeHitData::meta_json>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kHitDoc =
    "A single result row from a query.\n"
    "\n"
    "Attributes:\n"
    "    slug (str): The node's key, e.g. ``\"users/alice\"``; ``\"\"`` for rows that\n"
    "        are not one node (aggregates, graph rows, ``SHOW`` and plan rows).\n"
    "    payload (str): The row as compact JSON text; ``json.loads(hit.payload)``\n"
    "        gives it as Python values. A row whose stored document cannot be\n"
    "        read is ``\"null\"``.\n"
    "\n"
    "Rows of ``DB.query``, ``DB.show`` and ``DB.explain`` are Hits; they are made by\n"
    "the database, never by user code, and both attributes are read-only.\n";

constexpr const char* kEdgeHitDoc =
    "An edge: its two ends, its type and its metadata.\n"
    "\n"
    "No ``DB`` method returns one: edges come back from SQL as JSON inside\n"
    "``Hit.payload`` (edge variables of ``MATCH``, the edges of a shortest path).\n"
    "The class is exported for type annotations only.\n"
    "\n"
    "Attributes:\n"
    "    from_slug (str | None): Key of the source node.\n"
    "    to_slug (str | None): Key of the target node.\n"
    "    edge_type (str | None): Name of the edge type.\n"
    "    meta_json (str | None): The edge's metadata as JSON text.\n";

PyType_Slot hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(kHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(hit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(hit_repr_slot)},
    {Py_tp_getset, hit_getset},
    {0, nullptr},
};

PyType_Slot edge_hit_slots[] = {
    {Py_tp_doc, const_cast<char*>(kEdgeHitDoc)},
    {Py_tp_new, reinterpret_cast<void*>(edge_hit_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(edge_hit_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(edge_hit_repr_slot)},
    {Py_tp_getset, edge_hit_getset},
    {0, nullptr},
};

// The base size stops at `text` and the item size is 1, so the size Python computes for a Hit
// matches what new_hit() allocates. sizeof(PyHit) would also count the one-byte array and padding.
PyType_Spec hit_spec = {"velkora.Hit", static_cast<int>(offsetof(PyHit, text)), 1, Py_TPFLAGS_DEFAULT, hit_slots};
PyType_Spec edge_hit_spec = {"velkora.EdgeHit", sizeof(PyEdgeHit), 0, Py_TPFLAGS_DEFAULT, edge_hit_slots};

// A failed creation leaves the cache null with the exception set, so the next call tries again.
// The cache keeps its reference for the life of the process.
PyTypeObject* make_type(PyType_Spec* spec, PyTypeObject** cache) {
  if (!*cache) *cache = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(spec));
  return *cache;
}

}  // namespace

PyTypeObject* hit_type() {
  static PyTypeObject* type = nullptr;
  return make_type(&hit_spec, &type);
}

PyTypeObject* edge_hit_type() {
  static PyTypeObject* type = nullptr;
  return make_type(&edge_hit_spec, &type);
}

namespace {

// A Hit holding `slug` and `payload`, allocated without the zero fill of
// tp_alloc: every byte is written here.
PyObject* new_hit(PyTypeObject* tp, std::string_view slug, std::string_view payload, bool key_row) {
  const size_t n = slug.size() + payload.size();
  void* mem = PyObject_Malloc(offsetof(PyHit, text) + n);
  if (!mem) return PyErr_NoMemory();
  // Sets the reference count, type and ob_size, and takes the reference to the type that
  // hit_dealloc() gives back.
  auto* h = reinterpret_cast<PyHit*>(PyObject_InitVar(static_cast<PyVarObject*>(mem), tp, static_cast<Py_ssize_t>(n)));
  h->slug_len = static_cast<Py_ssize_t>(slug.size());
  h->key_row = key_row;
  std::memcpy(h->text, slug.data(), slug.size());
  std::memcpy(h->text + slug.size(), payload.data(), payload.size());
  return reinterpret_cast<PyObject*>(h);
}

// A row always carries JSON text: one whose stored document cannot be read
// shows as null. A text taken over is let go at once, so a long result is
// not held twice.
PyObject* make_hit(PyTypeObject* tp, core::Hit&& row) {
  if (row.payload) {
    std::string text;
    try {
      text = json::to_string(*row.payload);
    } catch (const std::bad_alloc&) {
      return PyErr_NoMemory();
    }
    row.payload.reset();
    return new_hit(tp, row.slug, text, false);
  }
  // Rows of a shared block keep it until the list is made.
  if (row.text_block) return new_hit(tp, row.slug, *row.text(), false);
  if (!row.payload_text) return new_hit(tp, row.slug, "null", false);
  PyObject* hit = new_hit(tp, row.slug, *row.payload_text, false);
  row.payload_text.reset();
  return hit;
}

// A list of hits given up half-built: its items are freed a slice at a
// time from the interpreter's pending calls, so that the exception that
// gave it up (KeyboardInterrupt) is not held up by freeing millions of
// them.
struct GivenUp {
  PyObject* list;
  Py_ssize_t next = 0;
};

// A list of 40000 slots takes three calls, for 16384, 16384 and 7232 slots, and the third also
// drops the list and `g`. The result is 0 throughout, since a pending call that reports failure
// must have set an exception.
int free_given_up(void* arg) {
  constexpr Py_ssize_t kSlice = 16384;
  auto* g = static_cast<GivenUp*>(arg);
  const Py_ssize_t size = PyList_GET_SIZE(g->list);
  const Py_ssize_t end = std::min(size, g->next + kSlice);
  for (; g->next < end; ++g->next) {
    PyObject* item = PyList_GET_ITEM(g->list, g->next);
    // The slot is cleared before its item is released, so the list never holds a freed object.
    // Slots that were never filled are null already, hence Py_XDECREF.
    PyList_SET_ITEM(g->list, g->next, nullptr);
    Py_XDECREF(item);
  }
  // The rest is freed at once when no more calls can be queued.
  if (g->next < size && Py_AddPendingCall(free_given_up, g) == 0) return 0;
  Py_DECREF(g->list);
  delete g;
  return 0;
}

void give_up(PyObject* list) {
  auto* g = new GivenUp{list};
  if (Py_AddPendingCall(free_given_up, g) != 0) {
    Py_DECREF(list);
    delete g;
  }
}

}  // namespace

PyObject* to_pyhit(core::Hit&& row) {
  PyTypeObject* tp = hit_type();
  return tp ? make_hit(tp, std::move(row)) : nullptr;
}

PyObject* key_rows_to_list(const query::KeyRows& rows) {
  PyTypeObject* tp = hit_type();
  if (!tp) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.ends.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.ends.size(); ++i) {
    // Signals are looked at ahead of the 4096th row, the 8192nd and so on, so shorter results
    // never pay for the check. A null `hit` stands for a raising handler or a failed allocation
    // alike.
    PyObject* hit = i % 4096 == 4095 && PyErr_CheckSignals() != 0 ? nullptr : new_hit(tp, rows.key(i), {}, true);
    if (!hit) {
      give_up(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), hit);
  }
  return list;
}

PyObject* hits_to_list(std::vector<core::Hit>&& rows) {
  PyTypeObject* tp = hit_type();
  if (!tp) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    // A long result is given up for a signal handler that raises (Ctrl-C).
    PyObject* hit = i % 4096 == 4095 && PyErr_CheckSignals() != 0 ? nullptr : make_hit(tp, std::move(rows[i]));
    if (!hit) {
      give_up(list);
      // The exchange leaves `rows` empty, so the caller is not left destroying a long vector while
      // the exception is on its way.
      interrupt::release_later(std::exchange(rows, {}));
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), hit);
  }
  return list;
}

}  // namespace velkora::py
