// Argument conversions shared by the knowledge methods of `KnotWright`. Each returns false (or
// none) with the Python error set.
#pragma once

#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "api/engine/engine.h"
#include "bindings/module/args.h"
#include "bindings/module/py_ref.h"
#include "bindings/values/page_arguments.h"
#include "contract/uuid/uuid.h"

namespace kw::bindings {

// The `str` text of an optional UUID argument, left empty for an empty slot.
bool optional_uuid_text(PyObject* obj, std::string_view name, std::optional<std::string_view>& out);

// A canonical UUID text parsed into `out`; a refused text raises its ValidationError.
bool parse_uuid_text(std::string_view text, Uuid& out);
// The same for a given optional text; an absent one leaves `out` empty.
bool parse_optional_uuid_text(const std::optional<std::string_view>& text,
                              std::optional<Uuid>& out);

// The `after` token checked for its form before the engine is called.
bool check_after(const PageArguments& page);

using EngineBatch = Result<std::shared_ptr<arrow::RecordBatch>>;

// The get-one shape of a method: the record's UUID in slot 0 (positional), `cancellation` in
// slot 1. Extracted, the engine checked open, the UUID parsed, then `lookup` runs without the
// interpreter lock and its batch becomes a `pyarrow.Table`.
PyObject* run_get_one_method(
    const ParameterTable& table, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames,
    const std::function<EngineBatch(const api::KnotWright&, const Uuid&,
                                    const kw::CancellationToken*)>& lookup);

// The list shape: a required UUID in positional slot 0 when `positional` is set, the optional
// UUID filters in the keyword slots before `limit`, `after` and `cancellation`. The UUIDs are
// parsed in slot order, `after` checked for its form after them (before them when
// `after_first`), then `list` runs without the interpreter lock.
PyObject* run_list_method(
    const ParameterTable& table, bool positional, bool after_first, PyObject* self,
    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
    const std::function<EngineBatch(const api::KnotWright&, std::span<const std::optional<Uuid>>,
                                    const invocation::PageRequest&)>& list);

}  // namespace kw::bindings
