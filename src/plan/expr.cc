/*
 * Converts score expressions, CASE conditions with their branches, and the vector metric and
 * comparison enumerations to JSON text and back. Writers append to a string the caller owns, so a
 * nested value is written in place by the same call chain; readers advance a shared Cursor and
 * return at the first error. A score expression is an object with one key, the variant's name,
 * whose position in a name table selects the payload's reader. Writer and reader of a type
 * therefore have to agree on names, key spelling and payload shape. Two further walks over the
 * expression tree give its JSON nesting depth and whether its numbers are finite.
 */
#include "plan/expr.h"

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

// A unit-only enumeration: "Name" or {"Name":null}.
template <class E, size_t N>
JResult<E> read_unit_enum(Cursor& c, const std::array<std::string_view, N>& names) {
  // The position in `names` is cast straight to E, so the table must list the names in the order
  // of the enumerators' values, counting from 0.
  VK_ASSIGN_OR_RETURN(json::VariantHead head, json::begin_variant(c, names));
  // The object form still has its null to read before end_variant; the bare string has nothing
  // left.
  if (head.has_content) VK_RETURN_IF_ERROR(jf::read_unit(c));
  VK_RETURN_IF_ERROR(json::end_variant(c, head));
  return static_cast<E>(head.index);
}

}  // namespace

// ---- VecMetric, CmpOp -------------------------------------------------------

std::string_view vec_metric_name(VecMetric m) { return kVecMetricNames[static_cast<size_t>(m)]; }

void write_vec_metric(VecMetric m, std::string* out) { json::write_string(vec_metric_name(m), out); }

JResult<VecMetric> read_vec_metric(Cursor& c) { return read_unit_enum<VecMetric>(c, kVecMetricNames); }

// The enumerator's value is the index into the name table, so a new operator needs its name at the
// same position. read_cmp_op relies on the same order in the other direction.
std::string_view cmp_op_name(CmpOp op) { return kCmpOpNames[static_cast<size_t>(op)]; }

void write_cmp_op(CmpOp op, std::string* out) { json::write_string(cmp_op_name(op), out); }

JResult<CmpOp> read_cmp_op(Cursor& c) { return read_unit_enum<CmpOp>(c, kCmpOpNames); }

// ---- ScoreExpr -------------------------------------------------------------

void ScoreExpr::serialize(std::string* out) const {
  // Appends to `out` without clearing it, which lets the arithmetic variants and Neg recurse into
  // the same string.
  out->push_back('{');
  jf::write_key(name(), out);
  // The templated lambdas take every metric of Vector and every operator of Binary. Their bodies
  // need not mention which one it is, as the key written just before already tells them apart.
  std::visit(Overloaded{
                 [&](const Lit& e) { json::write_f64(e.value, out); },
                 [&](const Field& e) { json::write_string(e.field, out); },
                 [&](const Bm25& e) {
                   out->append("{\"field\":");
                   json::write_string(e.field, out);
                   out->append(",\"query\":");
                   json::write_string(e.query, out);
                   out->push_back('}');
                 },
                 [&](const Bm25Norm& e) {
                   out->append("{\"field\":");
                   json::write_string(e.field, out);
                   out->append(",\"query\":");
                   json::write_string(e.query, out);
                   out->append(",\"k\":");
                   json::write_f64(e.k, out);
                   out->push_back('}');
                 },
                 [&](const SearchScore& e) {
                   out->append("{\"query\":");
                   json::write_string(e.query, out);
                   out->push_back('}');
                 },
                 [&]<VecMetric M>(const Vector<M>& e) {
                   out->append("{\"field\":");
                   json::write_string(e.field, out);
                   out->append(",\"query\":");
                   jf::write_f32_list(e.query, out);
                   out->push_back('}');
                 },
                 [&](const StDistance& e) {
                   out->append("{\"field\":");
                   json::write_string(e.field, out);
                   out->append(",\"lat\":");
                   json::write_f64(e.lat, out);
                   out->append(",\"lon\":");
                   json::write_f64(e.lon, out);
                   out->push_back('}');
                 },
                 [&]<Op O>(const Binary<O>& e) {
                   // The operands are told apart by position alone: left first, then right. For
                   // subtraction and division a swap would change the value, and read_binary takes
                   // them in this order.
                   out->push_back('[');
                   e.left->serialize(out);
                   out->push_back(',');
                   e.right->serialize(out);
                   out->push_back(']');
                 },
                 [&](const Neg& e) { e.operand->serialize(out); },
             },
             v_);
  out->push_back('}');
}

std::string ScoreExpr::to_json() const {
  std::string out;
  serialize(&out);
  return out;
}

namespace {

// Reads the two operands of an arithmetic variant.
template <class B>
JResult<ScoreExpr> read_binary(Cursor& c, std::string_view what) {
  // Both operands are assigned through a dereference below, so a default-made B must already hold
  // an expression on each side. An error in either operand returns at once and drops the half-read
  // B.
  B b;
  VK_RETURN_IF_ERROR(jf::read_tuple(
      c, what,
      [&](Cursor& c) -> JStatus {
        VK_ASSIGN_OR_RETURN(*b.left, ScoreExpr::deserialize(c));
        return {};
      },
      [&](Cursor& c) -> JStatus {
        VK_ASSIGN_OR_RETURN(*b.right, ScoreExpr::deserialize(c));
        return {};
      }));
  return ScoreExpr(std::move(b));
}

// Reads the record shared by the vector variants. The metric is not in the record: it is fixed by
// V, so the caller must choose V to match the variant's index.
template <class V>
JResult<ScoreExpr> read_vector(Cursor& c, std::string_view what) {
  // The readers write into `v` through pointers, so it is moved out only once read_record is done.
  V v;
  const FieldReader fields[] = {{"field", jf::into_string(&v.field)}, {"query", jf::into_f32_list(&v.query)}};
  VK_RETURN_IF_ERROR(json::read_record(c, fields, what));
  return ScoreExpr(std::move(v));
}

}  // namespace

// The case numbers below are positions in kNames, so reordering that table means renumbering the
// cases and the shape test with it.
JResult<ScoreExpr> ScoreExpr::deserialize(Cursor& c) {
  VK_ASSIGN_OR_RETURN(json::VariantHead head, json::begin_variant(c, kNames));
  // A bare name is refused before a case tries to read content that is not there. The error's
  // wording follows the index: 0, 1 and 14 hold a single value, 10 to 13 an operand pair, the rest
  // a record. Index 12, for example, fails the first test, passes the second and is reported as a
  // tuple variant.
  if (!head.has_content) {
    // Every score expression has a payload.
    std::string_view shape = head.index <= 1 || head.index == 14 ? "newtype variant"
                             : head.index >= 10                  ? "tuple variant"
                                                                 : "struct variant";
    return c.error("invalid type: unit variant, expected " + std::string(shape));
  }
  // Empty until a case fills it. Each case either does so or returns an error, so it holds a value
  // when dereferenced at the end.
  std::optional<ScoreExpr> result;
  switch (head.index) {
    // The braces give each case its own scope; without them a later label would jump past
    // initialised variables, which does not compile.
    case 0: {
      VK_ASSIGN_OR_RETURN(double d, c.read_f64());
      result = Lit{d};
      break;
    }
    case 1: {
      VK_ASSIGN_OR_RETURN(std::string s, c.read_string());
      result = Field{std::move(s)};
      break;
    }
    case 2: {
      Bm25 e;
      const FieldReader fields[] = {{"field", jf::into_string(&e.field)}, {"query", jf::into_string(&e.query)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant ScoreExpr::Bm25"));
      result = std::move(e);
      break;
    }
    case 3: {
      Bm25Norm e;
      const FieldReader fields[] = {{"field", jf::into_string(&e.field)},
                                    {"query", jf::into_string(&e.query)},
                                    {"k", jf::into_f64(&e.k)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant ScoreExpr::Bm25Norm"));
      result = std::move(e);
      break;
    }
    case 4: {
      SearchScore e;
      const FieldReader fields[] = {{"query", jf::into_string(&e.query)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant ScoreExpr::SearchScore"));
      result = std::move(e);
      break;
    }
    case 5: {
      VK_ASSIGN_OR_RETURN(result, read_vector<VectorCosine>(c, "struct variant ScoreExpr::VectorCosine"));
      break;
    }
    case 6: {
      VK_ASSIGN_OR_RETURN(result, read_vector<VectorL2>(c, "struct variant ScoreExpr::VectorL2"));
      break;
    }
    case 7: {
      VK_ASSIGN_OR_RETURN(result, read_vector<VectorDot>(c, "struct variant ScoreExpr::VectorDot"));
      break;
    }
    case 8: {
      VK_ASSIGN_OR_RETURN(result, read_vector<VectorL1>(c, "struct variant ScoreExpr::VectorL1"));
      break;
    }
    case 9: {
      StDistance e;
      const FieldReader fields[] = {{"field", jf::into_string(&e.field)},
                                    {"lat", jf::into_f64(&e.lat)},
                                    {"lon", jf::into_f64(&e.lon)}};
      VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct variant ScoreExpr::StDistance"));
      result = std::move(e);
      break;
    }
    case 10: {
      VK_ASSIGN_OR_RETURN(result, read_binary<Add>(c, "tuple variant ScoreExpr::Add"));
      break;
    }
    case 11: {
      VK_ASSIGN_OR_RETURN(result, read_binary<Sub>(c, "tuple variant ScoreExpr::Sub"));
      break;
    }
    case 12: {
      VK_ASSIGN_OR_RETURN(result, read_binary<Mul>(c, "tuple variant ScoreExpr::Mul"));
      break;
    }
    case 13: {
      VK_ASSIGN_OR_RETURN(result, read_binary<Div>(c, "tuple variant ScoreExpr::Div"));
      break;
    }
    // Takes the index the cases leave over, 14. A name added after it in kNames needs its own
    // case, or its content would be read as a negation.
    default: {
      // The operand is the content itself, with no array around it, just as serialize writes it.
      VK_ASSIGN_OR_RETURN(ScoreExpr operand, deserialize(c));
      result = Neg{std::move(operand)};
      break;
    }
  }
  // The variant is closed only after its content is consumed; an error here discards the
  // expression already built.
  VK_RETURN_IF_ERROR(json::end_variant(c, head));
  return std::move(*result);
}

// Counts the objects and arrays nested inside each other in the text serialize writes. A literal
// is one object; a vector is three levels: the variant's object, its record and the query list.
size_t ScoreExpr::json_depth() const {
  return std::visit(Overloaded{
                        [](const Lit&) -> size_t { return 1; },
                        [](const Field&) -> size_t { return 1; },
                        []<VecMetric M>(const Vector<M>&) -> size_t { return 3; },
                        []<Op O>(const Binary<O>& e) -> size_t {
                          // The 2 stands for the variant's object and the operand array. A sum of
                          // a literal (1) and a negated vector (1 + 3 = 4) gives 2 + max(1, 4) =
                          // 6.
                          return 2 + std::max(e.left->json_depth(), e.right->json_depth());
                        },
                        [](const Neg& e) -> size_t { return 1 + e.operand->json_depth(); },
                        // Bm25, Bm25Norm, SearchScore, StDistance: {"Name":{...}}
                        [](const auto&) -> size_t { return 2; },
                    },
                    v_);
}

// JSON has no number for infinity or NaN, so one such value anywhere in the tree makes the answer
// false. Variants without numbers fall to the last lambda and pass; a new variant with a number
// needs its own lambda, or it would pass unchecked.
bool ScoreExpr::is_finite() const {
  return std::visit(Overloaded{
                        [](const Lit& e) { return std::isfinite(e.value); },
                        [](const Bm25Norm& e) { return std::isfinite(e.k); },
                        [](const StDistance& e) { return std::isfinite(e.lat) && std::isfinite(e.lon); },
                        []<VecMetric M>(const Vector<M>& e) { return jf::floats_finite(e.query); },
                        []<Op O>(const Binary<O>& e) { return e.left->is_finite() && e.right->is_finite(); },
                        [](const Neg& e) { return e.operand->is_finite(); },
                        [](const auto&) { return true; },
                    },
                    v_);
}

// ---- CaseCond, PlainCase ----------------------------------------------------

void CaseCond::serialize(std::string* out) const {
  out->append("{\"var\":");
  json::write_string(var, out);
  out->append(",\"field\":");
  json::write_string(field, out);
  out->append(",\"op\":");
  write_cmp_op(op, out);
  out->append(",\"val\":");
  json::write(val, out);
  out->push_back('}');
}

JResult<CaseCond> CaseCond::deserialize(Cursor& c) {
  CaseCond cond;
  // The keys must be spelled as in serialize. The operator needs its own lambda because
  // read_cmp_op returns its value instead of storing it in a target.
  const FieldReader fields[] = {
      {"var", jf::into_string(&cond.var)},
      {"field", jf::into_string(&cond.field)},
      {"op",
       [&](Cursor& c) -> JStatus {
         VK_ASSIGN_OR_RETURN(cond.op, read_cmp_op(c));
         return {};
       }},
      {"val", jf::into_value(&cond.val)},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct CaseCond"));
  return cond;
}

// Each branch is a two-element array, condition then value. Without branches the list is written
// as [] and the else value still follows.
void PlainCase::serialize(std::string* out) const {
  out->append("{\"branches\":[");
  for (size_t i = 0; i < branches.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->push_back('[');
    branches[i].cond.serialize(out);
    out->push_back(',');
    json::write(branches[i].value, out);
    out->push_back(']');
  }
  out->append("],\"else_val\":");
  json::write(else_val, out);
  out->push_back('}');
}

std::string PlainCase::serialize() const {
  std::string out;
  serialize(&out);
  return out;
}

JResult<PlainCase> PlainCase::deserialize(Cursor& c) {
  PlainCase pc;
  auto read_branch = [&](Cursor& c) -> JStatus {
    // A fresh branch for each element, so nothing carries over from the one before; it joins the
    // list only when both halves were read.
    CaseBranch b;
    VK_RETURN_IF_ERROR(jf::read_pair(
        c,
        [&](Cursor& c) -> JStatus {
          VK_ASSIGN_OR_RETURN(b.cond, CaseCond::deserialize(c));
          return {};
        },
        jf::into_value(&b.value)));
    pc.branches.push_back(std::move(b));
    return {};
  };
  const FieldReader fields[] = {
      {"branches",
       [&](Cursor& c) -> JStatus {
         // The list starts afresh each time this reader runs, so a second run would replace the
         // branches and not add to them.
         pc.branches.clear();
         return jf::read_list(c, read_branch);
       }},
      {"else_val", jf::into_value(&pc.else_val)},
  };
  VK_RETURN_IF_ERROR(json::read_record(c, fields, "struct PlainCase"));
  return pc;
}

JResult<PlainCase> PlainCase::deserialize(std::string_view text) {
  Cursor c(text);
  VK_ASSIGN_OR_RETURN(PlainCase pc, deserialize(c));
  // The overload on a cursor stops after its record, as a nested read must. Here the text should
  // hold nothing but the one value, so the cursor has to finish cleanly before the result is
  // returned.
  VK_RETURN_IF_ERROR(c.finish());
  return pc;
}

}  // namespace velkora::query
