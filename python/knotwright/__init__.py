"""knotwright: an embedded property-graph database engine."""

# pyarrow first: it loads the Arrow libraries the native module links against.
import pyarrow  # noqa: F401

from ._knotwright_rs import (
    CancellationToken,
    EdgeHandle,
    ExecutionError,
    KnotWright,
    KnotWrightError,
    LifecycleError,
    NodeHandle,
    OntologyError,
    ParseError,
    PlanError,
    StorageError,
    ValidationError,
    __version__,
    version,
)

# The native module's test hooks stay reachable as `knotwright._knotwright_rs._test_*` but are
# not part of the public surface.
__all__ = [
    "__version__",
    "version",
    "KnotWright",
    "CancellationToken",
    "NodeHandle",
    "EdgeHandle",
    "KnotWrightError",
    "ParseError",
    "PlanError",
    "ExecutionError",
    "StorageError",
    "LifecycleError",
    "ValidationError",
    "OntologyError",
]
