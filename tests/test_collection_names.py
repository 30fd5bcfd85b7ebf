"""A collection named by a keyword (or any quoted name) is written, read,
changed, indexed, altered and shown by the same name in every statement;
the parser's own table test covers every keyword."""
import json

import pytest

from velkora import DB

# Keywords that clause parsers look for right after a name, and those that
# start another form where a collection name may stand.
NAMES = ["order", "key", "count", "end", "where", "limit", "union", "with", "as", "match", "all", "table",
         "create", "select", "from", "My Orders"]


def written_forms(name):
    """(as written, quoted-only): a bare form when the name is a word."""
    forms = [f"'{name}'", f'"{name}"']
    if " " not in name:
        forms += [name, name.upper()]
    return forms


def rows(hits):
    return sorted(h.slug for h in hits)


@pytest.mark.parametrize("where", ["memory", "directory"])
def test_a_keyword_names_one_collection_in_every_statement(tmp_path, where):
    for n, name in enumerate(NAMES):
        for w in written_forms(name):
            bare = w[0] not in "'\""
            path = str(tmp_path / f"d{n}-{len(w)}-{w[0] == chr(39)}") if where == "directory" else None
            db = DB(path)
            db.execute("INSERT INTO u (_key, n) VALUES ('x', 2)")
            assert db.execute(f"INSERT INTO {w} (_key, n) VALUES ('a', 1), ('b', 2)") == 2, w
            mine = [f"{name}/a", f"{name}/b"]
            # FROM ALL reads every collection; a collection named all is
            # written quoted there.
            every = bare and name == "all"
            assert rows(db.query(f"SELECT n FROM {w}")) == (sorted(mine + ["u/x"]) if every else mine), w
            count = db.query(f"SELECT COUNT(*) FROM {w} WHERE n = 2")[0].payload
            assert json.loads(count) == {"count": 2 if every else 1}, w
            assert sorted(h.payload for h in db.query(f"SELECT a._key FROM MATCH (a:{w})")) == \
                ['{"a._key":"a"}', '{"a._key":"b"}'], w
            assert len(db.query(f"SELECT a.n, b.n FROM {w} AS a, u AS b")) == 2, w
            assert db.execute(f"UPDATE {w} SET m = 1 WHERE n = 1") == 1, w
            assert db.execute(f"CREATE INDEX ON {w} USING btree (n)") == 1, w
            assert db.execute(f"ALTER TABLE {w} ADD COLUMN extra JSON") >= 0, w
            ddl = json.loads(db.show(f"SHOW CREATE TABLE {w}")[0].payload)["ddl"]
            assert ddl.startswith(f"CREATE TABLE {name} ("), (w, ddl)
            if not (bare and name == "table"):  # SHOW TABLE alone lists the tables
                fields = [json.loads(h.payload)["field"] for h in db.show(f"SHOW {w}")]
                assert "extra" in fields, (w, fields)
            assert json.loads(db.show(f"SHOW TABLE {w}")[0].payload)["ddl"] == ddl, w
            db.execute(f"INSERT ('{name}/a')-[:f]->('{name}/b')")
            edges = [json.loads(h.payload) for h in db.show(f"SHOW EDGES FROM {w} TO {w}")]
            assert edges == [{"count": 1, "from": name, "to": name, "type": "f"}], w
            if path:
                db.close()
                db = DB(path)
            assert rows(db.query(f"SELECT n FROM {w} WHERE m = 1")) == [f"{name}/a"], w
            assert db.execute(f"DELETE FROM {w} WHERE n = 2") == (2 if every else 1), w
            assert rows(db.query("SELECT n FROM u")) == ([] if every else ["u/x"]), w
            assert db.execute(f"DROP TABLE {w}") >= 0, w
            assert name not in [json.loads(h.payload)["name"] for h in db.show("SHOW TABLES")], w
            db.close()
