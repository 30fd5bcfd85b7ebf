#include "graph/shortest_select.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <utility>

#include "core/core_db.h"
#include "core/shortest_path.h"
#include "graph/match_aggregate.h"
#include "graph/match_return.h"
#include "query/compare.h"
#include "query/result_set.h"
#include "util/interrupt.h"
#include "util/release_later.h"
#include "util/seahash.h"
#include "util/utf8.h"

namespace velkora::query {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Paths longer than this are freed on the release worker.
constexpr size_t kLongPath = 65536;

// `s` with C0 and C1 controls, DEL and the backslash escaped (\n, \t, \r,
// \\, else \u{hex}), and bytes that are not UTF-8 as \x{hex}.
void append_escaped(std::string_view s, std::string* out) {
  while (!s.empty()) {
    int32_t cp = 0;
    const size_t n = next_code_point(s, &cp);
    if (cp < 0) {
      for (size_t i = 0; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        out->append("\\x{");
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 15]);
        out->push_back('}');
      }
    } else if (cp == '\n') {
      out->append("\\n");
    } else if (cp == '\t') {
      out->append("\\t");
    } else if (cp == '\r') {
      out->append("\\r");
    } else if (cp == '\\') {
      out->append("\\\\");
    } else if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
      out->append("\\u{");
      if (cp >= 16) out->push_back(kHex[cp >> 4]);
      out->push_back(kHex[cp & 15]);
      out->push_back('}');
    } else {
      out->append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
}

json::Value edge_object(core::EdgeHit& e) {
  json::Value out = json::Value::object();
  auto text_or_null = [](std::optional<std::string>& t) { return t ? json::Value(std::move(*t)) : json::Value(); };
  out["from"] = text_or_null(e.from_slug);
  out["to"] = text_or_null(e.to_slug);
  out["type"] = text_or_null(e.edge_type);
  if (e.meta) out["attrs"] = std::move(*e.meta);
  return out;
}

// The path object, taking the nodes' keys and the edges' texts and
// metadata. A stopped call gets it cut short.
json::Value take_path_object(core::BfsPath& path) {
  json::Value keys = json::Value::array();
  keys.get_ref<json::Value::array_t&>().reserve(path.nodes.size());
  for (core::Hit& h : path.nodes) {
    if (interrupt::poll(4)) break;
    keys.push_back(std::move(h.slug));
  }
  json::Value edges = json::Value::array();
  edges.get_ref<json::Value::array_t&>().reserve(path.edges.size());
  for (core::EdgeHit& e : path.edges) {
    if (interrupt::poll(16)) break;
    edges.push_back(edge_object(e));
  }
  // The keys twice: copied a key at a time, as a million of them take
  // longer than a stop may.
  json::Value nodes = json::Value::array();
  auto& copy = nodes.get_ref<json::Value::array_t&>();
  copy.reserve(keys.size());
  for (const json::Value& k : keys.get_ref<const json::Value::array_t&>()) {
    if (interrupt::poll(4)) break;
    copy.push_back(k);
  }
  json::Value out = json::Value::object();
  out["nodes"] = std::move(nodes);
  out["_path_keys"] = std::move(keys);
  out["edges"] = std::move(edges);
  out["length"] = path.length;
  return out;
}

}  // namespace

std::string shortest_not_found_notice(std::string_view which, std::string_view key, std::string_view var) {
  std::string out = "MATCH SHORTEST: ";
  out.append(which);
  out.append(" node '");
  append_escaped(key, &out);
  out.append("' not found \xE2\x80\x94 did you specify the collection? e.g. (");
  append_escaped(var, &out);
  out.append(":collection)\n");
  return out;
}

std::optional<VarBindings> build_shortest_path_row(const core::CoreDB& db, const ShortestSelectStmt& stmt) {
  if (stmt.matches_nothing) return std::nullopt;
  const uint64_t start = seahash(stmt.start_key);
  const uint64_t end = seahash(stmt.end_key);
  auto notice = [](std::string_view which, std::string_view key, std::string_view var) {
    const std::string text = shortest_not_found_notice(which, key, var);
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  if (db.node_data(start) == nullptr) {
    notice("start", stmt.start_key, stmt.start_var);
    return std::nullopt;
  }
  if (db.node_data(end) == nullptr) {
    notice("end", stmt.end_key, stmt.end_var);
    return std::nullopt;
  }
  std::optional<core::BfsPath> path = core::find_shortest_path(db, start, end, core::PathPayloads::kEnds);
  if (!path) return std::nullopt;

  VarBindings row;
  row.reserve(3);
  // The search read the payloads of the path's ends: the first node is the
  // start, the last the end (both exist).
  if (!path->nodes.empty()) {
    core::Hit& first = path->nodes.front();
    core::Hit& last = path->nodes.back();
    if (first.id == start && first.payload) {
      row[stmt.start_var] = &first == &last ? *first.payload : std::move(*first.payload);
    }
    if (last.id == end && last.payload) row[stmt.end_var] = std::move(*last.payload);
  }
  if (stmt.path_var) row[*stmt.path_var] = take_path_object(*path);
  // A long path's texts are many small blocks: freed away from the call.
  if (path->nodes.size() > kLongPath) interrupt::release_later(std::move(*path));
  if (interrupt::stopping()) {
    interrupt::release_later(std::move(row));
    return std::nullopt;
  }
  return row;
}

bool eval_path_predicate(const core::CoreDB& db, const PathPredicate& pred, const VarBindings& row) {
  const json::Value* keys = binding_member(row, pred.path_var, "_path_keys");
  size_t passed = 0;
  size_t seen = 0;
  if (keys != nullptr && keys->is_array()) {
    static const json::Value kNull;
    for (const json::Value& k : keys->get_ref<const json::Value::array_t&>()) {
      if (interrupt::poll(interrupt::kDoc)) return false;
      if (!k.is_string()) continue;
      ++seen;
      std::optional<json::Value> payload = db.get_payload(seahash(k.get_ref<const std::string&>()));
      if (!payload) continue;
      const json::Value* x = &kNull;
      if (payload->is_object()) {
        auto it = payload->find(pred.field);
        if (it != payload->end()) x = &*it;
      }
      if (eval_cmp(*x, pred.op, pred.value)) ++passed;
    }
  }
  switch (pred.quantifier) {
    case PathPredicate::Quantifier::kAny: return passed > 0;
    case PathPredicate::Quantifier::kAll: return seen > 0 && passed == seen;
    case PathPredicate::Quantifier::kNone: return passed == 0;
    case PathPredicate::Quantifier::kSingle: return passed == 1;
  }
  return false;
}

namespace {

// The select's row over `group` (the path's binding row, or none), ordered
// and limited as the statement says.
sql::SqlResult<std::vector<core::Hit>> shortest_row(const ShortestSelectStmt& stmt, BindingGroup group) {
  json::Value out = json::Value::object();
  for (const ReturnItem& r : stmt.returns) out[r.alias] = eval_group(r.item, group);
  if (interrupt::stopping()) return std::vector<core::Hit>();
  std::vector<json::Value> rows;
  rows.push_back(std::move(out));
  std::optional<std::pair<std::string, bool>> order;
  if (stmt.order_by) order.emplace(stmt.order_by->key, stmt.order_by->ascending);
  return finalize_rows(std::move(rows), order, stmt.limit);
}

// Without a path: no row, except that aggregates make their one row over
// nothing (COUNT 0, SUM 0.0, the others null). A stopped call has none.
sql::SqlResult<std::vector<core::Hit>> rows_without_path(const ShortestSelectStmt& stmt) {
  if (interrupt::stopping()) return std::vector<core::Hit>();
  const bool aggregates = std::any_of(stmt.returns.begin(), stmt.returns.end(),
                                      [](const ReturnItem& r) { return is_aggregate_item(r.item); });
  if (!aggregates) return std::vector<core::Hit>();
  return shortest_row(stmt, BindingGroup());
}

}  // namespace

sql::SqlResult<std::vector<core::Hit>> execute_shortest_select(const core::CoreDB& db, const ShortestSelectStmt& stmt) {
  std::optional<VarBindings> row = build_shortest_path_row(db, stmt);
  if (!row) return rows_without_path(stmt);
  // The bindings of a long path, or of a stopped call, are freed on the
  // release worker.
  const json::Value* keys = stmt.path_var ? binding_member(*row, *stmt.path_var, "_path_keys") : nullptr;
  struct ReleaseLong {
    std::optional<VarBindings>& row;
    bool long_path;
    ~ReleaseLong() {
      if (long_path || interrupt::stopping()) interrupt::release_later(std::exchange(row, std::nullopt));
    }
  } release_long{row, keys != nullptr && keys->is_array() && keys->size() > kLongPath};
  for (const PathPredicate& pred : stmt.predicates) {
    if (!eval_path_predicate(db, pred, *row)) return rows_without_path(stmt);
  }
  return shortest_row(stmt, BindingGroup(&*row, 1));
}

}  // namespace velkora::query
