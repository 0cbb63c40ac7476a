"""knotwright: an embedded property-graph database engine."""

# pyarrow first: it loads the Arrow libraries the native module links against.
import pyarrow

# The native module links against one major version of the Arrow libraries (their file names
# carry it); under another one it could not load, or would bind to an incompatible ABI.
_ARROW_MAJOR = 27
if int(pyarrow.__version__.split(".")[0]) != _ARROW_MAJOR:
    raise ImportError(
        f"knotwright was built against pyarrow {_ARROW_MAJOR}.x, but pyarrow "
        f"{pyarrow.__version__} is installed; install pyarrow>={_ARROW_MAJOR},<{_ARROW_MAJOR + 1}"
    )

from . import _maps

_maps.register()

from ._knotwright_rs import (
    CancellationToken,
    CheckpointView,
    EdgeHandle,
    ExecutionError,
    InvocationDescriptor,
    KnotWright,
    KnotWrightError,
    LifecycleError,
    NodeHandle,
    OntologyError,
    ParseError,
    PlanError,
    RecordedAlgorithmResult,
    ResolvedBeliefProjection,
    ResolvedRecordedAlgorithmResult,
    StorageError,
    ValidationError,
    __version__,
    composite_provenance_uuid,
    version,
)

# The bindings' test hooks live in `_knotwright_test_hooks`, which only development builds
# carry.
__all__ = [
    "__version__",
    "version",
    "composite_provenance_uuid",
    "KnotWright",
    "CancellationToken",
    "NodeHandle",
    "EdgeHandle",
    "CheckpointView",
    "InvocationDescriptor",
    "RecordedAlgorithmResult",
    "ResolvedRecordedAlgorithmResult",
    "ResolvedBeliefProjection",
    "KnotWrightError",
    "ParseError",
    "PlanError",
    "ExecutionError",
    "StorageError",
    "LifecycleError",
    "ValidationError",
    "OntologyError",
]
