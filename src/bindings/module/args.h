// Binding Python call arguments to fixed parameter tables and converting them to native values.
//
// Every helper runs with the interpreter lock held. A failing helper leaves a Python error set
// and answers nullopt, false or nullptr. Argument errors are builtin exceptions without `code`;
// a `TypeError` from converting a named argument carries the prefix "argument '{name}': ".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bindings/module/py_ref.h"
#include "contract/error.h"
#include "contract/uuid/uuid.h"

namespace kw::bindings {

struct KeywordParameter {
  std::string_view name;
  bool required = false;
};

// The static description of one callable's parameters, matching its text signature. Defaults
// are not stored: an empty slot takes the default the method itself knows.
struct ParameterTable {
  std::string_view class_name;  // empty for module functions
  std::string_view function_name;
  std::span<const std::string_view> positional;
  size_t required_positional = 0;
  std::span<const KeywordParameter> keyword_only;
  bool collects_kwargs = false;

  size_t slot_count() const { return positional.size() + keyword_only.size(); }
  // "KnotWright.execute()" or "_cli_execute()".
  std::string display_name() const;
};

// One slot per parameter, positional names first, then keyword-only names. Slots borrow the
// call's own references, so they live as long as the call's arguments.
class BoundArguments final {
 public:
  BoundArguments() = default;
  explicit BoundArguments(size_t slots) : slots_(slots, nullptr) {}

  // The passed object, or nullptr when the slot is empty.
  PyObject* get(size_t index) const { return slots_[index]; }
  // For parameters whose default is None: an explicit None reads as an empty slot.
  PyObject* get_optional(size_t index) const {
    PyObject* obj = slots_[index];
    return obj == Py_None ? nullptr : obj;
  }
  // The unknown keywords of a collecting callable in call order, or nullptr when none.
  PyObject* kwargs() const { return kwargs_.get(); }

 private:
  friend class ArgumentBinder;
  std::vector<PyObject*> slots_;
  PyRef kwargs_;
};

// Binds a vector call (positional array plus keyword-name tuple).
std::optional<BoundArguments> bind_call_arguments(const ParameterTable& table,
                                                  PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames);
// Binds an argument tuple and keyword dict (either may be null); unknown keywords are refused.
std::optional<BoundArguments> bind_tuple_dict_arguments(const ParameterTable& table,
                                                        PyObject* args, PyObject* kwargs);
// The same, collecting unknown keywords into a new dict in call order.
std::optional<BoundArguments> bind_tuple_dict_arguments_with_kwargs(const ParameterTable& table,
                                                                    PyObject* args,
                                                                    PyObject* kwargs);

// Replaces a pending TypeError with "argument '{name}': {message}", keeping its cause; other
// pending errors stay as they are.
void prefix_argument_error(std::string_view name);

// The UTF-8 text of a `str`; none, with no Python error left set, for any other object or for
// a str UTF-8 cannot hold.
inline std::optional<std::string_view> str_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<size_t>(size));
}

// Sets TypeError "'{T}' object is not an instance of '{expected}'".
void set_not_instance_error(PyObject* obj, std::string_view expected);

// A complex number, Python's or numpy's: its float conversion keeps the real part alone (numpy
// only warns), so every road that wants a float refuses it instead.
bool is_complex_number(PyObject* obj);

// `obj` if it is an instance of `type` (or a subclass), else nullptr with the unprefixed
// TypeError naming `class_name`: the receiver check. The argument form prefixes the error.
PyObject* downcast(PyObject* obj, PyTypeObject* type, std::string_view class_name);
PyObject* downcast_argument(PyObject* obj, PyTypeObject* type, std::string_view class_name,
                            std::string_view name);

// A borrowed UTF-8 view of a `str` (or subclass); valid while `obj` lives.
std::optional<std::string_view> extract_string_argument(PyObject* obj, std::string_view name);
// The `str` at `slot` copied into `out`; `out` untouched when the argument is absent or None.
// False with the Python error set when it is not a `str`.
bool optional_text_argument(const BoundArguments& bound, size_t slot, std::string_view name,
                            std::optional<std::string>& out);
// Any sequence but a `str`, each item a `str`.
std::optional<std::vector<std::string>> extract_string_list_argument(PyObject* obj,
                                                                     std::string_view name);
// `bytes`, `bytearray` or any sequence of ints 0..255; never a `str`.
std::optional<std::vector<uint8_t>> extract_bytes_argument(PyObject* obj, std::string_view name);
// `obj` itself if it is a dict (or subclass).
PyObject* extract_dict_argument(PyObject* obj, std::string_view name);
// `obj` itself if it is a list (or subclass); a tuple is refused.
PyObject* extract_list_argument(PyObject* obj, std::string_view name);
// True, False or a numpy boolean; never an int.
std::optional<bool> extract_bool_argument(PyObject* obj, std::string_view name);
// float, int or anything with `__float__` / `__index__`.
std::optional<double> extract_double_argument(PyObject* obj, std::string_view name);

namespace detail {
std::optional<int64_t> extract_i64(PyObject* obj);
std::optional<uint64_t> extract_u64(PyObject* obj);
void set_out_of_range_error();
// Where an integer argument overflowed, a note naming it, and the bounds the verb itself gives
// it where it has its own: the interpreter's text names neither. The width of the C++ type is
// no bound a caller is told of; the verb checks its own once the value is in.
void note_integer_overflow(std::string_view name, std::string_view bounds);
}  // namespace detail

// An integer through `__index__`, within the bounds of T. Values past 64 bits or negative for
// an unsigned T fail with the interpreter's OverflowError; other values outside T with
// OverflowError "out of range integral type conversion attempted". `bounds` ("1 to 10000") is
// what the verb takes, for the note; empty where it takes any value of T.
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
std::optional<T> extract_integer_argument(PyObject* obj, std::string_view name,
                                          std::string_view bounds = {}) {
  if constexpr (std::is_signed_v<T>) {
    std::optional<int64_t> value = detail::extract_i64(obj);
    if (value && (*value < std::numeric_limits<T>::min() ||
                  *value > std::numeric_limits<T>::max())) {
      detail::set_out_of_range_error();
      value.reset();
    }
    if (!value) {
      prefix_argument_error(name);
      detail::note_integer_overflow(name, bounds);
      return std::nullopt;
    }
    return static_cast<T>(*value);
  } else {
    std::optional<uint64_t> value = detail::extract_u64(obj);
    if (value && *value > std::numeric_limits<T>::max()) {
      detail::set_out_of_range_error();
      value.reset();
    }
    if (!value) {
      prefix_argument_error(name);
      detail::note_integer_overflow(name, bounds);
      return std::nullopt;
    }
    return static_cast<T>(*value);
  }
}

// A point in time: an integer of microseconds since the Unix epoch, UTC. Anything but an
// integer is refused as `extract_integer_argument` refuses it, with a note on the conversion.
std::optional<int64_t> extract_micros_argument(PyObject* obj, std::string_view name);

inline std::optional<uint32_t> extract_u32_argument(PyObject* obj, std::string_view name,
                                                    std::string_view bounds = {}) {
  return extract_integer_argument<uint32_t>(obj, name, bounds);
}

// The canonical lower-case hyphenated UUID text only; any other form is a Validation error.
Result<Uuid> parse_uuid_argument(std::string_view text);
// Any object through its `str()`, then `parse_uuid_argument`; a failing `str()` becomes a
// Validation error naming the Python failure.
Result<Uuid> py_to_canonical_uuid(PyObject* obj);

// Raises the refusal of `py_to_canonical_uuid` for `obj`; 16 bytes, the form the engine's tables
// hand UUIDs back in, are told how they go in.
void raise_canonical_uuid_error(const KwError& error, PyObject* obj);

// Sets TypeError "bulk {column} value is not a UUID: {error}" from the pending Python error,
// after `lead` and ": " when a lead is given.
void bulk_uuid_value_error(std::string_view column, std::string_view lead = {});

// `collections.abc.Sequence`, imported once per process (borrowed), or nullptr with an error.
PyObject* import_sequence_abc();

// (exit code, stdout bytes, stderr bytes) as a new tuple.
PyRef cli_result_to_py_tuple(int32_t exit_code, std::string_view out, std::string_view err);

}  // namespace kw::bindings
