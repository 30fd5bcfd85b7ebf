// The JSON form of the schema catalog types.
#include <array>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plan/json_form.h"
#include "sql/schema.h"

namespace velkora::sql {

namespace jf = query::json_form;
using json::Cursor;
using json::FieldReader;
using json::JResult;
using json::JStatus;

namespace {

// Kept in the order of AlterTableOp::Variant. alter_op_to_json picks a name by the variant's
// index, and op_fields picks the variant by the position read_op_name finds here, so reordering
// one side alone would file an operation under another's name.
constexpr std::array<std::string_view, 5> kOpNames = {"add_column", "drop_column", "rename_column",
                                                      "rename_table", "alter_column_type"};
// Parallel to kOpNames; read_op_array quotes the entry when an array is too short.
constexpr std::array<std::string_view, 5> kOpWhat = {
    "struct variant AlterTableOp::AddColumn", "struct variant AlterTableOp::DropColumn",
    "struct variant AlterTableOp::RenameColumn", "struct variant AlterTableOp::RenameTable",
    "struct variant AlterTableOp::AlterColumnType"};

void write_bool(bool b, std::string* out) { out->append(b ? "true" : "false"); }

// Appends one object to `out`, leaving earlier text in place, so write_table_schema can call it
// for each element of its list. Names go through json::write_string for quoting, while the keys
// are fixed literals.
void write_field_def(const FieldDef& f, std::string* out) {
  out->append("{\"name\":");
  json::write_string(f.name, out);
  out->append(",\"ty\":");
  json::write_string(field_type_name(f.ty), out);
  out->append(",\"is_primary_key\":");
  write_bool(f.is_primary_key, out);
  out->append(",\"is_timestamptz\":");
  write_bool(f.is_timestamptz, out);
  out->append(",\"default_now\":");
  write_bool(f.default_now, out);
  out->append(",\"default_uuid4\":");
  write_bool(f.default_uuid4, out);
  out->append(",\"default_uuid5\":");
  // Either a two-element array of namespace and name or null, the two forms into_uuid5 reads back.
  if (f.default_uuid5) {
    out->push_back('[');
    json::write_string(f.default_uuid5->first, out);
    out->push_back(',');
    json::write_string(f.default_uuid5->second, out);
    out->push_back(']');
  } else {
    out->append("null");
  }
  out->push_back('}');
}

// The first five lists are written even when empty because read_index_hint requires them. The
// other four are optional there, so an empty one is left out and reads back as empty.
void write_index_hint(const IndexHint& h, std::string* out) {
  out->append("{\"hash\":");
  jf::write_string_list(h.hash, out);
  out->append(",\"range\":");
  jf::write_string_list(h.range, out);
  out->append(",\"fulltext\":");
  jf::write_string_list(h.fulltext, out);
  out->append(",\"bm25\":");
  jf::write_string_list(h.bm25, out);
  out->append(",\"spatial\":");
  jf::write_string_list(h.spatial, out);
  if (!h.vector.empty()) {
    out->append(",\"vector\":");
    jf::write_string_list(h.vector, out);
  }
  if (!h.search.empty()) {
    out->append(",\"search\":[");
    // A list of lists: two declarations, one over a and b and one over c, give
    // `[["a","b"],["c"]]`.
    for (size_t i = 0; i < h.search.size(); ++i) {
      if (i > 0) out->push_back(',');
      jf::write_string_list(h.search[i], out);
    }
    out->push_back(']');
  }
  if (!h.build_versions.empty()) {
    out->append(",\"build_versions\":{");
    bool first = true;
    // std::map iterates in key order, so equal maps produce the same text.
    for (const auto& [k, v] : h.build_versions) {
      if (!first) out->push_back(',');
      first = false;
      jf::write_key(k, out);
      jf::write_u64(v, out);
    }
    out->push_back('}');
  }
  if (!h.gist.empty()) {
    out->append(",\"gist\":");
    jf::write_string_list(h.gist, out);
  }
  out->push_back('}');
}

// "Text", or {"Text":null}.
JResult<FieldType> read_field_type(Cursor& c) {
  VK_ASSIGN_OR_RETURN(json::VariantHead head, json::begin_variant(c, field_type_names()));
  // In the object form the null after the name has to be consumed before end_variant can close the
  // object; the bare string form has nothing to read here.
  if (head.has_content) VK_RETURN_IF_ERROR(jf::read_unit(c));
  VK_RETURN_IF_ERROR(json::end_variant(c, head));
  // The index is a position in field_type_names(), which follows the enum: "Geo" is found at 4,
  // the value of kGeo.
  return static_cast<FieldType>(head.index);
}

// Wraps read_field_type as a member reader. Like the other into_ helpers here it keeps a bare
// pointer, so the target must stay alive and in place until the record has been read.
auto into_type(FieldType* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(*dst, read_field_type(c));
    return {};
  };
}

auto into_uuid5(std::optional<std::pair<std::string, std::string>>* dst) {
  return [dst](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(bool is_null, c.read_null());
    if (is_null) {
      dst->reset();
      return {};
    }
    // Read into a local pair first, so a failure on the second string leaves the target as it was.
    std::pair<std::string, std::string> p;
    VK_RETURN_IF_ERROR(jf::read_pair(c, jf::into_string(&p.first), jf::into_string(&p.second)));
    *dst = std::move(p);
    return {};
  };
}

// Starts from a default FieldDef so that optional members missing from the text get their
// defaults, not values left from an earlier use of `f`.
JStatus read_field_def(Cursor& c, FieldDef* f) {
  *f = FieldDef{};
  // The order of this table is the order of the positional form, so the two optional members stay
  // at the end, where an array may leave them out.
  const FieldReader fields[] = {
      {"name", jf::into_string(&f->name)},
      {"ty", into_type(&f->ty)},
      {"is_primary_key", jf::into_bool(&f->is_primary_key)},
      {"is_timestamptz", jf::into_bool(&f->is_timestamptz)},
      {"default_now", jf::into_bool(&f->default_now)},
      {"default_uuid4", jf::into_bool(&f->default_uuid4), false},
      {"default_uuid5", into_uuid5(&f->default_uuid5), false},
  };
  return json::read_record(c, fields, "struct FieldDef");
}

auto into_search(std::vector<std::vector<std::string>>* dst) {
  return [dst](Cursor& c) -> JStatus {
    dst->clear();
    return jf::read_list(c, [dst](Cursor& c) -> JStatus {
      // Each inner list is appended empty and filled in place. The pointer to back() is used at
      // once, before a later emplace_back could move the elements.
      dst->emplace_back();
      return jf::into_string_list(&dst->back())(c);
    });
  };
}

auto into_versions(std::map<std::string, uint32_t>* dst) {
  return [dst](Cursor& c) -> JStatus {
    dst->clear();
    VK_RETURN_IF_ERROR(c.begin_object());
    while (true) {
      VK_ASSIGN_OR_RETURN(std::optional<std::string> key, c.next_key());
      // No key means the object has closed; this is the loop's one successful exit.
      if (!key) return {};
      VK_ASSIGN_OR_RETURN(uint32_t v, c.read_u32());
      (*dst)[std::move(*key)] = v;  // a repeated key keeps its last value
    }
  };
}

JStatus read_index_hint(Cursor& c, IndexHint* h) {
  *h = IndexHint{};
  // A default IndexHint already lists `_key` under hash, and that entry must not mix with the list
  // read from the text.
  h->hash.clear();
  const FieldReader fields[] = {
      {"hash", jf::into_string_list(&h->hash)},
      {"range", jf::into_string_list(&h->range)},
      {"fulltext", jf::into_string_list(&h->fulltext)},
      {"bm25", jf::into_string_list(&h->bm25)},
      {"spatial", jf::into_string_list(&h->spatial)},
      {"vector", jf::into_string_list(&h->vector), false},
      {"search", into_search(&h->search), false},
      {"build_versions", into_versions(&h->build_versions), false},
      {"gist", jf::into_string_list(&h->gist), false},
  };
  // `gist` came after the positional form was fixed at eight values: only
  // the object form carries it.
  VK_ASSIGN_OR_RETURN(json::Kind kind, c.peek());
  // The table has nine entries, so an array is read against the first eight. Cutting from the end
  // works only while `gist` stays last.
  const size_t count = kind == json::Kind::kArray ? std::size(fields) - 1 : std::size(fields);
  return json::read_record(c, std::span<const FieldReader>(fields, count), "struct IndexHint");
}

// The body members of one ALTER TABLE variant, filling `op`.
std::vector<FieldReader> op_fields(size_t index, AlterTableOp* op) {
  // emplace makes the chosen alternative active, and the returned readers write straight into it.
  // `op` must therefore not be moved or given another alternative until they have run. Callers
  // pass an index from read_op_name, so the default case stands for 4, the column type change.
  switch (index) {
    case 0: {
      auto& v = op->op.emplace<AlterTableOp::AddColumn>();
      // Captures the address of the member itself, since the local reference `v` is gone by the
      // time the reader runs.
      return {{"def", [d = &v.def](Cursor& c) { return read_field_def(c, d); }}};
    }
    case 1: {
      auto& v = op->op.emplace<AlterTableOp::DropColumn>();
      return {{"name", jf::into_string(&v.name)}, {"if_exists", jf::into_bool(&v.if_exists)}};
    }
    case 2: {
      auto& v = op->op.emplace<AlterTableOp::RenameColumn>();
      return {{"old_name", jf::into_string(&v.old_name)}, {"new_name", jf::into_string(&v.new_name)}};
    }
    case 3: {
      auto& v = op->op.emplace<AlterTableOp::RenameTable>();
      return {{"new_name", jf::into_string(&v.new_name)}};
    }
    default: {
      auto& v = op->op.emplace<AlterTableOp::AlterColumnType>();
      return {{"name", jf::into_string(&v.name)}, {"ty", into_type(&v.ty)}};
    }
  }
}

JResult<size_t> read_op_name(Cursor& c) {
  VK_ASSIGN_OR_RETURN(json::Kind k, c.peek());
  // Checked first so that a value such as `{"op":3}` is reported as not being a variant name at
  // all.
  if (k != json::Kind::kString) return jf::unexpected(c, "variant identifier");
  // Made before the string is consumed, so an unknown name is reported from where it starts; the
  // message is filled in once the name is known.
  const json::JsonError at = c.error("");
  VK_ASSIGN_OR_RETURN(std::string name, c.read_string());
  for (size_t i = 0; i < kOpNames.size(); ++i) {
    if (kOpNames[i] == name) return i;
  }
  json::JsonError e = at;
  e.message = json::unknown_variant_message(name, kOpNames);
  return e;
}

// The object form: every member is taken as raw text first, since "op" may
// come last; the body is then read from the kept members.
JResult<AlterTableOp> read_op_object(Cursor& c) {
  // Kept from before the opening brace, for the case where the whole object turns out to have no
  // "op".
  const json::JsonError at = c.error("");
  VK_RETURN_IF_ERROR(c.begin_object());
  // Keys are owned, but values are views, so the text behind them has to live until the second
  // pass below has read them.
  std::vector<std::pair<std::string, std::string_view>> members;
  std::optional<size_t> index;
  while (true) {
    VK_ASSIGN_OR_RETURN(std::optional<std::string> key, c.next_key());
    if (!key) break;
    if (*key == "op") {
      // Tested before the second value is read, so a repeated "op" is refused even when it names
      // the same operation.
      if (index) return c.error("duplicate field `op`");
      VK_ASSIGN_OR_RETURN(index, read_op_name(c));
    } else {
      VK_ASSIGN_OR_RETURN(std::string_view raw, c.raw_value());
      members.emplace_back(std::move(*key), raw);
    }
  }
  if (!index) {
    json::JsonError e = at;
    e.message = "missing field `op`";
    return e;
  }
  AlterTableOp op;
  std::vector<FieldReader> fields = op_fields(*index, &op);
  std::vector<bool> seen(fields.size(), false);
  // For `{"name":"a","op":"drop_column","if_exists":true}` the first pass keeps `name` and
  // `if_exists` and finds index 1; this pass then fills DropColumn from the two kept values. A key
  // that matches no field falls through the inner loop and is skipped.
  for (const auto& [key, raw] : members) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != key) continue;
      if (seen[i]) return c.error("duplicate field `" + key + "`");
      seen[i] = true;
      // The main cursor is already past the object, so each kept value gets a cursor of its own.
      Cursor sub(raw);
      VK_RETURN_IF_ERROR(fields[i].read(sub));
    }
  }
  // Every field of the chosen variant is required in this form, `if_exists` included.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!seen[i]) return c.error("missing field `" + std::string(fields[i].name) + "`");
  }
  return op;
}

// The array form: the variant's name, then its fields in order.
JResult<AlterTableOp> read_op_array(Cursor& c) {
  VK_RETURN_IF_ERROR(c.begin_array());
  VK_ASSIGN_OR_RETURN(bool more, c.next_element());
  // An empty array has no operation name, and gives the same message as an object without "op".
  if (!more) return c.error("missing field `op`");
  VK_ASSIGN_OR_RETURN(size_t index, read_op_name(c));
  AlterTableOp op;
  std::vector<FieldReader> fields = op_fields(index, &op);
  for (size_t i = 0; i < fields.size(); ++i) {
    VK_ASSIGN_OR_RETURN(bool has, c.next_element());
    // `["drop_column","a"]` stops here with i at 1: "invalid length 1, expected struct variant
    // AlterTableOp::DropColumn with 2 elements". The count leaves out the operation name.
    if (!has) {
      return c.error("invalid length " + std::to_string(i) + ", expected " + std::string(kOpWhat[index]) +
                     " with " + std::to_string(fields.size()) + (fields.size() == 1 ? " element" : " elements"));
    }
    VK_RETURN_IF_ERROR(fields[i].read(c));
  }
  VK_RETURN_IF_ERROR(c.end_array());
  return op;
}

// Chooses the form by peeking, because both readers open the object or array themselves.
JResult<AlterTableOp> read_alter_op(Cursor& c) {
  VK_ASSIGN_OR_RETURN(json::Kind k, c.peek());
  if (k == json::Kind::kObject) return read_op_object(c);
  if (k == json::Kind::kArray) return read_op_array(c);
  return jf::unexpected(c, "internally tagged enum AlterTableOp");
}

}  // namespace

// Appends without clearing `out`, so a schema can be written inside a larger text. Columns keep
// their order in `fields`.
void write_table_schema(const TableSchema& s, std::string* out) {
  out->append("{\"collection\":");
  json::write_string(s.collection, out);
  out->append(",\"fields\":[");
  for (size_t i = 0; i < s.fields.size(); ++i) {
    if (i > 0) out->push_back(',');
    write_field_def(s.fields[i], out);
  }
  out->append("],\"indexes\":");
  write_index_hint(s.indexes, out);
  out->push_back('}');
}

std::string table_schema_to_json(const TableSchema& s) {
  std::string out;
  write_table_schema(s, &out);
  return out;
}

std::string alter_op_to_json(const AlterTableOp& op) {
  std::string out = "{\"op\":";
  // The name comes from the variant's index while the body below goes by its type, so kOpNames has
  // to match the variant's order.
  json::write_string(kOpNames[op.op.index()], &out);
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, AlterTableOp::AddColumn>) {
          out.append(",\"def\":");
          write_field_def(v.def, &out);
        } else if constexpr (std::is_same_v<T, AlterTableOp::DropColumn>) {
          out.append(",\"name\":");
          json::write_string(v.name, &out);
          out.append(",\"if_exists\":");
          write_bool(v.if_exists, &out);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameColumn>) {
          out.append(",\"old_name\":");
          json::write_string(v.old_name, &out);
          out.append(",\"new_name\":");
          json::write_string(v.new_name, &out);
        } else if constexpr (std::is_same_v<T, AlterTableOp::RenameTable>) {
          out.append(",\"new_name\":");
          json::write_string(v.new_name, &out);
        } else {
          // Stands for AlterColumnType, the one alternative not tested above; a new alternative
          // needs a branch of its own before this one.
          out.append(",\"name\":");
          json::write_string(v.name, &out);
          out.append(",\"ty\":");
          json::write_string(field_type_name(v.ty), &out);
        }
      },
      op.op);
  out.push_back('}');
  return out;
}

// Reads one schema and stops after it, leaving the cursor ready for whatever follows in a larger
// text. The readers refer to the local `s`, so the record is read completely before `s` is
// returned.
JResult<TableSchema> read_table_schema(Cursor& c) {
  TableSchema s;
  const FieldReader fields[] = {
      {"collection", jf::into_string(&s.collection)},
      {"fields",
       [&s](Cursor& c) -> JStatus {
         s.fields.clear();
         return jf::read_list(c, [&s](Cursor& c) -> JStatus {
           // The column is appended first and filled in place; if reading it fails, the error is
           // returned and the partly filled schema is dropped.
           s.fields.emplace_back();
           return read_field_def(c, &s.fields.back());
         });
       }},
      {"indexes", [&s](Cursor& c) { return read_index_hint(c, &s.indexes); }},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct TableSchema"));
  return s;
}

JResult<TableSchema> table_schema_from_json(std::string_view text) {
  Cursor c(text);
  VK_ASSIGN_OR_RETURN(TableSchema s, read_table_schema(c));
  // The reader above stops at the end of its value; finish() is what refuses further text after
  // it.
  VK_RETURN_IF_ERROR(c.finish());
  return s;
}

// Holds a whole text to one operation in either form, with finish() refusing anything but white
// space after it.
JResult<AlterTableOp> alter_op_from_json(std::string_view text) {
  Cursor c(text);
  VK_ASSIGN_OR_RETURN(AlterTableOp op, read_alter_op(c));
  VK_RETURN_IF_ERROR(c.finish());
  return op;
}

}  // namespace velkora::sql
