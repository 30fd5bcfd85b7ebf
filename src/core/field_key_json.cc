/*
 * Writes keys and index entries as JSON text and reads them back through a cursor. The entry
 * functions build on the key functions, and both sides must agree on the variant names and their
 * nesting. Writers append to the caller's string; readers stop at the first error and return it.
 */
#include "core/field_key_json.h"

#include <array>
#include <string_view>

namespace velkora::core {
namespace {

// The position of a name is the head.index that read_field_key switches on, so the order must
// match its cases.
constexpr std::array<std::string_view, 4> kVariants = {"Null", "Bool", "Number", "Str"};

}  // namespace

void write_field_key(const FieldKey& key, std::string* out) {
  if (key.is_null()) {
    out->append("\"Null\"");
  } else if (key.is_bool()) {
    out->append(key.as_bool() ? "{\"Bool\":true}" : "{\"Bool\":false}");
  } else if (key.is_number()) {
    out->append("{\"Number\":");
    json::write_f64(key.as_number(), out);
    out->push_back('}');
  } else {
    out->append("{\"Str\":");
    json::write_string(key.as_str(), out);
    out->push_back('}');
  }
}

// Key 1.5 with ids 3 and 7 gives [{"Number":1.5},[3,7]]; no ids give an empty inner list.
void write_btree_entry(const FieldKey& key, const std::vector<uint64_t>& ids, std::string* out) {
  out->push_back('[');
  write_field_key(key, out);
  out->append(",[");
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out->push_back(',');
    out->append(std::to_string(ids[i]));
  }
  out->append("]]");
}

json::JResult<FieldKey> read_field_key(json::Cursor& c) {
  VK_ASSIGN_OR_RETURN(json::VariantHead head, json::begin_variant(c, kVariants));
  // A bare name carries no value, which is enough for Null alone; a bare "Bool" is an error.
  if (!head.has_content) {
    if (head.index == 0) return FieldKey::null();
    return c.error("invalid type: unit variant, expected newtype variant");
  }
  FieldKey key;
  switch (head.index) {
    // Null is also accepted in its long form, {"Null":null}.
    case 0: {
      VK_ASSIGN_OR_RETURN(bool is_null, c.read_null());
      if (!is_null) return c.error("invalid type: value, expected unit");
      break;
    }
    case 1: {
      VK_ASSIGN_OR_RETURN(bool b, c.read_bool());
      key = FieldKey::boolean(b);
      break;
    }
    case 2: {
      VK_ASSIGN_OR_RETURN(double d, c.read_f64());
      key = FieldKey::number(d);
      break;
    }
    default: {
      VK_ASSIGN_OR_RETURN(std::string s, c.read_string());
      key = FieldKey::str(std::move(s));
      break;
    }
  }
  VK_RETURN_IF_ERROR(json::end_variant(c, head));
  return key;
}

json::JResult<std::pair<FieldKey, std::vector<uint64_t>>> read_btree_entry(json::Cursor& c) {
  constexpr std::string_view kTuple = "a tuple of size 2";
  VK_RETURN_IF_ERROR(c.begin_array(kTuple));
  std::pair<FieldKey, std::vector<uint64_t>> entry;
  VK_ASSIGN_OR_RETURN(bool more, c.next_element());
  if (!more) return c.error("invalid length 0, expected a tuple of size 2");
  VK_ASSIGN_OR_RETURN(entry.first, read_field_key(c));
  // The key must be read in full before the cursor can step to the second element.
  VK_ASSIGN_OR_RETURN(more, c.next_element());
  if (!more) return c.error("invalid length 1, expected a tuple of size 2");
  VK_RETURN_IF_ERROR(c.begin_array());
  for (;;) {
    // Ids are kept in the order read, repeats included, and an empty list is accepted. A false
    // result ends this inner list; the end_array call below closes the pair.
    VK_ASSIGN_OR_RETURN(bool next, c.next_element());
    if (!next) break;
    VK_ASSIGN_OR_RETURN(uint64_t id, c.read_u64());
    entry.second.push_back(id);
  }
  VK_RETURN_IF_ERROR(c.end_array());
  return entry;
}

}  // namespace velkora::core
