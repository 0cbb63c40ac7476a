import pyarrow as pa
import pytest

import knotwright
from knotwright import _knotwright_test_hooks as hooks


def test_version():
    assert knotwright.__version__ == "0.5.1"
    assert knotwright.version() == "0.5.1"
    assert "_test_arrow_table" not in knotwright.__all__


def test_table_from_cpp_arrives_as_pyarrow_table():
    table = hooks._test_arrow_table()
    assert isinstance(table, pa.Table)
    assert table.schema.field("id").nullable is False
    assert table.column("name").to_pylist() == ["ada", "grace", "edsger", None]
    assert table.column("tags").to_pylist() == [[0], [10, 11], [20, 21, 22], [30, 31, 32, 33]]


def test_table_from_cpp_as_polars():
    pl = pytest.importorskip("polars")
    frame = pl.from_arrow(hooks._test_arrow_table())
    assert frame.shape == (4, 3)
    assert frame["name"].to_list() == ["ada", "grace", "edsger", None]


def test_pyarrow_table_round_trips_through_cpp():
    table = pa.table(
        {
            "u": pa.array([b"0123456789abcdef", None], type=pa.binary(16)),
            "s": pa.array([{"a": 1, "b": "x"}, {"a": None, "b": None}]),
            "t": pa.array([1, 2], type=pa.timestamp("us", tz="UTC")),
        }
    ).replace_schema_metadata({b"knotwright.contract.id": b"x"})
    back = hooks._test_arrow_echo(table)
    assert back.equals(table)
    assert back.schema.metadata == table.schema.metadata


def test_echo_refuses_non_arrow_input():
    with pytest.raises(TypeError, match="__arrow_c_stream__"):
        hooks._test_arrow_echo(42)


def test_objects_without_the_stream_protocol():
    table = pa.table({"id": [1, 2], "name": ["a", None]})

    class ReaderOnly:
        def to_reader(self):
            return table.to_reader()

    assert hooks._test_arrow_echo(ReaderOnly()).equals(table)
    assert hooks._test_arrow_echo(table.to_reader()).equals(table)

    # Only a pyarrow reader is handed a stream address to export into.
    calls = []

    class Impostor:
        def _export_to_c(self, address):
            calls.append(address)

        def to_reader(self):
            return self

    with pytest.raises(TypeError, match="__arrow_c_stream__"):
        hooks._test_arrow_echo(Impostor())
    assert calls == []
