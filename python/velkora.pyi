"""velkora: an embedded graph and document database.

Nodes are JSON objects stored under text keys, linked by typed directed
edges, and read back through SQL. ``DB()`` is a database in memory,
``DB(path)`` one in a local directory, ``DB.open_s3(...)`` a read-only one on
an S3-compatible object store.
"""

import os
from types import TracebackType
from typing import (
    Any,
    Iterator,
    Literal,
    NoReturn,
    Optional,
    Protocol,
    Sequence,
    TypeVar,
    Union,
    final,
    overload,
)

__version__: str

_T_co = TypeVar("_T_co", covariant=True)

class _Params(Protocol[_T_co]):
    """A sequence of parameters but not a ``str`` or bytes: ``str.__contains__``
    takes only a ``str`` and ``bytes.__contains__`` only ints and buffers, so
    neither matches (nor does ``memoryview``, which lacks ``index``)."""

    @overload
    def __getitem__(self, index: int, /) -> _T_co: ...
    @overload
    def __getitem__(self, index: slice, /) -> Sequence[_T_co]: ...
    def __contains__(self, value: object, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T_co]: ...
    def __reversed__(self) -> Iterator[_T_co]: ...
    def index(self, value: Any, start: int = 0, stop: int = ..., /) -> int: ...
    def count(self, value: Any, /) -> int: ...

_Param = Union[str, int, float, bool, None, Sequence[float]]
# A list or tuple written in the call is checked item by item against
# `_Param` (the protocol alone lets such a list's items go unchecked).
_ParamSeq = Union[list[_Param], tuple[_Param, ...], _Params[_Param]]
_DB = TypeVar("_DB", bound="DB")

class DB:
    """An embedded graph + document database."""

    def __new__(cls: type[_DB], path: Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]", None] = None) -> _DB:
        """``DB()``: an empty in-memory database. ``DB(path)``: the directory
        database at ``path`` (``str``, ``bytes`` or ``os.PathLike``, as the
        ``os`` module takes paths), created when missing."""
    @staticmethod
    def open_s3(
        url: str,
        access_key_id: str,
        secret_access_key: str,
        region: str,
        cache_budget_bytes: int,
        cache_dir: Optional[str] = None,
        endpoint: Optional[str] = None,
        allow_http: bool = False,
    ) -> "DB":
        """Open a read-only database backed by S3.

        The database is a compacted one laid out under ``url`` with a manifest.

        Payloads are read on demand in 64 KiB blocks through a cache of
        ``cache_budget_bytes`` in memory (at most 256 MiB when ``cache_dir``
        is given) and, with ``cache_dir``, on disk under
        ``<cache_dir>/payloads``; each handle keeps its own budget, also when
        handles or processes share ``cache_dir``. A payload that cannot be
        read raises ``IOError`` naming the object from the call that needed
        it. Every write (``put``, ``remove``, ``link``, ``link_meta``,
        ``unlink``, data and schema statements) raises ``IOError`` before
        changing anything.
        ``allow_http`` permits a plain-HTTP ``endpoint``; it is off by
        default and meant for loopback servers and tests. A credential,
        region or endpoint holding CR, LF or NUL raises ``ValueError``;
        credentials never appear in errors, output or cache files. Every
        request has a deadline of 60 s plus 1 s per MB of its size; Ctrl-C
        ends a wait for the store at once.
        """
    def put(self, key: str, json: str) -> None:
        """Store a node. ``json`` is the text of a JSON object; it replaces any
        node stored under ``key``.

        The text is kept as given, with ``_key`` (the text of ``key`` after its
        first ``/``, or the whole key), ``_id``, ``_created_unix`` and
        ``_updated_unix`` appended where it lacks them. The object's
        ``_collection`` member, when it has one, puts the node in that
        collection; neither ``_collection`` nor ``_key`` is required. Raises
        ``OSError`` when ``json`` is not JSON or not an object.
        """
    def get(self, key: str) -> Optional[str]:
        """Retrieve a node's raw JSON string, or ``None``.

        After ``compact()`` the text is rewritten compactly, its members in
        key order.
        """
    def remove(self, key: str) -> None:
        """Delete a node (and its edges). A key without a node is no error."""
    def contains(self, key: str) -> bool:
        """Return ``True`` if the node exists."""
    # `from` is a Python keyword, so that argument can only be passed by position.
    def link(self, from_: str, /, to: str, edge_type: str) -> None:
        """Create a directed edge: ``from -[edge_type]-> to``."""
    def link_meta(self, from_: str, /, to: str, edge_type: str, meta_json: str) -> None:
        """Create a directed edge with JSON metadata.

        ``meta_json`` is the edge's attributes as JSON text; graph queries read
        its members as ``e.member`` of an edge variable ``e``. Raises
        ``OSError`` when it is not JSON.
        """
    def unlink(self, from_: str, /, to: str, edge_type: str) -> None:
        """Remove every edge of ``edge_type`` from ``from_`` to ``to``."""
    def query(self, sql: str, params: Optional[_ParamSeq] = None) -> list["Hit"]:
        """Execute a SQL query. Returns a list of :class:`Hit`."""
    @overload
    def explain(
        self, sql: str, analyze: bool = False, params: Optional[_ParamSeq] = None
    ) -> list["Hit"]: ...
    @overload
    def explain(self, sql: str, params: _ParamSeq, /) -> list["Hit"]:
        """Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it.

        ``params`` binds ``$1``, ``$2``, ... as for ``query``; given in place
        of ``analyze`` it is taken as the parameters.
        """
    def execute(self, sql: str, params: Optional[_ParamSeq] = None) -> int:
        """Run a statement other than ``SELECT`` and ``SHOW`` and return its count:
        the rows, nodes or edges written or removed."""
    def show(self, sql: str) -> list["Hit"]:
        """Execute a ``SHOW`` introspection statement."""
    def collection_names(self) -> list[str]:
        """List the names of the collections that hold nodes, sorted."""
    def edge_schema(self) -> list[tuple[str, str, str]]:
        """Return distinct ``(from_collection, edge_type, to_collection)`` triples."""
    def edge_types_from_collection(self, collection: str) -> list[str]:
        """Return distinct edge type names leaving a collection."""
    def schema_ddl(self, collection: str) -> Optional[str]:
        """Return the ``CREATE TABLE`` text of a collection, or ``None`` when it has no schema."""
    def node_count(self) -> int:
        """Return the number of nodes."""
    def edge_count(self) -> int:
        """Return the number of edges."""
    def compact(self) -> None:
        """Write a snapshot of the directory database and start a new log.

        Writes the directory's snapshot and data files and starts an empty
        ``wal.log``. Does nothing for an in-memory database or one opened with
        ``open_s3``.
        """
    def close(self) -> None:
        """Close the files and release the directory's lock; closing again does
        nothing. Other methods of a closed handle raise ``OSError``."""
    def __enter__(self: _DB) -> _DB:
        """Return the handle itself, for ``with DB(path) as db:``. Raises OSError
        "DB is closed" on a closed handle."""
    def __exit__(
        self,
        _et: Optional[type[BaseException]],
        _ev: Optional[BaseException],
        _tb: Optional[TracebackType],
    ) -> Literal[False]:
        """Close the handle at the end of a ``with`` block."""

@final
class Hit:
    """A single result row from a query."""

    # No public constructor: rows come from DB.query, DB.show and DB.explain.
    def __init__(self, *, no_public_constructor: NoReturn) -> None: ...

    @property
    def slug(self) -> str:
        """The node's key, or ``""`` for a row that is not one node."""
    @property
    def payload(self) -> str:
        """Raw JSON string — call json.loads() on the Python side.

        Always a JSON text; a row whose stored document cannot be read is
        ``"null"``.
        """

@final
class EdgeHit:
    """An edge: its two ends, its type and its metadata.

    No ``DB`` method returns one (edges come back from SQL as JSON inside
    ``Hit.payload``); the class is exported for type annotations only.
    """

    # No public constructor.
    def __init__(self, *, no_public_constructor: NoReturn) -> None: ...

    @property
    def from_slug(self) -> Optional[str]: ...
    @property
    def to_slug(self) -> Optional[str]: ...
    @property
    def edge_type(self) -> Optional[str]: ...
    @property
    def meta_json(self) -> Optional[str]: ...
