// A list of Python dicts of plain values converted straight into Arrow columns: the batch a
// program sends as `$rows` reaches the engine without a value per cell.
#pragma once

#include <optional>

#include "bindings/module/py_ref.h"
#include "ir/literal_value.h"

namespace kw::bindings {

// What `py_rows_to_columns` made of a list.
enum class RowsOutcome { kMade, kUnfit, kFailed };

// The list's rows when every item is a dict (or None, at least one dict) whose keys are texts
// and whose values are None, bool, int, float or text, one kind a key, or lists of such scalars
// (one kind a key) or dicts of them (one set of keys a key, one kind each): kMade. Lists and
// dicts in rows are taken only when `allow_nested` (the rows then nest one level deeper). Any
// other list answers kUnfit without an error set, and is converted item by item (which raises
// what it raises). kFailed leaves a Python error set (no memory for the columns).
RowsOutcome py_rows_to_columns(PyObject* list, ir::LiteralValue& out, bool allow_nested);

}  // namespace kw::bindings
