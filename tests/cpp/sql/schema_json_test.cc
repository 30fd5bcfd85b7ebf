// The stored JSON form of schemas and ALTER TABLE operations: exact output,
// round trips, and the reader's acceptance and refusals.
#include <string>

#include <gtest/gtest.h>

#include "sql/schema.h"

namespace velkora::sql {
namespace {

// The schema read back and written again, or "error: " and the message.
std::string schema_round(std::string_view text) {
  auto s = table_schema_from_json(text);
  if (!s.ok()) return "error: " + s.error().message;
  // The text returned is what the writer makes of the schema, so accepted cases are compared in
  // its form, with named members in a fixed order, whatever form the input had.
  return table_schema_to_json(s.value());
}

std::string op_round(std::string_view text) {
  auto op = alter_op_from_json(text);
  if (!op.ok()) return "error: " + op.error().message;
  return alter_op_to_json(op.value());
}

// A field with its optional members at their defaults, as the writer gives it. Shorter inputs that
// leave these members out are expected to come back as this text.
constexpr const char* kField =
    R"({"name":"n","ty":"Integer","is_primary_key":false,"is_timestamptz":false,"default_now":false,)"
    R"("default_uuid4":false,"default_uuid5":null})";
// The written form of a default index hint: hash already names _key, and the other four lists are
// written although they are empty.
constexpr const char* kDefaultHint = R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[]})";

// Pastes its arguments in unchanged, so a refusal case can pass malformed text. The fields
// argument is the content between the square brackets, without them; hint is the whole value of
// indexes.
std::string schema_with(std::string_view fields, std::string_view hint) {
  return R"({"collection":"t","fields":[)" + std::string(fields) + R"(],"indexes":)" + std::string(hint) + "}";
}

TEST(SchemaJson, WritesOptionalMembersOnlyWhenSet) {
  TableSchema s;
  // Only the collection is set at this point, so the vector, search and build_versions members
  // must be absent from the output.
  s.collection = "t";
  EXPECT_EQ(table_schema_to_json(s), schema_with("", kDefaultHint));

  FieldDef f;
  f.name = "u";
  f.ty = FieldType::kGeo;
  // The quote inside the first string checks escaping: it must come out as \" in the JSON text.
  f.default_uuid5.emplace("ns\"", "n");
  s.fields.push_back(f);
  s.indexes.vector = {"emb"};
  s.indexes.search = {{"a", "b"}};
  s.indexes.build_versions["btree:a"] = 1;
  const std::string text = table_schema_to_json(s);
  EXPECT_EQ(text, schema_with(R"({"name":"u","ty":"Geo","is_primary_key":false,"is_timestamptz":false,)"
                              R"("default_now":false,"default_uuid4":false,"default_uuid5":["ns\"","n"]})",
                              R"({"hash":["_key"],"range":[],"fulltext":[],"bm25":[],"spatial":[],"vector":["emb"],)"
                              R"("search":[["a","b"]],"build_versions":{"btree:a":1}})"));
  auto back = table_schema_from_json(text);
  ASSERT_TRUE(back.ok());
  // The text comparison above covers the writer; this one covers the reader, which must restore a
  // schema equal to the one built by hand.
  EXPECT_EQ(back.value(), s);
}

// An explicitly empty hash list stays empty instead of going back to _key. A repeated key inside
// build_versions is legal and the last value wins, so "a":1 followed by "a":2 gives 2, whereas a
// repeated struct member is refused, as ReaderRefusals shows.
TEST(SchemaJson, ReaderAcceptance) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      // Member order is free; unknown members are skipped whatever they hold.
      {R"({"indexes":)" + std::string(kDefaultHint) + R"(,"x":[{"y":1}],"fields":[],"collection":"t"})",
       schema_with("", kDefaultHint)},
      // Optional FieldDef members default; "ty" may be {"Integer":null}.
      {schema_with(R"({"name":"n","ty":{"Integer":null},"is_primary_key":false,"is_timestamptz":false,"default_now":false})",
                   kDefaultHint),
       schema_with(kField, kDefaultHint)},
      // Positional forms, trailing optional positions left out.
      {R"(["t",[["n","Integer",false,false,false]],[["_key"],[],[],[],[]]])", schema_with(kField, kDefaultHint)},
      {R"( {"collection":"t","fields":[],"indexes":{"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],)"
       R"("build_versions":{"a":1,"a":2}}} )",
       schema_with("", R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":2}})")},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_round(c.text), c.want) << c.text;
}

// The first problem is the one reported: the repeated collection wins over the empty indexes
// object after it. Names are case-sensitive, so Hash is skipped as unknown and hash counts as
// missing. Length errors give the full number of elements, 7 for a field and 8 for a hint,
// although five positions are enough for either. For a build version, -1 and 4294967296, one past
// the largest unsigned 32-bit value, are both refused.
TEST(SchemaJson, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string want;  // the start of the message
  } cases[] = {
      {R"({"collection":"t","fields":[]})", "missing field `indexes`"},
      {R"({"collection":"t","collection":"u","fields":[],"indexes":{}})", "duplicate field `collection`"},
      {schema_with(R"({"name":"n","ty":"text","is_primary_key":false,"is_timestamptz":false,"default_now":false})",
                   kDefaultHint),
       "unknown variant `text`, expected one of `Text`, `Integer`, `Real`, `Timestamptz`, `Geo`, `Vector`, `Json`"},
      {schema_with(R"(["n","Text",false,false])", kDefaultHint),
       "invalid length 4, expected struct FieldDef with 7 elements"},
      {schema_with(R"(["n","Text",false,false,false,false,null,1])", kDefaultHint), "trailing characters"},
      {schema_with(kField, R"({"hash":[],"range":[],"fulltext":[],"bm25":[]})"), "missing field `spatial`"},
      {schema_with(kField, R"({"Hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[]})"), "missing field `hash`"},
      {schema_with(kField, R"({"hash":null,"range":[],"fulltext":[],"bm25":[],"spatial":[]})"), "invalid type: null"},
      {schema_with(kField, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"bm25":[],"spatial":[]})"),
       "duplicate field `bm25`"},
      {schema_with(kField, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":-1}})"),
       "invalid value"},
      {schema_with(kField, R"({"hash":[],"range":[],"fulltext":[],"bm25":[],"spatial":[],"build_versions":{"a":4294967296}})"),
       "invalid value"},
      {schema_with(kField, R"([[],[],[],[]])"), "invalid length 4, expected struct IndexHint with 8 elements"},
      {schema_with(kField, R"([[],[],[],[],[],[],[],{},1])"), "trailing characters"},
      {schema_with(kField, R"([[],[],[],[],[],[],[],{},[]])"), "trailing characters"},  // gist is named only
      {schema_with(R"({"name":"n","ty":"Text","is_primary_key":false,"is_timestamptz":false,"default_now":false,)"
                   R"("default_uuid5":["a"]})",
                   kDefaultHint),
       "invalid length 1, expected a tuple of size 2"},
      {R"("t")", "invalid type: string \"t\", expected struct TableSchema"},
      {schema_with("", kDefaultHint) + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    const std::string got = schema_round(c.text);
    // Only the start is compared, so a message may go on after the expected text.
    EXPECT_TRUE(got.starts_with("error: " + c.want)) << c.text << "\n  got: " << got;
  }
}

// The op member picks the variant and may stand anywhere in an object, but comes first in an
// array. Length errors count only the elements after it, so ["drop_column","a"] has length 1 and
// ["rename_table"] has length 0. The add_column case gives its field by position with five
// elements and gets back the full named form in kField.
TEST(SchemaJson, AlterOps) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"name":"a","if_exists":true,"op":"drop_column"})", R"({"op":"drop_column","name":"a","if_exists":true})"},
      {R"(["rename_column","a","b"])", R"({"op":"rename_column","old_name":"a","new_name":"b"})"},
      {R"({"op":"rename_table","new_name":"u","x":1})", R"({"op":"rename_table","new_name":"u"})"},
      {R"({"op":"alter_column_type","name":"a","ty":"Json"})", R"({"op":"alter_column_type","name":"a","ty":"Json"})"},
      {R"({"op":"add_column","def":["n","Integer",false,false,false]})", R"({"op":"add_column","def":)" +
                                                                             std::string(kField) + "}"},
      {R"({"name":"a","if_exists":true})", "error: missing field `op`"},
      {R"({"op":"drop_column","op":"drop_column","name":"a","if_exists":true})", "error: duplicate field `op`"},
      {R"({"op":"drop_column","name":"a","name":"b","if_exists":true})", "error: duplicate field `name`"},
      {R"({"op":"drop_column","name":"a"})", "error: missing field `if_exists`"},
      {R"({"op":"drop","name":"a"})",
       "error: unknown variant `drop`, expected one of `add_column`, `drop_column`, `rename_column`, `rename_table`, "
       "`alter_column_type`"},
      {R"({"op":1})", "error: invalid type: integer `1`, expected variant identifier"},
      {R"([])", "error: missing field `op`"},
      {R"(["drop_column","a"])",
       "error: invalid length 1, expected struct variant AlterTableOp::DropColumn with 2 elements"},
      {R"(["rename_table"])", "error: invalid length 0, expected struct variant AlterTableOp::RenameTable with 1 element"},
      {R"("drop_column")", "error: invalid type: string \"drop_column\", expected internally tagged enum AlterTableOp"},
  };
  for (const auto& c : cases) {
    const std::string got = op_round(c.text);
    // Here want already holds the "error: " prefix, unlike in ReaderRefusals, since accepted cases
    // share this loop. For those, want is a complete object, so the prefix test still fails on any
    // changed member.
    EXPECT_TRUE(got.starts_with(c.want)) << c.text << "\n  got: " << got;
  }
}

}  // namespace
}  // namespace velkora::sql
