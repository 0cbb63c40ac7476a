/*
 * Binds the arguments of a Python call to numbered slots and converts single values to C++ types.
 * Array calls and tuple-and-dict calls go through one binder, which takes the positional
 * arguments, then the keywords, then looks for missing ones. Positional parameters fill the first
 * slots and keyword-only ones follow. The argument extractors return an empty result or null on
 * failure with the Python error set, and a TypeError gets the argument's name in front of its
 * message. UUID parsing reports engine errors instead, which the caller has to raise.
 */
#include "bindings/module/args.h"

#include "bindings/module/errors.h"
#include "bindings/values/sequence_values.h"
#include "contract/hashing/fingerprint.h"

namespace kw::bindings {

namespace {

void set_error(PyObject* type, const std::string& message) {
  // "replace" turns invalid UTF-8 into replacement characters, so a message built from arbitrary
  // bytes can still be raised. If creating the string fails, that failure's own error stays
  // pending.
  PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(
      message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (text) PyErr_SetObject(type, text.get());
}

// 'a' / 'a' and 'b' / 'a', 'b', and 'c'.
std::string quoted_name_list(const std::vector<std::string_view>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      // Of three names, i = 1 adds ", " and i = 2 adds ", and ". Of two names, the comma is
      // skipped and i = 1 adds just " and ".
      if (names.size() > 2) out += ',';
      out += i + 1 == names.size() ? " and " : " ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::optional<std::string_view> utf8_view(PyObject* str) {
  Py_ssize_t size = 0;
  // The buffer is cached inside the str object, so the view is valid only while that object lives.
  // Null comes with an error set, for instance for a lone surrogate.
  const char* data = PyUnicode_AsUTF8AndSize(str, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

}  // namespace

std::string ParameterTable::display_name() const {
  std::string out;
  if (!class_name.empty()) {
    out += class_name;
    out += '.';
  }
  out += function_name;
  out += "()";
  return out;
}

// Applies the binding rules to one call, whatever form its arguments came in.
class ArgumentBinder final {
 public:
  // The table is kept by reference and must outlive the binder. In the slots, null stands for a
  // parameter not given so far.
  explicit ArgumentBinder(const ParameterTable& table)
      : table_(table), bound_(table.slot_count()) {}

  bool positional(std::span<PyObject* const> args) {
    const size_t n = table_.positional.size();
    if (args.size() > n) {
      // With no positional parameters and one argument, r and n are both 0, and the message ends
      // "takes 0 positional arguments but 1 was given".
      const size_t r = table_.required_positional;
      std::string message = table_.display_name() + " takes ";
      message += r == n ? std::to_string(n)
                        : "from " + std::to_string(r) + " to " + std::to_string(n);
      message += " positional arguments but " + std::to_string(args.size()) +
                 (args.size() == 1 ? " was given" : " were given");
      set_error(PyExc_TypeError, message);
      return false;
    }
    // Too few arguments are no error yet, as keywords may fill the remaining slots. The pointers
    // are stored without taking references, so the caller's arguments must outlive the bound
    // result.
    for (size_t i = 0; i < args.size(); ++i) bound_.slots_[i] = args[i];
    return true;
  }

  bool keyword(PyObject* name, PyObject* value, bool collect) {
    if (!PyUnicode_Check(name)) {
      set_error(PyExc_TypeError, table_.display_name() + " keywords must be strings");
      return false;
    }
    std::optional<std::size_t> slot = find_slot(name);
    if (!slot) {
      if (collect) return collect_keyword(name, value);
      // %U formats the name as a Python object, so a name that cannot be encoded as UTF-8 still
      // shows in the message.
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'",
                   table_.display_name().c_str(), name);
      return false;
    }
    // A filled slot was given by position or by an earlier keyword. This test needs positional()
    // to have run before the keywords.
    if (bound_.slots_[*slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%U'",
                   table_.display_name().c_str(), name);
      return false;
    }
    bound_.slots_[*slot] = value;
    return true;
  }

  bool check_required() {
    std::vector<std::string_view> missing;
    for (size_t i = 0; i < table_.required_positional; ++i) {
      if (bound_.slots_[i] == nullptr) missing.push_back(table_.positional[i]);
    }
    // Missing positional names are reported alone, before keywords are looked at. Past this line
    // `missing` is empty, so the second loop can reuse it.
    if (!missing.empty()) return missing_error("positional", missing);
    const size_t offset = table_.positional.size();
    for (size_t i = 0; i < table_.keyword_only.size(); ++i) {
      const KeywordParameter& param = table_.keyword_only[i];
      if (param.required && bound_.slots_[offset + i] == nullptr) missing.push_back(param.name);
    }
    if (!missing.empty()) return missing_error("keyword", missing);
    return true;
  }

  // Moves the slots out, so the binder must not be used after this call.
  BoundArguments take() { return std::move(bound_); }

 private:
  // Keyword-only names first, then positional names; matched by length and bytes.
  std::optional<std::size_t> find_slot(PyObject* name) {
    std::optional<std::string_view> text = utf8_view(name);
    if (!text) {
      PyErr_Clear();  // a name that is not valid UTF-8 matches no parameter
      return std::nullopt;
    }
    const size_t offset = table_.positional.size();
    for (size_t i = 0; i < table_.keyword_only.size(); ++i) {
      // Keyword-only slots start after the positional ones: with two positional names, the first
      // keyword-only name is slot 2.
      if (table_.keyword_only[i].name == *text) return offset + i;
    }
    for (size_t i = 0; i < table_.positional.size(); ++i) {
      if (table_.positional[i] == *text) return i;
    }
    return std::nullopt;
  }

  bool collect_keyword(PyObject* name, PyObject* value) {
    // The dict is created by the first extra keyword, so a call without extras leaves kwargs_
    // empty.
    if (!bound_.kwargs_) {
      bound_.kwargs_ = PyRef::steal(PyDict_New());
      if (!bound_.kwargs_) return false;
    }
    return PyDict_SetItem(bound_.kwargs_.get(), name, value) == 0;
  }

  bool missing_error(std::string_view kind, const std::vector<std::string_view>& names) {
    std::string message = table_.display_name() + " missing " + std::to_string(names.size()) +
                          " required " + std::string(kind) + " argument" +
                          (names.size() == 1 ? "" : "s") + ": " + quoted_name_list(names);
    set_error(PyExc_TypeError, message);
    return false;
  }

  const ParameterTable& table_;
  BoundArguments bound_;
};

std::optional<BoundArguments> bind_call_arguments(const ParameterTable& table,
                                                  PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  ArgumentBinder binder(table);
  const auto positional_count = static_cast<size_t>(nargs);
  if (!binder.positional(std::span<PyObject* const>(args, positional_count))) return std::nullopt;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject* name = PyTuple_GetItem(kwnames, i);
      // nargs counts positional arguments only, and the keyword values follow them in the same
      // array. With two positional arguments, the value of the first keyword is args[2].
      if (!binder.keyword(name, args[nargs + i], table.collects_kwargs)) return std::nullopt;
    }
  }
  if (!binder.check_required()) return std::nullopt;
  return binder.take();
}

namespace {

std::optional<BoundArguments> bind_tuple_dict(const ParameterTable& table, PyObject* args,
                                              PyObject* kwargs, bool collect) {
  // On this path the `collect` parameter decides about unknown keywords; the table's
  // collects_kwargs is not read.
  ArgumentBinder binder(table);
  std::vector<PyObject*> positional;
  if (args != nullptr) {
    const Py_ssize_t count = PyTuple_Size(args);
    positional.reserve(static_cast<size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) positional.push_back(PyTuple_GetItem(args, i));
  }
  if (!binder.positional(positional)) return std::nullopt;
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // PyDict_Next gives borrowed references and needs a dict that keeps its keys during the loop.
    // Extra keywords are collected into a separate dict, so `kwargs` itself is not changed.
    while (PyDict_Next(kwargs, &pos, &name, &value)) {
      if (!binder.keyword(name, value, collect)) return std::nullopt;
    }
  }
  if (!binder.check_required()) return std::nullopt;
  return binder.take();
}

}  // namespace

std::optional<BoundArguments> bind_tuple_dict_arguments(const ParameterTable& table,
                                                        PyObject* args, PyObject* kwargs) {
  return bind_tuple_dict(table, args, kwargs, /*collect=*/false);
}

std::optional<BoundArguments> bind_tuple_dict_arguments_with_kwargs(const ParameterTable& table,
                                                                    PyObject* args,
                                                                    PyObject* kwargs) {
  return bind_tuple_dict(table, args, kwargs, /*collect=*/true);
}

// Replaces the pending TypeError by one that names the argument. For the name "options", "'int'
// object is not an instance of 'dict'" becomes "argument 'options': 'int' object is not an
// instance of 'dict'".
void prefix_argument_error(std::string_view name) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // The type is compared by identity, so an OverflowError or a subclass of TypeError is put back
  // unchanged. PyErr_Restore takes over the three references again.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  // The fetched value may not be an exception instance yet, and the cause and the notes below can
  // be read only from one.
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef original = PyRef::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyRef text = PyRef::steal(PyObject_Str(original.get()));
  // The original error has been fetched away by now, so a step that fails from here on leaves its
  // own error pending.
  if (!text) return;
  PyRef name_text = PyRef::steal(PyUnicode_DecodeUTF8(
      name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
  if (!name_text) return;
  PyRef message =
      PyRef::steal(PyUnicode_FromFormat("argument '%U': %U", name_text.get(), text.get()));
  if (!message) return;
  PyRef replaced =
      PyRef::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replaced) return;
  if (PyObject* cause = PyException_GetCause(original.get())) {
    PyException_SetCause(replaced.get(), cause);  // steals the new reference
  }
  // Notes added before the name was known go with the message.
  if (PyObject_HasAttrString(original.get(), "__notes__") == 1) {
    PyRef notes = PyRef::steal(PyObject_GetAttrString(original.get(), "__notes__"));
    if (!notes || PyObject_SetAttrString(replaced.get(), "__notes__", notes.get()) != 0) {
      // A failure to copy the notes is dropped, so that the renamed error is still the one raised.
      PyErr_Clear();
    }
  }
  PyErr_SetObject(PyExc_TypeError, replaced.get());
}

void set_not_instance_error(PyObject* obj, std::string_view expected) {
  const std::string type_name = type_qualname(obj);
  // %s needs a terminating null, which a string_view does not promise, hence the copy.
  const std::string expected_name(expected);
  PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_name.c_str(),
               expected_name.c_str());
}

namespace {

// The numpy scalar kinds that stand for a Python value of another type, matched by the type's
// module and name so that numpy is never imported here.
enum class NumpyKind { kOther, kBool, kComplex };

NumpyKind numpy_kind_by_name(PyObject* type) {
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  // Either lookup may have failed. The error is cleared and the type counts as kOther, so this
  // probe leaves no exception behind.
  PyErr_Clear();
  if (!module || !name || !PyUnicode_Check(module.get()) || !PyUnicode_Check(name.get()) ||
      PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return NumpyKind::kOther;
  }
  const auto n = utf8_view(name.get());
  if (!n) {
    PyErr_Clear();
    return NumpyKind::kOther;
  }
  if (*n == "bool_" || *n == "bool") return NumpyKind::kBool;
  // The prefix covers names such as complex64 and complex128; the other three do not begin with
  // it.
  if (n->starts_with("complex") || *n == "csingle" || *n == "cdouble" || *n == "clongdouble") {
    return NumpyKind::kComplex;
  }
  return NumpyKind::kOther;
}

// The kind of the last few types asked about: a list of 200k numpy floats would otherwise pay
// two attribute lookups per item. The entries own their types, so an address is never a freed
// type's; the GIL guards the table.
NumpyKind numpy_kind(PyObject* obj) {
  struct Entry {
    PyObject* type = nullptr;
    NumpyKind kind = NumpyKind::kOther;
  };
  static Entry cache[8];
  static size_t oldest = 0;
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  for (const Entry& e : cache) {
    if (e.type == type) return e.kind;
  }
  const NumpyKind kind = numpy_kind_by_name(type);
  Entry& slot = cache[oldest];
  // Replacement goes round in order: after slot 7, (7 + 1) % 8 is 0, so a ninth distinct type
  // takes the place of the first.
  oldest = (oldest + 1) % std::size(cache);
  Py_XDECREF(slot.type);
  Py_INCREF(type);
  slot = Entry{type, kind};
  return kind;
}

}  // namespace

bool is_complex_number(PyObject* obj) {
  if (PyComplex_Check(obj)) return true;
  // Answers for common Python types without going through the numpy lookup and its small cache.
  if (PyFloat_Check(obj) || PyLong_Check(obj) || PyUnicode_Check(obj) || PyList_Check(obj) ||
      PyDict_Check(obj)) {
    return false;
  }
  // numpy's complex64 and clongdouble derive from no Python type.
  return numpy_kind(obj) == NumpyKind::kComplex;
}

// Returns `obj` itself without a new reference. Instances of subclasses pass as well.
PyObject* downcast(PyObject* obj, PyTypeObject* type, std::string_view class_name) {
  if (PyObject_TypeCheck(obj, type)) return obj;
  set_not_instance_error(obj, class_name);
  return nullptr;
}

PyObject* downcast_argument(PyObject* obj, PyTypeObject* type, std::string_view class_name,
                            std::string_view name) {
  PyObject* result = downcast(obj, type, class_name);
  if (result == nullptr) prefix_argument_error(name);
  return result;
}

namespace {

// Some verbs take UUIDs as uuid.UUID or text and others as text alone: a uuid.UUID refused by
// a text argument is told the form that works.
void note_uuid_as_text(PyObject* obj, std::string_view name) {
  note_current_error_if(
      [&] {
        // If the module or the class cannot be obtained, `cls` is empty and the condition is
        // simply false.
        PyRef module = PyRef::steal(PyImport_ImportModule("uuid"));
        PyRef cls = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "UUID")) : PyRef();
        return cls && PyObject_IsInstance(obj, cls.get()) == 1;
      },
      "This argument takes a UUID as text: pass str(value).");
  // A result table's UUID column reads back as 16 bytes, which a text UUID argument refuses.
  note_current_error_if(
      [&] { return name.ends_with("uuid") && PyBytes_Check(obj) && PyBytes_Size(obj) == 16; },
      "This argument takes a UUID as text; a UUID the engine handed back (16 bytes) goes in as "
      "str(uuid.UUID(bytes=value)).");
}

}  // namespace

std::optional<int64_t> extract_micros_argument(PyObject* obj, std::string_view name) {
  auto value = extract_integer_argument<int64_t>(obj, name);
  if (!value) {
    // The hint is for objects without `__index__`, such as a datetime or a float. An int too large
    // for 64 bits also fails but gets no hint, as its type was right.
    note_current_error_if([&] { return PyIndex_Check(obj) == 0; },
                          std::string(name) +
                              " takes a time as an int of microseconds since 1970-01-01 UTC: "
                              "int(value.timestamp() * 1_000_000) for a datetime.datetime with "
                              "a timezone, time.time_ns() // 1000 for now.");
  }
  return value;
}

std::optional<std::string_view> extract_string_argument(PyObject* obj, std::string_view name) {
  std::optional<std::string_view> text = detail::text_view(obj);
  if (!text) {
    // The name goes in first because this step may replace the exception; the hints are then added
    // to the one that will be raised.
    prefix_argument_error(name);
    note_uuid_as_text(obj, name);
  }
  return text;
}

bool optional_text_argument(const BoundArguments& bound, size_t slot, std::string_view name,
                            std::optional<std::string>& out) {
  PyObject* obj = bound.get_optional(slot);
  if (obj == nullptr) return true;
  auto text = extract_string_argument(obj, name);
  if (!text) return false;
  // Copies the text, so `out` does not depend on the life of the Python object.
  out = std::string(*text);
  return true;
}

std::optional<std::vector<std::string>> extract_string_list_argument(PyObject* obj,
                                                                     std::string_view name) {
  auto out = extract_list_value<TextElement>(obj);
  if (!out) prefix_argument_error(name);
  return out;
}

std::optional<std::vector<uint8_t>> extract_bytes_argument(PyObject* obj, std::string_view name) {
  std::vector<uint8_t> out;
  // A str is itself a sequence, so it is refused here with advice of its own before the
  // item-by-item conversion at the end could take it.
  if (PyUnicode_Check(obj)) {
    detail::set_text_for_sequence_error();
    prefix_argument_error(name);
    note_current_error("This argument takes bytes: pass text.encode() for a str.");
    return std::nullopt;
  }
  if (PyBytes_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AsString(obj));
    out.assign(data, data + PyBytes_Size(obj));
    return out;
  }
  // A bytearray can change later, so its contents are copied in one block; the result does not
  // follow such changes.
  if (PyByteArray_Check(obj)) {
    const auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AsString(obj));
    out.assign(data, data + PyByteArray_Size(obj));
    return out;
  }
  auto items = extract_list_value<UInt8Element>(obj);
  if (!items) prefix_argument_error(name);
  return items;
}

// Hands back `obj` itself, borrowed and not copied, so later changes to the dict are visible
// through the result. The list variant below does the same.
PyObject* extract_dict_argument(PyObject* obj, std::string_view name) {
  if (PyDict_Check(obj)) return obj;
  set_not_instance_error(obj, "dict");
  prefix_argument_error(name);
  return nullptr;
}

PyObject* extract_list_argument(PyObject* obj, std::string_view name) {
  if (PyList_Check(obj)) return obj;
  set_not_instance_error(obj, "list");
  prefix_argument_error(name);
  return nullptr;
}

std::optional<bool> extract_bool_argument(PyObject* obj, std::string_view name) {
  // Truthiness is not enough: an int such as 1 is refused with a TypeError.
  if (PyBool_Check(obj)) return obj == Py_True;
  // numpy's boolean scalars stand for bools.
  if (numpy_kind(obj) == NumpyKind::kBool) {
    const int truth = PyObject_IsTrue(obj);
    // A negative result means that the truth test raised. That case falls through to the prefix
    // below with its own error pending.
    if (truth >= 0) return truth == 1;
  } else {
    set_not_instance_error(obj, "bool");
  }
  prefix_argument_error(name);
  return std::nullopt;
}

std::optional<double> extract_double_argument(PyObject* obj, std::string_view name) {
  // This comes first because numpy's complex scalars can convert to float with only a warning,
  // losing the imaginary part.
  if (is_complex_number(obj)) {
    set_not_instance_error(obj, "float");
    prefix_argument_error(name);
    return std::nullopt;
  }
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) {
    prefix_argument_error(name);
    return std::nullopt;
  }
  return value;
}

namespace detail {

std::optional<int64_t> extract_i64(PyObject* obj) {
  // Accepts ints and objects with `__index__`. A float has none, so 3.0 is a TypeError and is not
  // cut down to 3.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  const long long value = PyLong_AsLongLong(index.get());
  // -1 is a valid value as well as the failure mark, so the pending error decides. An int outside
  // 64 bits raises OverflowError.
  if (value == -1 && PyErr_Occurred()) return std::nullopt;
  return static_cast<int64_t>(value);
}

std::optional<uint64_t> extract_u64(PyObject* obj) {
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::nullopt;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // A negative int raises OverflowError and does not wrap around. The failure mark equals 2^64 -
  // 1, a legal value, so the pending error is asked here too.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(value);
}

void set_out_of_range_error() {
  PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
}

void note_integer_overflow(std::string_view name, std::string_view bounds) {
  // Needs a pending exception, and leaves one that is not an OverflowError without a note. For
  // "limit" and the bounds "0 to 10" the note reads "The argument `limit` takes 0 to 10."
  if (PyErr_ExceptionMatches(PyExc_OverflowError) == 0) return;
  const std::string argument = "The argument `" + std::string(name) + "`";
  note_current_error(bounds.empty() ? argument + " was given an integer outside the range it takes."
                                    : argument + " takes " + std::string(bounds) + ".");
}

}  // namespace detail

Result<Uuid> parse_uuid_argument(std::string_view text) {
  auto not_canonical = [&] {
    return fail(KwError::validation("invalid UUID " + quote_literal(text)));
  };
  // The canonical text has 32 hex digits and 4 hyphens, 36 characters, so forms with braces or
  // without hyphens are refused before parsing.
  if (text.size() != 36) return not_canonical();
  KW_ASSIGN_OR_RETURN(const Uuid uuid, parse_node_uuid(text));
  // Only the spelling that to_string() writes is accepted, which gives each UUID exactly one valid
  // text.
  if (uuid.to_string() != text) return not_canonical();
  return uuid;
}

Result<Uuid> py_to_canonical_uuid(PyObject* obj) {
  // str() works on a uuid.UUID and on text alike; the text of other objects is refused by the
  // parser. `str` must live until the end because `text` points into it.
  PyRef str = PyRef::steal(PyObject_Str(obj));
  std::optional<std::string_view> text;
  if (str) text = utf8_view(str.get());
  if (!text) return fail(KwError::validation(take_error_text()));
  return parse_uuid_argument(*text);
}

void raise_canonical_uuid_error(const KwError& error, PyObject* obj) {
  raise_engine_error(error);
  note_current_error_if([&] { return PyBytes_Check(obj) && PyBytes_Size(obj) == 16; },
                        "A UUID the engine handed back (16 bytes) goes in as "
                        "uuid.UUID(bytes=value), or as its text.");
}

void bulk_uuid_value_error(std::string_view column, std::string_view lead) {
  // The pending error has to be taken before the new one is set. With the column "node" and the
  // lead "row 3", the message starts "row 3: bulk node value is not a UUID: ".
  const std::string cause = take_error_text();
  set_error(PyExc_TypeError, std::string(lead) + (lead.empty() ? "" : ": ") + "bulk " +
                                 std::string(column) + " value is not a UUID: " + cause);
}

PyObject* import_sequence_abc() {
  static PyObject* sequence = nullptr;
  if (sequence != nullptr) return sequence;
  PyRef module = PyRef::steal(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyObject* found = PyObject_GetAttrString(module.get(), "Sequence");
  if (found == nullptr) return nullptr;
  // Other Python code may run during the import and fill `sequence` first. The stored reference
  // then stays and the extra one is dropped. Callers get a borrowed pointer.
  if (sequence == nullptr) {
    sequence = found;  // kept for the life of the process
  } else {
    Py_DECREF(found);
  }
  return sequence;
}

PyRef cli_result_to_py_tuple(int32_t exit_code, std::string_view out, std::string_view err) {
  PyRef code = PyRef::steal(PyLong_FromLong(exit_code));
  PyRef out_bytes =
      PyRef::steal(PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
  PyRef err_bytes =
      PyRef::steal(PyBytes_FromStringAndSize(err.data(), static_cast<Py_ssize_t>(err.size())));
  // The three parts are checked together before the tuple is made; on failure the PyRefs release
  // whatever was created.
  if (!code || !out_bytes || !err_bytes) return PyRef();
  PyRef tuple = PyRef::steal(PyTuple_New(3));
  if (!tuple) return PyRef();
  // PyTuple_SetItem takes over the reference, so release() gives it up; otherwise it would be
  // dropped twice.
  PyTuple_SetItem(tuple.get(), 0, code.release());
  PyTuple_SetItem(tuple.get(), 1, out_bytes.release());
  PyTuple_SetItem(tuple.get(), 2, err_bytes.release());
  return tuple;
}

}  // namespace kw::bindings
