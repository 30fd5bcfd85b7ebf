"""Type stubs for the velkora extension module."""

from types import TracebackType
from typing import Literal, Optional, Sequence, TypeVar, Union, final

_Param = Union[str, int, float, bool, None, Sequence[float]]
_DB = TypeVar("_DB", bound="DB")

class DB:
    """An embedded graph + document database."""

    def __new__(cls: type[_DB], path: Optional[str] = None) -> _DB: ...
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
        ``<cache_dir>/payloads``. A payload that cannot be read raises
        ``IOError`` naming the object from the call that needed it. Every
        write (``put``, ``remove``, ``link``, ``link_meta``, ``unlink``, data
        and schema statements) raises ``IOError`` before changing anything.
        ``allow_http`` permits a plain-HTTP ``endpoint``; it is off by
        default and meant for loopback servers and tests. A credential,
        region or endpoint holding CR, LF or NUL raises ``ValueError``;
        credentials never appear in errors, output or cache files. Every
        request has a deadline of 60 s plus 1 s per MB of its size.
        """
    def put(self, key: str, json: str) -> None:
        """Store a node. ``json`` must contain ``_collection`` and ``_key``."""
    def get(self, key: str) -> Optional[str]:
        """Retrieve a node's raw JSON string, or ``None``."""
    def remove(self, key: str) -> None:
        """Delete a node (and its edges)."""
    def contains(self, key: str) -> bool:
        """Return ``True`` if the node exists."""
    # `from` is a Python keyword, so that argument can only be passed by position.
    def link(self, from_: str, /, to: str, edge_type: str) -> None:
        """Create a directed edge: ``from -[edge_type]-> to``."""
    def link_meta(self, from_: str, /, to: str, edge_type: str, meta_json: str) -> None:
        """Create a directed edge with JSON metadata."""
    def unlink(self, from_: str, /, to: str, edge_type: str) -> None:
        """Remove a directed edge."""
    def query(self, sql: str, params: Optional[Sequence[_Param]] = None) -> list["Hit"]:
        """Execute a SQL query. Returns a list of :class:`Hit`."""
    def explain(self, sql: str, analyze: bool = False) -> list["Hit"]:
        """Return the query plan for a ``SELECT`` / ``MATCH`` statement without running it."""
    def execute(self, sql: str, params: Optional[Sequence[_Param]] = None) -> int:
        """Execute a mutating statement. Returns the number of rows affected."""
    def show(self, sql: str) -> list["Hit"]:
        """Execute a ``SHOW`` introspection statement."""
    def collection_names(self) -> list[str]:
        """List all collection names in the database."""
    def edge_schema(self) -> list[tuple[str, str, str]]:
        """Return distinct ``(from_collection, edge_type, to_collection)`` triples."""
    def edge_types_from_collection(self, collection: str) -> list[str]:
        """Return distinct edge type names leaving a collection."""
    def schema_ddl(self, collection: str) -> Optional[str]:
        """DDL string for a collection schema, or ``None``."""
    def node_count(self) -> int:
        """Total number of nodes."""
    def edge_count(self) -> int:
        """Total number of edges."""
    def compact(self) -> None:
        """Flush WAL snapshot and truncate the log."""
    def close(self) -> None: ...
    def __enter__(self: _DB) -> _DB: ...
    def __exit__(
        self,
        _et: Optional[type[BaseException]],
        _ev: Optional[BaseException],
        _tb: Optional[TracebackType],
    ) -> Literal[False]: ...

@final
class Hit:
    """A single result row from a query."""

    @property
    def slug(self) -> str: ...
    @property
    def payload(self) -> Optional[str]:
        """Raw JSON string — call json.loads() on the Python side."""

@final
class EdgeHit:
    """A resolved edge from a graph query or edge inspection call."""

    @property
    def from_slug(self) -> Optional[str]: ...
    @property
    def to_slug(self) -> Optional[str]: ...
    @property
    def edge_type(self) -> Optional[str]: ...
    @property
    def meta_json(self) -> Optional[str]: ...
