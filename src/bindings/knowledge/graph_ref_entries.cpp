#include "bindings/knowledge/graph_ref_entries.h"

#include <string_view>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace {

void type_error(const char* message) { PyErr_SetString(PyExc_TypeError, message); }

// The text of a `str`, none for any other object (or a text that is not UTF-8).
std::optional<std::string_view> text_of(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

// The entry's value under `key`, or nullptr with "graph_refs entry requires {key}" (or the
// lookup's own failure) set.
PyObject* graph_ref_value(PyObject* entry, const char* key) {
  PyObject* value = PyDict_GetItemString(entry, key);  // borrowed
  if (value == nullptr && !PyErr_Occurred()) {
    PyErr_Format(PyExc_TypeError, "graph_refs entry requires %s", key);
  }
  return value;
}

}  // namespace

std::optional<api::GraphRefInput> parse_graph_ref_entry(PyObject* entry) {
  if (!PyDict_Check(entry)) {
    type_error("graph_refs entries must be dictionaries");
    return std::nullopt;
  }
  api::GraphRefInput ref;
  PyObject* uuid_value = graph_ref_value(entry, "graph_uuid");
  if (uuid_value == nullptr) return std::nullopt;
  auto uuid_text = extract_string_argument(uuid_value, "graph_uuid");
  if (!uuid_text) return std::nullopt;
  auto uuid = parse_uuid_argument(*uuid_text);
  if (!uuid) {
    raise_engine_error(uuid.error());
    return std::nullopt;
  }
  ref.graph_uuid = *uuid;
  PyObject* kind_value = graph_ref_value(entry, "graph_kind");
  if (kind_value == nullptr) return std::nullopt;
  const auto kind_text = text_of(kind_value);
  const auto kind = kind_text ? knowledge::parse_graph_ref_kind(*kind_text) : std::nullopt;
  if (!kind) {
    type_error("graph_kind must be 'node' or 'edge'");
    return std::nullopt;
  }
  ref.graph_kind = *kind;
  PyObject* role_value = graph_ref_value(entry, "role");
  if (role_value == nullptr) return std::nullopt;
  const auto role_text = text_of(role_value);
  const auto role = role_text ? knowledge::parse_graph_ref_role(*role_text) : std::nullopt;
  if (!role) {
    type_error("role must be 'subject', 'object', or 'context'");
    return std::nullopt;
  }
  ref.role = *role;
  PyObject* ordinal_value = graph_ref_value(entry, "ordinal");
  if (ordinal_value == nullptr) return std::nullopt;
  auto ordinal = extract_u32_argument(ordinal_value, "ordinal");
  if (!ordinal) return std::nullopt;
  ref.ordinal = *ordinal;
  return ref;
}

}  // namespace kw::bindings
