/*
 * Converts Python sequences and their items into C++ values. The element converters each take one
 * item and answer an empty optional with a Python error set when it does not fit; the
 * optional-list functions at the end run them over a whole argument through `extract_list_value`.
 * The helpers in `detail` give the text view, the iterator and the errors for a str passed where a
 * list is expected.
 */
#include "bindings/values/sequence_values.h"

#include <cmath>
#include <limits>

#include "bindings/module/args.h"
#include "bindings/module/errors.h"

namespace kw::bindings {

namespace detail {

// The view points into UTF-8 data cached by the str object, so it must not outlive `obj`. A str
// with lone surrogates cannot be encoded and fails with Python's own error.
std::optional<std::string_view> text_view(PyObject* obj) {
  if (!PyUnicode_Check(obj)) {
    if (obj == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
      set_not_instance_error(obj, "str");
    }
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return std::nullopt;
  return std::string_view(data, static_cast<size_t>(size));
}

void set_text_for_sequence_error() {
  PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
}

void set_text_for_list_error() {
  set_text_for_sequence_error();
  note_current_error(
      "This argument takes a list of items, not one str: pass [value] for a single item.");
}

// Answers a new iterator, or an empty PyRef with the Python error set.
PyRef sequence_iterator(PyObject* obj, size_t& reserve) {
  reserve = 0;
  if (!PySequence_Check(obj)) {
    // Classes registered with the abstract Sequence pass too.
    PyObject* abc = import_sequence_abc();
    if (abc == nullptr) return PyRef();
    const int registered = PyObject_IsInstance(obj, abc);
    if (registered < 0) return PyRef();
    if (registered == 0) {
      set_not_instance_error(obj, "Sequence");
      return PyRef();
    }
  }
  // The length only sizes the reservation: if asking for it raises, the error is cleared and
  // `reserve` stays 0, since iteration may still work.
  const Py_ssize_t length = PySequence_Size(obj);
  if (length < 0) {
    PyErr_Clear();
  } else {
    reserve = static_cast<size_t>(length);
  }
  return PyRef::steal(PyObject_GetIter(obj));
}

}  // namespace detail

std::optional<std::string> TextElement::convert(PyObject* item) {
  auto text = detail::text_view(item);
  if (!text) return std::nullopt;
  return std::string(*text);
}

std::optional<uint8_t> UInt8Element::convert(PyObject* item) {
  std::optional<int64_t> value = detail::extract_i64(item);
  if (!value) return std::nullopt;
  // 0 and 255 pass; -1 and 256 are range errors rather than wrapping round.
  if (*value < 0 || *value > 255) {
    detail::set_out_of_range_error();
    return std::nullopt;
  }
  return static_cast<uint8_t>(*value);
}

std::optional<float> Float32Element::convert(PyObject* item) {
  auto value = Float64Element::convert(item);
  if (!value) return std::nullopt;
  const double d = *value;
  // Past the largest float plus half its last step, round-to-nearest gives an infinity; the
  // cast itself is only defined inside the range.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The bound itself is a tie that rounds to infinity, hence `>=`: 1e39 becomes infinity and -1e39
  // negative infinity, without an error. Infinities and NaN skip this branch and go through the
  // cast.
  if (std::isfinite(d) && std::fabs(d) >= kOverflow) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return std::signbit(d) ? -kInfinity : kInfinity;
  }
  return static_cast<float>(d);
}

// Splits an int into a signed high half and an unsigned low half. PyNumber_Index accepts ints and
// objects with `__index__`, and refuses floats.
std::optional<SignedInt128> SignedInt128Element::convert(PyObject* item) {
  PyRef index = PyRef::steal(PyNumber_Index(item));
  if (!index) return std::nullopt;
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // On overflow the call also answers -1 but sets no error, so big values go on to the split
  // below.
  if (small == -1 && PyErr_Occurred()) return std::nullopt;
  if (overflow == 0) {
    // The high half repeats the sign: -1 becomes high -1 with all low bits set.
    return SignedInt128{small < 0 ? -1 : 0, static_cast<uint64_t>(small)};
  }
  // Python's `&` and `>>` treat negative ints as endless two's complement, so the halves come out
  // right for both signs: 2^64 + 5 gives high 1, low 5, and -2^64 gives high -1, low 0.
  PyRef mask = PyRef::steal(PyLong_FromUnsignedLongLong(std::numeric_limits<uint64_t>::max()));
  PyRef shift = PyRef::steal(PyLong_FromLong(64));
  if (!mask || !shift) return std::nullopt;
  PyRef low = PyRef::steal(PyNumber_And(index.get(), mask.get()));
  PyRef high = PyRef::steal(PyNumber_Rshift(index.get(), shift.get()));
  if (!low || !high) return std::nullopt;
  const unsigned long long low_value = PyLong_AsUnsignedLongLong(low.get());
  if (low_value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  // This conversion is the range check: anything outside -2^127 to 2^127 - 1 has a high half past
  // 64 signed bits and raises OverflowError.
  const long long high_value = PyLong_AsLongLong(high.get());
  if (high_value == -1 && PyErr_Occurred()) return std::nullopt;
  return SignedInt128{static_cast<int64_t>(high_value), static_cast<uint64_t>(low_value)};
}

std::optional<double> Float64Element::convert(PyObject* item) {
  // The interpreter's float conversion would read a `str` subclass with `__float__`, and a
  // complex number as its real part; neither is a float here.
  if (PyUnicode_Check(item) || is_complex_number(item)) {
    set_not_instance_error(item, "float");
    return std::nullopt;
  }
  const double value = PyFloat_AsDouble(item);
  // -1.0 is also a valid value, so only a pending error marks failure.
  if (value == -1.0 && PyErr_Occurred()) return std::nullopt;
  return value;
}

// The outer optional is empty on a Python error; an inner empty one means the argument was missing
// or None.
std::optional<std::optional<std::vector<std::string>>> extract_optional_string_list(
    PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::vector<std::string>>();
  auto list = extract_list_value<TextElement>(obj);
  if (!list) return std::nullopt;
  return std::optional<std::vector<std::string>>(std::move(*list));
}

std::optional<std::optional<std::vector<float>>> extract_optional_float32_list(PyObject* obj) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::vector<float>>();
  auto list = extract_list_value<Float32Element>(obj);
  if (!list) return std::nullopt;
  return std::optional<std::vector<float>>(std::move(*list));
}

}  // namespace kw::bindings
