/*
 * Converts plan steps to JSON and back, and checks before logging that a step list stays within
 * the reader's depth limit and holds finite numbers. Writing visits the step's variant with
 * Writer; reading gets the variant's index from the head and switches on it in read_payload.
 * Writer, the shape table, read_payload and json_depth each describe the same written form by
 * hand, so a change to a variant's form has to be made in all of them. Steps nest, so the
 * functions for one step and for a list of steps call each other.
 */
#include "plan/step.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "plan/json_form.h"
#include "util/overloaded.h"

namespace velkora::query {

using json::Cursor;
using json::FieldReader;
using json::JResult;
using json::JStatus;
namespace jf = json_form;

namespace {

// ---- Writing ---------------------------------------------------------------

// Appends the parts of one step's form; the caller writes {"Name": and }.
class Writer {
 public:
  // Borrows the string, which must outlive the writer, and appends to what it already holds.
  explicit Writer(std::string* out) : out_(out) {}

  void operator()(const Step::One& s) { u64(s.id); }
  void operator()(const Step::Many& s) {
    open('[');
    for (size_t i = 0; i < s.ids.size(); ++i) {
      if (i > 0) comma();
      u64(s.ids[i]);
    }
    close(']');
  }
  void operator()(const Step::Collection& s) { u64(s.id); }
  // std::visit needs an overload for this type to compile, but serialize writes a step without
  // payload as a bare name and returns before the visit. The same holds for Leaves, Roots and
  // Distinct.
  void operator()(const Step::All&) {}
  void operator()(const Step::Forward& s) { u64(s.edge_type); }
  void operator()(const Step::Backward& s) { u64(s.edge_type); }
  void operator()(const Step::Hops& s) { u64(s.hops); }
  // The keys must be spelled as in the field table of case 7 in read_payload. The literals carry
  // the commas, so the first key has none before it: {"type_hash":7,"min_depth":1,"max_depth":3}.
  void operator()(const Step::HopsTyped& s) {
    out_->append("{\"type_hash\":");
    u64(s.type_hash);
    out_->append(",\"min_depth\":");
    u64(s.min_depth);
    out_->append(",\"max_depth\":");
    u64(s.max_depth);
    close('}');
  }
  void operator()(const Step::Leaves&) {}
  void operator()(const Step::Roots&) {}
  // A tuple carries no field names, so the argument order here is the format, and the readers in
  // read_payload must be listed in the same order. Field a compared with 5 gives ["a",5].
  void operator()(const Step::WhereEq& s) { tuple(s.field, s.value); }
  void operator()(const Step::WhereNeq& s) { tuple(s.field, s.value); }
  void operator()(const Step::WhereGt& s) { tuple(s.field, s.value); }
  void operator()(const Step::WhereLt& s) { tuple(s.field, s.value); }
  void operator()(const Step::WhereGte& s) { tuple(s.field, s.value); }
  void operator()(const Step::WhereLte& s) { tuple(s.field, s.value); }
  void operator()(const Step::WhereBetween& s) { tuple(s.field, s.low, s.high); }
  void operator()(const Step::WhereIn& s) { tuple(s.field, s.values); }
  void operator()(const Step::ArrayContains& s) { tuple(s.field, s.values); }
  void operator()(const Step::Like& s) { tuple(s.field, s.pattern, s.case_insensitive); }
  void operator()(const Step::StDWithin& s) { tuple(s.lat, s.lon, s.km); }
  void operator()(const Step::StContainsPoint& s) { tuple(s.lat, s.lon); }
  void operator()(const Step::StWithin& s) { polygon(s.polygon); }
  void operator()(const Step::StContains& s) { polygon(s.polygon); }
  void operator()(const Step::StIntersects& s) { polygon(s.polygon); }
  void operator()(const Step::StDistance& s) { tuple(s.field, s.lat, s.lon, s.km); }
  void operator()(const Step::StLength& s) { tuple(s.field, s.km); }
  void operator()(const Step::StArea& s) { tuple(s.field, s.km2); }
  void operator()(const Step::VectorNear& s) {
    out_->append("{\"field\":");
    item(s.field);
    out_->append(",\"query\":");
    // The components go out in the 32-bit form and come back through read_f32, so the list keeps
    // to float on both sides.
    jf::write_f32_list(s.query, out_);
    out_->append(",\"k\":");
    u64(s.k);
    close('}');
  }
  void operator()(const Step::SearchFilter& s) { item(s.query); }
  void operator()(const Step::Bm25Filter& s) { tuple(s.field, s.query, s.min_score); }
  // Gives [[expr,alias],...], with an inner pair for a single item too. No items give [].
  void operator()(const Step::ScoreProject& s) {
    open('[');
    for (size_t i = 0; i < s.items.size(); ++i) {
      if (i > 0) comma();
      tuple(s.items[i].expr, s.items[i].alias);
    }
    close(']');
  }
  void operator()(const Step::WhereIsNull& s) { tuple(s.field, s.negated); }
  // The inner step is itself the payload, with no list around it, so negating a step without
  // payload gives an object whose value is a bare name. `step` must hold a step here, as it is
  // dereferenced without a test.
  void operator()(const Step::WhereNot& s) { s.step->serialize(out_); }
  // Two levels of lists: the outer one holds the branches, and each branch is a step list written
  // by serialize_steps. No branches give [], while one branch without steps gives [[]].
  void operator()(const Step::WhereOr& s) {
    open('[');
    for (size_t i = 0; i < s.branches.size(); ++i) {
      if (i > 0) comma();
      item(s.branches[i]);
    }
    close(']');
  }
  void operator()(const Step::Intersect& s) { item(s.steps); }
  void operator()(const Step::Union& s) { item(s.steps); }
  void operator()(const Step::Subtract& s) { item(s.steps); }
  void operator()(const Step::GroupBy& s) { jf::write_string_list(s.fields, out_); }
  void operator()(const Step::Having& s) { item(s.steps); }
  void operator()(const Step::Distinct&) {}
  // The order of the keys is kept, with each one as a pair: [["a",true],["b",false]].
  void operator()(const Step::Sort& s) {
    open('[');
    for (size_t i = 0; i < s.keys.size(); ++i) {
      if (i > 0) comma();
      tuple(s.keys[i].field, s.keys[i].ascending);
    }
    close(']');
  }
  void operator()(const Step::SortByVector& s) {
    out_->append("{\"field\":");
    item(s.field);
    out_->append(",\"query\":");
    jf::write_f32_list(s.query, out_);
    out_->append(",\"metric\":");
    write_vec_metric(s.metric, out_);
    close('}');
  }
  void operator()(const Step::SortByExpr& s) {
    out_->append("{\"expr\":");
    s.expr.serialize(out_);
    out_->append(",\"ascending\":");
    item(s.ascending);
    close('}');
  }
  void operator()(const Step::Skip& s) { u64(s.count); }
  void operator()(const Step::Take& s) { u64(s.count); }
  void operator()(const Step::Select& s) { jf::write_string_list(s.items, out_); }

 private:
  void open(char c) { out_->push_back(c); }
  void close(char c) { out_->push_back(c); }
  void comma() { out_->push_back(','); }
  void u64(uint64_t v) { jf::write_u64(v, out_); }

  // tuple picks among these overloads by the type of the field. An integer would be ambiguous
  // between double and bool, so integers go through u64 instead. A string literal would choose
  // bool over std::string, so text has to arrive as a std::string.
  void item(const std::string& s) { json::write_string(s, out_); }
  void item(double d) { json::write_f64(d, out_); }
  void item(bool b) { out_->append(b ? "true" : "false"); }
  void item(const json::Value& v) { json::write(v, out_); }
  void item(const ScoreExpr& e) { e.serialize(out_); }
  void item(const std::vector<json::Value>& vs) {
    open('[');
    for (size_t i = 0; i < vs.size(); ++i) {
      if (i > 0) comma();
      json::write(vs[i], out_);
    }
    close(']');
  }
  // Closes the recursion: serialize_steps calls Step::serialize, which makes a new Writer on the
  // same string.
  void item(const std::vector<Step>& steps) { serialize_steps(steps, out_); }

  // [a,b,...]
  template <class First, class... Rest>
  void tuple(const First& first, const Rest&... rest) {
    open('[');
    // The first element stands apart so that the fold below can put a comma before each later one.
    // A fold over the comma operator runs left to right, which keeps the positions in order.
    item(first);
    ((comma(), item(rest)), ...);
    close(']');
  }

  // Points are [lat,lon] pairs, latitude first, the reverse of GeoJSON's order. The ring is
  // written as stored; no closing point is added.
  void polygon(const std::vector<LatLon>& points) {
    open('[');
    for (size_t i = 0; i < points.size(); ++i) {
      if (i > 0) comma();
      tuple(points[i].lat, points[i].lon);
    }
    close(']');
  }

  std::string* out_;
};

// ---- Reading ---------------------------------------------------------------

// How a variant's payload is written, for the error of a bare name.
enum class Shape : uint8_t { kUnit, kNewtype, kTuple, kStruct };

// Indexed by a variant's position in Step, the same number that selects its case in read_payload.
// serialize asks it whether to write a bare name; beyond that it chooses the wording when a bare
// name arrives for a variant that needs a payload.
constexpr std::array<Shape, Step::kVariants> kShapes = [] {
  std::array<Shape, Step::kVariants> s{};
  // Newtype is the default: one number, string, step or list as the payload. Sort (41) and
  // ScoreProject (31) stay here although their elements are pairs, because the list around the
  // pairs has no fixed length.
  s.fill(Shape::kNewtype);
  // All, Leaves, Roots and Distinct. An index added here also needs its own case in unit_step,
  // whose default returns Distinct.
  for (size_t i : {3, 8, 9, 40}) s[i] = Shape::kUnit;
  // HopsTyped, VectorNear, SortByVector and SortByExpr, the variants written with named fields.
  for (size_t i : {7, 28, 42, 43}) s[i] = Shape::kStruct;
  // The variants with a fixed number of positions, which read_payload reads through read_tuple.
  for (size_t i : {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 25, 26, 27, 30, 32}) s[i] = Shape::kTuple;
  return s;
}();

// The opening words "tuple variant" matter: short_tuple looks for them to decide whether to add
// the expected number of elements.
std::string tuple_what(size_t index) { return "tuple variant Step::" + std::string(Step::kNames[index]); }

// Steps are appended as they are read, so after an error `out` still holds those before the bad
// one; callers drop it then. Nested lists come back here through Step::deserialize.
JStatus read_step_list(Cursor& c, std::vector<Step>* out) {
  out->clear();
  return jf::read_list(c, [out](Cursor& c) -> JStatus {
    VK_ASSIGN_OR_RETURN(Step s, Step::deserialize(c));
    out->push_back(std::move(s));
    return {};
  });
}

JStatus read_polygon(Cursor& c, std::vector<LatLon>* out) {
  out->clear();
  return jf::read_list(c, [out](Cursor& c) -> JStatus {
    LatLon p;
    // A point must have exactly two numbers: [1] fails as a short tuple, and a third number fails
    // when read_pair closes the array.
    VK_RETURN_IF_ERROR(jf::read_pair(c, jf::into_f64(&p.lat), jf::into_f64(&p.lon)));
    out->push_back(p);
    return {};
  });
}

// field and one number: WhereGt, WhereLt, WhereGte, WhereLte, StLength, StArea.
template <class T, double T::*Num>
JResult<Step> read_field_number(Cursor& c, size_t index) {
  T s;
  // The member pointer Num picks the destination, which is `value` for the comparisons, `km` for
  // StLength and `km2` for StArea. The readers write straight into `s`, which becomes a Step after
  // the whole tuple has been read.
  VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_f64(&(s.*Num))));
  return Step(std::move(s));
}

// field and one JSON value: WhereEq, WhereNeq.
template <class T>
JResult<Step> read_field_value(Cursor& c, size_t index) {
  T s;
  VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_value(&s.value)));
  return Step(std::move(s));
}

// field and a list of JSON values: WhereIn, ArrayContains.
template <class T>
JResult<Step> read_field_values(Cursor& c, size_t index) {
  T s;
  VK_RETURN_IF_ERROR(
      jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_value_list(&s.values)));
  return Step(std::move(s));
}

template <class T>
JResult<Step> read_polygon_step(Cursor& c) {
  T s;
  // The payload is a plain list, so no variant index is needed and a payload that is not an array
  // is reported against "a sequence".
  VK_RETURN_IF_ERROR(read_polygon(c, &s.polygon));
  return Step(std::move(s));
}

template <class T>
JResult<Step> read_nested(Cursor& c) {
  T s;
  // An empty list is accepted here and gives a step with no nested steps.
  VK_RETURN_IF_ERROR(read_step_list(c, &s.steps));
  return Step(std::move(s));
}

template <class T, uint64_t T::*Member>
JResult<Step> read_u64_step(Cursor& c) {
  T s;
  VK_ASSIGN_OR_RETURN(s.*Member, c.read_u64());
  return Step(std::move(s));
}

// A variant without payload.
Step unit_step(size_t index) {
  // Called from deserialize for indexes that kShapes marks as kUnit, which leaves 40, Distinct,
  // for the default.
  switch (index) {
    case 3:
      return Step::All{};
    case 8:
      return Step::Leaves{};
    case 9:
      return Step::Roots{};
    default:
      return Step::Distinct{};
  }
}

// The payload of variant `index`, the head already read.
JResult<Step> read_payload(Cursor& c, size_t index) {
  // The case numbers are positions in Step's variant. Inserting a variant in the middle shifts the
  // later ones, and the cases, kShapes and unit_step must then be renumbered together. Reading
  // starts at the payload and stops after it; the caller closes the variant.
  switch (index) {
    case 0:
      return read_u64_step<Step::One, &Step::One::id>(c);
    case 1: {
      Step::Many s;
      VK_RETURN_IF_ERROR(jf::read_list(c, [&](Cursor& c) -> JStatus {
        VK_ASSIGN_OR_RETURN(uint64_t id, c.read_u64());
        s.ids.push_back(id);
        return {};
      }));
      return Step(std::move(s));
    }
    case 2:
      return read_u64_step<Step::Collection, &Step::Collection::id>(c);
    case 3:
      // Reached for the object form {"Name":null}. serialize writes a bare name instead, so both
      // spellings are read but one is written.
      VK_RETURN_IF_ERROR(jf::read_unit(c));
      return Step(Step::All{});
    case 4:
      return read_u64_step<Step::Forward, &Step::Forward::edge_type>(c);
    case 5:
      return read_u64_step<Step::Backward, &Step::Backward::edge_type>(c);
    case 6: {
      // The count is read as 32 bits, unlike the ids and the Skip and Take counts, so a larger
      // number is an error of the reader and is not cut down.
      VK_ASSIGN_OR_RETURN(uint32_t hops, c.read_u32());
      return Step(Step::Hops{hops});
    }
    case 7: {
      Step::HopsTyped s;
      // The readers hold pointers into `s`, so `s` must stay in place until read_record has
      // returned. The names must match those Writer puts out.
      const FieldReader fields[] = {{"type_hash", jf::into_u64(&s.type_hash)},
                                    {"min_depth", jf::into_u32(&s.min_depth)},
                                    {"max_depth", jf::into_u32(&s.max_depth)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant Step::HopsTyped"));
      return Step(s);
    }
    case 8:
      VK_RETURN_IF_ERROR(jf::read_unit(c));
      return Step(Step::Leaves{});
    case 9:
      VK_RETURN_IF_ERROR(jf::read_unit(c));
      return Step(Step::Roots{});
    case 10:
      return read_field_value<Step::WhereEq>(c, index);
    case 11:
      return read_field_value<Step::WhereNeq>(c, index);
    case 12:
      return read_field_number<Step::WhereGt, &Step::WhereGt::value>(c, index);
    case 13:
      return read_field_number<Step::WhereLt, &Step::WhereLt::value>(c, index);
    case 14:
      return read_field_number<Step::WhereGte, &Step::WhereGte::value>(c, index);
    case 15:
      return read_field_number<Step::WhereLte, &Step::WhereLte::value>(c, index);
    case 16: {
      Step::WhereBetween s;
      // The positions are field, low, high. The bounds are not compared, so a low above the high
      // is read as it stands.
      VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_f64(&s.low),
                                        jf::into_f64(&s.high)));
      return Step(std::move(s));
    }
    case 17:
      return read_field_values<Step::WhereIn>(c, index);
    case 18:
      return read_field_values<Step::ArrayContains>(c, index);
    case 19: {
      Step::Like s;
      VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field),
                                        jf::into_string(&s.pattern), jf::into_bool(&s.case_insensitive)));
      return Step(std::move(s));
    }
    case 20: {
      Step::StDWithin s;
      VK_RETURN_IF_ERROR(
          jf::read_tuple(c, tuple_what(index), jf::into_f64(&s.lat), jf::into_f64(&s.lon), jf::into_f64(&s.km)));
      return Step(s);
    }
    case 21: {
      Step::StContainsPoint s;
      VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_f64(&s.lat), jf::into_f64(&s.lon)));
      return Step(s);
    }
    case 22:
      return read_polygon_step<Step::StWithin>(c);
    case 23:
      return read_polygon_step<Step::StContains>(c);
    case 24:
      return read_polygon_step<Step::StIntersects>(c);
    case 25: {
      Step::StDistance s;
      // Reads four positions, field, lat, lon and km. StDWithin has the same three numbers without
      // the field, so the two payloads are not interchangeable.
      VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_f64(&s.lat),
                                        jf::into_f64(&s.lon), jf::into_f64(&s.km)));
      return Step(std::move(s));
    }
    case 26:
      return read_field_number<Step::StLength, &Step::StLength::km>(c, index);
    case 27:
      return read_field_number<Step::StArea, &Step::StArea::km2>(c, index);
    case 28: {
      Step::VectorNear s;
      // The same rule as for HopsTyped applies: the readers point into `s`, which is moved from
      // after read_record is done.
      const FieldReader fields[] = {{"field", jf::into_string(&s.field)},
                                    {"query", jf::into_f32_list(&s.query)},
                                    {"k", jf::into_u64(&s.k)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant Step::VectorNear"));
      return Step(std::move(s));
    }
    case 29: {
      VK_ASSIGN_OR_RETURN(std::string query, c.read_string());
      return Step(Step::SearchFilter{std::move(query)});
    }
    case 30: {
      Step::Bm25Filter s;
      VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_string(&s.query),
                                        jf::into_f64(&s.min_score)));
      return Step(std::move(s));
    }
    case 31: {
      Step::ScoreProject s;
      VK_RETURN_IF_ERROR(jf::read_list(c, [&](Cursor& c) -> JStatus {
        ScoreItem item;
        // The expression comes first and the alias second, as Writer puts them. The pair is filled
        // in a local item and appended once both parts have been read.
        VK_RETURN_IF_ERROR(jf::read_pair(
            c,
            [&](Cursor& c) -> JStatus {
              VK_ASSIGN_OR_RETURN(item.expr, ScoreExpr::deserialize(c));
              return {};
            },
            jf::into_string(&item.alias)));
        s.items.push_back(std::move(item));
        return {};
      }));
      return Step(std::move(s));
    }
    case 32: {
      Step::WhereIsNull s;
      VK_RETURN_IF_ERROR(jf::read_tuple(c, tuple_what(index), jf::into_string(&s.field), jf::into_bool(&s.negated)));
      return Step(std::move(s));
    }
    case 33: {
      // The inner step is read by the full deserialize, so it may be a bare name or an object, and
      // may itself be another WhereNot.
      VK_ASSIGN_OR_RETURN(Step inner, Step::deserialize(c));
      return Step(Step::WhereNot{std::move(inner)});
    }
    case 34: {
      Step::WhereOr s;
      VK_RETURN_IF_ERROR(jf::read_list(c, [&](Cursor& c) -> JStatus {
        // A new list for each round keeps the branches apart. An empty branch is kept as an empty
        // list, so [[],[]] gives two branches.
        std::vector<Step> branch;
        VK_RETURN_IF_ERROR(read_step_list(c, &branch));
        s.branches.push_back(std::move(branch));
        return {};
      }));
      return Step(std::move(s));
    }
    case 35:
      return read_nested<Step::Intersect>(c);
    case 36:
      return read_nested<Step::Union>(c);
    case 37:
      return read_nested<Step::Subtract>(c);
    case 38: {
      Step::GroupBy s;
      // into_string_list returns a reader, which is called at once on the cursor.
      VK_RETURN_IF_ERROR(jf::into_string_list(&s.fields)(c));
      return Step(std::move(s));
    }
    case 39:
      return read_nested<Step::Having>(c);
    case 40:
      VK_RETURN_IF_ERROR(jf::read_unit(c));
      return Step(Step::Distinct{});
    case 41: {
      Step::Sort s;
      VK_RETURN_IF_ERROR(jf::read_list(c, [&](Cursor& c) -> JStatus {
        SortKey key;
        // Both parts of a key are required: ["a"] fails as a short tuple, with no default
        // direction.
        VK_RETURN_IF_ERROR(jf::read_pair(c, jf::into_string(&key.field), jf::into_bool(&key.ascending)));
        s.keys.push_back(std::move(key));
        return {};
      }));
      return Step(std::move(s));
    }
    case 42: {
      Step::SortByVector s;
      const FieldReader fields[] = {{"field", jf::into_string(&s.field)},
                                    {"query", jf::into_f32_list(&s.query)},
                                    {"metric", [&](Cursor& c) -> JStatus {
                                       // The metric has its own reader, read_vec_metric, the
                                       // counterpart of the write_vec_metric call in Writer.
                                       VK_ASSIGN_OR_RETURN(s.metric, read_vec_metric(c));
                                       return {};
                                     }}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant Step::SortByVector"));
      return Step(std::move(s));
    }
    case 43: {
      Step::SortByExpr s;
      const FieldReader fields[] = {{"expr",
                                     [&](Cursor& c) -> JStatus {
                                       VK_ASSIGN_OR_RETURN(s.expr, ScoreExpr::deserialize(c));
                                       return {};
                                     }},
                                    {"ascending", jf::into_bool(&s.ascending)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant Step::SortByExpr"));
      return Step(std::move(s));
    }
    case 44:
      return read_u64_step<Step::Skip, &Step::Skip::count>(c);
    case 45:
      return read_u64_step<Step::Take, &Step::Take::count>(c);
    // Select, the last variant, takes the default so that the function returns on each path. A
    // variant added after it needs its own case, or its payload would be read as a list of
    // strings.
    default: {
      Step::Select s;
      VK_RETURN_IF_ERROR(jf::into_string_list(&s.items)(c));
      return Step(std::move(s));
    }
  }
}

// ---- Depth and finiteness ----------------------------------------------------

size_t list_depth(std::span<const Step> steps) {
  // The 1 added below stands for the list's own brackets, so an empty list has depth 1 and a list
  // of bare names also has 1.
  size_t deepest = 0;
  for (const Step& s : steps) deepest = std::max(deepest, s.json_depth());
  return 1 + deepest;
}

size_t values_depth(const std::vector<json::Value>& vs) {
  // Counts as list_depth does, but over plain JSON values: [1,[2]] gives 2, from the inner array's
  // 1 and the list itself.
  size_t deepest = 0;
  for (const json::Value& v : vs) deepest = std::max(deepest, jf::value_depth(v));
  return 1 + deepest;
}

bool list_finite(std::span<const Step> steps) {
  // An empty list is finite. The steps check their own nested lists through this same function.
  return std::all_of(steps.begin(), steps.end(), [](const Step& s) { return s.is_finite(); });
}

bool polygon_finite(const std::vector<LatLon>& p) {
  return std::all_of(p.begin(), p.end(), [](const LatLon& x) { return std::isfinite(x.lat) && std::isfinite(x.lon); });
}

bool finite(double d) { return std::isfinite(d); }

}  // namespace

// ---- Step ------------------------------------------------------------------

void Step::serialize(std::string* out) const {
  // A step without payload is written as a JSON string such as "Name", not as an object. This
  // return is also what keeps such steps away from Writer.
  if (kShapes[index()] == Shape::kUnit) {
    json::write_string(name(), out);
    return;
  }
  out->push_back('{');
  jf::write_key(name(), out);
  // Writer appends just the payload between the key and the closing brace, so an overload that
  // wrote nothing would leave invalid JSON behind the colon.
  std::visit(Writer(out), v_);
  out->push_back('}');
}

std::string Step::to_json() const {
  std::string out;
  serialize(&out);
  return out;
}

JResult<Step> Step::deserialize(Cursor& c) {
  // Matches the name against kNames and gives its index, together with whether a payload follows.
  // A bare string has none, an object has one.
  VK_ASSIGN_OR_RETURN(json::VariantHead head, json::begin_variant(c, kNames));
  // The four cases below all return, so read_payload runs just for a head with content.
  if (!head.has_content) {
    switch (kShapes[head.index]) {
      case Shape::kUnit:
        // The bare form is closed through end_variant as well, so both forms finish the same way
        // before a step is returned.
        VK_RETURN_IF_ERROR(json::end_variant(c, head));
        return unit_step(head.index);
      case Shape::kNewtype:
        return c.error("invalid type: unit variant, expected newtype variant");
      case Shape::kTuple:
        return c.error("invalid type: unit variant, expected tuple variant");
      case Shape::kStruct:
        return c.error("invalid type: unit variant, expected struct variant");
    }
  }
  VK_ASSIGN_OR_RETURN(Step step, read_payload(c, head.index));
  // Has to follow the payload, as it closes what begin_variant opened. If it fails, the step
  // already read is dropped and the error is returned.
  VK_RETURN_IF_ERROR(json::end_variant(c, head));
  return step;
}

// Counts the nested arrays and objects in the text serialize would write, without writing it. An
// id step {"Name":5} has 1. WhereEq has 2 for the object and the tuple, plus the depth of its
// value, so comparing with [1] gives 3. A polygon with points has 3, for the object, the list and
// the pair, and 2 without points.
size_t Step::json_depth() const {
  // An exact overload is preferred to the generic one at the end, which answers 2. A new variant
  // that can nest deeper needs its own overload, or its depth is counted too low and
  // check_steps_loggable lets through a list the reader may refuse.
  return std::visit(
      Overloaded{
          [](const All&) -> size_t { return 0; },
          [](const Leaves&) -> size_t { return 0; },
          [](const Roots&) -> size_t { return 0; },
          [](const Distinct&) -> size_t { return 0; },
          [](const One&) -> size_t { return 1; },
          [](const Collection&) -> size_t { return 1; },
          [](const Forward&) -> size_t { return 1; },
          [](const Backward&) -> size_t { return 1; },
          [](const Hops&) -> size_t { return 1; },
          [](const SearchFilter&) -> size_t { return 1; },
          [](const Skip&) -> size_t { return 1; },
          [](const Take&) -> size_t { return 1; },
          [](const WhereEq& s) -> size_t { return 2 + jf::value_depth(s.value); },
          [](const WhereNeq& s) -> size_t { return 2 + jf::value_depth(s.value); },
          [](const WhereIn& s) -> size_t { return 2 + values_depth(s.values); },
          [](const ArrayContains& s) -> size_t { return 2 + values_depth(s.values); },
          [](const StWithin& s) -> size_t { return s.polygon.empty() ? 2 : 3; },
          [](const StContains& s) -> size_t { return s.polygon.empty() ? 2 : 3; },
          [](const StIntersects& s) -> size_t { return s.polygon.empty() ? 2 : 3; },
          [](const Sort& s) -> size_t { return s.keys.empty() ? 2 : 3; },
          [](const VectorNear&) -> size_t { return 3; },
          [](const SortByVector&) -> size_t { return 3; },
          [](const SortByExpr& s) -> size_t { return 2 + s.expr.json_depth(); },
          [](const ScoreProject& s) -> size_t {
            size_t deepest = 0;
            // The 1 is the [expr,alias] pair. With an expression of depth 1 the step has 4:
            // object, list, pair, expression. Without items it has 2.
            for (const ScoreItem& item : s.items) deepest = std::max(deepest, 1 + item.expr.json_depth());
            return 2 + deepest;
          },
          [](const WhereNot& s) -> size_t { return 1 + s.step->json_depth(); },
          [](const WhereOr& s) -> size_t {
            size_t deepest = 0;
            // list_depth already counts the brackets of the branch. One branch holding one id step
            // gives 2 here and 4 in all, as in {"Name":[[{"Name":5}]]}.
            for (const auto& branch : s.branches) deepest = std::max(deepest, list_depth(branch));
            return 2 + deepest;
          },
          [](const Intersect& s) -> size_t { return 1 + list_depth(s.steps); },
          [](const Union& s) -> size_t { return 1 + list_depth(s.steps); },
          [](const Subtract& s) -> size_t { return 1 + list_depth(s.steps); },
          [](const Having& s) -> size_t { return 1 + list_depth(s.steps); },
          // Many, GroupBy, Select ({"Name":[scalars]}), HopsTyped and the
          // positional variants of scalars ({"Name":[...]} or {"Name":{...}}).
          [](const auto&) -> size_t { return 2; },
      },
      v_);
}

// JSON has no spelling for NaN or infinity, so such a number could not be written and read back as
// itself.
bool Step::is_finite() const {
  // The generic overload at the end answers true, which fits variants without floating-point
  // fields. A new variant that holds a float or nests steps has to be listed, or its numbers go
  // unchecked.
  return std::visit(
      Overloaded{
          [](const WhereEq& s) { return jf::value_finite(s.value); },
          [](const WhereNeq& s) { return jf::value_finite(s.value); },
          [](const WhereGt& s) { return finite(s.value); },
          [](const WhereLt& s) { return finite(s.value); },
          [](const WhereGte& s) { return finite(s.value); },
          [](const WhereLte& s) { return finite(s.value); },
          [](const WhereBetween& s) { return finite(s.low) && finite(s.high); },
          [](const WhereIn& s) { return std::all_of(s.values.begin(), s.values.end(), jf::value_finite); },
          [](const ArrayContains& s) { return std::all_of(s.values.begin(), s.values.end(), jf::value_finite); },
          [](const StDWithin& s) { return finite(s.lat) && finite(s.lon) && finite(s.km); },
          [](const StContainsPoint& s) { return finite(s.lat) && finite(s.lon); },
          [](const StWithin& s) { return polygon_finite(s.polygon); },
          [](const StContains& s) { return polygon_finite(s.polygon); },
          [](const StIntersects& s) { return polygon_finite(s.polygon); },
          [](const StDistance& s) { return finite(s.lat) && finite(s.lon) && finite(s.km); },
          [](const StLength& s) { return finite(s.km); },
          [](const StArea& s) { return finite(s.km2); },
          [](const VectorNear& s) { return jf::floats_finite(s.query); },
          [](const Bm25Filter& s) { return finite(s.min_score); },
          [](const ScoreProject& s) {
            return std::all_of(s.items.begin(), s.items.end(), [](const ScoreItem& i) { return i.expr.is_finite(); });
          },
          [](const WhereNot& s) { return s.step->is_finite(); },
          [](const WhereOr& s) {
            // One number that is not finite in any branch makes the whole step not finite. A
            // WhereOr without branches counts as finite.
            return std::all_of(s.branches.begin(), s.branches.end(), [](const auto& b) { return list_finite(b); });
          },
          [](const Intersect& s) { return list_finite(s.steps); },
          [](const Union& s) { return list_finite(s.steps); },
          [](const Subtract& s) { return list_finite(s.steps); },
          [](const Having& s) { return list_finite(s.steps); },
          [](const SortByVector& s) { return jf::floats_finite(s.query); },
          [](const SortByExpr& s) { return s.expr.is_finite(); },
          [](const auto&) { return true; },
      },
      v_);
}

// ---- Step lists --------------------------------------------------------------

void serialize_steps(std::span<const Step> steps, std::string* out) {
  // Appends like the other writers, so it serves both a whole plan and a list nested inside a
  // step. An empty list gives [].
  out->push_back('[');
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out->push_back(',');
    steps[i].serialize(out);
  }
  out->push_back(']');
}

std::string serialize_steps(std::span<const Step> steps) {
  std::string out;
  serialize_steps(steps, &out);
  return out;
}

JResult<std::vector<Step>> deserialize_steps(std::string_view text) {
  // The limit is the constant that check_steps_loggable tests against, so writer and reader must
  // keep sharing it.
  Cursor c(text, kMaxStepsJsonDepth);
  std::vector<Step> steps;
  VK_RETURN_IF_ERROR(read_step_list(c, &steps));
  // Runs after the closing bracket of the list. An error here discards the steps already read, so
  // the caller gets the complete list or an error and no partial result.
  VK_RETURN_IF_ERROR(c.finish());
  return steps;
}

// The outer brackets count as a level, so an empty list gives 1 and [{"Name":5}] gives 2.
size_t steps_json_depth(std::span<const Step> steps) { return list_depth(steps); }

// Meant to run before a list is written to the log, since serialize_steps itself tests neither
// depth nor finiteness and reports no error.
sql::SqlStatus check_steps_loggable(std::span<const Step> steps) {
  // A depth equal to the limit still passes; one level more is refused.
  if (steps_json_depth(steps) > kMaxStepsJsonDepth) {
    return sql::SqlError::invalid_value("query plan nests too deep to be logged (> " +
                                        std::to_string(kMaxStepsJsonDepth) + " levels of JSON arrays and objects)");
  }
  // Looks at nested steps, JSON values, vectors and score expressions too, through
  // Step::is_finite. The message does not say which step holds the number.
  if (!list_finite(steps)) return sql::SqlError::invalid_value("query plan holds a number that is not finite");
  return {};
}

}  // namespace velkora::query
