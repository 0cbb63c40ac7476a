#include "bindings/analyst/caller_embedding_rows.h"

#include "bindings/analyst/node_selector.h"
#include "bindings/values/sequence_values.h"

namespace kw::bindings {

namespace {

std::optional<CallerEmbeddingRow> convert_row(PyObject* row) {
  if (!PyDict_Check(row)) {
    PyErr_SetString(PyExc_TypeError, "caller embedding rows must be dictionaries");
    return std::nullopt;
  }
  if (PyDict_Size(row) != 2) {
    PyErr_SetString(PyExc_TypeError, "caller embedding row must contain exactly node and vector");
    return std::nullopt;
  }
  PyRef node = dict_lookup(row, "node");
  if (!node) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "caller embedding row requires node");
    return std::nullopt;
  }
  PyRef vector = dict_lookup(row, "vector");
  if (!vector) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_TypeError, "caller embedding row requires vector");
    }
    return std::nullopt;
  }
  // The vector first: a row wrong in both reports its vector.
  auto values = extract_list_value<Float32Element>(vector.get());
  if (!values) return std::nullopt;
  auto selector = py_to_node_selector(node.get(), "node");
  if (!selector) return std::nullopt;
  return CallerEmbeddingRow{std::move(*selector), std::move(*values)};
}

}  // namespace

std::optional<std::vector<CallerEmbeddingRow>> convert_caller_embedding_rows(PyObject* rows) {
  // A million rows take seconds with the interpreter lock held: the interrupt key (any pending
  // signal) is looked at between rows, and once more after the last, before the engine call.
  constexpr size_t kRowsBetweenSignalChecks = 4096;
  size_t seen = 0;
  auto converted = convert_list_elements(rows, [&](PyObject* row) {
    if (++seen % kRowsBetweenSignalChecks == 0 && PyErr_CheckSignals() < 0) {
      return std::optional<CallerEmbeddingRow>();
    }
    return convert_row(row);
  });
  if (converted && PyErr_CheckSignals() < 0) return std::nullopt;
  return converted;
}

}  // namespace kw::bindings
