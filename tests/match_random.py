"""Random MATCH statements on random graphs, each answered by the database
and by the path enumerator of graph_model.py with the statement semantics
of docs/sql.md written out here.

The graphs hold what tells the routes apart: documents with and without a
`_key` of their own (some equal to another node's key text), members of a
collection stored under another collection's prefix, keys without '/',
nodes outside every collection, parallel edges, loops and edges to keys
without a node; members missing, null, -0.0 and 0.0, 1 and 1.0, of every
kind. The statements cover every route: rows, COUNT(*), aggregates,
DISTINCT, GROUP BY, ORDER BY (ASC and DESC), LIMIT, WITH stages and UNION,
with conditions and `_key` tests on the start, middle and end.

    cases = Workload(seed)      # a graph and its statements
    cases.load(db)
    failures = cases.check(db)  # [] when every answer agrees
"""
import json
import random
from collections import Counter

from graph_model import MISSING, Binding, Graph, Hop, Pattern, Start, apply, number_or_zero, order_key, text

VALUES = [MISSING, MISSING, None, True, False, 0, 0.0, -0.0, 1, 1.0, 2.5, -3, 0.5, "a", "b", "", [1], {"x": 1}]
LITERALS = [("NULL", None), ("TRUE", True), ("FALSE", False), ("0", 0.0), ("1", 1.0), ("2.5", 2.5),
            ("-3", -3.0), ("'a'", "a"), ("'b'", "b"), ("''", "")]
OPS = ["=", "!=", "<", ">", "<=", ">="]
LABELS = ["u", "v", "w"]
TYPES = ["f", "g"]
NODE_VARS = ["b", "c", "d"]
BOUND_TWICE = "variable `{}` is bound twice"


def random_graph(rng, n_nodes=14, n_edges=34):
    """Writes (key, document) in order and edges (from, type, to) in link order."""
    keys = []
    # Nodes outside every collection in half the graphs: where there are
    # none, a `_key` test on a hop's end may walk back from the nodes it names.
    loose = 0.15 if rng.random() < 0.5 else 0.0
    for i in range(n_nodes):
        coll = rng.choice(LABELS)
        r = rng.random()
        if r < 0.1:
            key = rng.choice(["a", "b", "c", "z", "y"])  # no '/': `_key` is the whole key
        elif r < 0.25:
            key = f"{rng.choice(LABELS)}/{rng.choice(['z', 'y', 'k1', 'k2'])}"  # maybe another prefix
        else:
            key = f"{coll}/k{i}"
        keys.append((key, coll))
    writes = []
    for key, coll in keys:
        doc = {}
        if rng.random() >= loose:
            doc["_collection"] = coll
        if rng.random() < 0.2:
            doc["_key"] = rng.choice(["z", "y", "k1", "b", "other"])
        for m in ("m", "n"):
            v = rng.choice(VALUES)
            if v is not MISSING:
                doc[m] = v
        doc["i"] = len(writes)
        writes.append((key, doc))
    if rng.random() < 0.3:  # a put of an existing key moves it to its collection's end
        key, doc = rng.choice(writes)
        writes.append((key, dict(doc, i=len(writes))))
    targets = [k for k, _ in keys] + ["gone/1"]
    edges = [(rng.choice(targets[:-1]), rng.choice(TYPES), rng.choice(targets)) for _ in range(n_edges)]
    for _ in range(3):  # parallel edges and loops
        src, typ, dst = rng.choice(edges)
        edges.append((src, typ, dst if rng.random() < 0.5 else src))
    return writes, edges


class Refused(Exception):
    """The statement must be refused with this message."""


# ---- Statement pieces -----------------------------------------------------

class Stmt:
    """One random statement: its SQL text and its expected rows (texts), or
    the message it must be refused with. How the rows are compared:
      exact     the same rows in the same order;
      multiset  the same rows in any order;
      some      `size` rows, each one of `rows` (a LIMIT over rows in no
                defined order);
      blocks    `rows` is a list of blocks of rows whose order keys tie: the
                answer holds them block by block, each in any order, cut
                after `size` rows (an ORDER BY over rows in no defined
                order)."""

    def __init__(self, sql, rows=None, error=None, mode="exact", size=None):
        self.sql, self.rows, self.error, self.mode, self.size = sql, rows, error, mode, size

    def mismatch(self, got):
        """None when `got` (texts, or the error text) is a right answer."""
        if self.error is not None:
            want = f"error: invalid value: {self.error}"
            return None if got == want else want
        if isinstance(got, str):
            return self.rows
        if self.mode == "exact":
            return None if got == self.rows else self.rows
        if self.mode == "multiset":
            return None if sorted(got) == sorted(self.rows) else self.rows
        if self.mode == "some":
            pool = Counter(self.rows)
            fits = len(got) == self.size and not Counter(got) - pool
            return None if fits else f"{self.size} of {self.rows}"
        at = 0
        for block in self.rows:
            part = got[at:at + len(block)]
            at += len(part)
            if Counter(part) - Counter(block) or (len(part) < len(block) and at < self.size):
                return self.rows
        return None if at == len(got) == min(self.size, sum(map(len, self.rows))) else self.rows


def literal(rng):
    return rng.choice(LITERALS)


class Builder:
    """Builds one random pattern with its conditions, as SQL text and as a
    model (pattern plus Python tests)."""

    def __init__(self, rng, graph):
        self.rng = rng
        self.graph = graph

    def start(self):
        rng = self.rng
        r = rng.random()
        if r < 0.62:
            label = rng.choice(LABELS)
            props, tests = self.props("a")
            return f"(a:{label}{props})", Start("a", label=label), tests
        if r < 0.8:
            key = rng.choice(list(self.graph.docs) + ["b", "missing/1"])
            # A quoted start binds the variable named by its key text.
            return f"('{key}')", Start(key, key=key), []
        if r < 0.9:
            return "(a)", Start("a", key="a"), []
        props, tests = self.props("__anon_start")
        return f"({props.strip()})", Start("__anon_start" if props else None), tests

    def props(self, var):
        if self.rng.random() > 0.2:
            return "", []
        lit, value = literal(self.rng)
        member = self.rng.choice(["m", "n"])
        return f" {{{member}: {lit}}}", [lambda b, v=var, m=member, x=value: apply("=", b.member(v, m), x)]

    def hops(self, start_var, n):
        rng = self.rng
        sql, hops, tests = "", [], []
        names = list(NODE_VARS)
        rng.shuffle(names)
        for i in range(n):
            typ = rng.choice(TYPES + [None])
            reverse = rng.random() < 0.3
            lo, hi, bounds = 1, 1, ""
            if rng.random() < 0.3:
                lo, hi = rng.choice([(1, 2), (2, 2), (0, 2), (1, 3), (2, 3)])
                bounds = f"*{lo}..{hi}"
            if rng.random() < 0.05 and start_var in ("a", "b", "c"):
                var = start_var  # named again: refused
            elif rng.random() < 0.04 and i > 0:
                var = hops[-1].var
            else:
                var = names[i]
            label = rng.choice(LABELS) if rng.random() < 0.4 else None
            anon = rng.random() < 0.1 and i + 1 < n
            if anon:
                var = f"__anon_hop{i}"
            props, ptests = self.props(var)
            inner = f"{':' + typ if typ else ''}{bounds}"
            node = f"({'' if anon else var}{':' + label if label else ''}{props})"
            sql += (f"<-[{inner}]-" if reverse else f"-[{inner}]->") + node
            hops.append(Hop(var, typ, reverse, lo, hi, label))
            tests += ptests
        return sql, hops, tests

    def where(self, pattern, ops=OPS):
        """WHERE tests on the start and the hop variables, and `_key` tests."""
        rng = self.rng
        variables = [h.var for h in pattern.hops if not h.var.startswith("__")]
        if pattern.start.var in ("a",):
            variables.append("a")
        parts, tests = [], []
        for _ in range(rng.choice([0, 0, 1, 1, 2])):
            if not variables:
                break
            var = rng.choice(variables)
            if rng.random() < 0.3:
                key = rng.choice(["z", "y", "k1", "b", "other"] + [d["_key"] for d in self.graph.docs.values()][:4])
                parts.append(f"{var}._key = '{key}'")
                if var == pattern.start.var and pattern.pin is None:
                    pattern.pin = key
                elif var == pattern.start.var:
                    if pattern.pin != key:
                        tests.append(lambda b: False)  # two pins naming different nodes
                else:
                    tests.append(lambda b, v=var, k=key: apply("=", b.member(v, "_key"), k))
                continue
            member = rng.choice(["m", "n", "i"])
            op = rng.choice(ops)
            lit, value = literal(rng)
            if member == "i":
                value = float(rng.randrange(0, 16))
                lit = str(int(value))
            parts.append(f"{var}.{member} {op} {lit}")
            tests.append(lambda b, v=var, m=member, o=op, x=value: apply(o, b.member(v, m), x))
        return parts, tests

    def pattern(self, n_hops=None, ops=OPS):
        """(pattern SQL, WHERE parts, Pattern, tests, error or None)."""
        start_sql, start, tests = self.start()
        n = n_hops if n_hops is not None else self.rng.choice([1, 1, 2, 2, 3])
        hops_sql, hops, hop_tests = self.hops(start.var, n)
        pattern = Pattern(start, hops)
        names = ([start.var] if start.var else []) + [h.var for h in hops]
        error = None
        for i, name in enumerate(names):
            if name in names[:i]:
                error = BOUND_TWICE.format(name)
                break
        where, where_tests = self.where(pattern, ops)
        return start_sql + hops_sql, where, pattern, tests + hop_tests + where_tests, error


# ---- Statement semantics ----------------------------------------------------

def sort_rows(rows, keys, descending):
    """Stable sort of (row, order value) pairs."""
    return sorted(rows, key=lambda r: order_key(keys(r)), reverse=descending)


def distinct_rows(rows):
    seen, out = set(), []
    for r in rows:
        t = text(r[0])
        if t not in seen:
            seen.add(t)
            out.append(r)
    return out


def agg_value(kind, values):
    """A graph aggregate over per-path operands (numbers; others count as 0)."""
    if kind == "COUNT":
        return len(values)
    nums = [number_or_zero(v) for v in values]
    if kind == "SUM":
        return sum(nums, 0.0) + 0.0
    if not nums:
        return None
    if kind == "AVG":
        return (sum(nums, 0.0) + 0.0) / len(nums)
    return (min(nums) if kind == "MIN" else max(nums)) + 0.0


def order_limit(order_by, desc, limit, ascending=""):
    """The ORDER BY and LIMIT clauses, each when given."""
    out = f" ORDER BY {order_by}{' DESC' if desc else ascending}" if order_by else ""
    return out + (f" LIMIT {limit}" if limit is not None else "")


def finish(sql, rows, ordered, sort, desc, limit, ambiguous=False):
    """The statement of `rows` ((row, order value) in path order) ordered
    when `sort`, then cut to `limit`. `ordered`: whether the path order is
    defined; `ambiguous`: whether an equal row of another path (DISTINCT)
    may stand in with another order value."""
    if sort:
        rows = sort_rows(rows, lambda r: r[1], desc)
    texts = [text(r) for r, _ in rows]
    cut = texts if limit is None else texts[:limit]
    if ordered:
        return Stmt(sql, cut)
    if not sort or ambiguous:
        if limit is None:
            return Stmt(sql, texts, mode="multiset")
        return Stmt(sql, texts, mode="some", size=min(limit, len(texts)))
    blocks = []
    for (row, value), t in zip(rows, texts):
        if blocks and order_key(value) == order_key(blocks[-1][0]):
            blocks[-1][1].append(t)
        else:
            blocks.append((value, [t]))
    return Stmt(sql, [b for _, b in blocks], mode="blocks", size=len(texts) if limit is None else limit)


class Workload:
    """A random graph and random statements over it."""

    def __init__(self, seed, statements=60, only_with=False):
        self.rng = random.Random(seed)
        self.writes, self.edges = random_graph(self.rng)
        self.statements = statements
        self.only_with = only_with

    def load(self, db, churn=False):
        """Writes the graph. With `churn`, then a transaction that fails at
        COMMIT after removing nodes and edges and linking new ones (all of
        it undone), and the removal of some nodes (their edges go with them)
        that are then written again with their edges: the same graph, the
        database's nodes moved and the lists of the rewritten nodes' edges
        in a new order."""
        for key, doc in self.writes:
            db.put(key, json.dumps(doc))
        for src, typ, dst in self.edges:
            db.link(src, dst, typ)
        keys = list(dict.fromkeys(k for k, _ in self.writes))
        # Member order: a put of an existing key moves it to the end.
        order = []
        for k, _ in self.writes:
            if k in order:
                order.remove(k)
            order.append(k)
        edges = self.edges
        if churn:
            order, edges = self._churn(db, order)
        self.order, self.graph_edges = order, edges
        self.graph = Graph.from_db(db, order, edges)
        return keys

    def rewrite(self, db):
        """Member writes between statements, after load: members turned
        into text and into numbers in place, members removed (the node
        moves to its collection's end), and writes undone by ROLLBACK and
        by a COMMIT that fails, each after a statement read the changed
        members inside the transaction."""
        rng = random.Random(self.rng.random())
        peek = f"SELECT a.i AS i, a.m AS m, a.n AS n FROM MATCH (a)-[:{rng.choice(TYPES)}]->(b)"
        for label in rng.sample(LABELS, 2):
            member = rng.choice(["m", "n"])
            value = rng.choice(["'now text'", "5", "-2.5", "NULL"])
            db.execute(f"UPDATE {label} SET {member} = {value} WHERE i < {rng.randrange(4, 14)}")
        for key in rng.sample(self.order, max(1, len(self.order) // 5)):
            text_ = db.get(key)
            if text_ is None:
                continue
            doc = json.loads(text_)
            doc.pop(rng.choice(["m", "n"]), None)
            db.put(key, json.dumps(doc))
            self.order.remove(key)
            self.order.append(key)
        db.execute("BEGIN")
        db.execute(f"UPDATE {rng.choice(LABELS)} SET m = 'undone', n = 99")
        db.query(peek)
        db.execute("ROLLBACK")
        db.execute("BEGIN")
        db.execute(f"UPDATE {rng.choice(LABELS)} SET n = 'undone'")
        db.query(peek)
        db.execute("CREATE TABLE rewritten (n INTEGER)")
        db.execute("INSERT INTO rewritten (_key, n) VALUES ('x', 'not a number')")
        try:
            db.execute("COMMIT")
        except OSError:
            pass
        else:
            raise AssertionError("the rewrite's transaction committed")
        self.graph = Graph.from_db(db, self.order, self.graph_edges)

    def _churn(self, db, order):
        """The member order and the edges in link order after load's churn."""
        rng = random.Random(self.rng.random())
        a, b = rng.choice(self.edges), rng.choice(self.edges)
        db.execute("BEGIN")
        for sql in (f"DELETE FROM {rng.choice(LABELS)} WHERE i >= {rng.randrange(8)}",
                    f"DELETE ('{a[0]}')-[:{a[1]}]->('{a[2]}')",
                    f"INSERT ('{b[2]}')-[:{b[1]}]->('{b[0]}')",
                    "CREATE TABLE churned (n INTEGER)",
                    "INSERT INTO churned (_key, n) VALUES ('x', 1), ('y', 'not a number')"):
            db.execute(sql)
        try:
            db.execute("COMMIT")
        except OSError:
            pass
        else:
            raise AssertionError("the churn's transaction committed")
        docs = dict(self.writes)
        gone = rng.sample(order, max(1, len(order) // 4))
        for key in gone:
            db.remove(key)
        for key in gone:
            db.put(key, json.dumps(docs[key]))
        moved = set(gone)
        touched = [e for e in self.edges if e[0] in moved or e[2] in moved]
        for src, typ, dst in touched:
            db.link(src, dst, typ)
        kept = [e for e in self.edges if e[0] not in moved and e[2] not in moved]
        return [k for k in order if k not in moved] + gone, kept + touched

    def cases(self):
        rng = random.Random(self.rng.random())
        makers = [self.rows_case] * 4 + [self.count_case, self.aggregate_case, self.group_case,
                                          self.group_case, self.with_case, self.union_case, self.multi_from_case]
        if self.only_with:
            makers = [self.with_case]
        return [rng.choice(makers)(Builder(rng, self.graph), rng) for _ in range(self.statements)]

    def check(self, db):
        """Every disagreement as a text (sql, want, got)."""
        failures = []
        for case in self.cases():
            try:
                got = [h.payload for h in db.query(case.sql)]
            except OSError as e:
                got = f"error: {e}"
            want = case.mismatch(got)
            if want is not None:
                failures.append(f"{case.sql}\n  want {want}\n  got  {got}")
        return failures

    # ---- Statement kinds ----

    def matched(self, b, ops=OPS):
        """(pattern SQL, WHERE SQL, bindings or None, error, ordered)."""
        sql, where, pattern, tests, error = b.pattern(ops=ops)
        where_sql = f" WHERE {' AND '.join(where)}" if where else ""
        if error:
            return sql, where_sql, pattern, None, error, True
        found = self.graph.bindings(pattern, tests)
        # Every node as the start: their order is not the member order.
        ordered = pattern.start.label is not None or pattern.start.key is not None or pattern.pin is not None
        return sql, where_sql, pattern, found, None, ordered

    def items(self, rng, pattern, n):
        """Random `v.m AS xi` items over the bound variables."""
        variables = [v for v in ([pattern.start.var] + [h.var for h in pattern.hops])
                     if v and v.isidentifier() and not v.startswith("__")]
        if not variables:
            return []
        out = []
        for i in range(n):
            var = rng.choice(variables)
            member = rng.choice(["m", "n", "_key", "i", "m"])
            out.append((f"x{i}", var, member))
        return out

    def rows_case(self, b, rng):
        sql, where_sql, pattern, found, error, ordered = self.matched(b)
        items = self.items(rng, pattern, rng.choice([1, 2, 3]))
        if not items:
            items = [("x0", None, None)]
        distinct = rng.random() < 0.2
        order = None
        if rng.random() < 0.4:
            if rng.random() < 0.5:
                alias, var, member = rng.choice(items)
                order = (alias, var, member) if var else None
            else:
                it = self.items(rng, pattern, 1)
                order = (f"{it[0][1]}.{it[0][2]}", it[0][1], it[0][2]) if it else None
        desc = rng.random() < 0.5
        limit = rng.choice([None, None, 0, 1, 3, 7])
        select = ", ".join(f"{v}.{m} AS {a}" if v else "COUNT(*) AS x0" for a, v, m in items)
        text_ = f"SELECT {'DISTINCT ' if distinct else ''}{select} FROM MATCH {sql}{where_sql}" + \
            order_limit(order and order[0], desc, limit, rng.choice(["", " ASC"]))
        if error:
            return Stmt(text_, error=error)
        if items[0][1] is None:  # COUNT(*) alone
            return Stmt(text_, [text({"x0": len(found)})] if limit != 0 else [])
        rows = []
        for bd in found:
            row = {a: (None if bd.member(v, m) is MISSING else bd.member(v, m)) for a, v, m in items}
            rows.append((row, bd.member(order[1], order[2]) if order else None))
        if distinct:
            rows = distinct_rows(rows)
        return finish(text_, rows, ordered, order is not None, desc, limit, ambiguous=distinct)

    def count_case(self, b, rng):
        sql, where_sql, pattern, found, error, _ = self.matched(b)
        text_ = f"SELECT COUNT(*) AS n FROM MATCH {sql}{where_sql}"
        if error:
            return Stmt(text_, error=error)
        return Stmt(text_, [text({"n": len(found)})])

    def aggregate_case(self, b, rng):
        sql, where_sql, pattern, found, error, _ = self.matched(b)
        items = self.items(rng, pattern, rng.choice([1, 2, 3]))
        parts, model = ["COUNT(*) AS n"], []
        for alias, var, member in items:
            kind = rng.choice(["SUM", "AVG", "MIN", "MAX", "CD"])
            if kind == "CD":
                parts.append(f"COUNT(DISTINCT {var}.{member}) AS {alias}")
            else:
                parts.append(f"{kind}({var}.{member}) AS {alias}")
            model.append((alias, kind, var, member))
        limit = rng.choice([None, None, 0, 2])
        text_ = f"SELECT {', '.join(parts)} FROM MATCH {sql}{where_sql}" + (f" LIMIT {limit}" if limit is not None
                                                                            else "")
        if error:
            return Stmt(text_, error=error)
        row = {"n": len(found)}
        for alias, kind, var, member in model:
            values = [bd.member(var, member) for bd in found]
            if kind == "CD":
                row[alias] = len({text(v) for v in values if v is not MISSING})
            else:
                row[alias] = agg_value(kind, values)
        return Stmt(text_, [text(row)] if limit != 0 else [])

    def group_case(self, b, rng):
        sql, where_sql, pattern, found, error, ordered = self.matched(b)
        keys = self.items(rng, pattern, rng.choice([1, 1, 2]))
        if not keys:
            return self.count_case(b, rng)
        keys = list({(v, m): (a, v, m) for a, v, m in keys}.values())
        aggs = []
        for i, (_, var, member) in enumerate(self.items(rng, pattern, rng.choice([0, 1, 2]))):
            aggs.append((f"y{i}", rng.choice(["SUM", "MIN", "MAX", "AVG", "CD"]), var, member))
        parts = [f"{v}.{m} AS {a}" for a, v, m in keys] + ["COUNT(*) AS n"]
        parts += [f"COUNT(DISTINCT {v}.{m}) AS {a}" if k == "CD" else f"{k}({v}.{m}) AS {a}"
                  for a, k, v, m in aggs]
        order = None
        if rng.random() < 0.5:
            order = rng.choice([(a, a) for a, _, _ in keys] + [("n", "n")])
        desc = rng.random() < 0.5
        limit = rng.choice([None, None, 1, 3])
        text_ = (f"SELECT {', '.join(parts)} FROM MATCH {sql}{where_sql} GROUP BY "
                 f"{', '.join(f'{v}.{m}' for _, v, m in keys)}" + order_limit(order and order[0], desc, limit))
        if error:
            return Stmt(text_, error=error)
        groups = {}
        for bd in found:
            values = [bd.member(v, m) for _, v, m in keys]
            groups.setdefault("\0".join(text(v) for v in values), (values, []))[1].append(bd)
        rows = []
        for values, members in groups.values():
            row = {a: (None if v is MISSING else v) for (a, _, _), v in zip(keys, values)}
            row["n"] = len(members)
            for alias, kind, var, member in aggs:
                vals = [bd.member(var, member) for bd in members]
                row[alias] = (len({text(v) for v in vals if v is not MISSING}) if kind == "CD"
                              else agg_value(kind, vals))
            rows.append((row, row[order[1]] if order else None))
        return finish(text_, rows, ordered, order is not None, desc, limit)

    def with_case(self, b, rng):
        sql, where_sql, pattern, found, error, _ = self.matched(b)
        carried = [h.var for h in pattern.hops if h.var in NODE_VARS]
        if error or not carried:
            return self.rows_case(b, rng)
        x = rng.choice(carried)
        count = rng.random() < 0.5
        typ = rng.choice(TYPES + [None])
        reverse = rng.random() < 0.3
        inner = f":{typ}" if typ else ""
        hop_sql = f"<-[{inner}]-(e)" if reverse else f"-[{inner}]->(e)"
        stage_where, stage_tests = "", []
        if rng.random() < 0.4:
            member, op = rng.choice(["m", "n"]), rng.choice(OPS)
            lit, value = literal(rng)
            stage_where = f" WHERE e.{member} {op} {lit}"
            stage_tests.append(lambda bd, m=member, o=op, v=value: apply(o, bd.member("e", m), v))
        member = rng.choice(["m", "n", "i"])
        order = rng.choice([None, None, "em", f"e.{member}", "e.n"])
        desc = rng.random() < 0.5
        limit = rng.choice([None, None, 2]) if order else None
        # The carried node's own member: a typed one, or its `_key`.
        x_member = rng.choice(["i", "i", "_key"])
        text_ = (f"SELECT {x}.{x_member} AS xi, e.{member} AS em{', n' if count else ''} FROM MATCH {sql}{where_sql} "
                 f"WITH {x}{', COUNT(*) AS n' if count else ''} MATCH ({x}){hop_sql}{stage_where}"
                 + order_limit(order, desc, limit))
        # The carried nodes: one row per path, or one per node with its count.
        carried_rows = []
        if count:
            per = {}
            for bd in found:
                per[bd.key(x)] = per.get(bd.key(x), 0) + 1
            carried_rows = list(per.items())
        else:
            carried_rows = [(bd.key(x), None) for bd in found]
        rows = []
        stage = Pattern(Start("__x", key=None), [Hop("e", typ, reverse)])
        for node, n in carried_rows:
            for bd in self.stage_paths(stage, node, stage_tests):
                row = {"xi": self.graph.docs[node].get(x_member), "em": bd.member("e", member)}
                row["em"] = None if row["em"] is MISSING else row["em"]
                if count:
                    row["n"] = n
                rows.append((row, bd.member("e", "n" if order == "e.n" else member)))
        return finish(text_, rows, False, order is not None, desc, limit)

    def stage_paths(self, stage, node, tests):
        return [bd for bd in (Binding(self.graph, stage, p) for p in self.graph.paths(stage, starts=[node]))
                if all(t(bd) for t in tests)]

    def union_case(self, b, rng):
        first = self.rows_case(b, rng)
        second = self.rows_case(Builder(rng, self.graph), rng)
        if any(" ORDER BY " in c.sql or " LIMIT " in c.sql or c.mode not in ("exact", "multiset")
               for c in (first, second)):
            return first
        sql = f"{first.sql} UNION {second.sql}"
        if first.error or second.error:
            return Stmt(sql, error=first.error or second.error)
        seen, rows = set(), []
        for r in first.rows + second.rows:
            if r not in seen:
                seen.add(r)
                rows.append(r)
        exact = first.mode == second.mode == "exact"
        return Stmt(sql, rows, mode="exact" if exact else "multiset")

    def multi_from_case(self, b, rng):
        """A MATCH source with its own WHERE (`=` tests only) joined with a
        collection, listed before or after it, and a WHERE on the collection
        after the last source: the pattern's paths crossed with the members
        that pass, the first source outermost."""
        sql, where_sql, pattern, found, error, ordered = self.matched(b, ops=["="])
        items = self.items(rng, pattern, rng.choice([1, 2]))
        coll = rng.choice(LABELS)
        members = self.graph.members(coll)
        coll_test = None
        if rng.random() < 0.5:
            member = rng.choice(["m", "n", "i"])
            lit, value = literal(rng)
            if member == "i":
                value = float(rng.randrange(0, 16))
                lit = str(int(value))
            coll_test = f"x.{member} = {lit}"
            members = [k for k in members
                       if apply("=", self.graph.docs[k].get(member, MISSING), value)]
        match_first = rng.random() < 0.6
        if not match_first and coll_test:
            coll_test = None  # a WHERE after a MATCH source written last is the pattern's
            members = self.graph.members(coll)
        limit = rng.choice([None, None, 0, 3])
        select = ", ".join([f"{v}.{m} AS {a}" for a, v, m in items] + ["x._key AS xk", "x.i AS xi"])
        match = f"MATCH {sql}{where_sql}"
        sources = f"{match}, {coll} AS x" if match_first else f"{coll} AS x, {match}"
        text_ = f"SELECT {select} FROM {sources}" + (f" WHERE {coll_test}" if coll_test else "") + \
            order_limit(None, False, limit)
        if error:
            return Stmt(text_, error=error)

        def row(bd, k):
            out = {a: (None if bd.member(v, m) is MISSING else bd.member(v, m)) for a, v, m in items}
            doc = self.graph.docs[k]
            out.update(xk=doc.get("_key"), xi=doc.get("i"))
            return (out, None)

        pairs = [(bd, k) for bd in found for k in members] if match_first else \
            [(bd, k) for k in members for bd in found]
        return finish(text_, [row(bd, k) for bd, k in pairs], ordered, False, False, limit)
