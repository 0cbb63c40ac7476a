/*
 * Lets Python tests see what the value converters make of their arguments: a hook takes Python
 * objects, runs a converter and turns the C++ result back into plain Python values.
 * literal_to_tagged keeps the C++ kind visible next to each value, and list_of rebuilds lists from
 * typed vectors. Failures travel as a null return with a Python error set, so a hook that gets an
 * empty result returns at once. register_value_test_hooks walks the kHooks table and sets the
 * functions on the module.
 */
#include "bindings/test_hooks/value_hooks.h"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "bindings/analyst/caller_embedding_rows.h"
#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/values/mapping_values.h"
#include "bindings/values/named_value_lists.h"
#include "bindings/values/record_lists.h"
#include "bindings/values/sequence_values.h"
#include "bindings/values/value_conversion.h"

namespace kw::bindings {

namespace {

// Takes over the caller's reference to `value`: the N format hands it to the tuple without a new
// count. A null `value` passes straight through with the error its maker set, so calls nest
// without a check between them.
PyObject* tagged(const char* kind, PyObject* value) {
  if (value == nullptr) return nullptr;
  return Py_BuildValue("(sN)", kind, value);
}

// A converted value as (kind, payload), nested the same way.
PyObject* literal_to_tagged(const ir::LiteralValue& value) {
  // The visitor is compiled for each alternative of the variant, and `if constexpr` keeps only the
  // branch of that type. Containers call this function again for their items: a List of 1 and null
  // gives ("list", [("int", 1), ("null", None)]).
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
          return tagged("str", PyUnicode_FromStringAndSize(
                                   v.value.str().data(), static_cast<Py_ssize_t>(v.value.str().size())));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Uuid>) {
          // A UUID shows as its 16 raw bytes, which keeps it apart from a str that spells the same
          // UUID.
          return tagged("uuid", PyBytes_FromStringAndSize(
                                    reinterpret_cast<const char*>(v.bytes.data()), 16));
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::List>) {
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return nullptr;
          for (const auto& item : v.items) {
            PyRef converted = PyRef::steal(literal_to_tagged(item));
            // PyList_Append takes its own reference, so `converted` still drops the one it owns.
            // When an item fails, the half-built list is freed as `list` goes out of scope.
            if (!converted || PyList_Append(list.get(), converted.get()) < 0) return nullptr;
          }
          return tagged("list", list.release());
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Rows>) {
          // Rows are tagged by their own kind: a test tells which road a list took.
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return nullptr;
          for (const auto& item : ir::expand_rows(v).items) {
            PyRef converted = PyRef::steal(literal_to_tagged(item));
            if (!converted || PyList_Append(list.get(), converted.get()) < 0) return nullptr;
          }
          return tagged("rows", list.release());
        } else if constexpr (std::is_same_v<T, ir::LiteralValue::Map>) {
          PyRef list = PyRef::steal(PyList_New(0));
          if (!list) return nullptr;
          for (const auto& [key, item] : v.entries) {
            PyRef converted = PyRef::steal(literal_to_tagged(item));
            // A failed item leaves `pair` empty without calling Py_BuildValue, so the item's own
            // error is the one reported. Pairs keep the order of the entries: "a" mapped to 1
            // gives ("map", [("a", ("int", 1))]).
            PyRef pair = converted ? PyRef::steal(Py_BuildValue("(s#O)", key.data(),
                                                                static_cast<Py_ssize_t>(key.size()),
                                                                converted.get()))
                                   : PyRef();
            if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
          }
          return tagged("map", list.release());
        } else {
          // Alternatives without a branch of their own end here; the tag keeps them apart from a
          // real null, which also carries None.
          return tagged("other", Py_NewRef(Py_None));
        }
      },
      value.value);
}

// The dict takes its own reference to each tagged value, and one entry that fails discards the
// whole dict.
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
  // None reaches the converter as a null pointer, so it never sees the None object itself.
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

PyRef text_of(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// `to_py` must answer a new reference, or null with a Python error set: the result is stolen, then
// dropped once the list holds its own. The first failure ends the loop and frees the list; an
// empty vector gives [].
template <typename T, typename F>
PyObject* list_of(const std::vector<T>& values, F&& to_py) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& value : values) {
    PyRef item = PyRef::steal(to_py(value));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* text_to_py(const std::string& text) { return text_of(text).release(); }
// Rebuilds high * 2^64 + low. The shift leaves the lower 64 bits zero, so OR works as an addition:
// high 1 and low 5 give 2^64 + 5. Python's OR treats negative integers as two's complement, so
// high -1 and low 2^64-1 give -1.
PyObject* i128_to_py(const SignedInt128& value) {
  PyRef high = PyRef::steal(PyLong_FromLongLong(value.high));
  PyRef low = PyRef::steal(PyLong_FromUnsignedLongLong(value.low));
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!high || !low || !shift) return nullptr;
  PyRef shifted = PyRef::steal(PyNumber_Lshift(high.get(), shift.get()));
  if (!shifted) return nullptr;
  return PyNumber_Or(shifted.get(), low.get());
}

// `Kind` picks the element conversion and `mode` the extractor, so the same elements can be sent
// down both roads. An extractor that answers empty has set the Python error.
template <typename Kind, typename F>
PyObject* sequence_in_mode(std::string_view mode, PyObject* obj, F&& to_py) {
  if (mode == "sequence") {
    auto values = extract_sequence<Kind>(obj);
    return values ? list_of(*values, to_py) : nullptr;
  }
  if (mode == "list") {
    auto values = extract_list_value<Kind>(obj);
    return values ? list_of(*values, to_py) : nullptr;
  }
  PyErr_SetString(PyExc_ValueError, "unknown sequence mode");
  return nullptr;
}

// (kind, mode, obj): kind text/u8/f32/i128/f64; mode sequence, list or optional (text and f32).
PyObject* test_sequence(PyObject* /*module*/, PyObject* args) {
  const char* kind_text = nullptr;
  const char* mode_text = nullptr;
  PyObject* obj = nullptr;
  if (!PyArg_ParseTuple(args, "ssO", &kind_text, &mode_text, &obj)) return nullptr;
  const std::string_view kind = kind_text;
  const std::string_view mode = mode_text;
  // Takes float and double alike. Widening a float is exact, so its rounding stays visible: 0.1
  // read as f32 comes back as 0.10000000149011612.
  auto float_to_py = [](const auto& v) { return PyFloat_FromDouble(static_cast<double>(v)); };
  // Must be tested first: `sequence_in_mode` does not know this mode and would raise ValueError.
  if (mode == "optional") {
    if (kind == "text") {
      auto values = extract_optional_string_list(obj);
      if (!values) return nullptr;
      // Two layers of optional: the outer is empty when the conversion failed, the inner when
      // there is no list, which goes back as None.
      if (!*values) Py_RETURN_NONE;
      return list_of(**values, text_to_py);
    }
    auto values = extract_optional_float32_list(obj);
    if (!values) return nullptr;
    if (!*values) Py_RETURN_NONE;
    return list_of(**values, float_to_py);
  }
  if (kind == "text") return sequence_in_mode<TextElement>(mode, obj, text_to_py);
  if (kind == "u8") {
    return sequence_in_mode<UInt8Element>(mode, obj,
                                          [](uint8_t v) { return PyLong_FromLong(v); });
  }
  if (kind == "f32") return sequence_in_mode<Float32Element>(mode, obj, float_to_py);
  if (kind == "i128") return sequence_in_mode<SignedInt128Element>(mode, obj, i128_to_py);
  return sequence_in_mode<Float64Element>(mode, obj, float_to_py);
}

// Each row as (selector, vector): ("uuid", text), ("handle", text) or ("property", label,
// property, tagged value).
PyObject* test_caller_embedding_rows(PyObject* /*module*/, PyObject* rows) {
  if (extract_list_argument(rows, "rows") == nullptr) return nullptr;
  auto converted = convert_caller_embedding_rows(rows);
  if (!converted) return nullptr;
  return list_of(*converted, [](const CallerEmbeddingRow& row) -> PyObject* {
    PyRef selector = PyRef::steal(std::visit(
        [](const auto& s) -> PyObject* {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, Uuid>) {
            return Py_BuildValue("(sN)", "uuid", text_of(s.to_string()).release());
          } else if constexpr (std::is_same_v<S, api::NodeHandleSelector>) {
            return Py_BuildValue("(sN)", "handle", text_of(s.uuid.to_string()).release());
          } else {
            return Py_BuildValue("(sNNN)", "property", text_of(s.label).release(),
                                 text_of(s.property).release(), literal_to_tagged(s.value));
          }
        },
        row.node));
    if (!selector) return nullptr;
    PyObject* vector =
        list_of(row.vector, [](float v) { return PyFloat_FromDouble(static_cast<double>(v)); });
    if (vector == nullptr) return nullptr;
    // `selector` still belongs to its PyRef, so O adds a reference for the tuple, while the raw
    // `vector` reference is given away with N.
    return Py_BuildValue("(ON)", selector.get(), vector);
  });
}

// The map's entries as (key, value) pairs in map order.
PyObject* test_string_map(PyObject* /*module*/, PyObject* dict) {
  if (extract_dict_argument(dict, "source_projection") == nullptr) return nullptr;
  auto map = convert_string_map(dict);
  if (!map) return nullptr;
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  // The map is ordered by the bytes of its keys, not by insertion, so {"b": "1", "Z": "2"} comes
  // out with "Z" first.
  for (const auto& [key, value] : *map) {
    PyRef pair = PyRef::steal(
        Py_BuildValue("(NN)", text_of(key).release(), text_of(value).release()));
    if (!pair || PyList_Append(list.get(), pair.get()) < 0) return nullptr;
  }
  return list.release();
}

// For parsers that return their error as a value and set no Python error: it is raised here. Codes
// are the enum's integers, so the statuses ["refuted", "hypothesis"] give [2, 0].
template <typename T>
PyObject* codes_or_raise(const Result<std::vector<T>>& parsed) {
  if (!parsed) return raise_engine_error(parsed.error());
  return list_of(*parsed, [](T v) { return PyLong_FromLong(static_cast<long>(v)); });
}

PyObject* test_assertion_statuses(PyObject* /*module*/, PyObject* texts) {
  auto list = extract_list_value<TextElement>(texts);
  if (!list) return nullptr;
  return codes_or_raise(parse_assertion_status_list(*list));
}

PyObject* test_provider_capabilities(PyObject* /*module*/, PyObject* texts) {
  auto list = extract_list_value<TextElement>(texts);
  if (!list) return nullptr;
  return codes_or_raise(parse_provider_capability_list(*list));
}

// (values, family, option).
PyObject* test_nonnegative_integers(PyObject* /*module*/, PyObject* args) {
  PyObject* values = nullptr;
  const char* family = nullptr;
  const char* option = nullptr;
  if (!PyArg_ParseTuple(args, "Oss", &values, &family, &option)) return nullptr;
  // Reading as 128-bit first lets -1 and 2^64 through to the range check, whose message is built
  // from `family` and `option`.
  auto integers = extract_list_value<SignedInt128Element>(values);
  if (!integers) return nullptr;
  auto converted = convert_nonnegative_integer_list(*integers, family, option);
  if (!converted) return nullptr;
  return list_of(*converted, [](uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
}

PyObject* test_uuid_texts(PyObject* /*module*/, PyObject* texts) {
  auto list = extract_list_value<TextElement>(texts);
  if (!list) return nullptr;
  auto uuids = parse_uuid_text_list(*list);
  if (!uuids) return nullptr;
  return list_of(uuid_list_to_texts(*uuids), text_to_py);
}

// (count, fail_at, marker): `count` plan batches (index, 2^64-1, 10 * index) converted to dicts
// that each also hold `marker`; the converter raises RuntimeError on the record `fail_at`.
PyObject* test_plan_batches(PyObject* /*module*/, PyObject* args) {
  Py_ssize_t count = 0;
  // Compared with a counter that starts at 0, so a negative number means that no record fails.
  Py_ssize_t fail_at = -1;
  PyObject* marker = nullptr;
  if (!PyArg_ParseTuple(args, "nnO", &count, &fail_at, &marker)) return nullptr;
  std::vector<api::ProviderPlanBatch> batches;
  for (Py_ssize_t i = 0; i < count; ++i) {
    const auto index = static_cast<uint64_t>(i);
    batches.push_back({index, UINT64_MAX, 10 * index});
  }
  // Counts converter calls, since the converter is handed the record and not its position. With
  // count 3 and fail_at 1, record 0 is converted and record 1 raises.
  uint64_t visited = 0;
  PyRef list = records_to_py_list(
      std::move(batches), [&](const api::ProviderPlanBatch& batch) -> PyRef {
        if (static_cast<Py_ssize_t>(visited++) == fail_at) {
          PyErr_Format(PyExc_RuntimeError, "converter failed on record %zd", fail_at);
          return PyRef();
        }
        PyRef dict = provider_plan_batch_to_py_dict(batch);
        // Each dict holds one more reference to `marker`, so its reference count tells how many of
        // the dicts are still alive.
        if (!dict || PyDict_SetItemString(dict.get(), "marker", marker) < 0) return PyRef();
        return dict;
      });
  return list.release();
}

// A list of (kind code, location, message) findings to their JSON objects, as Python values.
PyObject* test_ontology_diagnostics(PyObject* /*module*/, PyObject* findings) {
  std::vector<ontology::OntologyValidationError> records;
  PyRef iter = PyRef::steal(PyObject_GetIter(findings));
  if (!iter) return nullptr;
  // PyIter_Next answers null both at the end and on an error; the loop stops for either, and the
  // check after it tells them apart.
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    int kind = 0;
    const char* location = nullptr;
    const char* message = nullptr;
    if (!PyArg_ParseTuple(item.get(), "iss", &kind, &location, &message)) return nullptr;
    records.push_back({static_cast<ontology::OntologyValidationKind>(kind), location, message});
  }
  if (PyErr_Occurred()) return nullptr;
  // With a converter that makes JSON values the result holds a vector of them instead of a Python
  // list, so `list_of` still has to turn each into a Python value.
  auto objects = records_to_py_list(std::move(records), ontology_diagnostic_to_json);
  if (!objects) return nullptr;
  return list_of(*objects, [](const nlohmann::json& v) { return json_value_to_py(v); });
}

// Python keeps a pointer to each entry while its function lives, so the table needs static
// storage. It has no closing null entry because it is walked by range. METH_O hooks get their one
// argument bare, METH_VARARGS hooks a tuple for PyArg_ParseTuple.
PyMethodDef kHooks[] = {
    {"_test_json_round_trip", test_json_round_trip, METH_O, nullptr},
    {"_test_query_params", test_query_params, METH_O, nullptr},
    {"_test_property_map", test_property_map, METH_O, nullptr},
    {"_test_sequence", test_sequence, METH_VARARGS, nullptr},
    {"_test_caller_embedding_rows", test_caller_embedding_rows, METH_O, nullptr},
    {"_test_string_map", test_string_map, METH_O, nullptr},
    {"_test_assertion_statuses", test_assertion_statuses, METH_O, nullptr},
    {"_test_provider_capabilities", test_provider_capabilities, METH_O, nullptr},
    {"_test_nonnegative_integers", test_nonnegative_integers, METH_VARARGS, nullptr},
    {"_test_uuid_texts", test_uuid_texts, METH_O, nullptr},
    {"_test_plan_batches", test_plan_batches, METH_VARARGS, nullptr},
    {"_test_ontology_diagnostics", test_ontology_diagnostics, METH_O, nullptr},
};

}  // namespace

// Answers 0, or -1 with a Python error set; hooks added before a failure stay on the module.
int register_value_test_hooks(PyObject* module) {
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : kHooks) {
    PyRef fn = PyRef::steal(PyCFunction_NewEx(&def, module, name.get()));
    if (!fn || PyObject_SetAttrString(module, def.ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace kw::bindings
