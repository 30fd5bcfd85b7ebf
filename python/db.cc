/*
 * Makes the database core callable from Python as the type DB. A handle owns one CoreDB: db_new
 * and db_open_s3 open the core first and allocate the Python object only afterwards, and close_db
 * empties the handle on close(), at the end of a with block or on deallocation. A typical method
 * builds a Call, converts the arguments, takes the borrow, runs the core under call_core and
 * builds the Python result while the borrow is still held. Errors arrive in two layers: when run()
 * returns false the exception is already set, while a status or result the core returned is raised
 * afterwards by write_err, db_err or sql_err. The tables at the end tie the functions to their
 * Python names, and db_type() turns them into the type on first use.
 */
#include "db.h"

#include <cassert>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "borrow.h"
#include "convert.h"
#include "core/core_db.h"
#include "engine/credential_scrub.h"
#include "engine/remote.h"
#include "hit.h"
#include "query/result_set.h"
#include "util/release_later.h"

namespace velkora::py {
namespace {

// The object's memory comes from tp_alloc and goes back through tp_free, so no C++ constructor or
// destructor runs on it. That is why the database is a raw pointer: db_new and db_open_s3 fill it
// by release(), and close_db wraps it in a unique_ptr again.
struct PyDB {
  PyObject_HEAD
  core::CoreDB* db;  // owned; null once the handle is closed
  // Starts at 0 (free). Besides acquire_borrow and release_borrow, Call::run writes it directly
  // while the core is running.
  int32_t borrow;    // see borrow.h
};

// An unchecked cast: the object must be a DB or an instance of a subclass, which the interpreter
// sees to for self of a method or slot.
PyDB* as_db(PyObject* o) { return reinterpret_cast<PyDB*>(o); }

// The steps of every method: match the arguments to the parameters, convert
// them (which may run Python code: __index__, __float__, __iter__), then take
// the handle's borrow through db() or hold(). Conversion comes first so that
// another thread's call is not refused meanwhile; the destructor releases
// the borrow.
class Call {
 public:
  // The length of args_. The longest signature that goes through a Call is link_meta's with 4
  // parameters; open_s3 has 8 but matches into an array of its own.
  static constexpr int kMaxParams = 8;

  // Only matches the arguments and takes no borrow yet, so a failed match leaves the counter
  // alone. The caller must test ok() before it reads an argument.
  Call(PyObject* self, Borrow kind, const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
       PyObject* kwnames)
      : self_(as_db(self)), kind_(kind) {
    // match_args writes one slot of args_ for each parameter of the signature, so a count above
    // kMaxParams would run past the array.
    assert(sig.count <= kMaxParams);
    matched_ = match_args(sig, args, nargs, kwnames, args_);
  }
  // Runs after the return value was built, so the borrow covers the making of the Python result
  // too. A call that was refused never set held_ and so does not give back a borrow that belongs
  // to another call.
  ~Call() {
    if (held_) release_borrow(&self_->borrow, kind_);
  }
  // A copy would give the same borrow back a second time.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // False means match_args has set a TypeError; args_ may then be unset or only partly filled.
  bool ok() const { return matched_; }
  // A borrowed reference, null when an optional parameter was not given. An explicit None arrives
  // as Py_None, not as null.
  PyObject* arg(int i) const { return args_[i]; }
  PyDB* self() const { return self_; }

  // Takes the borrow (waiting for another thread's call); false with
  // RuntimeError when a call in progress on this thread holds it.
  bool hold() {
    // A second call is a no-op. Without the held_ test an exclusive call would ask for the borrow
    // it already has and be refused by itself.
    if (!held_) held_ = acquire_borrow(&self_->borrow, kind_);
    return held_;
  }

  // Takes the borrow and returns the open database, or null with an error
  // raised when the borrow is taken, the handle is closed or its database
  // refuses calls (IOError).
  core::CoreDB* db() {
    // The borrow comes before the read of self_->db: the wait for it lets other threads run, and
    // one of them may close the handle meanwhile.
    if (!hold()) return nullptr;
    core::CoreDB* db = self_->db;
    if (!db) {
      raise_io("DB is closed");
      return nullptr;
    }
    // call_core marks a database as failed after a fatal error; this is where later calls on the
    // handle find that out.
    if (Status st = db->check_usable(); !st.ok()) {
      db_err(st.error());
      return nullptr;
    }
    return db;
  }
  // call_core on the handle's database. The handle is held exclusively
  // meanwhile: the signal handlers the call runs are Python code that may
  // call back (refused), or let another thread call (it waits), and close()
  // would free the database under the running call.
  template <class Fn>
  bool run(core::CoreDB* db, Fn&& fn) {
    // A get() takes the counter from 0 to 1, has it at -1 here while the core runs, gets the 1
    // back below and leaves 0 when the Call ends. For an exclusive call the value is -1 already
    // and stays so.
    const int32_t held = std::exchange(self_->borrow, kExclusiveBorrow);
    // call_core turns exceptions derived from std::exception into Python ones and returns false,
    // so control comes back here and the counter is restored after a failure as well.
    const bool ok = call_core(db, std::forward<Fn>(fn));
    // The old value must be back before borrow_changed() wakes the waiting threads, or they would
    // still find the handle taken exclusively.
    self_->borrow = held;
    borrow_changed();
    return ok;
  }
  // A single write through run(): it is short, and the index upkeep and
  // automatic compaction behind it are not left half done, so it is never
  // stopped.
  template <class Fn>
  bool run_whole(core::CoreDB* db, Fn&& fn) {
    // The Hold is made inside the lambda, so it lives within the interrupt::Scope that call_core
    // opens and ends before call_core asks whether the call was stopped.
    return run(db, [&] {
      interrupt::Hold hold;
      fn();
    });
  }
  // db(), refusing a read-only database with IOError before any change.
  core::CoreDB* writable_db() {
    // The checks run in a fixed order: borrow, closed, failed, read-only. A closed handle is
    // therefore reported as closed even if its database was read-only.
    core::CoreDB* d = db();
    if (d == nullptr) return nullptr;
    if (Status st = d->check_writable(); !st.ok()) {
      db_err(st.error());
      return nullptr;
    }
    return d;
  }

 private:
  // Borrowed: the interpreter keeps self alive for the length of the method call.
  PyDB* self_;
  Borrow kind_;
  bool matched_ = false;
  // True once this call's own borrow is counted in the handle; hold() and the destructor both go
  // by it.
  bool held_ = false;
  // Borrowed references, valid while the caller holds its arguments. Slots past the signature's
  // count are never set.
  PyObject* args_[kMaxParams];
};

// A new list of str, or null with an exception set. Text that is not valid UTF-8 does not fail,
// since to_py_str puts U+FFFD in its place.
PyObject* str_list(const std::vector<std::string>& items) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = to_py_str(items[i]);
    if (!s) {
      // The list may be dropped half filled: the slots not yet set are null, and list deallocation
      // skips those.
      Py_DECREF(list);
      return nullptr;
    }
    // PyList_SET_ITEM takes over the reference, so `s` must not be released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), s);
  }
  return list;
}

// Gives a new reference in both cases, None included, so a method can return the result directly.
PyObject* opt_str(const std::optional<std::string>& s) { return s ? to_py_str(*s) : Py_NewRef(Py_None); }

// A write whose log entry would pass the frame limit is refused with
// ValueError before anything changes; the handle stays usable.
bool entry_fits(core::CoreDB* db, const storage::wal::WalEntry& entry) {
  // remove, link and unlink ask this first, as they read no status from the core call itself. They
  // ask only when db->wal is set; without a log there is no entry to measure.
  Status st = db->check_log_entry(entry);
  if (st.ok()) return true;
  write_err(st.error());
  return false;
}

// ---- Signatures -----------------------------------------------------------

const char* const kNone[] = {nullptr};
// The arrays of parameter names: an index into one of them is the index a method passes to
// Call::arg(). Reordering the names means changing those indexes too.
const char* const kPath[] = {"path"};
// db_open_s3 reads its array by these positions: a[4] is cache_budget_bytes, a[7] is allow_http.
const char* const kS3[] = {"url",        "access_key_id", "secret_access_key", "region", "cache_budget_bytes",
                           "cache_dir", "endpoint",      "allow_http"};
const char* const kKeyJson[] = {"key", "json"};
const char* const kKey[] = {"key"};
// `from` is a Python keyword, so by name it can be passed only through a dict, as in
// link(**{"from": "a", "to": "b", "edge_type": "t"}). The name from_ shown in the docstrings is
// not accepted as a keyword.
const char* const kEdge[] = {"from", "to", "edge_type"};
const char* const kEdgeMeta[] = {"from", "to", "edge_type", "meta_json"};
const char* const kSqlParams[] = {"sql", "params"};
// Unlike query, params is the third name here; db_explain also accepts a sequence in second place.
const char* const kSqlAnalyzeParams[] = {"sql", "analyze", "params"};
const char* const kSql[] = {"sql"};
const char* const kCollection[] = {"collection"};
const char* const kExitArgs[] = {"_et", "_ev", "_tb"};

// The two numbers are how many parameters there are and how many of the first ones are required.
// The first must equal the length of the name array, since match_args reads that many names; the
// kNone signatures have 0 and never touch their null entry.
const Signature kNewSig = {"DB", kPath, 1, 0};
// The first five are required, so match_args can leave only cache_dir, endpoint and allow_http
// null.
const Signature kOpenS3Sig = {"DB.open_s3", kS3, 8, 5};
const Signature kPutSig = {"DB.put", kKeyJson, 2, 2};
const Signature kGetSig = {"DB.get", kKey, 1, 1};
const Signature kRemoveSig = {"DB.remove", kKey, 1, 1};
const Signature kContainsSig = {"DB.contains", kKey, 1, 1};
const Signature kLinkSig = {"DB.link", kEdge, 3, 3};
const Signature kLinkMetaSig = {"DB.link_meta", kEdgeMeta, 4, 4};
const Signature kUnlinkSig = {"DB.unlink", kEdge, 3, 3};
const Signature kQuerySig = {"DB.query", kSqlParams, 2, 1};
const Signature kExplainSig = {"DB.explain", kSqlAnalyzeParams, 3, 1};
const Signature kExecuteSig = {"DB.execute", kSqlParams, 2, 1};
const Signature kShowSig = {"DB.show", kSql, 1, 1};
const Signature kCollectionNamesSig = {"DB.collection_names", kNone, 0, 0};
const Signature kEdgeSchemaSig = {"DB.edge_schema", kNone, 0, 0};
const Signature kEdgeTypesSig = {"DB.edge_types_from_collection", kCollection, 1, 1};
const Signature kSchemaDdlSig = {"DB.schema_ddl", kCollection, 1, 1};
const Signature kNodeCountSig = {"DB.node_count", kNone, 0, 0};
const Signature kEdgeCountSig = {"DB.edge_count", kNone, 0, 0};
const Signature kCompactSig = {"DB.compact", kNone, 0, 0};
const Signature kCloseSig = {"DB.close", kNone, 0, 0};
const Signature kEnterSig = {"DB.__enter__", kNone, 0, 0};
const Signature kExitSig = {"DB.__exit__", kExitArgs, 3, 3};

// ---- Construction, release, representation ---------------------------------

PyObject* db_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // With a single parameter the one pointer serves as the whole output array of match_args. It is
  // null for DB() and Py_None for DB(None); both give an in-memory database.
  PyObject* path_arg;
  if (!match_args(kNewSig, args, kwargs, &path_arg)) return nullptr;
  std::unique_ptr<core::CoreDB> db;
  if (!path_arg || path_arg == Py_None) {
    // No database exists yet that could be marked as failed, hence the null: a fatal error only
    // raises the panic exception.
    if (!call_core(nullptr, [&] { db = std::make_unique<core::CoreDB>(); })) return nullptr;
  } else {
    // As the os module takes a path: str (encoded as os.fsencode does), bytes
    // or an os.PathLike giving either.
    PyObject* fs = PyOS_FSPath(path_arg);
    if (!fs) {
      // Replaces the exception PyOS_FSPath left by one that names the argument.
      PyErr_Format(PyExc_TypeError, "argument 'path': expected str, bytes or os.PathLike, not '%s'",
                   Py_TYPE(path_arg)->tp_name);
      return nullptr;
    }
    // Either branch yields a bytes object with a reference of its own, so `fs` can be dropped on
    // the next line whichever type it was.
    PyObject* encoded = PyUnicode_Check(fs) ? PyUnicode_EncodeFSDefault(fs) : Py_NewRef(fs);
    Py_DECREF(fs);
    if (!encoded) return nullptr;
    // Copied with its explicit size: the bytes object goes away next, and a NUL inside must
    // survive for the check below to see it.
    const std::string path(PyBytes_AS_STRING(encoded), static_cast<size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    // Taken whole or refused: the file system would cut it at a NUL.
    if (path.find('\0') != std::string_view::npos) {
      PyErr_SetString(PyExc_ValueError, "embedded null byte");
      return nullptr;
    }
    // DB("") is an error rather than another way to ask for an in-memory database, which would
    // silently keep nothing.
    if (path.empty()) {
      PyErr_SetString(PyExc_ValueError, "DB path is empty; pass None (or nothing) for an in-memory database");
      return nullptr;
    }
    // Filled by the lambda. It is read only after call_core returned true, which means the lambda
    // ran to its end.
    std::optional<Result<std::unique_ptr<core::CoreDB>>> opened;
    if (!call_core(nullptr, [&] { opened.emplace(core::CoreDB::open(std::filesystem::path(path))); })) {
      return nullptr;
    }
    // The second layer of failure: the core ran normally and answered with an error, so no Python
    // exception is set yet.
    if (!opened->ok()) return db_err(opened->error());
    db = std::move(*opened).value();
  }
  // `type` may be a Python subclass, so the object is allocated by the type that was called. If
  // this fails, `db` still owns the database and destroys it.
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  // Ownership passes to the handle here; from now on close_db is what lets go of the database.
  as_db(obj)->db = db.release();
  as_db(obj)->borrow = 0;
  return obj;
}

// Releases the database: its files are written out and closed, and the
// directory lock goes with them.
void close_db(PyDB* self) { core::CoreDB::close(std::unique_ptr<core::CoreDB>(std::exchange(self->db, nullptr))); }

// No borrow is taken: a running method keeps a reference to its handle, so none can be in progress
// once deallocation starts.
void db_dealloc(PyObject* obj) {
  PyTypeObject* tp = Py_TYPE(obj);
  close_db(as_db(obj));
  tp->tp_free(obj);
  // An instance of a type made by PyType_FromSpec holds a reference to that type. It is given back
  // last, from the saved pointer, because tp_free belongs to the type and the object is gone after
  // it.
  Py_DECREF(tp);
}

// Takes the borrow by hand as there are no arguments to match. A repr from a signal handler that
// interrupts a call on the same thread raises RuntimeError. Only the pointer is looked at, so a
// database marked as failed still shows as open.
PyObject* db_repr(PyObject* obj) {
  PyDB* self = as_db(obj);
  if (!acquire_borrow(&self->borrow, Borrow::kShared)) return nullptr;
  PyObject* text = PyUnicode_FromString(self->db ? "DB(open)" : "DB(closed)");
  // Released before `text` is examined, so the borrow is given back even when the string could not
  // be made.
  release_borrow(&self->borrow, Borrow::kShared);
  return text;
}

// ---- Methods -----------------------------------------------------------------

PyObject* db_open_s3(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // A static method: there is no handle yet, so neither a Call nor a borrow is involved. The size
  // matches the 8 names of kS3.
  PyObject* a[8];
  if (!match_args(kOpenS3Sig, args, nargs, kwnames, a)) return nullptr;
  // The views point into the UTF-8 text of the str arguments, which the caller keeps alive until
  // this function returns.
  std::string_view url, key_id, secret, region;
  uint64_t cache_budget;
  std::optional<std::string_view> cache_dir, endpoint;
  bool allow_http;
  // Converted in parameter order; the first argument that fails stops the chain with its exception
  // set, and the variables after it stay unset.
  if (!arg_str(a[0], "url", &url) || !arg_str(a[1], "access_key_id", &key_id) ||
      !arg_str(a[2], "secret_access_key", &secret) || !arg_str(a[3], "region", &region) ||
      !arg_u64(a[4], "cache_budget_bytes", &cache_budget) || !arg_opt_str(a[5], "cache_dir", &cache_dir) ||
      !arg_opt_str(a[6], "endpoint", &endpoint) || !arg_bool(a[7], "allow_http", false, &allow_http)) {
    return nullptr;
  }
  // A CR or LF would end a request header early, a NUL cut the value short.
  const std::pair<const char*, std::optional<std::string_view>> settings[] = {
      {"access_key_id", key_id}, {"secret_access_key", secret}, {"region", region}, {"endpoint", endpoint}};
  // An endpoint that was not given is an empty optional and is passed over.
  for (const auto& [name, value] : settings) {
    // The length 3 is needed: taken as a C string the set would end before its NUL, and a NUL in a
    // value would go unnoticed.
    if (value && value->find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      // The message names the setting and leaves out its value, which may be the secret.
      PyErr_Format(PyExc_ValueError, "%s must not contain CR, LF or NUL", name);
      return nullptr;
    }
  }
  // The credentials go only into the request signatures: no message, repr
  // or output carries them.
  engine::S3Credentials creds =
      engine::S3Credentials::make(std::string(key_id), std::string(secret), std::string(region));
  if (endpoint) creds = std::move(creds).with_endpoint(std::string(*endpoint));
  creds.allow_http = allow_http;
  std::optional<std::string> dir;
  // The core takes an optional std::string, so the view is copied; without cache_dir it stays
  // empty.
  if (cache_dir) dir.emplace(*cache_dir);
  std::optional<Result<std::unique_ptr<core::CoreDB>>> opened;
  if (!call_core(nullptr, [&] {
        // Both steps run in one call_core, so a signal handler that raises during either ends the
        // call with its exception.
        Result<engine::RemoteSync> sync = engine::RemoteSync::from_url(url, creds);
        if (!sync.ok()) {
          // A refused URL is stored in the same variable as a failed opening, so one check below
          // handles both. The return leaves only the lambda, and call_core still reports success.
          opened.emplace(std::move(sync).error());
          return;
        }
        opened.emplace(core::CoreDB::open_s3(*sync, cache_budget, dir));
      })) {
    return nullptr;
  }
  // The clients are gone by now: their credentials are cut out here.
  if (!opened->ok()) return raise_io(engine::scrub(opened->error().message, key_id, secret));
  // A static method is not told which class it was called on, so open_s3 on a subclass gives a
  // plain DB.
  PyTypeObject* type = db_type();
  PyObject* obj = type->tp_alloc(type, 0);
  if (!obj) return nullptr;
  // Moved out only now that the object exists: had tp_alloc failed, `opened` would still own the
  // database and free it.
  as_db(obj)->db = std::move(*opened).value().release();
  as_db(obj)->borrow = 0;
  return obj;
}

// There is no entry_fits step as in remove: put returns a status, and write_err raises it as
// ValueError for a refused input and as OSError otherwise, for instance for text that is not JSON.
PyObject* db_put(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kPutSig, args, nargs, kwnames);
  std::string_view key, json;
  // The views stay valid through the core call, since the caller holds the str objects whose text
  // they point into.
  if (!call.ok() || !arg_str(call.arg(0), "key", &key) || !arg_str(call.arg(1), "json", &json)) return nullptr;
  core::CoreDB* db = call.writable_db();
  if (!db) return nullptr;
  BasicStatus<json::JsonError> st;
  // On false the exception is set and `st` says nothing about the write, so it is not looked at.
  if (!call.run_whole(db, [&] { st = db->put(key, json); })) return nullptr;
  if (!st.ok()) return write_err(st.error());
  Py_RETURN_NONE;
}

// A key without a node gives None. A payload that could not be read makes run() fail with IOError,
// so it is not mistaken for a missing node.
PyObject* db_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kGetSig, args, nargs, kwnames);
  std::string_view key;
  if (!call.ok() || !arg_str(call.arg(0), "key", &key)) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::optional<std::string> value;
  if (!call.run(db, [&] { value = db->get(key); })) return nullptr;
  // The value was copied out of the core, and the Python str is made after run() but still under
  // the shared borrow.
  return opt_str(value);
}

PyObject* db_remove(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kRemoveSig, args, nargs, kwnames);
  std::string_view key;
  if (!call.ok() || !arg_str(call.arg(0), "key", &key)) return nullptr;
  core::CoreDB* db = call.writable_db();
  // No status of remove() is read below, so an entry the log would refuse has to be caught before
  // the change. The order in the condition matters: a null `db` must not be dereferenced.
  if (!db || (db->wal && !entry_fits(db, storage::wal::WalEntry::Remove{std::string(key)}))) return nullptr;
  if (!call.run_whole(db, [&] { db->remove(key); })) return nullptr;
  Py_RETURN_NONE;
}

PyObject* db_contains(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kContainsSig, args, nargs, kwnames);
  std::string_view key;
  if (!call.ok() || !arg_str(call.arg(0), "key", &key)) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  bool found = false;
  if (!call.run(db, [&] { found = db->contains(key); })) return nullptr;
  // Py_True and Py_False are shared objects; the method has to return a reference of its own.
  return Py_NewRef(found ? Py_True : Py_False);
}

// Serves link, link_meta and unlink, whose signatures begin with the same three names. ok() is
// tested first because the arguments are not usable after a failed match.
bool edge_args(const Call& call, std::string_view* from, std::string_view* to, std::string_view* type) {
  return call.ok() && arg_str(call.arg(0), "from", from) && arg_str(call.arg(1), "to", to) &&
         arg_str(call.arg(2), "edge_type", type);
}

PyObject* db_link(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kLinkSig, args, nargs, kwnames);
  std::string_view from, to, type;
  if (!edge_args(call, &from, &to, &type)) return nullptr;
  core::CoreDB* db = call.writable_db();
  if (!db) return nullptr;
  // Checked after writable_db(), so a closed or read-only handle is reported ahead of a bad edge
  // type, and before run_whole(), so nothing has changed when it is refused.
  if (Status st = core::CoreDB::check_edge_type(type); !st.ok()) return write_err(st.error());
  // The entry is built from copies of the three texts for the size check alone; link() gets the
  // views.
  if (db->wal && !entry_fits(db, storage::wal::WalEntry::Link{std::string(from), std::string(to), std::string(type)})) {
    return nullptr;
  }
  if (!call.run_whole(db, [&] { db->link(from, to, type); })) return nullptr;
  Py_RETURN_NONE;
}

// Like put, it relies on the status the core returns for metadata that is not JSON and for an
// entry over the frame limit, so it makes no checks of its own.
PyObject* db_link_meta(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kLinkMetaSig, args, nargs, kwnames);
  std::string_view from, to, type, meta;
  if (!edge_args(call, &from, &to, &type) || !arg_str(call.arg(3), "meta_json", &meta)) return nullptr;
  core::CoreDB* db = call.writable_db();
  if (!db) return nullptr;
  BasicStatus<json::JsonError> st;
  if (!call.run_whole(db, [&] { st = db->link_meta(from, to, type, meta); })) return nullptr;
  if (!st.ok()) return write_err(st.error());
  Py_RETURN_NONE;
}

PyObject* db_unlink(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kUnlinkSig, args, nargs, kwnames);
  std::string_view from, to, type;
  if (!edge_args(call, &from, &to, &type)) return nullptr;
  core::CoreDB* db = call.writable_db();
  // As in remove: the size is checked up front because no status of unlink() is read.
  if (!db || (db->wal && !entry_fits(db, storage::wal::WalEntry::Unlink{std::string(from), std::string(to),
                                                                        std::string(type)}))) {
    return nullptr;
  }
  if (!call.run_whole(db, [&] { db->unlink(from, to, type); })) return nullptr;
  Py_RETURN_NONE;
}

// The methods that run SQL statements.
enum class SqlMethod : uint8_t { kQuery, kExplain, kExecute, kShow };

// For a statement sent to a method that does not run it: a note naming the
// one that does, by the statement's first word; null when the method is
// right or the word starts no statement.
const char* wrong_method_note(std::string_view sql, SqlMethod called) {
  // Leading blanks and semicolons are passed over, so " ;\nselect 1" is judged by "select". A text
  // of nothing else gets no note.
  const size_t begin = sql.find_first_not_of(" \t\n\f\r;");
  if (begin == std::string_view::npos) return nullptr;
  // The first name, as the lexer reads one, in upper case.
  std::string word;
  // Stops at the first character that cannot belong to a name: "show tables" gives "SHOW" at the
  // space, while "show/x" gives "SHOW/X", which matches no rule.
  for (size_t i = begin; i < sql.size(); ++i) {
    // std::isalnum is defined only for values of unsigned char, and bytes from 0x80 on would
    // compare as negative where char is signed.
    const auto c = static_cast<unsigned char>(sql[i]);
    if (!std::isalnum(c) && c != '_' && c != '/' && c < 0x80) break;
    // Only a to z are changed, whatever the locale: 's' (115) minus 32 is 'S' (83). Bytes of
    // non-ASCII letters stay as they are.
    word.push_back(static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
  }
  // A statement's first word, the method that runs it, and the note for a caller who used another
  // one.
  struct Rule {
    std::string_view word;
    SqlMethod method;
    const char* note;
  };
  static constexpr Rule kRules[] = {
      {"SELECT", SqlMethod::kQuery, "SELECT statements go to DB.query (their plans come from DB.explain)"},
      {"SHOW", SqlMethod::kShow, "SHOW statements go to DB.show"},
      {"INSERT", SqlMethod::kExecute, "INSERT statements go to DB.execute"},
      {"UPDATE", SqlMethod::kExecute, "UPDATE statements go to DB.execute"},
      {"DELETE", SqlMethod::kExecute, "DELETE statements go to DB.execute"},
      {"MATCH", SqlMethod::kExecute,
       "MATCH ... INSERT statements go to DB.execute (a graph select is SELECT ... FROM MATCH ...)"},
      {"CREATE", SqlMethod::kExecute, "CREATE statements go to DB.execute"},
      {"DROP", SqlMethod::kExecute, "DROP statements go to DB.execute"},
      {"ALTER", SqlMethod::kExecute, "ALTER statements go to DB.execute"},
      {"REINDEX", SqlMethod::kExecute, "REINDEX statements go to DB.execute"},
      {"BEGIN", SqlMethod::kExecute, "BEGIN statements go to DB.execute"},
      {"COMMIT", SqlMethod::kExecute, "COMMIT statements go to DB.execute"},
      {"ROLLBACK", SqlMethod::kExecute, "ROLLBACK statements go to DB.execute"},
      {"COMPACT", SqlMethod::kExecute, "COMPACT statements go to DB.execute"},
      {"SET", SqlMethod::kExecute, "SET statements go to DB.execute"},
  };
  // Handled ahead of the table as it holds for every method, DB.explain included: explain("EXPLAIN
  // SELECT ...") also gets this note.
  if (word == "EXPLAIN") return "plans come from DB.explain, given the SELECT alone (without EXPLAIN)";
  for (const Rule& r : kRules) {
    if (word != r.word) continue;
    // DB.explain counts as right for SELECT although the rule names DB.query. So explain("SELECT
    // ...") gets no note, and explain("INSERT ...") is pointed to DB.execute.
    const bool right = called == r.method || (called == SqlMethod::kExplain && r.method == SqlMethod::kQuery);
    return right ? nullptr : r.note;
  }
  return nullptr;
}

// A statement's error as OSError with the statement layer's message; when
// the statement went to the wrong method, a note (BaseException.add_note,
// shown under the message in a traceback) names the right one.
PyObject* sql_err(const sql::SqlError& e, std::string_view sql, SqlMethod called) {
  // Raises the plain OSError first; everything below only decorates it, so each way out leaves an
  // exception set.
  db_err(e);
  const char* note = wrong_method_note(sql, called);
  if (note == nullptr) return nullptr;
  // The exception is taken down while add_note runs, as Python code must not be called with one
  // pending. Normalizing makes `value` an instance, which the method call needs.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // Where the interpreter's exceptions have no add_note, the error is raised without the note.
  if (value != nullptr && PyObject_HasAttrString(value, "add_note")) {
    PyObject* done = PyObject_CallMethod(value, "add_note", "s", note);
    // A failure to attach the note is dropped, so that the statement's own error is what the
    // caller sees.
    if (done == nullptr) PyErr_Clear();
    Py_XDECREF(done);
  }
  // Takes back the three references from PyErr_Fetch, so none of them is released here.
  PyErr_Restore(type, value, tb);
  return nullptr;
}

// execute: the statement and its parameters are converted (the parameters
// before the closed check), then the statement layer is asked.
PyObject* sql_with_params(PyObject* self, Borrow kind, const Signature& sig, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  // The caller chooses the borrow and the signature, but the body runs execute and reports errors
  // as from DB.execute.
  Call call(self, kind, sig, args, nargs, kwnames);
  std::string_view sql;
  std::optional<std::vector<json::Value>> params;
  if (!call.ok() || !arg_str(call.arg(0), "sql", &sql) || !arg_params(call.arg(1), &params)) return nullptr;
  // Asks db() and not writable_db(): whether a statement may run on a read-only database is left
  // to the statement layer.
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::optional<sql::SqlResult<uint64_t>> rows;
  // None or no argument runs execute(sql), while an empty list runs execute_params with no values.
  // This goes through run(), not run_whole(), so a signal handler that raises can stop a long
  // statement.
  if (!call.run(db, [&] { rows.emplace(params ? db->execute_params(sql, std::move(*params)) : db->execute(sql)); })) {
    return nullptr;
  }
  if (!rows->ok()) return sql_err(rows->error(), sql, SqlMethod::kExecute);
  return PyLong_FromUnsignedLongLong(rows->value());
}

// Plans of more steps than this are freed on the release worker.
constexpr size_t kLongPlan = size_t{1} << 16;

// What a stopped call answered goes to the release worker: freeing millions
// of rows here would hold up the KeyboardInterrupt. Returns null.
template <class... T>
PyObject* drop_stopped(T&... values) {
  (interrupt::release_later(std::exchange(values, T())), ...);
  // The exception run() left set stays in place, and null passes it on. The exchange has left the
  // caller's variables as fresh values, so their destructors have no rows to free.
  return nullptr;
}

// The parameters are converted before the closed check; the rows are the
// collected result set.
PyObject* db_query(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The shared borrow lasts until the list of results is built, so close() cannot free the
  // database before that.
  Call call(self, Borrow::kShared, kQuerySig, args, nargs, kwnames);
  std::string_view sql;
  std::optional<std::vector<json::Value>> params;
  if (!call.ok() || !arg_str(call.arg(0), "sql", &sql) || !arg_params(call.arg(1), &params)) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  // The answer comes in one of two forms: hits in `rows`, or key rows that collect() writes into
  // `keys`. Both are declared outside the lambda so that a stopped call can hand them to
  // drop_stopped.
  std::optional<sql::SqlResult<std::vector<core::Hit>>> rows;
  query::KeyRows keys;
  if (!call.run(db, [&] {
        auto set = params ? db->query_params(sql, std::move(*params)) : db->query(sql);
        if (set.ok()) {
          // A plan of many steps (a long chain of conditions) is freed away
          // from the call.
          const bool long_plan = set->steps().size() > kLongPlan;
          // The step count had to be read before this line, which moves the value out of the set.
          rows.emplace(std::move(set).value().collect(query::Set::TextRows::kKeep, &keys));
          // A plan of 65536 steps is still freed here with the lambda; one of 65537 goes to the
          // worker.
          if (long_plan) interrupt::release_later(std::move(set));
        } else {
          // A statement error is carried out as a value and raised after run() by sql_err, which
          // can add the note on the right method.
          rows.emplace(std::move(set).error());
        }
      })) {
    // A handler may have raised after the rows were collected: call_core then returns false
    // although the answer is complete.
    return drop_stopped(rows, keys);
  }
  // The error is tested before `keys`, which says nothing about a statement that failed.
  if (!rows->ok()) return sql_err(rows->error(), sql, SqlMethod::kQuery);
  // Key rows are present only if collect() filled them; otherwise, as for an empty result, the
  // hits are returned.
  if (!keys.ends.empty()) return key_rows_to_list(keys);
  return hits_to_list(std::move(*rows).value());
}

// `analyze` comes second, as it always did; a sequence there is taken for
// the parameters a caller meant (explain(sql, [..]) as query(sql, [..])).
PyObject* db_explain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kExplainSig, args, nargs, kwnames);
  std::string_view sql;
  bool analyze = false;
  std::optional<std::vector<json::Value>> params;
  if (!call.ok() || !arg_str(call.arg(0), "sql", &sql)) return nullptr;
  PyObject* second = call.arg(1);
  // explain(sql, [30]) binds 30 and leaves analyze false. With a third argument given as well,
  // even None, the second must be a bool again, so explain(sql, [30], [1]) raises TypeError about
  // analyze. A str in second place comes in here too and is refused by arg_params.
  if (second && !PyBool_Check(second) && second != Py_None && PySequence_Check(second) && !call.arg(2)) {
    if (!arg_params(second, &params)) return nullptr;
  } else if (!arg_bool(second, "analyze", false, &analyze) || !arg_params(call.arg(2), &params)) {
    return nullptr;
  }
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  // Unlike query, the core's explain calls take a plain vector, so absent parameters and an empty
  // list are the same here.
  std::vector<json::Value> values = params ? std::move(*params) : std::vector<json::Value>();
  std::optional<sql::SqlResult<std::vector<core::Hit>>> rows;
  if (!call.run(db, [&] {
        // Only one of the two branches runs, so `values` is moved from once.
        rows.emplace(analyze ? db->explain_analyze(sql, std::move(values)) : db->explain(sql, std::move(values)));
      })) {
    return drop_stopped(rows);
  }
  if (!rows->ok()) return sql_err(rows->error(), sql, SqlMethod::kExplain);
  return hits_to_list(std::move(*rows).value());
}

// Exclusive from the start, unlike query: the call waits until the shared borrows of other threads
// are given back.
PyObject* db_execute(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return sql_with_params(self, Borrow::kExclusive, kExecuteSig, args, nargs, kwnames);
}

PyObject* db_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kShowSig, args, nargs, kwnames);
  std::string_view sql;
  if (!call.ok() || !arg_str(call.arg(0), "sql", &sql)) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::optional<sql::SqlResult<std::vector<core::Hit>>> rows;
  // A stopped SHOW may have collected its rows already; they are released away from this thread as
  // for query.
  if (!call.run(db, [&] { rows.emplace(db->show(sql)); })) return drop_stopped(rows);
  if (!rows->ok()) return sql_err(rows->error(), sql, SqlMethod::kShow);
  return hits_to_list(std::move(*rows).value());
}

PyObject* db_collection_names(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kCollectionNamesSig, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::vector<std::string> names;
  if (!call.run(db, [&] { names = db->collection_names(); })) return nullptr;
  // The names are already copied out of the core, so the list is built after run(), when no signal
  // handler of the call can interfere.
  return str_list(names);
}

PyObject* db_edge_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kEdgeSchemaSig, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::vector<std::tuple<std::string, std::string, std::string>> rows;
  if (!call.run(db, [&] { rows = db->edge_schema(); })) return nullptr;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (!list) return nullptr;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The core's tuples hold the edge type in the middle, and the Python triple keeps that order.
    const auto& [from, type, to] = rows[i];
    // Each step runs only if the one before gave an object, so the first failure leaves the rest
    // null with its exception still set.
    PyObject* a = to_py_str(from);
    PyObject* b = a ? to_py_str(type) : nullptr;
    PyObject* c = b ? to_py_str(to) : nullptr;
    PyObject* row = c ? PyTuple_Pack(3, a, b, c) : nullptr;
    // PyTuple_Pack takes references of its own, so these three are dropped whether or not the row
    // was made; the X form accepts those left null.
    Py_XDECREF(a);
    Py_XDECREF(b);
    Py_XDECREF(c);
    if (!row) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to the row.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
  }
  return list;
}

PyObject* db_edge_types_from_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  Call call(self, Borrow::kShared, kEdgeTypesSig, args, nargs, kwnames);
  std::string_view coll;
  if (!call.ok() || !arg_str(call.arg(0), "collection", &coll)) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::vector<std::string> types;
  if (!call.run(db, [&] { types = db->edge_types_from_collection(coll); })) return nullptr;
  return str_list(types);
}

PyObject* db_schema_ddl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kSchemaDdlSig, args, nargs, kwnames);
  std::string_view coll;
  if (!call.ok() || !arg_str(call.arg(0), "collection", &coll)) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  std::optional<std::string> ddl;
  if (!call.run(db, [&] { ddl = db->schema_ddl(coll); })) return nullptr;
  // A collection without a schema gives an empty optional, which becomes None and is no error.
  return opt_str(ddl);
}

PyObject* db_node_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kNodeCountSig, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  // Called without run(), so no signal handler runs in between and the shared borrow is enough. It
  // also means that no exception would be turned into a Python one: a core call that may throw
  // belongs inside run().
  return PyLong_FromSize_t(db->node_count());
}

PyObject* db_edge_count(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kEdgeCountSig, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  uint64_t n = 0;
  // Goes through run(), unlike node_count, so a failure inside the count is raised as a Python
  // exception.
  if (!call.run(db, [&] { n = db->edge_count(); })) return nullptr;
  return PyLong_FromUnsignedLongLong(n);
}

PyObject* db_compact(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kCompactSig, args, nargs, kwnames);
  if (!call.ok()) return nullptr;
  // Uses db() and not writable_db(), so a read-only database is not refused here; the core decides
  // what compaction means for it.
  core::CoreDB* db = call.db();
  if (!db) return nullptr;
  Status st;
  // Through run(), so a signal handler that raises can stop a compaction, which a single write
  // does not allow.
  if (!call.run(db, [&] { st = db->compact(); })) return nullptr;
  if (!st.ok()) return db_err(st.error());
  Py_RETURN_NONE;
}

PyObject* db_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kCloseSig, args, nargs, kwnames);
  // hold() instead of db(): a handle that is already closed or whose database has failed must
  // still be accepted by close().
  if (!call.ok() || !call.hold()) return nullptr;
  // Safe to empty the handle only under the exclusive borrow, since a call in progress uses the
  // database pointer it read at its start.
  close_db(call.self());
  Py_RETURN_NONE;
}

// A closed handle is refused like every other call: a with block would
// otherwise run on it and fail only at its first call.
PyObject* db_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kShared, kEnterSig, args, nargs, kwnames);
  // Only the closed state is tested below. A database marked as failed passes here and is refused
  // at the first call inside the block.
  if (!call.ok() || !call.hold()) return nullptr;
  if (!call.self()->db) return raise_io("DB is closed");
  // The same handle with a new reference. The borrow ends with this return, so the block itself
  // runs without one.
  return Py_NewRef(self);
}

PyObject* db_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Call call(self, Borrow::kExclusive, kExitSig, args, nargs, kwnames);
  // The three exception arguments have to be present but are not looked at. As in close(), hold()
  // is used so that a handle closed inside the block does not raise "DB is closed" here.
  if (!call.ok() || !call.hold()) return nullptr;
  close_db(call.self());
  Py_RETURN_FALSE;
}

// ---- Docstrings: signature line, "--", an empty line, then the text --------

constexpr const char* kDbDoc =
    "DB(path=None)\n--\n\n"
    "An embedded graph + document database.\n"
    "\n"
    "``DB()`` is an empty in-memory database: nothing is written anywhere.\n"
    "``DB(path)`` opens, or creates, the database directory at ``path`` (a\n"
    "``str``, ``bytes`` or ``os.PathLike`` such as ``pathlib.Path``); every\n"
    "change is logged there before the call returns.\n"
    "\n"
    "Example::\n"
    "\n"
    "    import json, velkora\n"
    "\n"
    "    db = velkora.DB()                      # in memory\n"
    "    db.put(\"users/alice\", json.dumps({\"_collection\": \"users\", \"_key\": \"alice\", \"age\": 31}))\n"
    "    db.put(\"users/bob\", json.dumps({\"_collection\": \"users\", \"_key\": \"bob\", \"age\": 27}))\n"
    "    db.link(\"users/alice\", \"users/bob\", \"follows\")\n"
    "    for hit in db.query(\"SELECT * FROM users WHERE age > $1\", [30]):\n"
    "        print(hit.slug, json.loads(hit.payload))\n"
    "    db.close()\n"
    "\n"
    "    with velkora.DB(\"/var/lib/myapp/graph\") as db:   # a directory database\n"
    "        print(db.node_count())\n";

// The signature line has no $self because the method is static. It is plain text for help() and
// inspect: the defaults shown must be kept in step by hand with kOpenS3Sig and the conversions in
// db_open_s3.
constexpr const char* kOpenS3Doc =
    "open_s3(url, access_key_id, secret_access_key, region, cache_budget_bytes, cache_dir=None, "
    "endpoint=None, allow_http=False)\n--\n\n"
    "Open a read-only database backed by S3.\n"
    "\n"
    "The snapshot files of a compacted database are fetched from ``url`` when it\n"
    "opens; node payloads are read on demand through a block cache of at most\n"
    "``cache_budget_bytes`` bytes in memory and, when ``cache_dir`` is given, on\n"
    "local disk as well (under ``<cache_dir>/payloads``, which is created). The\n"
    "database is read-only: ``put``, ``remove``, ``link``, ``link_meta``, ``unlink``\n"
    "and data or schema statements raise IOError without changing anything. A\n"
    "payload that cannot be read raises IOError naming the object from the call\n"
    "that needed it. Every request has a deadline of 60 s plus 1 s per MB of its\n"
    "size; Ctrl-C ends a wait for the store at once. Credentials never appear in\n"
    "errors, output or cache files.\n"
    "\n"
    "Arguments:\n"
    "    url: ``s3://bucket/prefix`` where the database lives.\n"
    "    access_key_id, secret_access_key, region: the object-store credentials;\n"
    "        ValueError when one of them holds CR, LF or NUL.\n"
    "    cache_budget_bytes: byte budget of the block cache in memory (at most\n"
    "        256 MiB with ``cache_dir``) and on disk when ``cache_dir`` is given;\n"
    "        each handle keeps its own, also when handles or processes share\n"
    "        ``cache_dir``.\n"
    "    cache_dir: optional directory for the on-disk block cache.\n"
    "    endpoint: optional endpoint of an S3-compatible store.\n"
    "    allow_http: allow a plain-HTTP endpoint; off by default, meant for\n"
    "        loopback servers and tests (credentials sign the requests, but the\n"
    "        data travels unencrypted).\n"
    "\n"
    "Examples::\n"
    "\n"
    "    db = DB.open_s3(\"s3://my-bucket/graphs/prod\", key_id, secret, \"eu-west-1\",\n"
    "                    256 * 1024 * 1024)\n"
    "    db = DB.open_s3(\"s3://local/graph\", \"minio\", \"minio-secret\", \"us-east-1\", 64 << 20,\n"
    "                    cache_dir=\"/var/cache/graph\", endpoint=\"http://localhost:9000\",\n"
    "                    allow_http=True)\n";

// The interpreter cuts the part up to the "--" line off the docstring and offers it as the
// signature; $self marks the bound argument, which is not shown for a method of an instance.
constexpr const char* kQueryDoc =
    "query($self, sql, params=None)\n--\n\n"
    "Execute a SQL query. Returns a list of :class:`Hit`.\n"
    "\n"
    "Examples::\n"
    "\n"
    "    db.query(\"SELECT * FROM users WHERE age > 30 ORDER BY age DESC LIMIT 10\")\n"
    "    db.query(\"SELECT city, COUNT(*) FROM users GROUP BY city\")\n"
    "    db.query(\"SELECT a.name, COUNT(b) FROM MATCH (a:users)-[:follows]->(b) GROUP BY a.name\")\n"
    "    db.query(\"SELECT * FROM MATCH shortest(...) ...\")     # shortest path\n"
    "    db.query(\"SELECT * FROM docs ORDER BY emb <=> $1 LIMIT 5\", [[0.1, 0.2, 0.3]])\n"
    "    db.query(\"SELECT * FROM users WHERE name = $1 AND age > $2\", [\"alice\", 30])\n"
    "\n"
    "``params`` (a list or tuple; a str or bytes raises TypeError) binds ``$1``,\n"
    "``$2``, ... in order. Each item is a str, int, float, bool or None, or a list\n"
    "of floats (a vector, held as 32-bit floats).\n";

// Shows analyze as a plain bool; the sequence that db_explain accepts in its place is told only in
// the text, as a signature cannot express it.
constexpr const char* kExplainDoc =
    "explain($self, sql, analyze=False, params=None)\n--\n\n"
    "Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.\n"
    "\n"
    "One :class:`Hit` per plan step, its payload describing the step. With\n"
    "``analyze=True`` the query is run as well and the rows report what it did.\n"
    "``params`` binds ``$1``, ``$2``, ... as for ``query``; a list or tuple given\n"
    "in place of ``analyze`` is taken as ``params``, so ``explain(sql, [30])``\n"
    "explains ``query(sql, [30])``.\n";

constexpr const char* kExecuteDoc =
    "execute($self, sql, params=None)\n--\n\n"
    "Run a statement other than ``SELECT`` and ``SHOW`` and return its count.\n"
    "\n"
    "Takes data (INSERT / UPDATE / DELETE), schema (CREATE / DROP / ALTER /\n"
    "REINDEX), transaction (BEGIN / COMMIT / ROLLBACK), COMPACT and SET statements.\n"
    "The count is the rows, nodes or edges written or removed\n"
    "(``COMMIT`` the sum of its statements'; ``BEGIN``, ``ROLLBACK``, ``COMPACT``,\n"
    "``SET`` and statements queued in a transaction 0). Optionally pass\n"
    "``params`` for ``$1``, ``$2``, \xE2\x80\xA6 bindings.\n"
    "\n"
    "Example::\n"
    "\n"
    "    db.execute(\"INSERT INTO items (_key, title) VALUES ($1, $2)\", [\"i1\", \"lamp\"])\n";

constexpr const char* kPutDoc =
    "put($self, key, json)\n--\n\n"
    "Store a node. ``json`` is the text of a JSON object; it replaces any node\n"
    "stored under ``key``.\n"
    "\n"
    "The text is kept as given, with these members appended where it lacks them:\n"
    "``_key`` (the text of ``key`` after its first ``/``, or the whole key),\n"
    "``_id`` (the key), ``_created_unix`` and ``_updated_unix`` (milliseconds since\n"
    "the epoch; a replaced node keeps its creation time). The object's\n"
    "``_collection`` member, when it has one, puts the node in that collection;\n"
    "neither ``_collection`` nor ``_key`` is required. A JSON array in the object\n"
    "is an ordinary member, never a vector. ``put`` takes effect at once, also\n"
    "inside ``BEGIN`` ... ``COMMIT``.\n"
    "\n"
    "Raises OSError with the parser's message when ``json`` is not JSON, and\n"
    "OSError \"payload must be a JSON object\" when it is not an object.\n";

constexpr const char* kGetDoc =
    "get($self, key)\n--\n\n"
    "Retrieve a node's raw JSON string, or ``None``.\n"
    "\n"
    "The text is the stored document: as given to ``put`` (or written by a\n"
    "statement) with the members the database adds. After ``compact()`` the\n"
    "text is rewritten compactly, its members in key order.\n";

constexpr const char* kRemoveDoc =
    "remove($self, key)\n--\n\n"
    "Delete a node (and its edges).\n"
    "\n"
    "Every edge from or to ``key`` goes with it. A key that holds no node is no\n"
    "error.\n";

// The signature calls the first parameter from_ and ends it with "/", since `from` could not be
// parsed as a parameter name. link_meta and unlink do the same.
constexpr const char* kLinkDoc =
    "link($self, from_, /, to, edge_type)\n--\n\n"
    "Create a directed edge: ``from -[edge_type]-> to``.\n"
    "\n"
    "The ends are node keys; they need not hold nodes. Linking the same pair\n"
    "twice makes two parallel edges. The first argument is passed by position\n"
    "(``from`` is a Python keyword).\n";

constexpr const char* kLinkMetaDoc =
    "link_meta($self, from_, /, to, edge_type, meta_json)\n--\n\n"
    "Create a directed edge with JSON metadata.\n"
    "\n"
    "``meta_json`` is the edge's attributes as JSON text, usually an object;\n"
    "graph queries read its members as ``e.member`` of an edge variable ``e``.\n"
    "Raises OSError with the parser's message when ``meta_json`` is not JSON;\n"
    "nothing is stored then.\n";

constexpr const char* kUnlinkDoc =
    "unlink($self, from_, /, to, edge_type)\n--\n\n"
    "Remove every edge of ``edge_type`` from ``from_`` to ``to``.\n"
    "\n"
    "A pair without such an edge is no error.\n";

constexpr const char* kCompactDoc =
    "compact($self)\n--\n\n"
    "Write a snapshot of the directory database and start a new log.\n"
    "\n"
    "Writes the whole database to the directory's snapshot and data files and\n"
    "starts an empty ``wal.log``, so that the next opening reads the snapshot\n"
    "instead of replaying the log. Stored documents are rewritten compactly\n"
    "(members in key order, no white space). Does nothing for an in-memory\n"
    "database or one opened with ``open_s3``. Raises OSError when a file cannot\n"
    "be written.\n";

constexpr const char* kCloseDoc =
    "close($self)\n--\n\n"
    "Close the database: write out and close its files and release the lock on\n"
    "its directory.\n"
    "\n"
    "Closing again does nothing. Every other method of a closed handle raises\n"
    "OSError \"DB is closed\", ``with`` included. A handle is also closed when it is\n"
    "garbage-collected and at the end of a ``with`` block.\n";

constexpr const char* kShowDoc =
    "show($self, sql)\n--\n\n"
    "Execute a ``SHOW`` introspection statement.\n"
    "\n"
    "Supported forms::\n"
    "\n"
    "    SHOW TABLES\n"
    "    SHOW <collection>\n"
    "    SHOW TABLE <collection>\n"
    "    SHOW CREATE TABLE <collection>\n"
    "    SHOW EDGES [FROM <collection>] [TO <collection>]\n";

// The flags make the interpreter call each function as (self, args, nargs, kwnames), the form
// match_args takes for Call. The cast goes through void (*)() because the functions do not have
// the type PyCFunction names. The table must live as long as the type, whose method objects point
// into it; the null entry ends it.
PyMethodDef db_methods[] = {
#define VK_METHOD(name, fn, flags, doc) \
  {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)), METH_FASTCALL | METH_KEYWORDS | (flags), doc}
    VK_METHOD("open_s3", db_open_s3, METH_STATIC, kOpenS3Doc),
    VK_METHOD("put", db_put, 0, kPutDoc),
    VK_METHOD("get", db_get, 0, kGetDoc),
    VK_METHOD("remove", db_remove, 0, kRemoveDoc),
    VK_METHOD("contains", db_contains, 0, "contains($self, key)\n--\n\nReturn ``True`` if the node exists."),
    VK_METHOD("link", db_link, 0, kLinkDoc),
    VK_METHOD("link_meta", db_link_meta, 0, kLinkMetaDoc),
    VK_METHOD("unlink", db_unlink, 0, kUnlinkDoc),
    VK_METHOD("query", db_query, 0, kQueryDoc),
    VK_METHOD("explain", db_explain, 0, kExplainDoc),
    VK_METHOD("execute", db_execute, 0, kExecuteDoc),
    VK_METHOD("show", db_show, 0, kShowDoc),
    VK_METHOD("collection_names", db_collection_names, 0,
              "collection_names($self)\n--\n\nList the names of the collections that hold nodes, sorted."),
    VK_METHOD("edge_schema", db_edge_schema, 0,
              "edge_schema($self)\n--\n\nReturn distinct ``(from_collection, edge_type, to_collection)`` triples."),
    VK_METHOD("edge_types_from_collection", db_edge_types_from_collection, 0,
              "edge_types_from_collection($self, collection)\n--\n\n"
              "Return distinct edge type names leaving a collection."),
    VK_METHOD("schema_ddl", db_schema_ddl, 0,
              "schema_ddl($self, collection)\n--\n\n"
              "Return the ``CREATE TABLE`` text of a collection, or ``None`` when it has no schema."),
    VK_METHOD("node_count", db_node_count, 0, "node_count($self)\n--\n\nReturn the number of nodes."),
    VK_METHOD("edge_count", db_edge_count, 0, "edge_count($self)\n--\n\nReturn the number of edges."),
    VK_METHOD("compact", db_compact, 0, kCompactDoc),
    VK_METHOD("close", db_close, 0, kCloseDoc),
    VK_METHOD("__enter__", db_enter, 0,
              "__enter__($self)\n--\n\nReturn the handle itself, for ``with DB(path) as db:``. Raises OSError\n"
              "\"DB is closed\" on a closed handle."),
    VK_METHOD("__exit__", db_exit, 0,
              "__exit__($self, _et, _ev, _tb)\n--\n\n"
              "Close the handle at the end of a ``with`` block. Returns ``False``: an\n"
              "exception raised in the block goes on."),
#undef VK_METHOD
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_init: db_new consumes the arguments, and object's __init__ ignores them for a
// type that has its own __new__. A subclass that wants other constructor arguments must therefore
// override __new__, as db_new would refuse them. The zero entry ends the list.
PyType_Slot db_slots[] = {
    {Py_tp_doc, const_cast<char*>(kDbDoc)},
    {Py_tp_new, reinterpret_cast<void*>(db_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(db_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(db_repr)},
    {Py_tp_methods, db_methods},
    {0, nullptr},
};

// Subclassable; instances of DB itself carry no attribute dictionary.
PyType_Spec db_spec = {"velkora.DB", sizeof(PyDB), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE, db_slots};

}  // namespace

// Returns a borrowed reference, or null with an exception set when the type could not be made.
PyTypeObject* db_type() {
  // Created on first use under the interpreter lock and kept for the life of the process, so every
  // handle shares one type. After a failure the pointer stays null and the next call tries again.
  static PyTypeObject* type = nullptr;
  if (!type) type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&db_spec));
  return type;
}

}  // namespace velkora::py
