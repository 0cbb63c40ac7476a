/*
 * Runs the argument binder and converters on small fixed parameter tables so that Python tests can
 * see what comes out. Each hook binds its call against its own table into numbered slots,
 * positional parameters first and then keywords, and turns what it reads there into Python
 * objects. A failed bind or conversion returns null at once and leaves the error for the
 * interpreter. Apart from the borrow flag, the hooks share no mutable state. The method table at
 * the end exposes them to a module.
 */
#include "bindings/test_hooks/argument_hooks.h"

#include <string>

#include "bindings/module/args.h"
#include "bindings/module/args_borrow.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace {

// A null value counts as failure, so a call that creates an object can be passed in directly and
// its Python error stays set. The dict takes a reference of its own, and `value` drops the
// caller's on return.
bool set_item(PyObject* dict, const char* key, PyRef value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

PyRef none() { return PyRef::borrow(Py_None); }

PyRef str_of(std::string_view text) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyRef list_of(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return list;
  for (const std::string& item : items) {
    PyRef text = str_of(item);
    // PyList_Append adds its own reference, unlike PyList_SetItem, so `text` may drop its own at
    // the end of each pass.
    if (!text || PyList_Append(list.get(), text.get()) < 0) return PyRef();
  }
  return list;
}

constexpr std::string_view kSamplePositional[] = {"text", "params", "items"};
// Slot numbers follow this order after the three positional names: limit is slot 3, offset 8 and
// key 9. Moving an entry means renumbering the `bound->get` calls below. Only key is marked
// required.
constexpr KeywordParameter kSampleKeywords[] = {
    {"limit"}, {"directed"}, {"names"}, {"payload"}, {"weight"}, {"offset"}, {"key", true}};
constexpr ParameterTable kSampleTable{"", "_test_parse_arguments", kSamplePositional, 1,
                                      kSampleKeywords, false};

// Converts every argument in table order, then the UUID-like `key` as a method body would, and
// answers the converted values as a dict.
PyObject* test_parse_arguments(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  auto bound = bind_call_arguments(kSampleTable, args, nargs, kwnames);
  if (!bound) return nullptr;

  auto text = extract_string_argument(bound->get(0), "text");
  if (!text) return nullptr;
  // For params and items the extractors serve as type checks: only a null result matters, and the
  // object itself goes back into the answer.
  PyObject* params = bound->get_optional(1);
  if (params != nullptr && extract_dict_argument(params, "params") == nullptr) return nullptr;
  PyObject* items = bound->get_optional(2);
  if (items != nullptr && extract_list_argument(items, "items") == nullptr) return nullptr;
  // The optional starts with the default, so it is empty only after a failed conversion: an
  // omitted limit stays 100, while a rejected one returns with its error set. The same pattern
  // runs on through offset.
  std::optional<uint32_t> limit = 100;
  if (PyObject* obj = bound->get(3)) limit = extract_u32_argument(obj, "limit");
  if (!limit) return nullptr;
  std::optional<bool> directed = true;
  if (PyObject* obj = bound->get(4)) directed = extract_bool_argument(obj, "directed");
  if (!directed) return nullptr;
  std::optional<std::vector<std::string>> names = std::vector<std::string>();
  // The object pointer is kept beside the converted value because the answer must tell absent from
  // empty: no names gives None, while an empty list gives an empty list.
  PyObject* names_obj = bound->get_optional(5);
  if (names_obj != nullptr) names = extract_string_list_argument(names_obj, "names");
  if (!names) return nullptr;
  std::optional<std::vector<uint8_t>> payload = std::vector<uint8_t>();
  PyObject* payload_obj = bound->get_optional(6);
  if (payload_obj != nullptr) payload = extract_bytes_argument(payload_obj, "payload");
  if (!payload) return nullptr;
  std::optional<double> weight = 0.0;
  PyObject* weight_obj = bound->get_optional(7);
  if (weight_obj != nullptr) weight = extract_double_argument(weight_obj, "weight");
  if (!weight) return nullptr;
  std::optional<int32_t> offset = 0;
  PyObject* offset_obj = bound->get_optional(8);
  if (offset_obj != nullptr) offset = extract_integer_argument<int32_t>(offset_obj, "offset");
  if (!offset) return nullptr;

  // Slot 9 needs no null test, since key is required and the bind has succeeded. The result
  // carries an engine error rather than a set Python one, so it has to be raised here.
  Result<Uuid> key = py_to_canonical_uuid(bound->get(9));
  if (!key) return raise_engine_error(key.error());

  PyRef out = PyRef::steal(PyDict_New());
  if (!out) return nullptr;
  // The chain stops at the first failure, so no further object is created while a Python error is
  // pending.
  const bool ok =
      set_item(out.get(), "text", str_of(*text)) &&
      set_item(out.get(), "params", PyRef::borrow(params != nullptr ? params : Py_None)) &&
      set_item(out.get(), "items", PyRef::borrow(items != nullptr ? items : Py_None)) &&
      set_item(out.get(), "limit", PyRef::steal(PyLong_FromUnsignedLong(*limit))) &&
      set_item(out.get(), "directed", PyRef::steal(PyBool_FromLong(*directed))) &&
      set_item(out.get(), "names", names_obj != nullptr ? list_of(*names) : none()) &&
      set_item(out.get(), "payload",
               payload_obj != nullptr
                   ? PyRef::steal(PyBytes_FromStringAndSize(
                         reinterpret_cast<const char*>(payload->data()),
                         static_cast<Py_ssize_t>(payload->size())))
                   : none()) &&
      set_item(out.get(), "weight",
               weight_obj != nullptr ? PyRef::steal(PyFloat_FromDouble(*weight)) : none()) &&
      set_item(out.get(), "offset",
               offset_obj != nullptr ? PyRef::steal(PyLong_FromLong(*offset)) : none()) &&
      set_item(out.get(), "key", str_of(key->to_string()));
  if (!ok) return nullptr;
  return out.release();
}

constexpr std::string_view kStrictPositional[] = {"a", "b", "c"};
constexpr KeywordParameter kStrictKeywords[] = {{"x", true}, {"y", true}, {"z", true}};
constexpr ParameterTable kStrictTable{"", "_test_parse_strict", kStrictPositional, 3,
                                      kStrictKeywords, false};

// Every parameter required: answers the six bound objects as a tuple.
PyObject* test_parse_strict(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  auto bound = bind_call_arguments(kStrictTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyRef tuple = PyRef::steal(PyTuple_New(6));
  if (!tuple) return nullptr;
  // Slots 0 to 2 hold a, b, c and 3 to 5 hold x, y, z; all are required, so none is null after a
  // successful bind.
  for (Py_ssize_t i = 0; i < 6; ++i) {
    PyObject* obj = bound->get(static_cast<size_t>(i));
    // The slot's reference is borrowed and PyTuple_SetItem steals one, so without this increment
    // the tuple would release a reference it never owned.
    Py_INCREF(obj);
    PyTuple_SetItem(tuple.get(), i, obj);
  }
  return tuple.release();
}

constexpr std::string_view kCollectPositional[] = {"label"};
constexpr KeywordParameter kCollectKeywords[] = {{"flag"}};
constexpr ParameterTable kCollectTable{"", "_test_parse_collecting", kCollectPositional, 1,
                                       kCollectKeywords, true};

// (label, flag, the collected keywords or None), bound from an argument tuple and dict.
PyObject* test_parse_collecting(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  auto bound = bind_tuple_dict_arguments_with_kwargs(kCollectTable, args, kwargs);
  if (!bound) return nullptr;
  auto label = extract_string_argument(bound->get(0), "label");
  if (!label) return nullptr;
  std::optional<bool> flag = false;
  if (PyObject* obj = bound->get(1)) flag = extract_bool_argument(obj, "flag");
  if (!flag) return nullptr;
  PyObject* collected = bound->kwargs() != nullptr ? bound->kwargs() : Py_None;
  // N hands over the two new references, while O adds one to `collected`, which is borrowed from
  // the binder or is None. Using N for it would release a reference this function does not own.
  return Py_BuildValue("(NNO)", str_of(*label).release(), PyBool_FromLong(*flag), collected);
}

constexpr std::string_view kUuidPositional[] = {"text"};
constexpr ParameterTable kUuidTable{"", "_test_parse_uuid", kUuidPositional, 1, {}, false};

// The UUID text form: the canonical text back, or the ValidationError.
PyObject* test_parse_uuid(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  auto bound = bind_call_arguments(kUuidTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto text = extract_string_argument(bound->get(0), "text");
  if (!text) return nullptr;
  Result<Uuid> uuid = parse_uuid_argument(*text);
  if (!uuid) return raise_engine_error(uuid.error());
  return str_of(uuid->to_string()).release();
}

constexpr std::string_view kBulkPositional[] = {"column", "value"};
constexpr ParameterTable kBulkTable{"", "_test_bulk_uuid", kBulkPositional, 2, {}, false};

// A bulk identity cell given as text, read through `uuid.UUID`: its 16 bytes, or the bulk
// TypeError naming the column.
PyObject* test_bulk_uuid(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  auto bound = bind_call_arguments(kBulkTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto column = extract_string_argument(bound->get(0), "column");
  if (!column) return nullptr;
  PyRef uuid_module = PyRef::steal(PyImport_ImportModule("uuid"));
  if (!uuid_module) return nullptr;
  PyRef uuid_class = PyRef::steal(PyObject_GetAttrString(uuid_module.get(), "UUID"));
  if (!uuid_class) return nullptr;
  PyRef uuid =
      PyRef::steal(PyObject_CallFunctionObjArgs(uuid_class.get(), bound->get(1), nullptr));
  if (!uuid) {
    // Any failure of the constructor comes here, whatever exception it raised, and the helper is
    // given only the column name, not the value.
    bulk_uuid_value_error(*column);
    return nullptr;
  }
  return PyObject_GetAttrString(uuid.get(), "bytes");
}

// Shared by all calls, so a callback that calls `_test_borrow` again meets the borrow its outer
// call still holds.
BorrowFlag g_probe_flag;

constexpr std::string_view kBorrowPositional[] = {"mode", "callback"};
constexpr ParameterTable kBorrowTable{"", "_test_borrow", kBorrowPositional, 2, {}, false};

// Holds a "shared" or "exclusive" borrow of one process-wide probe while calling `callback()`,
// and answers the callback's result.
PyObject* test_borrow(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  auto bound = bind_call_arguments(kBorrowTable, args, nargs, kwnames);
  if (!bound) return nullptr;
  auto mode = extract_string_argument(bound->get(0), "mode");
  if (!mode) return nullptr;
  // Checked before the borrow is taken, because the conditional below would treat any other text
  // as exclusive.
  if (*mode != "shared" && *mode != "exclusive") {
    PyErr_SetString(PyExc_ValueError, "mode must be shared or exclusive");
    return nullptr;
  }
  auto borrow = Borrow::take(
      g_probe_flag, *mode == "shared" ? Borrow::Mode::kShared : Borrow::Mode::kExclusive);
  if (!borrow) return nullptr;
  // `borrow` is a named local so that it lasts until the callback has returned, including when it
  // returns null with an error set.
  return PyObject_CallNoArgs(bound->get(1));
}

template <typename F>
PyCFunction as_cfunction(F* fn) {
  // The cast goes through `void (*)()` to avoid a compiler warning about mismatched function
  // types. Python calls the function by its flags, so those beside it in kHooks must match its
  // real signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

// Python keeps pointers to these entries, so the table must have static lifetime. The signature
// text before `--` is not checked against the parameter tables, so both must be changed together.
// The all-null entry ends the table.
PyMethodDef kHooks[] = {
    {"_test_parse_arguments", as_cfunction(test_parse_arguments), kFast,
     "_test_parse_arguments(text, params=None, items=None, *, limit=100, directed=True, "
     "names=None, payload=None, weight=None, offset=None, key)\n--\n\n"
     "Binds and converts a sample parameter table."},
    {"_test_parse_strict", as_cfunction(test_parse_strict), kFast,
     "_test_parse_strict(a, b, c, *, x, y, z)\n--\n\nBinds a table of required parameters."},
    {"_test_parse_collecting", as_cfunction(test_parse_collecting), METH_VARARGS | METH_KEYWORDS,
     "_test_parse_collecting(label, *, flag=False, **props)\n--\n\n"
     "Binds a table that collects unknown keywords."},
    {"_test_parse_uuid", as_cfunction(test_parse_uuid), kFast,
     "_test_parse_uuid(text)\n--\n\nParses a UUID text argument."},
    {"_test_bulk_uuid", as_cfunction(test_bulk_uuid), kFast,
     "_test_bulk_uuid(column, value)\n--\n\nReads a bulk UUID cell given as text."},
    {"_test_borrow", as_cfunction(test_borrow), kFast,
     "_test_borrow(mode, callback)\n--\n\nCalls callback while holding a borrow."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_argument_test_hooks(PyObject* module) {
  return PyModule_AddFunctions(module, kHooks);
}

}  // namespace kw::bindings
