/*
 * Turns a Python argument that names a node into the engine's native selector. The accepted shapes
 * are tried in turn: a handle, a str, a dict and finally a uuid.UUID, whose class is looked up
 * only once the other three have not matched. A failed conversion leaves a Python error set and
 * yields nullopt, so a caller has only to return. The dict branch reads its keys through the same
 * lookup helper that the header offers to other code.
 */
#include "bindings/analyst/node_selector.h"

#include <string>
#include <string_view>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/write/handles.h"
#include "bindings/values/value_conversion.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

constexpr std::string_view kSelectorKinds =
    "node selector must be a UUID string, NodeHandle, or label/property/value dict";

// One key of a property selector; a missing key names itself.
PyRef selector_item(PyObject* dict, const char* key) {
  // An empty result has two causes: the key is absent, or the lookup itself raised. Only the first
  // gets this TypeError, so an error already set is not overwritten.
  PyRef item = dict_lookup(dict, key);
  if (!item && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_TypeError, ("property selector requires " + std::string(key)).c_str());
  }
  return item;
}

std::optional<api::NodeSelector> property_selector(PyObject* dict) {
  // The count and the three required lookups together rule out extra keys. A dict with label,
  // property and x passes the count of 3 and then fails on the missing value.
  if (PyDict_Size(dict) != 3) {
    PyErr_SetString(PyExc_TypeError,
                    "property selector must contain exactly label, property, and value");
    return std::nullopt;
  }
  api::NodePropertySelector out;
  for (const auto& [key, slot] : {std::pair{"label", &out.label}, {"property", &out.property}}) {
    PyRef item = selector_item(dict, key);
    if (!item) return std::nullopt;
    auto text = extract_string_argument(item.get(), key);
    // The text is copied into the selector because item gives up its reference at the end of each
    // pass.
    if (!text) return std::nullopt;
    *slot = std::string(*text);
  }
  PyRef value = selector_item(dict, "value");
  if (!value) return std::nullopt;
  auto literal = py_to_property_value(value.get());
  if (!literal) return std::nullopt;
  out.value = std::move(*literal);
  return api::NodeSelector(std::move(out));
}

// The class `uuid.UUID`, imported once and kept for the life of the process.
PyObject* uuid_type() {
  static PyObject* cls = nullptr;
  if (cls != nullptr) return cls;
  PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!module) return nullptr;
  cls = PyObject_GetAttrString(module.get(), "UUID");
  return cls;
}

}  // namespace

PyRef dict_lookup(PyObject* dict, const char* key) {
  PyRef name = PyRef::steal(PyUnicode_FromString(key));
  if (!name) return PyRef();
  // PyDict_GetItemWithError returns a borrowed reference, and null with no error set when the key
  // is absent.
  return PyRef::borrow(PyDict_GetItemWithError(dict, name.get()));
}

std::optional<api::NodeSelector> py_to_node_selector(PyObject* obj, std::string_view parameter) {
  if (PyObject_TypeCheck(obj, node_handle_type())) {
    const api::NodeRef& ref = native_of<api::NodeRef>(obj)->value;
    return api::NodeSelector(api::NodeHandleSelector{ref.uuid, ref.token});
  }
  if (PyUnicode_Check(obj)) {
    auto text = extract_string_argument(obj, "node selector");
    if (!text) return std::nullopt;
    auto uuid = parse_node_uuid(*text);
    if (!uuid) {
      raise_engine_error(uuid.error());
      return std::nullopt;
    }
    return api::NodeSelector(*uuid);
  }
  if (PyDict_Check(obj)) return property_selector(obj);
  // `uuid.UUID` values have always been accepted beside their text.
  PyObject* uuid_class = uuid_type();
  if (uuid_class == nullptr) return std::nullopt;
  // A result of -1 means the check itself raised, so it must not be read as "not a UUID".
  const int is_uuid = PyObject_IsInstance(obj, uuid_class);
  if (is_uuid < 0) return std::nullopt;
  if (is_uuid == 1) {
    auto uuid = py_to_canonical_uuid(obj);
    if (!uuid) {
      raise_engine_error(uuid.error());
      return std::nullopt;
    }
    return api::NodeSelector(*uuid);
  }
  // Bytes are what the engine hands a UUID back as: say where they were passed and the form
  // that takes them.
  std::string text(kSelectorKinds);
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    text += "; ";
    if (!parameter.empty()) text.append("`").append(parameter).append("` ");
    text += "got bytes: a UUID the engine handed back (16 bytes) is passed as "
            "uuid.UUID(bytes=value)";
  }
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return std::nullopt;
}

}  // namespace kw::bindings
