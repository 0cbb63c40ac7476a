"""Python values written out as Cypher expressions, for tests that pass a value as `$p` and
compare it with the same value written in the statement."""

import datetime
import math


def literal(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, float) and not math.isfinite(value):
        # No literal spells these; the division is the shortest expression that makes them.
        return "(0.0 / 0.0)" if math.isnan(value) else f"({'-' if value < 0 else ''}1.0 / 0.0)"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, str):
        return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"
    if isinstance(value, datetime.datetime):
        return f"localdatetime('{value.isoformat()}')"
    if isinstance(value, datetime.date):
        return f"date('{value.isoformat()}')"
    if isinstance(value, datetime.timedelta):
        return f"duration({{days: {value.days}, seconds: {value.seconds}}})"
    if isinstance(value, list):
        return "[" + ", ".join(literal(item) for item in value) + "]"
    return "{" + ", ".join(f"`{k}`: {literal(v)}" for k, v in value.items()) + "}"
