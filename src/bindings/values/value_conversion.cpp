#include "bindings/values/value_conversion.h"

#include <arrow/api.h>
#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "bindings/module/args.h"
#include "bindings/module/arrow_bridge.h"
#include "bindings/module/errors.h"
#include "bindings/module/native_calls.h"
#include "bindings/values/mapping_values.h"
#include "bindings/values/row_columns.h"
#include "bindings/values/sequence_values.h"

namespace kw::bindings {

namespace {

constexpr const char* kUnsupportedParam =
    "unsupported query parameter type (expected None/bool/int/float/str/uuid.UUID/list/dict)";
constexpr const char* kUnsupportedProperty =
    "unsupported node property type (expected None/bool/int/float/str/list)";
// Cypher's integers are 64-bit: Python's larger ones are refused in these words, not
// Python's "int too big to convert", which names neither the value nor the range.
constexpr const char* kIntegerRange =
    "integer outside the 64-bit range (-9223372036854775808 to 9223372036854775807)";

bool is_numpy_bool(PyObject* obj) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  PyErr_Clear();
  return module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

std::optional<std::string> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) {
    set_not_instance_error(key, "str");
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) return std::nullopt;
  return std::string(data, static_cast<size_t>(size));
}

// The scalar kinds both value models share, in their test order after None (and, for
// parameters, uuid.UUID). Integers come before floats; anything with `__index__` (numpy's
// integer scalars) is an integer, never a float. Answers nullopt without an error set when
// the object is none of them.
std::optional<ir::LiteralValue> scalar_value(PyObject* obj, bool& failed) {
  failed = false;
  if (PyBool_Check(obj)) return ir::LiteralValue::Bool{obj == Py_True};
  // The built-in types exactly are never numpy's; asking a type its name costs lookups per item.
  const bool builtin = PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) || PyUnicode_CheckExact(obj);
  if (!builtin && is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) {
      failed = true;
      return std::nullopt;
    }
    return ir::LiteralValue::Bool{truth == 1};
  }
  if (PyLong_Check(obj) || (!PyFloat_Check(obj) && PyIndex_Check(obj))) {
    PyRef index = PyRef::steal(PyNumber_Index(obj));
    if (!index) {
      // A numpy array has `__index__` too, and refuses it in numpy's words unless it holds
      // one integer: it is a value of no scalar kind, refused with the form that works.
      if (!PyLong_Check(obj) && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Clear();
        return std::nullopt;
      }
      failed = true;
      return std::nullopt;
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (overflow != 0) {
      PyErr_Format(PyExc_OverflowError, "%s: got %S; pass str(value) to keep it exactly",
                   kIntegerRange, index.get());
      failed = true;
      return std::nullopt;
    }
    if (value == -1 && PyErr_Occurred()) {
      failed = true;
      return std::nullopt;
    }
    return ir::LiteralValue::Int{static_cast<int64_t>(value)};
  }
  // A complex number is no float, even when its imaginary part is zero.
  if (!PyFloat_CheckExact(obj) && is_complex_number(obj)) return std::nullopt;
  if (!PyUnicode_Check(obj)) {
    const double value = PyFloat_AsDouble(obj);
    if (!(value == -1.0 && PyErr_Occurred())) return ir::LiteralValue::Float{value};
    PyErr_Clear();
  }
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (data != nullptr) return ir::LiteralValue::Str{std::string(data, static_cast<size_t>(size))};
    PyErr_Clear();  // a text that cannot be encoded is an unsupported value
  }
  return std::nullopt;
}

bool is_instance_of(PyObject* obj, const char* module_name, const char* class_name) {
  PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
  PyRef cls = module ? PyRef::steal(PyObject_GetAttrString(module.get(), class_name)) : PyRef();
  const int is = cls ? PyObject_IsInstance(obj, cls.get()) : -1;
  PyErr_Clear();
  return is == 1;
}

// numpy arrays and pandas series: `tolist()` gives their items as Python values. numpy's
// scalars have `tolist()` too, but hold no items.
bool has_tolist(PyObject* obj) {
  return PyObject_HasAttrString(obj, "tolist") == 1 && PyObject_HasAttrString(obj, "__len__") == 1;
}

// The values a user most often passes that have no query form get the form that works: the
// engine hands UUIDs back as 16 bytes, and dates go in as ISO text made temporal by the statement.
std::string unsupported_param_hint(PyObject* obj) {
  if (PyBytes_Check(obj) || PyByteArray_Check(obj)) {
    return ": got bytes; a UUID the engine handed back (16 bytes) is passed as "
           "uuid.UUID(bytes=value)";
  }
  // (module, class, what to pass instead); datetime.datetime is a datetime.date: it comes first.
  struct Remedy {
    const char* module;
    const char* name;
    const char* hint;
  };
  static constexpr Remedy kRemedies[] = {
      {"datetime", "datetime",
       ": got datetime.datetime; pass its ISO text (value.isoformat()) and write "
       "datetime($p) in the statement"},
      {"datetime", "date",
       ": got datetime.date; pass its ISO text (value.isoformat(), e.g. '2024-01-02') and "
       "write date($p) in the statement"},
      {"datetime", "time",
       ": got datetime.time; pass its ISO text (value.isoformat()) and write "
       "localtime($p) in the statement"},
      {"datetime", "timedelta",
       ": got datetime.timedelta; pass an ISO 8601 duration text (e.g. 'P1DT2H30M') and "
       "write duration($p) in the statement"},
      // A handle add_node or add_edge answered names its entity by the UUID the statement
      // compares.
      {"knotwright._knotwright_rs", "NodeHandle",
       ": got NodeHandle; pass uuid.UUID(handle.uuid) and match it with "
       "WHERE n.node_uuid = $p"},
      {"knotwright._knotwright_rs", "EdgeHandle",
       ": got EdgeHandle; pass uuid.UUID(handle.uuid) and match it with "
       "WHERE r.edge_uuid = $p"},
  };
  if (PyUnicode_Check(obj)) return ": got a str that is not valid Unicode text";
  for (const Remedy& remedy : kRemedies) {
    if (is_instance_of(obj, remedy.module, remedy.name)) return remedy.hint;
  }
  const std::string type = type_qualname(obj);
  if (is_complex_number(obj)) {
    return ": got " + type + "; Cypher has no complex numbers: pass its parts as two floats "
           "(value.real, value.imag)";
  }
  if (PyTuple_Check(obj) || PyAnySet_Check(obj)) {
    return ": got " + type + "; pass its items as a list (list(value))";
  }
  if (has_tolist(obj)) return ": got " + type + "; pass its items as a list (value.tolist())";
  return ": got " + type;
}

void set_unsupported_param_error(PyObject* obj) {
  const std::string text = std::string(kUnsupportedParam) + unsupported_param_hint(obj);
  PyErr_SetString(PyExc_TypeError, text.c_str());
}

// A value the conversion refused is named by its parameter, so a call passing several finds it.
void name_refused_parameter(std::string_view name) {
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    note_current_error("The parameter `" + std::string(name) + "` holds that integer.");
    return;
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyRef text = PyRef::steal(value != nullptr ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* data = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  const std::string_view message =
      data != nullptr ? std::string_view(data, static_cast<size_t>(size)) : std::string_view();
  const std::string_view lead = kUnsupportedParam;
  if (!message.starts_with(lead)) {
    const bool key = message.ends_with(" object is not an instance of 'str'");
    PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    if (key) {
      note_current_error("The parameter `" + std::string(name) +
                         "` holds a dict with a key that is no str: the keys of a map are "
                         "texts (str(key)).");
    }
    return;
  }
  std::string named = std::string(lead) + " in parameter `" + std::string(name) + "`" +
                      std::string(message.substr(lead.size()));
  // The hints write the statement's form with the parameter's own name, `$p` standing for it.
  for (size_t at = named.find("$p"); at != std::string::npos; at = named.find("$p", at + 1)) {
    const std::string rest = named.substr(at + 2);
    if (rest.empty() || rest.front() == ')') {
      named = named.substr(0, at) + "$" + std::string(name) + rest;
      break;
    }
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_TypeError, named.c_str());
}

std::optional<ir::LiteralValue> uuid_param(PyObject* obj, bool& matched) {
  matched = false;
  PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!module) return std::nullopt;
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), "UUID"));
  if (!cls) return std::nullopt;
  const int is_uuid = PyObject_IsInstance(obj, cls.get());
  if (is_uuid < 0) return std::nullopt;
  if (is_uuid == 0) return ir::LiteralValue{};
  matched = true;
  PyRef raw = PyRef::steal(PyObject_GetAttrString(obj, "bytes"));
  if (!raw) return std::nullopt;
  auto bytes = extract_bytes_argument(raw.get(), "bytes");
  if (!bytes) return std::nullopt;
  if (bytes->size() != 16) {
    PyErr_SetString(PyExc_TypeError, "uuid.UUID bytes must contain exactly 16 bytes");
    return std::nullopt;
  }
  ir::LiteralValue::Uuid value;
  std::copy(bytes->begin(), bytes->end(), value.bytes.begin());
  return value;
}

// Nested values recurse: the interpreter's own recursion limit bounds the depth, so a deeply
// nested list fails with RecursionError instead of exhausting the native stack.
struct RecursionGuard {
  bool entered;
  RecursionGuard() : entered(Py_EnterRecursiveCall(" while converting a nested value") == 0) {}
  ~RecursionGuard() {
    if (entered) Py_LeaveRecursiveCall();
  }
};

// Lists and maps of a parameter or property value nest at most this deep. Conversion recurses
// once per level on the caller's thread, whose stack may be small (a Python thread can run on
// 256 KiB), at well under 1 KiB a level: the deepest value leaves most of such a stack free.
constexpr int kMaxValueNesting = 200;
thread_local int t_value_nesting = 0;

// One level of a parameter or property value; the level past the bound raises ValidationError.
struct NestingGuard {
  bool entered = false;
  explicit NestingGuard(const char* what) {
    if (t_value_nesting >= kMaxValueNesting) {
      raise_engine_error(KwError::validation(std::string(what) +
                                             " nests lists and maps deeper than " +
                                             std::to_string(kMaxValueNesting) + " levels"));
      return;
    }
    if (Py_EnterRecursiveCall(" while converting a nested value") != 0) return;
    ++t_value_nesting;
    entered = true;
  }
  ~NestingGuard() {
    if (!entered) return;
    --t_value_nesting;
    Py_LeaveRecursiveCall();
  }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

}  // namespace

std::optional<std::vector<std::pair<PyRef, PyRef>>> dict_items_snapshot(PyObject* dict) {
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return std::nullopt;
  const Py_ssize_t size = PyList_Size(items.get());
  std::vector<std::pair<PyRef, PyRef>> out;
  out.reserve(static_cast<size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    out.emplace_back(PyRef::borrow(PyTuple_GetItem(pair, 0)),
                     PyRef::borrow(PyTuple_GetItem(pair, 1)));
  }
  return out;
}

std::optional<ir::LiteralValue> py_to_query_param_value(PyObject* obj) {
  if (obj == Py_None) return ir::LiteralValue::Null{};
  // Values of the built-in types exactly are no uuid.UUID: a long list is converted without a
  // module look-up per item.
  const bool builtin = PyBool_Check(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
                       PyUnicode_CheckExact(obj) || PyList_CheckExact(obj) ||
                       PyDict_CheckExact(obj);
  if (!builtin) {
    bool matched = false;
    auto uuid = uuid_param(obj, matched);
    if (!uuid) return std::nullopt;
    if (matched) return uuid;
  }
  bool failed = false;
  auto scalar = scalar_value(obj, failed);
  if (failed) return std::nullopt;
  if (scalar) return scalar;
  if (PyDict_Check(obj) || PyList_Check(obj)) {
    NestingGuard guard("query parameter");
    if (!guard.entered) return std::nullopt;
    if (PyList_Check(obj)) {
      // The maps of a list of rows sit one level deeper, which must still be within the bound.
      if (PyList_CheckExact(obj) && t_value_nesting < kMaxValueNesting) {
        ir::LiteralValue rows;
        const RowsOutcome outcome =
            py_rows_to_columns(obj, rows, t_value_nesting + 1 < kMaxValueNesting);
        if (outcome == RowsOutcome::kFailed) return std::nullopt;
        if (outcome == RowsOutcome::kMade) return rows;
      }
      auto items = convert_list_elements(obj, py_to_query_param_value);
      if (!items) return std::nullopt;
      return ir::LiteralValue::List{std::move(*items)};
    }
    if (!dict_key_texts_unique(obj)) return std::nullopt;
    auto items = dict_items_snapshot(obj);
    if (!items) return std::nullopt;
    ir::LiteralValue::Map map;
    for (const auto& [key, value] : *items) {
      auto name = key_text(key.get());
      if (!name) return std::nullopt;
      auto converted = py_to_query_param_value(value.get());
      if (!converted) return std::nullopt;
      map.entries.emplace_back(std::move(*name), std::move(*converted));
    }
    // In byte order of its keys, as a map written out is.
    std::ranges::sort(map.entries, {}, [](const auto& entry) -> const std::string& {
      return entry.first;
    });
    return map;
  }
  set_unsupported_param_error(obj);
  return std::nullopt;
}

size_t parameter_nesting(const ir::ParameterMap& params) {
  std::vector<std::pair<const ir::LiteralValue*, size_t>> stack;
  for (const auto& [name, value] : params) stack.emplace_back(&value, 0);
  size_t deepest = 0;
  while (!stack.empty()) {
    const auto [value, depth] = stack.back();
    stack.pop_back();
    if (const auto* list = std::get_if<ir::LiteralValue::List>(&value->value)) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& item : list->items) stack.emplace_back(&item, depth + 1);
    } else if (const auto* rows = std::get_if<ir::LiteralValue::Rows>(&value->value)) {
      // A list of maps of plain values, one level more where a map holds lists or maps.
      size_t levels = 2;
      if (rows->rows != nullptr) {
        for (const auto& field : rows->rows->type()->fields()) {
          const auto id = field->type()->id();
          if (id == arrow::Type::LIST || id == arrow::Type::STRUCT) levels = 3;
        }
      }
      deepest = std::max(deepest, depth + levels);
    } else if (const auto* map = std::get_if<ir::LiteralValue::Map>(&value->value)) {
      deepest = std::max(deepest, depth + 1);
      for (const auto& [key, item] : map->entries) stack.emplace_back(&item, depth + 1);
    }
  }
  return deepest;
}

std::optional<ir::ParameterMap> py_params_to_query_params(PyObject* params) {
  ir::ParameterMap out;
  if (params == nullptr) return out;
  if (!dict_key_texts_unique(params)) return std::nullopt;
  auto items = dict_items_snapshot(params);
  if (!items) return std::nullopt;
  for (const auto& [key, value] : *items) {
    auto name = key_text(key.get());
    if (!name) {
      // The interpreter's text names neither the dict nor what its keys stand for.
      if (PyErr_ExceptionMatches(PyExc_TypeError)) {
        note_current_error("The keys of params are the parameters' names as str: "
                           "{\"name\": value} binds $name.");
      }
      return std::nullopt;
    }
    auto converted = py_to_query_param_value(value.get());
    if (!converted) {
      name_refused_parameter(*name);
      return std::nullopt;
    }
    out.insert_or_assign(std::move(*name), std::move(*converted));
  }
  return out;
}

std::optional<ir::LiteralValue> py_to_property_value(PyObject* obj) {
  if (obj == Py_None) return ir::LiteralValue::Null{};
  bool failed = false;
  auto scalar = scalar_value(obj, failed);
  if (failed) return std::nullopt;
  if (scalar) return scalar;
  if (PyList_Check(obj)) return convert_property_list(obj);
  PyErr_SetString(PyExc_TypeError, kUnsupportedProperty);
  return std::nullopt;
}

std::optional<ir::LiteralValue> convert_property_list(PyObject* list) {
  NestingGuard guard("property value");
  if (!guard.entered) return std::nullopt;
  auto items = convert_list_elements(list, py_to_property_value);
  if (!items) return std::nullopt;
  return ir::LiteralValue::List{std::move(*items)};
}

namespace {

// The refusal of a keyword property names no property: the note names it, its type and, for
// the values users most often pass, the form that is stored.
void note_refused_property(const std::string& name, PyObject* value) {
  if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
    note_current_error("The property `" + name + "` holds that integer.");
    return;
  }
  if (PyList_Check(value) || !PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // The look-ups below may raise and clear: the refusal is set aside meanwhile.
  PyObject* type = nullptr;
  PyObject* refusal = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &refusal, &traceback);
  std::string type_name = type_qualname(value);
  PyRef module = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__"));
  if (module && PyUnicode_Check(module.get())) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(module.get(), &size);
    const std::string_view module_name =
        text != nullptr ? std::string_view(text, static_cast<size_t>(size)) : "builtins";
    if (module_name != "builtins") type_name = std::string(module_name) + "." + type_name;
  }
  std::string note = "The property `" + name + "` got " + type_name;
  if (is_instance_of(value, "datetime", "date") || is_instance_of(value, "datetime", "time")) {
    note += ": store its ISO text (value.isoformat()); Cypher's date(), datetime() and "
            "localtime() make such a text temporal";
  } else if (PyTuple_Check(value) || PyAnySet_Check(value)) {
    note += ": pass its items as a list (list(value))";
  } else if (PyDict_Check(value)) {
    note += ": a map is no property value; store its entries as properties of their own";
  } else if (is_instance_of(value, "datetime", "timedelta")) {
    note += ": store an ISO 8601 duration text (e.g. 'P1DT2H30M'); Cypher's duration() makes "
            "such a text a duration";
  } else if (is_complex_number(value)) {
    note += ": Cypher has no complex numbers; store its parts as two float properties "
            "(value.real, value.imag)";
  } else if (has_tolist(value)) {
    note += ": pass its items as a list (value.tolist())";
  }
  PyErr_Clear();
  PyErr_Restore(type, refusal, traceback);
  note_current_error(note + ".");
}

}  // namespace

std::optional<api::PropertyValueMap> py_props_to_property_map(PyObject* props) {
  api::PropertyValueMap out;
  if (props == nullptr) return out;
  if (!dict_key_texts_unique(props)) return std::nullopt;
  auto items = dict_items_snapshot(props);
  if (!items) return std::nullopt;
  for (const auto& [key, value] : *items) {
    auto name = key_text(key.get());
    if (!name) return std::nullopt;
    auto converted = py_to_property_value(value.get());
    if (!converted) {
      note_refused_property(*name, value.get());
      return std::nullopt;
    }
    out.insert_or_assign(std::move(*name), std::move(*converted));
  }
  return out;
}


std::optional<nlohmann::json> py_to_json_value(PyObject* obj) {
  if (obj == Py_None) return nlohmann::json(nullptr);
  if (PyBool_Check(obj)) return nlohmann::json(obj == Py_True);
  // Texts, lists and dicts first: asking them for a float would build and drop an exception
  // for every value of a large document.
  if (PyUnicode_Check(obj)) {
    auto text = key_text(obj);
    if (!text) return std::nullopt;
    return nlohmann::json(std::move(*text));
  }
  if (PyList_Check(obj)) return convert_json_array(obj);
  if (PyDict_Check(obj)) return convert_json_object(obj);
  if (PyLong_Check(obj)) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow != 0) {
      PyErr_Format(PyExc_OverflowError, "%s: got %S; pass str(value) to keep it exactly",
                   kIntegerRange, obj);
      return std::nullopt;
    }
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    if (v >= 0) return nlohmann::json(static_cast<uint64_t>(v));
    return nlohmann::json(static_cast<int64_t>(v));
  }
  if (!PyFloat_Check(obj) && is_numpy_bool(obj)) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) return std::nullopt;
    return nlohmann::json(truth == 1);
  }
  if (!is_complex_number(obj)) {
    const double d = PyFloat_AsDouble(obj);
    if (!(d == -1.0 && PyErr_Occurred())) {
      if (!std::isfinite(d)) {
        PyErr_SetString(PyExc_TypeError, "JSON numbers must be finite");
        return std::nullopt;
      }
      return nlohmann::json(d);
    }
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_TypeError,
                  "unsupported JSON value (expected None/bool/int/float/str/list/dict)");
  return std::nullopt;
}

std::optional<nlohmann::json> convert_json_array(PyObject* list) {
  RecursionGuard guard;
  if (!guard.entered) return std::nullopt;
  auto items = convert_list_elements(list, py_to_json_value);
  if (!items) return std::nullopt;
  nlohmann::json array = nlohmann::json::array();
  for (auto& item : *items) array.push_back(std::move(item));
  return array;
}

std::optional<nlohmann::json> convert_json_object(PyObject* dict) {
  RecursionGuard guard;
  if (!guard.entered) return std::nullopt;
  if (!dict_key_texts_unique(dict)) return std::nullopt;
  nlohmann::json object = nlohmann::json::object();
  const bool visited = detail::visit_dict_guarded(dict, [&](PyObject* key, PyObject* value) {
    auto name = TextElement::convert(key);
    if (!name) return false;
    auto converted = py_to_json_value(value);
    if (!converted) return false;
    object[*name] = std::move(*converted);
    return true;
  });
  if (!visited) return std::nullopt;
  return object;
}

PyObject* json_value_to_py(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      Py_RETURN_NONE;
    case nlohmann::json::value_t::boolean:
      return PyBool_FromLong(value.get<bool>() ? 1 : 0);
    case nlohmann::json::value_t::number_unsigned:
      return PyLong_FromUnsignedLongLong(value.get<uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return PyLong_FromLongLong(value.get<int64_t>());
    case nlohmann::json::value_t::number_float:
      return PyFloat_FromDouble(value.get<double>());
    case nlohmann::json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    }
    case nlohmann::json::value_t::array: {
      RecursionGuard guard;
      if (!guard.entered) return nullptr;
      PyRef list = PyRef::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const auto& item : value) {
        PyRef converted = PyRef::steal(json_value_to_py(item));
        if (!converted || PyList_Append(list.get(), converted.get()) < 0) return nullptr;
      }
      return list.release();
    }
    case nlohmann::json::value_t::object: {
      RecursionGuard guard;
      if (!guard.entered) return nullptr;
      PyRef dict = PyRef::steal(PyDict_New());
      if (!dict) return nullptr;
      for (const auto& [key, item] : value.items()) {
        PyRef name = PyRef::steal(
            PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        if (!name) return nullptr;
        PyRef converted = PyRef::steal(json_value_to_py(item));
        if (!converted || PyDict_SetItem(dict.get(), name.get(), converted.get()) < 0) {
          return nullptr;
        }
      }
      return dict.release();
    }
    default:
      PyErr_SetString(PyExc_TypeError,
                      "unsupported JSON value (expected None/bool/int/float/str/list/dict)");
      return nullptr;
  }
}

PyObject* batches_to_pyarrow_table(const std::shared_ptr<arrow::Schema>& schema,
                                   const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  // One batch of rows under this very schema is handed over whole, with no stream to set up and
  // read back. An empty one still takes the stream, whose table has no chunk at all.
  if (batches.size() == 1 && batches.front()->num_rows() > 0 &&
      batches.front()->schema()->Equals(*schema, /*check_metadata=*/true)) {
    return batch_to_pyarrow_table(batches.front());
  }
  auto table = arrow::Table::FromRecordBatches(schema, batches);
  if (!table.ok()) {
    PyErr_SetString(PyExc_ValueError, table.status().message().c_str());
    return nullptr;
  }
  return table_to_pyarrow(*table);
}

namespace {

// Pulls run without the interpreter lock, so other Python threads (writers among them) go on
// while the engine computes a batch.
class ReleasingReader final : public arrow::RecordBatchReader {
 public:
  ReleasingReader(std::shared_ptr<arrow::RecordBatchReader> inner, std::shared_ptr<void> keep)
      : inner_(std::move(inner)), keep_(std::move(keep)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* batch) override {
    arrow::Status read;
    try {
      // Each pull is an engine call of its own, which the interrupt key and exit stop. The
      // consumer may pull holding the interpreter lock, so a pull never waits out the exit.
      const NativeCall call(AfterExit::kRefuse);
      read = call.refused() ? arrow::Status::Cancelled("operation was cancelled")
                            : inner_->ReadNext(batch);
    } catch (...) {
      read = arrow::Status::UnknownError("panic while polling the KnotWright stream");
    }
    // A pull that succeeds clears it, so a later failure of the export itself keeps its text.
    last_message_ = read.ok() ? std::string() : read.message();
    return read;
  }
  arrow::Status Close() override { return inner_->Close(); }
  // The words of the last failed pull, without the prefix Arrow's own error text adds.
  const std::string& last_message() const { return last_message_; }

 private:
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  std::shared_ptr<void> keep_;
  std::string last_message_;
};

// Arrow's exported stream reports a failed pull as its status text, led by the status kind's
// own name; this one hands the consumer the engine's words instead, and leaves the rest to the
// exported stream.
struct WordedStream {
  ArrowArrayStream inner{};
  std::shared_ptr<ReleasingReader> reader;

  static WordedStream& of(ArrowArrayStream* stream) {
    return *static_cast<WordedStream*>(stream->private_data);
  }
  static int get_schema(ArrowArrayStream* stream, ArrowSchema* out) {
    auto& self = of(stream);
    return self.inner.get_schema(&self.inner, out);
  }
  static int get_next(ArrowArrayStream* stream, ArrowArray* out) {
    auto& self = of(stream);
    return self.inner.get_next(&self.inner, out);
  }
  static const char* get_last_error(ArrowArrayStream* stream) {
    auto& self = of(stream);
    if (!self.reader->last_message().empty()) return self.reader->last_message().c_str();
    return self.inner.get_last_error(&self.inner);
  }
  static void release(ArrowArrayStream* stream) {
    const std::unique_ptr<WordedStream> self(static_cast<WordedStream*>(stream->private_data));
    if (self->inner.release != nullptr) self->inner.release(&self->inner);
    stream->release = nullptr;
  }
};

}  // namespace

PyObject* reader_to_pyarrow(std::shared_ptr<arrow::RecordBatchReader> reader,
                            std::shared_ptr<void> keep_alive) {
  if (!pyarrow_can_import(*reader->schema())) return nullptr;
  auto wrapped = std::make_shared<ReleasingReader>(std::move(reader), std::move(keep_alive));
  auto worded = std::make_unique<WordedStream>();
  worded->reader = wrapped;
  arrow::Status st = arrow::ExportRecordBatchReader(wrapped, &worded->inner);
  if (!st.ok()) {
    PyErr_SetString(PyExc_ValueError, st.message().c_str());
    return nullptr;
  }
  ArrowArrayStream stream{};
  stream.get_schema = &WordedStream::get_schema;
  stream.get_next = &WordedStream::get_next;
  stream.get_last_error = &WordedStream::get_last_error;
  stream.release = &WordedStream::release;
  stream.private_data = worded.release();
  PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
  PyRef cls = pyarrow ? PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatchReader"))
                      : PyRef();
  PyRef address = PyRef::steal(PyLong_FromVoidPtr(&stream));
  PyObject* out = nullptr;
  if (cls && address) {
    PyRef fn = PyRef::steal(PyObject_GetAttrString(cls.get(), "_import_from_c"));
    if (fn) {
      const LockLendingStep lends;
      out = PyObject_CallFunctionObjArgs(fn.get(), address.get(), nullptr);
    }
  }
  // Still ours unless pyarrow took it.
  if (stream.release != nullptr) stream.release(&stream);
  return out;
}

}  // namespace kw::bindings
