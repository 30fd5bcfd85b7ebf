"""A path enumerator for MATCH patterns, written from docs/sql.md and not
from the engine: the graph as plain lists, patterns as plain records, and
the bindings a pattern gives in the documented order.

    g = Graph.from_db(db, keys, edges)      # stored documents, edges in link order
    pat = Pattern(Start.label_of("a", "u"), [Hop("b", "f"), Hop("c", None, reverse=True, lo=1, hi=3)])
    for b in g.bindings(pat, where=[lambda b: apply("=", b.member("a", "x"), 1.0)]):
        b.key("c"), b.doc("b"), b.edge(0)

Semantics modelled (docs/sql.md, "Patterns" and "WHERE in graph selects"):
- a labelled start is every member of the label's collection in member order;
  a start without a label names one node by its whole key; `()` is every node;
- a label on a later node does not filter it;
- hops follow outgoing (or incoming) edges of the type (any type without
  one) to nodes that exist; parallel edges give a path each; `lo..hi` hops
  walk (revisits and cycles included), a min of 0 counts as 1;
- order: a one-edge hop extends each path so far in turn, along the node's
  edges in link order; a variable-length hop goes level by level across
  every path so far (all walks of length 1, then of length 2, ...);
- `start._key = 'k'` pins a labelled start to the members whose `_key`
  member is k, an unlabelled one to the node keyed k; on a later node it is
  a member test like any other.

Value semantics shared by the statement models: `apply` (the strict test of
a graph WHERE, ILIKE included), `value_equal` (the equality of =, !=, IN,
= ANY and @>), `order_key` (the one order of ORDER BY) and `text` (the
compact JSON text that DISTINCT, GROUP BY and COUNT(DISTINCT) compare).
"""
import json
from dataclasses import dataclass, field
from typing import Callable, Optional

MISSING = object()


# ---- Values ---------------------------------------------------------------

def is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def ilike(text_, pattern):
    """`text ILIKE pattern`: the lower-case text holds the lower-case pieces
    of the pattern between its `%` in order, anywhere (not anchored); `_` is
    an ordinary character and white space around the pattern is ignored."""
    at = 0
    haystack = text_.lower()
    for piece in pattern.strip().lower().split("%"):
        found = haystack.find(piece, at)
        if found < 0:
            return False
        at = found + len(piece)
    return True


def apply(op, left, right):
    """A graph WHERE test of a member (MISSING when absent) against a literal:
    null only equals null, booleans test = and !=, numbers compare as floats,
    strings bytewise or by ILIKE; any other pair, and a missing member,
    fails."""
    if left is MISSING:
        return False
    if left is None or right is None:
        both = left is None and right is None
        return both if op == "=" else (not both) if op in ("!=", "<>") else False
    if isinstance(left, bool) and isinstance(right, bool):
        return (left == right) if op == "=" else (left != right) if op in ("!=", "<>") else False
    if isinstance(left, str) and isinstance(right, str) and op == "ILIKE":
        return ilike(left, right)
    if is_number(left) and is_number(right):
        a, b = float(left), float(right)
    elif isinstance(left, str) and isinstance(right, str):
        a, b = left.encode(), right.encode()
    else:
        return False
    if op == "ILIKE":
        return False
    return {"=": a == b, "!=": a != b, "<>": a != b, "<": a < b, ">": a > b, "<=": a <= b, ">=": a >= b}[op]


def value_equal(a, b):
    """The equality of conditions: numbers by their float values at any
    depth (1 equals 1.0, [1] equals [1.0]), other values by kind and
    content."""
    if is_number(a) or is_number(b):
        return is_number(a) and is_number(b) and float(a) == float(b)
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(value_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(value_equal(a[k], b[k]) for k in a)
    return a == b


def text(v):
    """Compact JSON with members in key order: `null` for a missing value."""
    if v is MISSING:
        return "null"
    return json.dumps(v, separators=(",", ":"), sort_keys=True, ensure_ascii=False)


def order_key(v):
    """The one order of ORDER BY: missing, null, false, true, numbers,
    strings (bytewise), arrays, objects (by compact text)."""
    if v is MISSING:
        return (0,)
    if v is None:
        return (1,)
    if v is False:
        return (2,)
    if v is True:
        return (3,)
    if is_number(v):
        return (4, float(v))
    if isinstance(v, str):
        return (5, v.encode())
    return (6 if isinstance(v, list) else 7, text(v).encode())


def number_or_zero(v):
    """An operand of a graph aggregate: a member that is not a number counts as 0."""
    return float(v) if is_number(v) else 0.0


# ---- Patterns -------------------------------------------------------------

@dataclass
class Start:
    """Where paths begin: every member of `label`, the node keyed `key`, or
    every node (neither). `var` is the start variable (None: unnamed)."""
    var: Optional[str] = None
    label: Optional[str] = None
    key: Optional[str] = None

    @staticmethod
    def label_of(var, label):
        return Start(var, label=label)

    @staticmethod
    def node(key, var=None):
        return Start(var, key=key)

    @staticmethod
    def every():
        return Start()


@dataclass
class Hop:
    """One hop to the node bound to `var`: edges of `type` (None: any type),
    incoming when `reverse`, walking `lo` to `hi` edges. `label` is carried
    for the SQL text only: it filters nothing."""
    var: str
    type: Optional[str] = None
    reverse: bool = False
    lo: int = 1
    hi: int = 1
    label: Optional[str] = None
    edge_var: Optional[str] = None


@dataclass
class Pattern:
    start: Start
    hops: list = field(default_factory=list)
    # A `start._key = 'k'` pin: with a labelled start, the members whose
    # `_key` member is k; without a label, the node keyed k (in place of
    # the start's own key).
    pin: Optional[str] = None


@dataclass
class Path:
    start: str
    nodes: list  # per hop, the key of the node it ended on
    edges: list  # per hop, the index (in link order) of the last edge it followed


class Binding:
    """One path of a pattern, read by variable."""

    def __init__(self, graph, pattern, path):
        self.graph = graph
        self.path = path
        self.vars = {}
        if pattern.start.var is not None:
            self.vars[pattern.start.var] = path.start
        for hop, node in zip(pattern.hops, path.nodes):
            self.vars[hop.var] = node
        self.edge_vars = {hop.edge_var: i for i, hop in enumerate(pattern.hops) if hop.edge_var}

    def key(self, var):
        return self.vars.get(var)

    def doc(self, var):
        k = self.vars.get(var)
        return None if k is None else self.graph.docs[k]

    def member(self, var, name):
        """Member `name` of the node bound to `var`; MISSING when absent or unbound."""
        d = self.doc(var)
        if d is None:
            return MISSING
        return d.get(name, MISSING)

    def edge(self, hop_index):
        return self.graph.edges[self.path.edges[hop_index]]


# ---- The graph ------------------------------------------------------------

class Graph:
    """Nodes as stored (key -> document with its system members, in member
    order) and edges (from, type, to) in link order; edges with an end that
    has no node are kept but never followed."""

    def __init__(self, docs, edges):
        self.docs = dict(docs)
        self.edges = list(edges)
        self.out = {k: [] for k in self.docs}
        self.inc = {k: [] for k in self.docs}
        for i, (src, _, dst) in enumerate(self.edges):
            if src in self.docs and dst in self.docs:
                self.out[src].append(i)
                self.inc[dst].append(i)

    @classmethod
    def from_db(cls, db, keys, edges):
        """The stored documents of `keys` (in member order; keys without a
        node are left out) and `edges` as (from, type, to)."""
        docs = {}
        for k in keys:
            text_ = db.get(k)
            if text_ is not None:
                docs[k] = json.loads(text_)
        return cls(docs, edges)

    def members(self, label):
        return [k for k, d in self.docs.items() if d.get("_collection") == label]

    def keyed(self, text_):
        """Every node whose `_key` member is the text."""
        return [k for k, d in self.docs.items() if d.get("_key") == text_]

    def starts(self, pattern):
        s = pattern.start
        if s.label is not None:
            found = self.members(s.label)
            if pattern.pin is not None:
                found = [k for k in found if self.docs[k].get("_key") == pattern.pin]
            return found
        key = pattern.pin if pattern.pin is not None else s.key
        if key is not None:
            return [key] if key in self.docs else []
        return list(self.docs)

    def _step(self, node, hop):
        """(edge index, neighbour) of the edges a hop may follow from `node`."""
        for i in (self.inc if hop.reverse else self.out)[node]:
            src, typ, dst = self.edges[i]
            if hop.type is None or typ == hop.type:
                yield i, (src if hop.reverse else dst)

    def paths(self, pattern, starts=None):
        """Every path of the pattern, in the documented order."""
        frontier = [Path(s, [], []) for s in (self.starts(pattern) if starts is None else starts)]
        for hop in pattern.hops:
            grown = []
            if hop.hi == 1:
                for p in frontier:
                    for i, n in self._step(p.nodes[-1] if p.nodes else p.start, hop):
                        grown.append(Path(p.start, p.nodes + [n], p.edges + [i]))
            else:
                level = [(j, p.nodes[-1] if p.nodes else p.start, None) for j, p in enumerate(frontier)]
                depth = 0
                while level and depth < hop.hi:
                    depth += 1
                    level = [(j, n, i) for j, at, _ in level for i, n in self._step(at, hop)]
                    if depth >= max(hop.lo, 1):
                        for j, n, i in level:
                            p = frontier[j]
                            grown.append(Path(p.start, p.nodes + [n], p.edges + [i]))
            frontier = grown
        return frontier

    def bindings(self, pattern, where: Optional[list] = None):
        """The bindings of every path that passes each `where` callable."""
        out = []
        for p in self.paths(pattern):
            b = Binding(self, pattern, p)
            if all(test(b) for test in (where or [])):
                out.append(b)
        return out


Condition = Callable[[Binding], bool]
