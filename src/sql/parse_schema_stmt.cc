// The schema and setting statements: CREATE TABLE, CREATE INDEX, DROP,
// ALTER TABLE, REINDEX and SET WAL_*.
#include <string>
#include <utility>
#include <vector>

#include "sql/mutation.h"
#include "util/unicode_case.h"

namespace velkora::sql {

namespace {

// Schema and setting statements are read token by token into mutation structs that carry names,
// types and flags; nothing is applied here. The public parsers are entered after their first
// keyword, which the statement dispatcher has consumed. CREATE TABLE and ADD COLUMN build a
// FieldDef in the same order: name and type, then flags derived from the name, then an optional
// DEFAULT. CREATE TABLE also adds the system columns. CREATE INDEX and REINDEX share one tail,
// while DROP INDEX reads its own with a single field.
constexpr std::string_view kMethodsLower = "btree, hash, gin, gist, bm25, spatial, hnsw, or search";
// Used by DROP INDEX, which reports an unknown method in upper case; CREATE INDEX and REINDEX
// report it in lower case.
constexpr std::string_view kMethodsUpper = "BTREE, HASH, GIN, GIST, BM25, SPATIAL, HNSW, or SEARCH";

// Columns whose name ends in _at or _time are time columns.
void set_time_flags(FieldDef* f) {
  // Only the name decides, whatever type was declared: created_at and start_time match, while
  // format does not, as it lacks the underscore.
  const bool timed = f->name.ends_with("_at") || f->name.ends_with("_time");
  f->is_timestamptz = timed;
  f->default_now = timed;
}

// [DEFAULT UUIDV4() | DEFAULT UUIDV5('ns', 'name')]; any other token after
// DEFAULT is left for the caller.
SqlStatus parse_field_default(Parser& p, FieldDef* f) {
  f->default_uuid4 = false;
  f->default_uuid5.reset();
  // DEFAULT is consumed before its value is known. With DEFAULT 5 the 5 stays unread, and in
  // CREATE TABLE the check for a comma or `)` then refuses it.
  if (!p.eat_kw(Kw::Default)) return {};
  const Tok& t = p.peek();
  if (!t.is(TokKind::Ident)) return {};
  if (upper_equals(t.text, "UUIDV4")) {
    p.advance();
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    f->default_uuid4 = true;
  } else if (upper_equals(t.text, "UUIDV5")) {
    p.advance();
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_ASSIGN_OR_RETURN(std::string ns, p.expect_str());
    VK_RETURN_IF_ERROR(p.expect_comma());
    VK_ASSIGN_OR_RETURN(std::string name, p.expect_str());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    f->default_uuid5.emplace(std::move(ns), std::move(name));
  }
  return {};
}

FieldDef system_column(std::string name, FieldType ty) {
  FieldDef f;
  f.name = std::move(name);
  f.ty = ty;
  return f;
}

SqlResult<TableSchema> parse_create_table(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Table, "TABLE"));
  TableSchema s;
  VK_ASSIGN_OR_RETURN(s.collection, p.expect_collection());
  VK_RETURN_IF_ERROR(p.expect_lparen());
  bool has_key = false;
  while (true) {
    FieldDef f;
    VK_ASSIGN_OR_RETURN(f.name, p.expect_ident());
    VK_ASSIGN_OR_RETURN(f.ty, p.parse_type());
    if (f.name == "_key") {
      has_key = true;
      // PRIMARY KEY is read only after _key here. On another column the word PRIMARY is left over
      // and fails the check for a comma or `)`.
      if (p.at_kw(Kw::Primary)) {
        VK_RETURN_IF_ERROR(p.expect_kw(Kw::Primary, "PRIMARY"));
        VK_RETURN_IF_ERROR(p.expect_kw(Kw::Key, "KEY"));
        f.is_primary_key = true;
      }
    }
    set_time_flags(&f);
    VK_RETURN_IF_ERROR(parse_field_default(p, &f));
    s.fields.push_back(std::move(f));
    if (p.eat(TokKind::Comma)) continue;
    VK_RETURN_IF_ERROR(p.expect_rparen());
    break;
  }
  // A table without _key gets one in front, marked for a UUID default. Declaring just title thus
  // gives _key, title, _created_unix, _updated_unix.
  if (!has_key) {
    FieldDef key = system_column("_key", FieldType::kText);
    key.is_primary_key = true;
    key.default_uuid4 = true;
    s.fields.insert(s.fields.begin(), std::move(key));
  }
  for (const char* name : {"_created_unix", "_updated_unix"}) {
    FieldDef f = system_column(name, FieldType::kInteger);
    // Set by hand, because names ending in _unix get no time flag from set_time_flags.
    f.default_now = true;
    s.fields.push_back(std::move(f));
  }
  return s;
}

// The method word after USING, matched in lower case.
SqlResult<IndexMethod> parse_method_lower(Parser& p) {
  VK_ASSIGN_OR_RETURN(std::string word, p.expect_ident());
  std::string lower = utf8_to_lower(word);
  if (auto m = index_method_from_string(lower)) return *m;
  return SqlError::expected(std::move(lower), std::string(kMethodsLower));
}

// ( name {, name} )
SqlResult<std::vector<std::string>> parse_name_list(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_lparen());
  std::vector<std::string> names;
  do {
    VK_ASSIGN_OR_RETURN(std::string n, p.expect_ident());
    names.push_back(std::move(n));
  } while (p.eat(TokKind::Comma));
  VK_RETURN_IF_ERROR(p.expect_rparen());
  return names;
}

// ON collection USING method (field, ...) of CREATE INDEX and REINDEX.
SqlStatus parse_on_using(Parser& p, std::string* collection, IndexMethod* method, std::vector<std::string>* fields) {
  // Writes through the pointers as it goes, so a failure leaves them partly filled; both callers
  // then drop their struct. Field order is kept.
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::On, "ON"));
  VK_ASSIGN_OR_RETURN(*collection, p.expect_collection());
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Using, "USING"));
  VK_ASSIGN_OR_RETURN(*method, parse_method_lower(p));
  VK_ASSIGN_OR_RETURN(*fields, parse_name_list(p));
  return {};
}

SqlResult<CompiledMutation> parse_create_index(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Index, "INDEX"));
  CompiledMutation::CreateIndex ci;
  // The index name is optional: ON right after INDEX means none was given, and ci.name keeps its
  // initial value.
  if (!p.at_kw(Kw::On)) {
    VK_ASSIGN_OR_RETURN(ci.name, p.expect_ident());
  }
  VK_RETURN_IF_ERROR(parse_on_using(p, &ci.collection, &ci.method, &ci.fields));
  return CompiledMutation(std::move(ci));
}

// [IF EXISTS] after DROP TABLE / DROP INDEX.
SqlResult<bool> parse_if_exists(Parser& p) {
  if (!p.eat_kw(Kw::If)) return false;
  if (!p.at_kw(Kw::Exists)) return SqlError::expected(p.peek().debug(), "EXISTS");
  p.advance();
  return true;
}

SqlResult<AlterTableOp> parse_add_column(Parser& p) {
  p.eat_kw(Kw::Column);
  FieldDef f;
  VK_ASSIGN_OR_RETURN(f.name, p.expect_ident());
  VK_ASSIGN_OR_RETURN(f.ty, p.parse_type());
  // Constraints may come in any order, but before DEFAULT, since parse_field_default runs after
  // the loop. PRIMARY KEY DEFAULT UUIDV4() is read in full, while DEFAULT UUIDV4() PRIMARY KEY
  // leaves PRIMARY unread.
  while (true) {
    if (p.eat_kw(Kw::Primary)) {
      VK_RETURN_IF_ERROR(p.expect_kw(Kw::Key, "KEY"));
      f.is_primary_key = true;
    } else if (p.eat_kw(Kw::Not)) {
      p.eat_kw(Kw::Null);
    } else {
      break;
    }
  }
  set_time_flags(&f);
  VK_RETURN_IF_ERROR(parse_field_default(p, &f));
  return AlterTableOp{AlterTableOp::AddColumn{std::move(f)}};
}

// Reads one operation per statement; a comma and a second one stay unread, for the end check in
// parse_mutation_inner to refuse.
SqlResult<AlterTableOp> parse_alter_op(Parser& p) {
  if (p.eat_kw(Kw::Add)) return parse_add_column(p);
  if (p.eat_kw(Kw::Drop)) {
    p.eat_kw(Kw::Column);
    AlterTableOp::DropColumn d;
    if (p.eat_kw(Kw::If)) {
      VK_RETURN_IF_ERROR(p.expect_kw(Kw::Exists, "EXISTS"));
      d.if_exists = true;
    }
    VK_ASSIGN_OR_RETURN(d.name, p.expect_ident());
    return AlterTableOp{std::move(d)};
  }
  if (p.eat_kw(Kw::Rename)) {
    // COLUMN decides between the two forms: RENAME COLUMN a TO b changes a field, RENAME TO t the
    // table, whose new name goes through expect_collection.
    if (p.eat_kw(Kw::Column)) {
      AlterTableOp::RenameColumn r;
      VK_ASSIGN_OR_RETURN(r.old_name, p.expect_ident());
      VK_RETURN_IF_ERROR(p.expect_kw(Kw::To, "TO"));
      VK_ASSIGN_OR_RETURN(r.new_name, p.expect_ident());
      return AlterTableOp{std::move(r)};
    }
    if (p.eat_kw(Kw::To)) {
      AlterTableOp::RenameTable r;
      VK_ASSIGN_OR_RETURN(r.new_name, p.expect_collection());
      return AlterTableOp{std::move(r)};
    }
    return SqlError::expected(p.peek().debug(), "COLUMN or TO");
  }
  if (p.eat_kw(Kw::Alter)) {
    p.eat_kw(Kw::Column);
    AlterTableOp::AlterColumnType a;
    VK_ASSIGN_OR_RETURN(a.name, p.expect_ident());
    VK_ASSIGN_OR_RETURN(std::string word, p.expect_ident());
    if (ascii_upper(word) != "TYPE") return SqlError::expected(std::move(word), "TYPE");
    VK_ASSIGN_OR_RETURN(a.ty, p.parse_type());
    return AlterTableOp{std::move(a)};
  }
  return SqlError::expected(p.peek().debug(), "ADD, DROP, RENAME, or ALTER");
}

}  // namespace

SqlResult<CompiledMutation> parse_create(Parser& p) {
  // Only INDEX is tested; everything else goes to parse_create_table, so CREATE FOO is reported as
  // a missing TABLE.
  if (p.at_kw(Kw::Index)) return parse_create_index(p);
  VK_ASSIGN_OR_RETURN(TableSchema s, parse_create_table(p));
  std::string name = s.collection;
  return CompiledMutation(CompiledMutation::CreateTable{std::move(name), std::move(s)});
}

SqlResult<CompiledMutation> parse_drop(Parser& p) {
  if (p.eat_kw(Kw::Table)) {
    CompiledMutation::DropTable d;
    VK_ASSIGN_OR_RETURN(d.if_exists, parse_if_exists(p));
    VK_ASSIGN_OR_RETURN(d.name, p.expect_collection());
    return CompiledMutation(std::move(d));
  }
  if (p.eat_kw(Kw::Index)) {
    // An index is dropped by collection, method and field, not by name. Exactly one field is read:
    // a comma after it fails the check for `)`.
    CompiledMutation::DropIndex d;
    VK_ASSIGN_OR_RETURN(d.if_exists, parse_if_exists(p));
    VK_RETURN_IF_ERROR(p.expect_kw(Kw::On, "ON"));
    VK_ASSIGN_OR_RETURN(d.collection, p.expect_collection());
    VK_RETURN_IF_ERROR(p.expect_kw(Kw::Using, "USING"));
    VK_ASSIGN_OR_RETURN(std::string word, p.expect_ident());
    const std::string upper = ascii_upper(word);
    auto m = index_method_from_string(ascii_lower(upper));
    if (!m) return SqlError::expected(upper, std::string(kMethodsUpper));
    d.method = *m;
    VK_RETURN_IF_ERROR(p.expect_lparen());
    VK_ASSIGN_OR_RETURN(d.field, p.expect_ident());
    VK_RETURN_IF_ERROR(p.expect_rparen());
    return CompiledMutation(std::move(d));
  }
  return SqlError::expected(p.peek().debug(), "TABLE or INDEX");
}

SqlResult<CompiledMutation> parse_alter_table(Parser& p) {
  VK_RETURN_IF_ERROR(p.expect_kw(Kw::Table, "TABLE"));
  CompiledMutation::AlterTable a;
  VK_ASSIGN_OR_RETURN(a.collection, p.expect_collection());
  VK_ASSIGN_OR_RETURN(a.op, parse_alter_op(p));
  return CompiledMutation(std::move(a));
}

SqlResult<CompiledMutation> parse_reindex(Parser& p) {
  // REINDEX takes no index name, so ON has to follow at once.
  CompiledMutation::Reindex r;
  VK_RETURN_IF_ERROR(parse_on_using(p, &r.collection, &r.method, &r.fields));
  return CompiledMutation(std::move(r));
}

SqlResult<CompiledMutation> parse_set(Parser& p) {
  VK_ASSIGN_OR_RETURN(std::string name, p.expect_ident());
  const std::string upper = utf8_to_upper(name);
  // Doubles as the row index into kValues and kExpected, so the chain below and both tables must
  // stay in step. Each name that gets past the chain has set it.
  int setting;
  if (upper == "WAL_FORMAT") {
    setting = 0;
  } else if (upper == "WAL_MODE") {
    setting = 1;
  } else if (upper == "WAL_SYNC") {
    setting = 2;
  } else {
    return SqlError::expected(std::move(name), "WAL_FORMAT, WAL_MODE, or WAL_SYNC");
  }
  if (!p.at(TokKind::Eq)) return SqlError::expected(p.peek().debug(), "=");
  p.advance();
  VK_ASSIGN_OR_RETURN(std::string word, p.expect_ident());
  const std::string value = utf8_to_lower(word);
  static constexpr std::string_view kValues[3][3] = {
      {"json", "binary", ""}, {"physical", "logical", ""}, {"full", "barrier", "os"}};
  static constexpr std::string_view kExpected[3] = {"json or binary", "physical or logical",
                                                    "full, barrier, or os"};
  for (uint8_t i = 0; i < 3; ++i) {
    // The two-word rows are padded to three, and the padding is skipped so that it cannot count as
    // a word.
    if (kValues[setting][i].empty() || kValues[setting][i] != value) continue;
    // The mutation carries the word's position in its row, not its text: SET WAL_SYNC = barrier
    // gives setting 2 and SetWalSync{1}. Reordering a row would change what the numbers mean.
    switch (setting) {
      case 0:
        return CompiledMutation(CompiledMutation::SetWalFormat{i});
      case 1:
        return CompiledMutation(CompiledMutation::SetWalMode{i});
      default:
        return CompiledMutation(CompiledMutation::SetWalSync{i});
    }
  }
  return SqlError::expected(value, std::string(kExpected[setting]));
}

}  // namespace velkora::sql
