"""The type a map inside a mixed-kind result value takes: Arrow map entries that read as a dict.

A map held beside values of other kinds has no fixed keys, so it leaves the engine as Arrow map
entries; without this type `to_pylist()` would give them as a list of (key, value) pairs where the
same map alone reads as a dict.
"""

import pyarrow

EXTENSION_NAME = "knotwright.map"


class MapValue(pyarrow.ExtensionScalar):
    def as_py(self, **options):
        entries = self.value
        if entries is None or not entries.is_valid:
            return None
        return dict(entries.as_py(**options))


class MapType(pyarrow.ExtensionType):
    def __init__(self, storage_type):
        super().__init__(storage_type, EXTENSION_NAME)

    def __arrow_ext_serialize__(self):
        return b""

    @classmethod
    def __arrow_ext_deserialize__(cls, storage_type, serialized):
        return cls(storage_type)

    def __arrow_ext_scalar_class__(self):
        return MapValue


def register():
    try:
        pyarrow.register_extension_type(MapType(pyarrow.map_(pyarrow.utf8(), pyarrow.null())))
    except pyarrow.ArrowKeyError:
        pass  # registered already (the package imported again in one process)
