// Python sequences read into ordered lists of one element kind, and Python lists converted
// element by element. Every function runs with the interpreter lock held; a failing one leaves
// a Python error set, answers nullopt and keeps nothing of what it converted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/module/py_ref.h"

namespace kw::bindings {

// A signed 128-bit integer as its two 64-bit halves.
struct SignedInt128 {
  int64_t high = 0;
  uint64_t low = 0;

  bool operator==(const SignedInt128&) const = default;
};

// The element kinds: each converts one item or fails with the interpreter's error (the unsigned
// 8-bit kind with OverflowError "out of range integral type conversion attempted").
struct TextElement {
  using Value = std::string;
  static std::optional<Value> convert(PyObject* item);
};
struct UInt8Element {
  using Value = uint8_t;
  static std::optional<Value> convert(PyObject* item);
};
// Rounded from the 64-bit value to the nearest 32-bit float; past the 32-bit range an infinity.
struct Float32Element {
  using Value = float;
  static std::optional<Value> convert(PyObject* item);
};
struct SignedInt128Element {
  using Value = SignedInt128;
  static std::optional<Value> convert(PyObject* item);
};
struct Float64Element {
  using Value = double;
  static std::optional<Value> convert(PyObject* item);
};

// What `convert` (PyObject* -> std::optional<T>) gives for one item.
template <typename Converter>
using ConvertedElement = typename std::invoke_result_t<Converter&, PyObject*>::value_type;

namespace detail {
// A borrowed UTF-8 view of a `str` (or subclass), valid while `obj` lives; otherwise TypeError
// naming the object's type (None by name) and `str`.
std::optional<std::string_view> text_view(PyObject* obj);
// The iterator of an object that passes the sequence check, or nullptr with TypeError naming
// the object's type and `Sequence`. `reserve` is the object's length, or 0 when it has none.
PyRef sequence_iterator(PyObject* obj, size_t& reserve);
// Sets the binding layer's refusal of a `str` given where a sequence is expected.
void set_text_for_sequence_error();
// The same, with a note that a single item goes in as a list of one.
void set_text_for_list_error();
}  // namespace detail

// Any object with the sequence protocol, a `str` included, item by item in iteration order.
template <typename Kind>
std::optional<std::vector<typename Kind::Value>> extract_sequence(PyObject* obj) {
  size_t reserve = 0;
  PyRef iter = detail::sequence_iterator(obj, reserve);
  if (!iter) return std::nullopt;
  std::vector<typename Kind::Value> out;
  out.reserve(reserve);
  while (PyRef item = PyRef::steal(PyIter_Next(iter.get()))) {
    auto value = Kind::convert(item.get());
    if (!value) return std::nullopt;
    out.push_back(std::move(*value));
  }
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

// As `extract_sequence`, but a `str` is refused before anything is read.
template <typename Kind>
std::optional<std::vector<typename Kind::Value>> extract_list_value(PyObject* obj) {
  if (PyUnicode_Check(obj)) {
    detail::set_text_for_list_error();
    return std::nullopt;
  }
  return extract_sequence<Kind>(obj);
}

// None reads as absent (the inner nullopt); the outer nullopt is a failure.
std::optional<std::optional<std::vector<std::string>>> extract_optional_string_list(
    PyObject* obj);
std::optional<std::optional<std::vector<float>>> extract_optional_float32_list(PyObject* obj);

// Applies `convert` (PyObject* -> std::optional<T>) to the items of a Python list by position,
// each held by a strong reference while it converts. Converters may run Python code that changes
// the list: reading stops at the list's current length and never passes its first length.
template <typename Converter>
auto convert_list_elements(PyObject* list, Converter&& convert)
    -> std::optional<std::vector<ConvertedElement<Converter>>> {
  using T = ConvertedElement<Converter>;
  const Py_ssize_t first_length = PyList_Size(list);
  if (first_length < 0) return std::nullopt;
  std::vector<T> out;
  out.reserve(static_cast<size_t>(first_length));
  for (Py_ssize_t i = 0; i < first_length && i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return std::nullopt;
    auto converted = convert(item.get());
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

// The same over objects already extracted, first to last.
template <typename Converter>
auto convert_list_elements(const std::vector<PyRef>& items, Converter&& convert)
    -> std::optional<std::vector<ConvertedElement<Converter>>> {
  using T = ConvertedElement<Converter>;
  std::vector<T> out;
  out.reserve(items.size());
  for (const PyRef& item : items) {
    auto converted = convert(item.get());
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

}  // namespace kw::bindings
