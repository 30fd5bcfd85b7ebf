/*
 * Turns a Snapshot into JSON text and back, with a version header in front when the text is meant
 * for a file. The writers append to one string in a fixed member order; when the output goes to a
 * callback, a TextDrain empties that string between items and keeps the first failure. The readers
 * run a Cursor over the text with tables of FieldReaders, whose lambdas fill the members of the
 * struct being built. Member order matters in the tables of SnapVectorFile and Snapshot, whose
 * array forms take only the leading entries. Reading a file checks the version twice, in the
 * header before parsing and in the record after it.
 */
#include "core/snapshot.h"

#include <algorithm>
#include <span>
#include <array>
#include <cmath>
#include <functional>

#include "core/field_key_json.h"
#include "core/snapshot_format.h"
#include "geo/spatial_meta_json.h"
#include "util/interrupt.h"
#include "vector/hnsw_graph.h"

namespace velkora::core {
namespace {

using json::Cursor;
using json::FieldReader;
using json::JStatus;

// The name is written without escaping, so it must be plain text that JSON can hold as it is, such
// as the literals used here.
void key(std::string_view name, std::string* out) {
  out->push_back('"');
  out->append(name);
  out->append("\":");
}

// Takes the text written so far out of a buffer once it makes a piece of
// about a megabyte, and hands it on; the first failure is kept, and what
// comes after it is dropped.
class TextDrain {
 public:
  // The callable is held by reference only and must outlive the drain.
  explicit TextDrain(absl::FunctionRef<Status(std::string_view)> pass) : pass_(pass) {}

  // Called behind each item of a list, of `units` of work: polls (a stop
  // ends the writing as a failure does) and takes a whole piece out. False
  // once the writing is to end.
  bool take_piece(std::string* out, int64_t units = kItemUnits) {
    // Polling stops after a failure, so a later interrupt cannot replace the error that came
    // first.
    if (status_.ok() && interrupt::poll(units)) status_ = interrupt::error();
    // Pieces are cut only behind an item, so they run over the limit: 1,048,500 bytes followed by
    // an item of 200 go out as one piece of 1,048,700.
    if (out->size() >= kPieceBytes) take_all(out);
    return status_.ok();
  }
  // The callback sees a view of the buffer that is cleared right after, so it must use or copy the
  // bytes during the call. The buffer is cleared after a failure too, which keeps dropped text
  // from piling up.
  void take_all(std::string* out) {
    if (status_.ok()) status_ = pass_(*out);
    out->clear();
  }
  const Status& status() const { return status_; }

 private:
  static constexpr size_t kPieceBytes = size_t{1} << 20;
  // The weight of writing one item (a node with its links, a B-tree key
  // with its ids).
  static constexpr int64_t kItemUnits = 64;
  absl::FunctionRef<Status(std::string_view)> pass_;
  Status status_;
};

// `drain`, when given, may take the text out behind each item.
template <class T, class Fn>
void write_list(const std::vector<T>& items, Fn write_one, std::string* out, TextDrain* drain = nullptr) {
  out->push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out->push_back(',');
    write_one(items[i], out);
    // The list is left unclosed on a stop, since the text is already lost and the drain holds the
    // reason. After a failure each later non-empty list writes one item and ends here as well.
    if (drain != nullptr && !drain->take_piece(out)) return;
  }
  out->push_back(']');
}

// write_snap_hnsw, a live graph's text taken out by `drain` on the way.
void write_hnsw_entry(const SnapHnsw& h, std::string* out, TextDrain* drain) {
  // The graph comes from one of two places: a live graph is written out directly, and otherwise
  // the JSON text kept in h.graph is used.
  out->push_back('{');
  key("field", out);
  json::write_string(h.field, out);
  out->append(",\"version\":" + std::to_string(h.version));
  out->append(",\"m\":" + std::to_string(h.m));
  out->append(",\"ef_construction\":" + std::to_string(h.ef_construction));
  out->append(",\"graph\":");
  if (h.live != nullptr) {
    // A false from the callback asks the graph to stop writing. Without a drain the answer is true
    // throughout and the whole graph stays in the buffer.
    h.live->write_json(out, [drain](std::string* text) { return drain == nullptr || drain->take_piece(text); });
  } else {
    // The stored text goes in unescaped, so it must already be one JSON value, as read_snap_hnsw
    // keeps it. An empty string would leave the member without a value, hence the null.
    out->append(h.graph.empty() ? std::string_view("null") : std::string_view(h.graph));
  }
  out->push_back('}');
}

// write_snap_btree, the text taken out by `drain` behind each entry.
void write_btree_list(const SnapBtree& b, std::string* out, TextDrain* drain) {
  out->append("{\"collection_hash\":" + std::to_string(b.collection_hash) + ",");
  key("field", out);
  json::write_string(b.field, out);
  out->append(",\"entries\":[");
  bool first = true;
  // Shared by both loops below, which walk different containers. The comma goes in front of each
  // entry but the first, so neither loop needs an index.
  auto entry = [&](const FieldKey& k, const std::vector<uint64_t>& ids) {
    if (!first) out->push_back(',');
    first = false;
    write_btree_entry(k, ids, out);
    // The work is weighed by the number of ids, plus one for the key: a key with 500 ids counts as
    // 501 units, and a key with none still counts as one.
    return drain == nullptr || drain->take_piece(out, static_cast<int64_t>(ids.size()) + 1);
  };
  // A live tree takes precedence; b.entries is only written when there is none.
  if (b.live != nullptr) {
    for (const auto& [k, ids] : *b.live) {
      if (!entry(k, ids)) break;
    }
  } else {
    for (const auto& [k, ids] : b.entries) {
      if (!entry(k, ids)) break;
    }
  }
  out->append("]}");
}

// Polls per item: a snapshot lists every node and B-tree entry.
template <class T, class Fn>
JStatus read_list(Cursor& c, Fn read_one, std::vector<T>* out) {
  // Appends to *out without clearing it. On an error the items read so far remain there, so the
  // caller has to discard the half-filled struct.
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    // An interrupt is carried out as a JsonError, because the readers return JSON results and not
    // a Status.
    if (interrupt::poll(64)) return json::JsonError::io(interrupt::error());
    VK_ASSIGN_OR_RETURN(bool more, c.next_element());
    if (!more) return {};
    VK_ASSIGN_OR_RETURN(T item, read_one(c));
    out->push_back(std::move(item));
  }
}

// null reads as absent.
template <class T, class Fn>
JStatus read_optional_list(Cursor& c, Fn read_one, std::optional<std::vector<T>>* out) {
  VK_ASSIGN_OR_RETURN(bool is_null, c.read_null());
  if (is_null) {
    out->reset();
    return {};
  }
  // The list is created before reading, so [] gives a present, empty list while null gives none.
  // The writer keeps the two apart: it writes the first as [] and leaves the second out.
  out->emplace();
  return read_list(c, read_one, &**out);
}

// The lambda keeps a pointer to the slot, so the struct that owns it must not move while the
// reader table is in use. Null clears the slot; otherwise `read` must deliver a T.
template <class T, class Read>
FieldReader optional_member(std::string_view name, std::optional<T>* slot, Read read) {
  return FieldReader{name,
                     [slot, read](Cursor& c) -> JStatus {
                       VK_ASSIGN_OR_RETURN(bool is_null, c.read_null());
                       if (is_null) {
                         slot->reset();
                         return {};
                       }
                       VK_ASSIGN_OR_RETURN(T v, read(c));
                       *slot = std::move(v);
                       return {};
                     },
                     false, true};
}

// Has no branch for null, unlike optional_member: the value goes straight to read_string and lands
// in the slot.
FieldReader string_member(std::string_view name, std::string* slot) {
  return FieldReader{name, [slot](Cursor& c) -> JStatus {
                       VK_ASSIGN_OR_RETURN(*slot, c.read_string());
                       return {};
                     }};
}

// Gives the cursor's member function the plain call form that optional_member takes; read_any does
// the same for whole JSON values.
json::JResult<std::string> read_str(Cursor& c) { return c.read_string(); }
json::JResult<json::Value> read_any(Cursor& c) { return c.read_value(); }

}  // namespace

// ---- Writers ---------------------------------------------------------------

void write_snap_node(const SnapNode& n, std::string* out) {
  // The slug is written in each case, so the optional members can all put their comma in front. An
  // absent member is left out and not written as null: slug a with only a payload length of 12
  // gives {"slug":"a","payload_len":12}.
  out->push_back('{');
  key("slug", out);
  json::write_string(n.slug, out);
  if (n.payload) {
    out->push_back(',');
    key("payload", out);
    json::write(*n.payload, out);
  }
  if (n.payload_offset) {
    out->push_back(',');
    key("payload_offset", out);
    out->append(std::to_string(*n.payload_offset));
  }
  if (n.payload_len) {
    out->push_back(',');
    key("payload_len", out);
    out->append(std::to_string(*n.payload_len));
  }
  if (n.collection) {
    out->push_back(',');
    key("collection", out);
    json::write_string(*n.collection, out);
  }
  if (n.spatial_meta) {
    out->push_back(',');
    key("spatial_meta", out);
    geo::write_spatial_meta(*n.spatial_meta, out);
  }
  out->push_back('}');
}

// The two ends and the type are written even when empty; only meta can be left out.
void write_snap_edge(const SnapEdge& e, std::string* out) {
  out->push_back('{');
  key("from", out);
  json::write_string(e.from, out);
  out->push_back(',');
  key("to", out);
  json::write_string(e.to, out);
  out->push_back(',');
  key("edge_type", out);
  json::write_string(e.edge_type, out);
  if (e.meta) {
    out->push_back(',');
    key("meta", out);
    json::write(*e.meta, out);
  }
  out->push_back('}');
}

// Expects finite components, as JSON has no form for NaN or infinity. append_snapshot_json checks
// this for all vectors before it writes; a direct caller has to see to it.
void write_snap_vector(const SnapVector& v, std::string* out) {
  out->push_back('{');
  key("slug", out);
  json::write_string(v.slug, out);
  out->push_back(',');
  key("field", out);
  json::write_string(v.field, out);
  out->push_back(',');
  key("data", out);
  out->push_back('[');
  for (size_t i = 0; i < v.data.size(); ++i) {
    if (i > 0) out->push_back(',');
    json::write_f32(v.data[i], out);
  }
  out->append("]}");
}

// Without a drain the text stays in *out as one piece and no polling is done through a drain.
void write_snap_hnsw(const SnapHnsw& h, std::string* out) { write_hnsw_entry(h, out, nullptr); }

void write_snap_btree(const SnapBtree& b, std::string* out) { write_btree_list(b, out, nullptr); }

// The last two members appear only when they carry something: field emb with 10 vectors, stamped,
// with 3 and 7 dropped gives {"field":"emb","len":10,"stamped":true,"dropped":[3,7]}. A plain
// entry ends after len.
void write_snap_vector_file(const SnapVectorFile& f, std::string* out) {
  out->push_back('{');
  key("field", out);
  json::write_string(f.field, out);
  out->append(",\"len\":" + std::to_string(f.len));
  if (f.stamped) out->append(",\"stamped\":true");
  if (!f.dropped.empty()) {
    out->append(",\"dropped\":[");
    for (size_t i = 0; i < f.dropped.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(std::to_string(f.dropped[i]));
    }
    out->push_back(']');
  }
  out->push_back('}');
}

namespace {

// Appends the record's JSON text to *out; `drain`, when given, takes it out
// in pieces on the way.
Status append_snapshot_json(const Snapshot& s, std::string* out_text, TextDrain* drain) {
  // Checked before the first append, so a refused snapshot adds no text and no piece has reached
  // the callback. The error names the slug and field of the first offending vector.
  if (s.vectors) {
    for (const SnapVector& v : *s.vectors) {
      for (float f : v.data) {
        if (!std::isfinite(f)) {
          return Error::invalid_data("vector of '" + v.slug + "' in field '" + v.field +
                                     "' holds a component that is not finite");
        }
      }
    }
  }
  std::string& out = *out_text;
  out.append("{\"version\":" + std::to_string(s.version));
  out.append(s.is_disk_backed ? ",\"is_disk_backed\":true" : ",\"is_disk_backed\":false");
  out.append(s.has_vector_files ? ",\"has_vector_files\":true" : ",\"has_vector_files\":false");
  out.append(s.topology_in_files ? ",\"topology_in_files\":true" : ",\"topology_in_files\":false");
  out.append(",\"nodes\":");
  write_list(s.nodes, write_snap_node, &out, drain);
  out.append(",\"edges\":");
  write_list(s.edges, write_snap_edge, &out, drain);
  // An absent list is left out here and below, while a present but empty one is written as [], so
  // reading the text back restores the difference.
  if (s.schemas) {
    out.append(",\"schemas\":");
    write_list(*s.schemas, sql::write_table_schema, &out, drain);
  }
  if (s.vectors) {
    out.append(",\"vectors\":");
    write_list(*s.vectors, write_snap_vector, &out, drain);
  }
  if (s.hnsw_indexes) {
    out.append(",\"hnsw_indexes\":");
    // The drain is used on two levels: inside the entry, so a large graph can leave in several
    // pieces, and again by write_list behind the entry.
    write_list(
        *s.hnsw_indexes, [drain](const SnapHnsw& h, std::string* o) { write_hnsw_entry(h, o, drain); }, &out, drain);
  }
  if (s.btree_indexes) {
    out.append(",\"btree_indexes\":");
    write_list(
        *s.btree_indexes, [drain](const SnapBtree& b, std::string* o) { write_btree_list(b, o, drain); }, &out,
        drain);
  }
  if (s.vector_files) {
    out.append(",\"vector_files\":");
    write_list(*s.vector_files, write_snap_vector_file, &out, drain);
  }
  if (s.stamp) {
    // Identity and generation are written together, since a stamp has both.
    out.append(",\"identity\":\"" + s.stamp->identity_hex() + "\",\"generation\":" +
               std::to_string(s.stamp->generation));
    // A salt of zero is left out; snapshot_from_json starts from zero, so it comes back unchanged.
    if (s.stamp->salt != 0) out.append(",\"salt\":\"" + s.stamp->salt_hex() + "\"");
  }
  if (s.payloads_len) out.append(",\"payloads_len\":" + std::to_string(*s.payloads_len));
  if (s.files) {
    out.append(",\"files\":");
    // The segments are written without the drain, so their text stays in the buffer until the
    // caller's last take_all.
    engine::write_segments(*s.files, &out);
  }
  out.push_back('}');
  // Success here means only that the contents were acceptable. A failed callback or an interrupt
  // is kept in the drain, and a caller that passes one must ask for its status.
  return {};
}

// The file's header, for the record's contents.
std::string header_of(const Snapshot& s) {
  // One marked entry among the vector files is enough to raise the version of the whole file;
  // without a vector_files list both flags are false.
  const bool stamped_vectors =
      s.vector_files && std::any_of(s.vector_files->begin(), s.vector_files->end(), [](const auto& f) { return f.stamped; });
  const bool dropped_vectors =
      s.vector_files &&
      std::any_of(s.vector_files->begin(), s.vector_files->end(), [](const auto& f) { return !f.dropped.empty(); });
  // Dropped vectors are tested first and win when both apply: one stamped file next to another
  // with a dropped vector gives kDroppedVectorsVersion.
  return snapshot_header_bytes(dropped_vectors   ? kDroppedVectorsVersion
                               : stamped_vectors ? kStampedVectorsVersion
                                                 : kSnapshotVersion);
}

}  // namespace

// The bare text without a header, as snapshot_from_json takes it.
Result<std::string> snapshot_to_json(const Snapshot& s) {
  std::string out;
  VK_RETURN_IF_ERROR(append_snapshot_json(s, &out, nullptr));
  return out;
}

// The same text behind the header, built whole in memory; write_snapshot_file hands the same bytes
// on in pieces.
Result<std::string> snapshot_file_bytes(const Snapshot& s) {
  std::string out = header_of(s);
  VK_RETURN_IF_ERROR(append_snapshot_json(s, &out, nullptr));
  return out;
}

// Pieces may already have been handed over when a later one fails or an interrupt comes, so the
// caller must treat the output as complete only on success.
Status write_snapshot_file(const Snapshot& s, absl::FunctionRef<Status(std::string_view piece)> pass) {
  TextDrain drain(pass);
  // The header starts the buffer and so leaves with the first piece.
  std::string out = header_of(s);
  VK_RETURN_IF_ERROR(append_snapshot_json(s, &out, &drain));
  // Hands on what is left after the last full piece, which for a small snapshot is the whole file.
  // After a failure it only empties the buffer.
  drain.take_all(&out);
  return drain.status();
}

// ---- Readers ---------------------------------------------------------------

json::JResult<SnapNode> read_snap_node(Cursor& c) {
  // Declared before the table because the readers hold pointers into it; it must stay in place
  // until read_record returns.
  SnapNode n;
  const std::array<FieldReader, 6> fields = {
      string_member("slug", &n.slug),
      optional_member("payload", &n.payload, read_any),
      optional_member("payload_offset", &n.payload_offset, [](Cursor& cur) { return cur.read_u64(); }),
      optional_member("payload_len", &n.payload_len, [](Cursor& cur) { return cur.read_u32(); }),
      optional_member("collection", &n.collection, read_str),
      optional_member("spatial_meta", &n.spatial_meta, [](Cursor& cur) { return geo::read_spatial_meta(cur); }),
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct SnapNode"));
  return n;
}

// Mirrors write_snap_edge: three strings read straight into their members, and meta, which becomes
// absent on null.
json::JResult<SnapEdge> read_snap_edge(Cursor& c) {
  SnapEdge e;
  const std::array<FieldReader, 4> fields = {
      string_member("from", &e.from),
      string_member("to", &e.to),
      string_member("edge_type", &e.edge_type),
      optional_member("meta", &e.meta, read_any),
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct SnapEdge"));
  return e;
}

json::JResult<SnapVector> read_snap_vector(Cursor& c) {
  SnapVector v;
  const std::array<FieldReader, 3> fields = {
      string_member("slug", &v.slug),
      string_member("field", &v.field),
      FieldReader{"data",
                  [&v](Cursor& cur) -> JStatus {
                    // Goes through read_list, so the interrupt is polled for each component and a
                    // long vector can be stopped midway.
                    return read_list(cur, [](Cursor& x) { return x.read_f32(); }, &v.data);
                  }},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct SnapVector"));
  return v;
}

// Fills the stored text of the graph and does not touch the live pointer, so the graph still has
// to be built from that text by whoever needs it.
json::JResult<SnapHnsw> read_snap_hnsw(Cursor& c) {
  SnapHnsw h;
  const std::array<FieldReader, 5> fields = {
      string_member("field", &h.field),
      FieldReader{"version",
                  [&h](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(h.version, cur.read_u32());
                    return {};
                  },
                  false, false},
      FieldReader{"m",
                  [&h](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(h.m, cur.read_u64());
                    return {};
                  },
                  false, false},
      FieldReader{"ef_construction",
                  [&h](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(h.ef_construction, cur.read_u64());
                    return {};
                  },
                  false, false},
      FieldReader{"graph",
                  [&h](Cursor& cur) -> JStatus {
                    // The graph is kept as raw text and not parsed into a value. The view is
                    // copied into a string so that the record does not depend on the input text.
                    VK_ASSIGN_OR_RETURN(std::string_view raw, cur.raw_value());
                    h.graph = std::string(raw);
                    return {};
                  }},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct SnapHnsw"));
  return h;
}

// The entries go into b.entries, the stored form that write_btree_list uses when there is no live
// tree.
json::JResult<SnapBtree> read_snap_btree(Cursor& c) {
  SnapBtree b;
  const std::array<FieldReader, 3> fields = {
      FieldReader{"collection_hash",
                  [&b](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(b.collection_hash, cur.read_u64());
                    return {};
                  }},
      string_member("field", &b.field),
      FieldReader{"entries",
                  [&b](Cursor& cur) -> JStatus { return read_list(cur, read_btree_entry, &b.entries); }},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct SnapBtree"));
  return b;
}

json::JResult<SnapVectorFile> read_snap_vector_file(Cursor& c) {
  SnapVectorFile f;
  const std::array<FieldReader, 4> fields = {
      string_member("field", &f.field),
      FieldReader{"len",
                  [&f](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(f.len, cur.read_u64());
                    return {};
                  }},
      FieldReader{"stamped",
                  [&f](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(f.stamped, cur.read_bool());
                    return {};
                  },
                  false, false},
      FieldReader{"dropped",
                  [&f](Cursor& cur) { return read_list(cur, [](Cursor& x) { return x.read_u64(); }, &f.dropped); },
                  false, false},
  };
  // The positional form holds the values of the first two members only.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  // The kind was only peeked at, so read_record still sees the value from its start. An array such
  // as ["emb",10] is matched with field and len; an object may use all four members.
  VK_RETURN_IF_ERROR(json::read_record(c, std::span(fields).first(kind == json::Kind::kArray ? 2 : 4),
                                       "struct SnapVectorFile"));
  return f;
}

json::JResult<Snapshot> snapshot_from_json(std::string_view text) {
  Cursor c(text);
  Snapshot s;
  // Cleared so that the number later compared in read_snapshot_file comes from the text and not
  // from a default of the struct.
  s.version = 0;
  // Builds the reader for a boolean member; the three flags differ only in name and slot.
  auto flag = [](std::string_view name, bool* slot) {
    return FieldReader{name,
                       [slot](Cursor& cur) -> JStatus {
                         VK_ASSIGN_OR_RETURN(*slot, cur.read_bool());
                         return {};
                       },
                       false, false};
  };
  // The parts of the stamp are gathered in locals because an object's members can come in
  // different orders; they are joined once the whole record is read.
  std::optional<std::array<uint8_t, 16>> identity;
  uint64_t generation = 0;
  uint64_t salt = 0;
  // The order of the first twelve entries, version to vector_files, is part of the array form.
  // gin_indexes is skipped over and stored nowhere, yet it holds the eleventh place; taking it out
  // would shift vector_files and let identity into the first twelve.
  const std::array<FieldReader, 17> fields = {
      FieldReader{"version",
                  [&s](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(s.version, cur.read_u32());
                    return {};
                  }},
      flag("is_disk_backed", &s.is_disk_backed),
      flag("has_vector_files", &s.has_vector_files),
      flag("topology_in_files", &s.topology_in_files),
      FieldReader{"nodes", [&s](Cursor& cur) { return read_list(cur, read_snap_node, &s.nodes); }},
      FieldReader{"edges", [&s](Cursor& cur) { return read_list(cur, read_snap_edge, &s.edges); }},
      FieldReader{"schemas", [&s](Cursor& cur) { return read_optional_list(cur, sql::read_table_schema, &s.schemas); },
                  false, true},
      FieldReader{"vectors", [&s](Cursor& cur) { return read_optional_list(cur, read_snap_vector, &s.vectors); },
                  false, true},
      FieldReader{"hnsw_indexes",
                  [&s](Cursor& cur) { return read_optional_list(cur, read_snap_hnsw, &s.hnsw_indexes); }, false,
                  true},
      FieldReader{"btree_indexes",
                  [&s](Cursor& cur) { return read_optional_list(cur, read_snap_btree, &s.btree_indexes); },
                  false, true},
      FieldReader{"gin_indexes", [](Cursor& cur) { return cur.skip_value(); }, false, false},
      FieldReader{"vector_files",
                  [&s](Cursor& cur) { return read_optional_list(cur, read_snap_vector_file, &s.vector_files); },
                  false, false},
      FieldReader{"identity",
                  [&identity](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(std::string hex, cur.read_string());
                    identity = storage::DirStamp::parse_identity(hex);
                    // A malformed identity fails the whole read, so it cannot pass for a snapshot
                    // without a stamp.
                    if (!identity) return cur.error("identity is not 32 lower-case hex digits");
                    return {};
                  },
                  false, false},
      FieldReader{"generation",
                  [&generation](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(generation, cur.read_u64());
                    return {};
                  },
                  false, false},
      FieldReader{"salt",
                  [&salt](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(salt, engine::read_salt(cur));
                    return {};
                  },
                  false, false},
      FieldReader{"payloads_len",
                  [&s](Cursor& cur) -> JStatus {
                    VK_ASSIGN_OR_RETURN(s.payloads_len, cur.read_u64());
                    return {};
                  },
                  false, false},
      FieldReader{"files",
                  [&s](Cursor& cur) -> JStatus {
                    // Created before reading, so a files member makes the optional present even
                    // when it lists no segments.
                    s.files.emplace();
                    return engine::read_segments(cur, &*s.files);
                  },
                  false, false},
  };
  // The positional form holds the values of the first twelve members only.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  VK_RETURN_IF_ERROR(
      json::read_record(c, std::span(fields).first(kind == json::Kind::kArray ? 12 : fields.size()),
                        "struct Snapshot"));
  // The identity decides whether there is a stamp. With an identity alone, generation and salt are
  // zero; a generation of 5 without an identity is dropped and s.stamp stays unset.
  if (identity) s.stamp = storage::DirStamp{*identity, generation, salt};
  // The record is complete by now, but it is returned only if the cursor also accepts the end of
  // the text.
  VK_RETURN_IF_ERROR(c.finish());
  return s;
}

Result<Snapshot> read_snapshot_file(std::string_view bytes) {
  // substr shortens the range when the input holds fewer bytes than a header. The offset says
  // where the JSON text begins.
  const auto [version, offset] = snapshot_probe(bytes.substr(0, kSnapshotHeaderLen));
  // Tested before parsing, so a newer file gets the message about its format and not a parse error
  // from somewhere inside it.
  if (version > kDroppedVectorsVersion) {
    return Error::invalid_data(newer_format_msg("snapshot", version, kDroppedVectorsVersion));
  }
  auto parsed = snapshot_from_json(bytes.substr(offset));
  if (!parsed.ok()) return Error::invalid_data("parsing snapshot: " + parsed.error().text());
  // The record carries a version of its own, separate from the header's, and the same limit
  // applies to it.
  if (parsed->version > kDroppedVectorsVersion) {
    return Error::invalid_data(newer_format_msg("snapshot", parsed->version, kDroppedVectorsVersion));
  }
  return std::move(parsed).value();
}

}  // namespace velkora::core
