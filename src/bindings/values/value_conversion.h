// Python values into the engine's parameter and property values, and engine results into
// pyarrow objects. Every function runs with the interpreter lock held; a failing one leaves a
// Python error set and answers nullopt or nullptr.
#pragma once

#include <arrow/type_fwd.h>

#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "api/write/construction.h"
#include "bindings/module/py_ref.h"
#include "ir/expr_arena.h"

namespace kw::bindings {

// A dict's (key, value) pairs as strong references, taken before any value is converted:
// converting a value may run Python code that changes the dict.
std::optional<std::vector<std::pair<PyRef, PyRef>>> dict_items_snapshot(PyObject* dict);

std::optional<ir::LiteralValue> py_to_query_param_value(PyObject* obj);
// An absent dict gives an empty map. Lists and maps nested more than 200 deep raise
// ValidationError.
std::optional<ir::ParameterMap> py_params_to_query_params(PyObject* params);
// How deep lists and maps nest in the parameters (0 for scalars only), found without recursion.
size_t parameter_nesting(const ir::ParameterMap& params);

std::optional<ir::LiteralValue> py_to_property_value(PyObject* obj);
// The list branch of `py_to_property_value`: every item converted by it, so lists nest.
std::optional<ir::LiteralValue> convert_property_list(PyObject* list);
std::optional<api::PropertyValueMap> py_props_to_property_map(PyObject* props);

// Free-form JSON documents: objects keep their keys sorted bytewise, numbers are unsigned,
// signed or finite floats. Integers past the signed 64-bit range are refused on the way in.
std::optional<nlohmann::json> py_to_json_value(PyObject* obj);
// The list and dict branches of `py_to_json_value`. A dict changed while its values convert
// fails with the panic naming the change.
std::optional<nlohmann::json> convert_json_array(PyObject* list);
std::optional<nlohmann::json> convert_json_object(PyObject* dict);
PyObject* json_value_to_py(const nlohmann::json& value);

// A new pyarrow.Table of `batches` under `schema`, the columns shared, not copied; one batch
// with rows goes through the C data interface.
PyObject* batches_to_pyarrow_table(const std::shared_ptr<arrow::Schema>& schema,
                                   const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches);

// A new pyarrow.RecordBatchReader over `reader`. Each pull runs without the interpreter lock and
// turns a C++ exception into the Arrow error "panic while polling the KnotWright stream".
PyObject* reader_to_pyarrow(std::shared_ptr<arrow::RecordBatchReader> reader,
                            std::shared_ptr<void> keep_alive);

}  // namespace kw::bindings
