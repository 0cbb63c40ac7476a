"""knotwright: an embedded property-graph database engine."""

# pyarrow first: it loads the Arrow libraries the native module links against.
import pyarrow  # noqa: F401

from ._knotwright_rs import (
    ExecutionError,
    KnotWrightError,
    LifecycleError,
    OntologyError,
    ParseError,
    PlanError,
    StorageError,
    ValidationError,
    __version__,
    version,
)

__all__ = [
    "__version__",
    "version",
    "KnotWrightError",
    "ParseError",
    "PlanError",
    "ExecutionError",
    "StorageError",
    "LifecycleError",
    "ValidationError",
    "OntologyError",
]
