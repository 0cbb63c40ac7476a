/*
 * Shows Python tests how query parameters, property maps and JSON values convert, by running the
 * converter and returning its result as Python objects. Literal values come back as nested (kind,
 * payload) tuples, so a test can tell an int from a float or a str from a UUID. A null return
 * means that a Python error is set. The hooks reach the module through register_value_test_hooks.
 */
#include "bindings/value_test_hooks.h"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "bindings/value_conversion.h"

namespace kw::bindings {

namespace {

// Consumes the reference to `value` through N, so callers must pass one they own; None is
// therefore given with Py_NewRef. Null in means null out, with the error untouched.
PyObject* tagged(const char* kind, PyObject* value) {
  if (value == nullptr) return nullptr;
  return Py_BuildValue("(sN)", kind, value);
}

// A converted value as (kind, payload), nested the same way.
PyObject* literal_to_tagged(const ir::LiteralValue& value) {
  // Each alternative gets its own branch at compile time. Nesting follows the value: a List
  // holding a List of true gives ("list", [("list", [("bool", True)])]).
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ir::LiteralValue::Null>) {
          return tagged("null", Py_NewRef(Py_None));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Bool>) {
          return tagged("bool", PyBool_FromLong(v.value ? 1 : 0));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Int>) {
          return tagged("int", PyLong_FromLongLong(v.value));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Float>) {
          return tagged("float", PyFloat_FromDouble(v.value));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Str>) {
          // The size is passed along, so a text with a zero byte inside is not cut short.
          return tagged("str", PyUnicode_FromStringAndSize(
                                   v.value.data(), static_cast<Py_ssize_t>(v.value.size())));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Uuid>) {
          return tagged("uuid", PyBytes_FromStringAndSize(
                                    reinterpret_cast<const char*>(v.bytes.data()), 16));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::List>) {
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return nullptr;
          for (const auto& item : v.items) {
            PyRef converted = PyRef::steal(literal_to_tagged(item));
            // The list adds its own reference, and `converted` drops the first one at the end of
            // each turn. Returning early frees the items gathered so far.
            if (!converted || PyList_Append(list.get(), converted.get()) < 0) return nullptr;
          }
          return tagged("list", list.release());
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Map>) {
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return nullptr;
          for (const auto& [key, item] : v.entries) {
            PyRef converted = PyRef::steal(literal_to_tagged(item));
            // Built only when the item converted, so a failure keeps its own error. O leaves
            // `converted` the owner of its reference.
            PyRef pair = converted ? PyRef::steal(Py_BuildValue("(s#O)", key.data(),
                                                                static_cast<Py_ssize_t>(key.size()),
                                                                converted.get()))
                                   : PyRef();
            if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
          }
          return tagged("map", list.release());
        } else {
          // Catches the alternatives not named above, under a tag that differs from "null" though
          // both carry None.
          return tagged("other", Py_NewRef(Py_None));
        }
      },
      value.value);
}

template <typename Map>
PyObject* map_to_dict(const Map& map) {
  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  for (const auto& [key, value] : map) {
    PyRef converted = PyRef::steal(literal_to_tagged(value));
    if (!converted || PyDict_SetItemString(out.get(), key.c_str(), converted.get()) < 0) {
      return nullptr;
    }
  }
  return out.release();
}

PyObject* test_query_params(PyObject* /*module*/, PyObject* params) {
  // The converter gets a null pointer in place of None.
  auto converted = py_params_to_query_params(params == Py_None ? nullptr : params);
  if (!converted) return nullptr;
  return map_to_dict(*converted);
}

PyObject* test_property_map(PyObject* /*module*/, PyObject* props) {
  auto converted = py_props_to_property_map(props == Py_None ? nullptr : props);
  if (!converted) return nullptr;
  return map_to_dict(*converted);
}

// A value converted to a JSON document and back.
PyObject* test_json_round_trip(PyObject* /*module*/, PyObject* arg) {
  auto json = py_to_json_value(arg);
  if (!json) return nullptr;
  return json_value_to_py(*json);
}

// The function objects point into this table, so it must outlive them.
PyMethodDef kHooks[] = {
    {"_test_json_round_trip", test_json_round_trip, METH_O, nullptr},
    {"_test_query_params", test_query_params, METH_O, nullptr},
    {"_test_property_map", test_property_map, METH_O, nullptr},
};

}  // namespace

int register_value_test_hooks(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : kHooks) {
    // The module becomes the first argument of the hook, and its name the function's `__module__`.
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace kw::bindings
