"""One question, several writings: random statements on the random graphs of
match_random.py, each rewritten in ways that must not change its rows, and
the graph forms also answered by the path enumerator of graph_model.py.

Rewrite kinds (a pair is one statement and one rewriting of it):
  and_order     the AND terms of each WHERE permuted (graph, multi-source,
                WITH stage and plain WHEREs);
  source_order  the sources of a multi-source FROM reordered, each test
                placed where that order allows it;
  cond_move     tests moved between a MATCH source's own WHERE and the
                WHERE after the last source, and between a node's property
                map and the WHERE;
  with_split    a single MATCH split into WITH stages that carry its
                variables, each test in a stage that binds what it reads;
  quoting       names written as quoted texts where the grammar takes them
                (variables of patterns, labels, edge types, members,
                aliases);
  model         the graph statement against the enumerator (rows as a
                multiset);
  vector_and    VECTOR_NEAR AND-ed with other tests in either order,
                against numpy's exact nearest rows;
  keyword_names collections named by keywords, bare and quoted, against
                the same documents under a plain name.

The last two bring data of their own (a vector collection, keyword
collections); `forms` leaves either out.

    w = Workload(seed)
    w.load(db)
    tally = Tally()
    w.check(db, tally)   # tally.pairs, tally.failures per kind
"""
import itertools
import json
import random
from collections import Counter, defaultdict
from dataclasses import dataclass, field
from typing import Optional

from graph_model import MISSING, Graph, Hop, Pattern, Start, apply, order_key
from match_random import LABELS, LITERALS, TYPES, random_graph

KINDS = ("and_order", "source_order", "cond_move", "with_split", "quoting", "model", "vector_and", "keyword_names")
# Families with data of their own.
EXTRA_FORMS = ("vector_and", "keyword_names")
OPS = ["=", "!=", "<>", "<", ">", "<=", ">="]
EDGE_WEIGHTS = [1, 2, 3, 2.5, "x", None]
KEYWORD_NAMES = ["order", "count", "end", "key"]


# ---- Results ------------------------------------------------------------------

class Tally:
    """Pairs compared and disagreements, per rewrite kind."""

    def __init__(self, keep=20):
        self.pairs = Counter()
        self.failed = Counter()
        self.answered = Counter()  # pairs whose first answer holds a row
        self.failures = []
        self.keep = keep

    def add(self, kind, ok, detail, rows=None):
        self.pairs[kind] += 1
        if isinstance(rows, list) and rows:
            self.answered[kind] += 1
        if not ok:
            self.failed[kind] += 1
            if len(self.failures) < self.keep:
                self.failures.append(f"[{kind}] {detail}")

    def merge(self, other):
        self.pairs.update(other.pairs)
        self.failed.update(other.failed)
        self.answered.update(other.answered)
        self.failures.extend(other.failures[:max(0, self.keep - len(self.failures))])

    def summary(self):
        """Per kind: (pairs, disagreements, pairs whose first answer holds rows)."""
        return {k: (self.pairs[k], self.failed[k], self.answered[k]) for k in KINDS if self.pairs[k]}


def run(db, sql):
    """The rows as canonical JSON texts, or the error text."""
    try:
        return [json.dumps(json.loads(h.payload), sort_keys=True) for h in db.query(sql)]
    except OSError as e:
        return f"error: {e}"


def same(mode, a, b, key=None):
    """Whether two answers agree under `mode`: exact (same rows in order), multiset (any order), or ordered
    (the same rows, and the same sequence of the order column `key`, whose ties may come in any order)."""
    if isinstance(a, str) or isinstance(b, str):
        # Both refused for the same reason; the value named may be another term's.
        return isinstance(a, str) and isinstance(b, str) and a.split(", got ")[0] == b.split(", got ")[0]
    if mode == "exact":
        return a == b
    if sorted(a) != sorted(b):
        return False
    if mode == "ordered":
        ka = [order_key(json.loads(r).get(key, MISSING)) for r in a]
        kb = [order_key(json.loads(r).get(key, MISSING)) for r in b]
        return ka == kb
    return True


# ---- Names, tests, patterns ------------------------------------------------------

class Names:
    """How names are written: bare, or (quoting) as quoted texts where the grammar reads a quoted name."""

    def __init__(self, rng=None):
        self.rng = rng

    def __call__(self, name):
        if self.rng is None or self.rng.random() < 0.25:
            return name
        q = '"' if self.rng.random() < 0.7 else "'"
        return f"{q}{name}{q}"


BARE = Names()


@dataclass
class Test:
    """`var.member op literal`, or (prop) a property-map entry `{member: literal}` of var's node."""
    var: str
    member: str
    op: str
    lit: str
    value: object
    prop: bool = False

    def sql(self, q=BARE):
        return f"{q(self.var)}.{q(self.member)} {self.op} {self.lit}"

    def holds(self, v):
        return apply(self.op, v, self.value)


@dataclass
class PHop:
    """A hop of a generated pattern: to node `var` over edges of `type`, with an edge variable."""
    var: str
    type: Optional[str]
    reverse: bool = False
    lo: int = 1
    hi: int = 1
    edge: Optional[str] = None
    label: Optional[str] = None

    def sql(self, props, q=BARE):
        inner = (q(self.edge) if self.edge else "") + (f":{q(self.type)}" if self.type else "")
        if self.hi > 1 or self.lo != 1:
            inner += f"*{self.lo}..{self.hi}"
        node = f"({q(self.var)}{':' + q(self.label) if self.label else ''}{props_sql(props, q)})"
        return (f"<-[{inner}]-" if self.reverse else f"-[{inner}]->") + node


def props_sql(props, q=BARE):
    if not props:
        return ""
    return " {" + ", ".join(f"{q(t.member)}: {t.lit}" for t in props) + "}"


@dataclass
class PStart:
    var: Optional[str]
    label: Optional[str] = None
    key: Optional[str] = None  # a quoted key start ('key'): binds the key text

    def sql(self, props, q=BARE):
        if self.key is not None:
            return f"('{self.key}')"
        if self.var is None:
            return f"({props_sql(props, q).strip()})"
        return f"({q(self.var)}{':' + q(self.label) if self.label else ''}{props_sql(props, q)})"


@dataclass
class PPattern:
    start: PStart
    hops: list
    tests: list = field(default_factory=list)  # Test, props included

    def node_vars(self):
        out = [self.start.var] if self.start.var and self.start.key is None else []
        return out + [h.var for h in self.hops]

    def edge_vars(self):
        return [h.edge for h in self.hops if h.edge]

    def binds(self, var):
        return var in self.node_vars() or var in self.edge_vars() or var == self.start.key

    def sql(self, q=BARE, props=True, hops=None):
        """The pattern text; with `props`, the tests marked prop as property maps."""
        hops = self.hops if hops is None else hops
        by_var = defaultdict(list)
        if props:
            for t in self.tests:
                if t.prop:
                    by_var[t.var].append(t)
        out = self.start.sql(by_var.get(self.start.var, []), q)
        for h in hops:
            out += h.sql(by_var.get(h.var, []), q)
        return out

    def where_tests(self, props=True):
        return [t for t in self.tests if not (props and t.prop)]

    def model(self):
        start = Start(self.start.var, label=self.start.label, key=self.start.key)
        if self.start.key is not None:
            start = Start(self.start.key, key=self.start.key)
        return Pattern(start, [Hop(h.var, h.type, h.reverse, h.lo, h.hi, h.label, h.edge) for h in self.hops])


AGGREGATES = ["SUM", "MIN", "MAX", "AVG"]


def number_or_zero(v):
    return float(v) if isinstance(v, (int, float)) and not isinstance(v, bool) else 0.0


def aggregate(f, values):
    nums = [number_or_zero(v) for v in values]
    if f == "SUM":
        return sum(nums, 0.0) + 0.0
    if not nums:
        return None
    if f == "AVG":
        return (sum(nums, 0.0) + 0.0) / len(nums)
    return (min(nums) if f == "MIN" else max(nums)) + 0.0


@dataclass
class Shape:
    """The select part of a graph statement: rows (v.m items, DISTINCT, ORDER BY an item or a member, LIMIT),
    one aggregate row (COUNT(*) and aggregates of the items), or groups (the first item the key, COUNT(*)
    and aggregates of the others, ORDER BY the key or the count, LIMIT)."""
    kind: str
    items: list  # (alias, var, member)
    distinct: bool
    order: Optional[str]
    desc: bool
    limit: Optional[int]

    def aggs(self):
        rest = self.items[1:] if self.kind == "group" else self.items
        return [(a, v, m, f) for (a, v, m), f in zip(rest, itertools.cycle(AGGREGATES))]

    def reads(self):
        out = [(v, m) for _, v, m in self.items]
        if self.order and "." in self.order:
            out.append(tuple(self.order.split(".")))
        return out

    def sql(self, body, q=BARE, lim=None):
        if self.kind == "rows":
            sel = ("DISTINCT " if self.distinct else "") + ", ".join(f"{v}.{q(m)} AS {q(a)}" for a, v, m in self.items)
        else:
            sel = ", ".join(([f"{self.items[0][1]}.{q(self.items[0][2])} AS {q('g')}"] if self.kind == "group"
                             else []) + [f"COUNT(*) AS {q('n')}"] +
                            [f"{f}({v}.{q(m)}) AS {q(a)}" for a, v, m, f in self.aggs()])
        tail = f" GROUP BY {self.items[0][1]}.{q(self.items[0][2])}" if self.kind == "group" else ""
        if self.order:
            key = self.order if "." in self.order else q(self.order)
            tail += f" ORDER BY {key}{' DESC' if self.desc else ''}"
        tail += f" LIMIT {lim}" if lim is not None else ""
        return f"SELECT {sel} FROM {body}{tail}"

    def mode(self):
        """How two writings' rows compare when their order may differ."""
        if self.kind == "agg":
            return "exact"
        return "ordered" if self.order and "." not in self.order else "multiset"

    def model(self, bindings):
        """The rows (canonical texts, without LIMIT) of `bindings`: per path, (var, member) -> value shown."""
        def row_text(row):
            return json.dumps(row, sort_keys=True)
        if self.kind == "agg":
            row = {"n": len(bindings)}
            for a, v, m, f in self.aggs():
                row[a] = aggregate(f, [b[(v, m)] for b in bindings])
            return [row_text(row)]
        if self.kind == "group":
            _, gv, gm = self.items[0]
            groups = {}
            for b in bindings:
                groups.setdefault(json.dumps(b[(gv, gm)], sort_keys=True), []).append(b)
            rows = []
            for members in groups.values():
                row = {"g": members[0][(gv, gm)], "n": len(members)}
                for a, v, m, f in self.aggs():
                    row[a] = aggregate(f, [b[(v, m)] for b in members])
                rows.append(row)
        else:
            rows = [{a: b[(v, m)] for a, v, m in self.items} for b in bindings]
            if self.distinct:
                rows = list({row_text(r): r for r in reversed(rows)}.values())
        if self.order and "." not in self.order:
            rows = sorted(rows, key=lambda r: order_key(r[self.order]), reverse=self.desc)
        return [row_text(r) for r in rows]


def where_sql(tests, q=BARE):
    return " WHERE " + " AND ".join(t.sql(q) for t in tests) if tests else ""


def permuted(rng, tests):
    tests = list(tests)
    rng.shuffle(tests)
    return tests


def literal(rng):
    return rng.choice(LITERALS)


def sql_literal(v):
    """The SQL text of a scalar member value; None for arrays, objects and texts with a quote."""
    if v is None:
        return "NULL"
    if isinstance(v, bool):
        return "TRUE" if v else "FALSE"
    if isinstance(v, (int, float)):
        return repr(float(v)) if v == v else None
    if isinstance(v, str) and "'" not in v:
        return f"'{v}'"
    return None


# ---- The workload ---------------------------------------------------------------

class Workload:
    """A random graph (match_random.random_graph, with attributes on some edges and, for the extra forms, a
    vector collection and collections named by keywords) and random questions with their rewritings."""

    def __init__(self, seed, statements=40, forms=EXTRA_FORMS):
        self.seed = seed
        self.rng = random.Random(seed)
        self.writes, edges = random_graph(self.rng)
        self.edges = [(src, typ, dst, self.edge_attrs()) for src, typ, dst in edges]
        self.statements = statements
        self.forms = set(forms)
        self.vectors = []
        if "vector_and" in self.forms:
            for i in range(self.rng.choice([8, 20, 40])):
                vec = [round(self.rng.uniform(-1, 1), 3) for _ in range(3)]
                if all(abs(x) < 1e-3 for x in vec):
                    vec[0] = 0.5
                self.vectors.append((f"k{i}", self.rng.choice([0, 1]), i, vec))
        # The first documents again under a plain name and under keywords, linked alike. Fixed here, as the
        # workload may be loaded into several databases.
        self.mirrored, self.mirrored_edges = [], []
        if "keyword_names" in self.forms:
            def mirror(coll, key):
                return f"{coll}/{key.replace('/', '_')}"
            for coll in ["plain"] + KEYWORD_NAMES:
                for key, doc in self.writes[:8]:
                    mirrored = {k: v for k, v in doc.items() if k in ("m", "n", "i")}
                    mirrored["_collection"] = coll
                    self.mirrored.append((mirror(coll, key), mirrored))
            for i, (key, _) in enumerate(self.writes[:8]):
                other = self.writes[(i + 3) % 8][0]
                for coll in ["plain"] + KEYWORD_NAMES:
                    self.mirrored_edges.append((mirror(coll, key), "f", mirror(coll, other)))

    def edge_attrs(self):
        if self.rng.random() < 0.4:
            return None
        w = self.rng.choice(EDGE_WEIGHTS)
        return {"w": w} if self.rng.random() < 0.9 else {}

    def load(self, db):
        for key, doc in self.writes:
            db.put(key, json.dumps(doc))
        for src, typ, dst, attrs in self.edges:
            if attrs is None:
                db.link(src, dst, typ)
            else:
                db.link_meta(src, dst, typ, json.dumps(attrs))
        if self.vectors:
            rows = ", ".join(f"('{k}', {c}, {i}, {vec})" for k, c, i, vec in self.vectors)
            db.execute(f"INSERT INTO vv (_key, c, i, e) VALUES {rows}")
        for key, doc in self.mirrored:
            db.put(key, json.dumps(doc))
        for src, typ, dst in self.mirrored_edges:
            db.link(src, dst, typ)
        self.reload(db)

    def reload(self, db):
        """The model of what `db` stores (its documents as stored, the edges in link order)."""
        order = []
        for k, _ in self.writes + self.mirrored:
            if k in order:
                order.remove(k)
            order.append(k)
        edges = [(s, t, d) for s, t, d, _ in self.edges] + self.mirrored_edges
        self.graph = Graph.from_db(db, order, edges)
        self.attrs = [a or {} for _, _, _, a in self.edges] + [{} for _ in self.mirrored_edges]

    # ---- Statement pieces ----

    def test_on(self, rng, var, edge=False, ranged=False):
        """A random test of a node (members m, n, i, _key) or an edge variable (w, or _depth of a range)."""
        if edge:
            if ranged:
                d = rng.choice([1, 2, 3])
                return Test(var, "_depth", rng.choice(["=", ">=", "<"]), str(d), d)
            lit, value = rng.choice([("1", 1.0), ("2", 2.0), ("2.5", 2.5), ("'x'", "x"), ("NULL", None)])
            return Test(var, "w", rng.choice(OPS), lit, value)
        member = rng.choice(["m", "n", "i", "m", "_key"])
        if member == "i":
            value = float(rng.randrange(0, 16))
            return Test(var, "i", rng.choice(OPS), str(int(value)), value)
        if member == "_key":
            keys = ["z", "y", "k1", "b", "other"] + [d.get("_key") for d in list(self.graph.docs.values())[:5]]
            k = rng.choice([k for k in keys if isinstance(k, str)])
            return Test(var, "_key", "=", f"'{k}'", k)
        lit, value = literal(rng)
        held = [d[member] for d in self.graph.docs.values() if member in d]
        if held and rng.random() < 0.75:
            # A value some node holds, so that tests keep some paths.
            drawn = rng.choice(held)
            sql = sql_literal(drawn)
            if sql is not None:
                lit, value = sql, drawn
        return Test(var, member, rng.choice(OPS + ["ILIKE"] if isinstance(value, str) else OPS), lit, value)

    def pattern(self, rng, names, n_hops=None):
        """A random pattern over the node names `names` (start first) and edge names r, s, t, ... ."""
        n = n_hops if n_hops is not None else rng.choice([1, 1, 2, 2, 3])
        r = rng.random() if n else 0.0  # a lone node is a labelled start
        if r < 0.75:
            start = PStart(names[0], label=rng.choice(LABELS))
        elif r < 0.85:
            start = PStart(None)
        else:
            # A quoted start binds its key text: not one of the names the pattern gives.
            start = PStart(None, key=rng.choice([k for k in self.graph.docs if k not in "abcdpqov"]))
        hops = []
        for i in range(n):
            lo, hi = (1, 1) if rng.random() < 0.75 else rng.choice([(1, 2), (2, 2), (0, 2), (1, 3)])
            edge = f"{names[0]}e{i}" if rng.random() < 0.45 else None
            hops.append(PHop(names[i + 1], rng.choice(TYPES + [None]), rng.random() < 0.3, lo, hi, edge,
                             rng.choice(LABELS) if rng.random() < 0.2 else None))
        p = PPattern(start, hops)
        for _ in range(rng.choice([0, 1, 1, 2, 2, 3, 4])):
            choices = [(v, False, False) for v in p.node_vars()] + \
                [(h.edge, True, h.hi > 1) for h in hops if h.edge]
            if not choices:
                break
            var, edge, ranged = rng.choice(choices)
            if var == start.var and rng.random() < 0.3 and start.label:
                # a `_key` pin on a labelled start
                k = rng.choice(["z", "y", "k1", "b"] + [d.get("_key") for d in list(self.graph.docs.values())[:6]
                                                     if isinstance(d.get("_key"), str)])
                p.tests.append(Test(var, "_key", "=", f"'{k}'", k))
                continue
            t = self.test_on(rng, var, edge, ranged)
            if not edge and t.op == "=" and t.member in ("m", "n") and rng.random() < 0.4:
                t.prop = True
            p.tests.append(t)
        return p

    def model_bindings(self, p):
        """The enumerator's bindings of a pattern and its tests; None when a test reads what the model does
        not give (the depth of a range)."""
        pat = p.model()
        checks = []
        edge_hop = {h.edge: i for i, h in enumerate(p.hops) if h.edge}
        for t in p.tests:
            if t.var in edge_hop:
                i = edge_hop[t.var]
                if p.hops[i].hi > 1 or p.hops[i].lo != 1:
                    return None
                checks.append(lambda b, t=t, i=i: t.holds(self.attrs[b.path.edges[i]].get(t.member, MISSING)))
            elif t.var == p.start.var and t.member == "_key" and t.op == "=" and not t.prop:
                if pat.pin is None:
                    pat.pin = t.value
                elif pat.pin != t.value:
                    checks.append(lambda b: False)
            else:
                checks.append(lambda b, t=t: t.holds(b.member(t.var, t.member)))
        return self.graph.bindings(pat, checks)

    def value_of(self, b, p, var, member):
        """What the row shows for var.member of a binding (edges: the attribute)."""
        edge_hop = {h.edge: i for i, h in enumerate(p.hops) if h.edge}
        if var in edge_hop:
            hop = p.hops[edge_hop[var]]
            # A range's edge variable holds the trail, not the attributes of an edge.
            ranged = hop.hi > 1 or hop.lo != 1
            v = MISSING if ranged else self.attrs[b.path.edges[edge_hop[var]]].get(member, MISSING)
        else:
            v = b.member(var, member)
        return None if v is MISSING else v

    def items(self, rng, vars_, edge_vars, n):
        out = []
        for i in range(n):
            if edge_vars and rng.random() < 0.25:
                out.append((f"x{i}", rng.choice(edge_vars), "w"))
            else:
                out.append((f"x{i}", rng.choice(vars_), rng.choice(["m", "n", "i", "_key"])))
        return out

    # ---- Families ----

    def check(self, db, tally):
        rng = random.Random(self.rng.random())
        families = [self.single_match] * 4 + [self.multi_source] * 3 + [self.plain_select]
        if "vector_and" in self.forms:
            families.append(self.vector_and)
        if "keyword_names" in self.forms:
            families.append(self.keyword_names)
        for _ in range(self.statements):
            rng.choice(families)(db, rng, tally)

    def compare(self, db, tally, kind, base_sql, base_rows, other_sql, mode, key=None):
        if other_sql == base_sql:
            return  # the rewriting changed nothing: no pair
        got = run(db, other_sql)
        tally.add(kind, same(mode, base_rows, got, key),
                  f"seed {self.seed}\n  {base_sql}\n  -> {base_rows}\n  {other_sql}\n  -> {got}", base_rows)

    def names(self, rng, names):
        """Variable names, now and then a keyword (read as a name) in place of one."""
        names = list(names)
        if rng.random() < 0.15:
            names[rng.randrange(len(names))] = rng.choice(["end", "key", "order", "count", "limit", "with"])
        return names

    def shape(self, rng, named, edges):
        """The select part of a graph statement over the node variables `named` and edge variables `edges`."""
        kind = rng.choices(["rows", "agg", "group"], [0.7, 0.15, 0.15])[0]
        items = self.items(rng, named, edges, rng.choice([1, 2, 3]))
        if kind == "group":
            items[0] = ("g", rng.choice(named), rng.choice(["m", "n", "_key"]))
        order = None
        if kind == "rows" and rng.random() < 0.45:
            if rng.random() < 0.7:
                order = rng.choice(items)[0]
            else:
                order = f"{rng.choice(named)}.{rng.choice(['m', 'n', 'i'])}"
        elif kind == "group" and rng.random() < 0.5:
            order = rng.choice(["g", "n"])
        distinct = kind == "rows" and rng.random() < 0.15 and (order is None or "." not in order)
        limit = rng.choice([None, None, 2]) if kind != "agg" else None
        return Shape(kind, items, distinct, order, rng.random() < 0.5, limit)

    def single_match(self, db, rng, tally):
        """A single MATCH, its AND orders, quoted names, property maps moved into the WHERE, WITH stages,
        and the enumerator."""
        p = self.pattern(rng, self.names(rng, ["a", "b", "c", "d"]))
        named = p.node_vars()
        if not named:
            return
        sh = self.shape(rng, named, p.edge_vars())

        def text_(q=BARE, props=True, tests=None, lim=sh.limit):
            tests = p.where_tests(props) if tests is None else tests
            return sh.sql(f"MATCH {p.sql(q, props)}{where_sql(tests, q)}", q, lim)

        base = text_()
        rows = run(db, base)
        if len(p.where_tests()) > 1:
            self.compare(db, tally, "and_order", base, rows, text_(tests=permuted(rng, p.where_tests())), "exact")
        self.compare(db, tally, "quoting", base, rows, text_(q=Names(rng)), "exact")
        if any(t.prop for t in p.tests):
            moved = permuted(rng, p.where_tests(props=False))
            self.compare(db, tally, "cond_move", base, rows, text_(props=False, tests=moved), "exact")
        # Without LIMIT: the stages give the rows in another order.
        unlimited = text_(lim=None)
        full = rows if sh.limit is None else run(db, unlimited)
        staged = self.staged(rng, p, sh)
        if staged:
            self.compare(db, tally, "with_split", unlimited, full, staged, sh.mode(), sh.order)
        found = self.model_bindings(p)
        if found is not None and not isinstance(full, str):
            want = sh.model([{(v, m): self.value_of(b, p, v, m) for v, m in sh.reads()} for b in found])
            tally.add("model", same(sh.mode(), want, full, sh.order),
                      f"seed {self.seed}\n  {unlimited}\n  -> {full}\n  model {want}", full)

    def staged(self, rng, p, sh):
        """The single MATCH split into WITH stages after some of its hops, each stage carrying on what the
        later ones and the items read. A test stands in the stage that binds its variable or in a later one
        that carries it (there a test of a column, or of the stage's start; not a `_key` test of the start,
        which a start reads as a pin). None for a pattern of one hop."""
        if len(p.hops) < 2:
            return None
        cuts = sorted(rng.sample(range(1, len(p.hops)), rng.randint(1, len(p.hops) - 1)))
        bounds = list(zip([0] + cuts, cuts + [len(p.hops)]))
        owner = {}
        if p.start.var and p.start.key is None:
            owner[p.start.var] = 0
        for j, (lo, hi) in enumerate(bounds):
            for h in p.hops[lo:hi]:
                owner[h.var] = j
                if h.edge:
                    owner[h.edge] = j
        starts = [None] + [p.hops[lo - 1].var for lo, _ in bounds[1:]]
        placed = defaultdict(list)
        # The trail of a later stage's edge variable starts at that stage's start.
        if any(t.member in ("_depth", "_path_keys") and owner.get(t.var, 0) > 0 for t in p.tests) or \
                any(m in ("_depth", "_path_keys") and owner.get(v, 0) > 0 for v, m in sh.reads()):
            return None
        for t in p.tests:
            if t.prop:
                continue
            where = owner.get(t.var, 0)
            if t.var in owner and rng.random() < 0.35:
                where = rng.randint(owner[t.var], len(bounds) - 1)
                if t.member == "_key" and starts[where] == t.var:
                    where = owner[t.var]
            placed[where].append(t)
        read = [v for v, _ in sh.reads()]
        parts = []
        for j, (lo, hi) in enumerate(bounds):
            hops = p.hops[lo:hi]
            if j == 0:
                head = p.sql(BARE, True, hops)
            else:
                head = f"({starts[j]})" + "".join(
                    h.sql([t for t in p.tests if t.prop and t.var == h.var]) for h in hops)
            part = "MATCH " + head + where_sql(permuted(rng, placed[j]))
            if j + 1 < len(bounds):
                later = set(read) | {starts[j + 1]} | {t.var for k in range(j + 1, len(bounds)) for t in placed[k]}
                carry = [v for v, o in owner.items() if o <= j and v in later]
                part += " WITH " + ", ".join(carry)
            parts.append(part)
        return sh.sql(" ".join(parts), BARE, None)

    def multi_source(self, db, rng, tally):
        """A select over one or two MATCH sources and one or two collections (a shortest path now and then):
        its AND orders, tests moved between a pattern's WHERE and the WHERE after the last source, its
        sources reordered, quoted names, and the nested loops of the enumerator's rows."""
        sources = [("match", self.pattern(rng, self.names(rng, ["a", "b", "c", "d"]), rng.choice([0, 1, 1, 2])))]
        if rng.random() < 0.35:
            sources.append(("match", self.pattern(rng, self.names(rng, ["p", "q", "o", "v"]), rng.choice([0, 1]))))
        for alias in ["x", "y"][:rng.choice([1, 1, 2])]:
            sources.append(("table", (rng.choice(LABELS), alias)))
        if rng.random() < 0.1:
            keys = list(self.graph.docs)
            sources.append(("shortest", (rng.choice(keys), rng.choice(keys))))
        table_tests = []
        for kind, src in sources:
            if kind == "table":
                for _ in range(rng.choice([0, 0, 1, 1, 2])):
                    table_tests.append(self.test_on(rng, src[1]))
        bound, edges = [], []
        for kind, src in sources:
            if kind == "match":
                bound += src.node_vars()
                edges += src.edge_vars()
            elif kind == "table":
                bound.append(src[1])
        sh = self.shape(rng, bound, edges)
        if sh.kind == "group":
            sh.kind, sh.order = "agg", None
        sh.distinct = False
        if any(k == "shortest" for k, _ in sources) and rng.random() < 0.5:
            sh.items.append(("xl", "pp", "length"))
        props = rng.random() < 0.5  # property maps stay in the patterns

        def arrangement(order_, where_own):
            """Sources in `order_` (indexes) with each pattern test in its own WHERE when where_own(test);
            None when the order leaves no WHERE after the sources for the tests that need one."""
            final = list(table_tests)
            own = {}
            for i in order_:
                kind, src = sources[i]
                if kind == "match":
                    mine = [(t, where_own(t)) for t in src.where_tests(props)]
                    own[i] = [t for t, here in mine if here]
                    final += [t for t, here in mine if not here]
            if final and sources[order_[-1]][0] == "match":
                return None
            return order_, own, final

        def render(arr, q=BARE, shuffle=False, lim=sh.limit):
            order_, own, final = arr
            parts = []
            for i in order_:
                kind, src = sources[i]
                if kind == "match":
                    tests = permuted(rng, own[i]) if shuffle else own[i]
                    parts.append(f"MATCH {src.sql(q, props)}{where_sql(tests, q)}")
                elif kind == "table":
                    parts.append(f"{q(src[0])} AS {q(src[1])}")
                else:
                    parts.append(f"MATCH shortest(({q('s')})-[{q('pp')}]->({q('e')})) "
                                 f"WHERE s._key = '{src[0]}' AND e._key = '{src[1]}'")
            tests = permuted(rng, final) if shuffle else final
            return sh.sql(", ".join(parts) + where_sql(tests, q), q, lim)

        n = len(sources)
        orders = [list(o) for o in itertools.permutations(range(n))]
        rng.shuffle(orders)

        def draw(order_):
            for _ in range(6):
                arr = arrangement(order_, lambda t: rng.random() < 0.55)
                if arr:
                    return arr
            return arrangement(order_, lambda t: True)

        base_arr = next((a for a in (draw(o) for o in orders) if a), None)
        if base_arr is None:
            return
        base = render(base_arr)
        rows = run(db, base)
        if sum(len(t) for t in base_arr[1].values()) + len(base_arr[2]) > 1:
            self.compare(db, tally, "and_order", base, rows, render(base_arr, shuffle=True), "exact")
        self.compare(db, tally, "quoting", base, rows, render(base_arr, q=Names(rng)), "exact")
        moved = draw(base_arr[0])
        if moved and moved != base_arr:
            self.compare(db, tally, "cond_move", base, rows, render(moved, shuffle=True), "exact")
        unlimited = render(base_arr, lim=None)
        full = rows if sh.limit is None else run(db, unlimited)
        for o in orders[:2]:
            arr = draw(o)
            if arr and arr[0] != base_arr[0]:
                self.compare(db, tally, "source_order", unlimited, full, render(arr, shuffle=True, lim=None),
                             sh.mode(), sh.order)
        if any(k == "shortest" for k, _ in sources) or isinstance(full, str):
            return
        per_source = []
        for i in base_arr[0]:
            kind, src = sources[i]
            if kind == "match":
                found = self.model_bindings(src)
                if found is None:
                    return
                per_source.append([(src, b) for b in found])
            else:
                label, alias = src
                docs = [k for k in self.graph.members(label)
                        if all(t.holds(self.graph.docs[k].get(t.member, MISSING)) for t in table_tests
                               if t.var == alias)]
                per_source.append([(alias, k) for k in docs])

        def value(combo, var, member):
            for src, b in combo:
                if isinstance(src, str):
                    if src == var:
                        v = self.graph.docs[b].get(member, MISSING)
                        return None if v is MISSING else v
                elif src.binds(var):
                    return self.value_of(b, src, var, member)
            return None

        combos = itertools.product(*per_source)
        want = sh.model([{(v, m): value(c, v, m) for v, m in sh.reads()} for c in combos])
        tally.add("model", same(sh.mode(), want, full, sh.order),
                  f"seed {self.seed}\n  {unlimited}\n  -> {full}\n  model {want}", full)

    def plain_select(self, db, rng, tally):
        """A plain select whose WHERE ANDs several tests (comparisons, IN, LIKE, IS NULL, NOT, OR groups): its
        AND orders and quoted member names."""
        label = rng.choice(LABELS)

        def one():
            """A test as a function of how member names are written."""
            member = rng.choice(["m", "n", "i", "_key"])
            lit, _ = literal(rng)
            held = [d[member] for d in self.graph.docs.values() if member in d]
            if held and rng.random() < 0.6 and sql_literal(rng.choice(held)) is not None:
                lit = sql_literal(rng.choice(held)) or lit
            if member == "i":
                lit = str(rng.randrange(0, 16))
            op, other, lit2 = rng.choice(OPS), rng.choice(["m", "n"]), literal(rng)[0]
            r = rng.random()
            if r < 0.45:
                return lambda q: f"{q(member)} {op} {lit}"
            if r < 0.55:
                return lambda q: f"{q(member)} IN ({lit}, {lit2})"
            if r < 0.65:
                neg = "NOT " if rng.random() < 0.5 else ""
                return lambda q: f"{q(member)} IS {neg}NULL"
            if r < 0.72:
                pattern = rng.choice(["k%", "%1", "a", "%"])
                return lambda q: f"{q(member)} LIKE '{pattern}'"
            if r < 0.85:
                return lambda q: f"NOT ({q(member)} {op} {lit})"
            return lambda q: f"({q(member)} = {lit} OR {q(other)} {op} {lit2})"

        tests = [one() for _ in range(rng.choice([2, 2, 3, 4]))]
        ordered = rng.random() < 0.6
        limit = rng.choice([None, None, 3]) if ordered else None
        tail = (" ORDER BY i" if ordered else "") + (f" LIMIT {limit}" if limit is not None else "")

        def text_(tests, q=BARE):
            return f"SELECT _key AS k, m, n, i FROM {label} WHERE {' AND '.join(t(q) for t in tests)}{tail}"

        base = text_(tests)
        rows = run(db, base)
        self.compare(db, tally, "and_order", base, rows, text_(permuted(rng, tests)), "exact")
        self.compare(db, tally, "quoting", base, rows, text_(tests, Names(rng)), "exact")

    def vector_and(self, db, rng, tally):
        """VECTOR_NEAR AND-ed with other tests in either order: both the exact k nearest (cosine) among the
        rows that pass the other tests."""
        import numpy as np
        q = [round(rng.uniform(-1, 1), 3) for _ in range(3)]
        k = rng.choice([1, 3, 5, 10])
        others = rng.sample([("c = 1", lambda c, i: c == 1), ("c = 0", lambda c, i: c == 0),
                             (f"i >= {rng.randrange(0, 30)}", None), ("i < 12", lambda c, i: i < 12)],
                            rng.choice([1, 2]))
        others = [(sql, fn) if fn else (sql, (lambda c, i, lim=int(sql.split()[-1]): i >= lim)) for sql, fn in others]
        near = f"VECTOR_NEAR(e, {q}, {k})"
        terms = [near] + [sql for sql, _ in others]
        first = " AND ".join(terms)
        rng.shuffle(terms)
        while terms[0] == near and len(terms) > 1:
            rng.shuffle(terms)
        second = " AND ".join(terms)
        base = f"SELECT _key AS k FROM vv WHERE {first}"
        rows = run(db, base)
        self.compare(db, tally, "vector_and", base, rows, f"SELECT _key AS k FROM vv WHERE {second}", "exact")
        passing = [(key, np.array(vec)) for key, c, i, vec in self.vectors if all(fn(c, i) for _, fn in others)]
        qv = np.array(q)
        sims = [(-(v @ qv) / (np.linalg.norm(v) * np.linalg.norm(qv)), key) for key, v in passing]
        want = [json.dumps({"k": key}) for _, key in sorted(sims)[:k]]
        tally.add("vector_and", same("exact", want, rows), f"seed {self.seed}\n  {base}\n  -> {rows}\n  numpy {want}",
                  rows)

    def keyword_names(self, db, rng, tally):
        """Collections named by keywords, bare and quoted, answer as the same documents under a plain name."""
        coll = rng.choice(KEYWORD_NAMES)
        test = self.test_on(rng, "v")
        forms = [
            ("SELECT _key AS k, m, n FROM {c} WHERE " + test.sql().replace("v.", "") + " ORDER BY i"),
            ("SELECT v._key AS k, w.i AS j FROM MATCH (v:{c})-[:f]->(w) WHERE " + test.sql()),
            ("SELECT v._key AS k, x.i AS j FROM MATCH (v:{c}) WHERE " + test.sql() + ", {c} AS x"),
        ]
        form = rng.choice(forms)
        base = form.format(c="plain")
        rows = run(db, base)
        for written in (coll, f'"{coll}"', f"'{coll}'"):
            self.compare(db, tally, "keyword_names", base, rows, form.format(c=written), "exact")
