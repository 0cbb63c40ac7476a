"""Quickstart: what the engine can do today."""

import knotwright
from knotwright import _knotwright_rs as native

print(f"knotwright {knotwright.version()}")
table = native._test_arrow_table()
print("a table built in the engine, read through the Arrow C stream interface:")
print(table)
assert native._test_arrow_echo(table).equals(table)
print("round trip back through the engine: ok")
