"""A first look at velkora. The example grows with the system."""
import json
import tempfile

import velkora

db = velkora.DB()  # in memory: nothing is written anywhere
db.put("users/alice", json.dumps({"_collection": "users", "name": "Alice", "age": 31}))
db.put("users/bob", json.dumps({"_collection": "users", "name": "Bob", "age": 27}))
db.put("posts/p1", json.dumps({"_collection": "posts", "title": "Hello"}))
db.link("users/alice", "users/bob", "follows")
db.link_meta("users/bob", "posts/p1", "likes", json.dumps({"weight": 0.8, "via": "feed"}))

alice = json.loads(db.get("users/alice"))
print("alice:", alice["name"], alice["age"], "key", alice["_key"])
print("nodes", db.node_count(), "edges", db.edge_count())
print("collections", db.collection_names())
print("edge schema", db.edge_schema())
# The SQL dialect reads everything back.
for hit in db.query("SELECT name, age FROM users WHERE age > 25 ORDER BY age DESC"):
    print("query row:", hit.slug, hit.payload)
for hit in db.query("SELECT COUNT(*) AS n, AVG(age) AS mean_age FROM users"):
    print("aggregate:", hit.payload)
for hit in db.query("SELECT UPPER(name) FROM users WHERE name = $1", ["Bob"]):
    print("function:", hit.payload)
# Graph patterns: rows and aggregates over paths, and shortest paths.
for hit in db.query("SELECT a.name AS who, COUNT(*) AS n FROM MATCH (a:users)-[*1..2]->(b) "
                    "GROUP BY a.name ORDER BY n DESC"):
    print("match:", hit.payload)
for hit in db.query("SELECT b.title AS title, e.weight AS w FROM MATCH (a:users)-[e:likes]->(b)"):
    print("edge row:", hit.payload)
path = db.query("SELECT p FROM MATCH shortest((a)-[p]->(b)) WHERE a._key = 'users/alice' AND b._key = 'posts/p1'")
print("shortest:", json.loads(path[0].payload)["p"]["nodes"])
for row in db.explain("SELECT name FROM users WHERE age > 25"):
    print("plan:", row.payload)
for row in db.show("SHOW TABLES"):
    print("table:", row.payload)
db.close()
print(repr(db))

with tempfile.TemporaryDirectory() as path:
    with velkora.DB(path) as disk:  # a directory database: every change is logged
        disk.put("users/carol", json.dumps({"_collection": "users", "name": "Carol"}))
    with velkora.DB(path) as disk:  # reopened: the log is replayed
        print("after reopen:", json.loads(disk.get("users/carol"))["name"])
