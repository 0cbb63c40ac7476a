#include "bindings/values/mapping_values.h"

#include <set>
#include <string_view>

#include "bindings/module/errors.h"
#include "bindings/values/sequence_values.h"

namespace kw::bindings {

namespace detail {

bool dict_changed_during_visit(PyObject* dict, Py_ssize_t start_size) {
  set_panic(PyDict_Size(dict) != start_size ? "dictionary changed size during iteration"
                                            : "dictionary keys changed during iteration");
  return false;
}

}  // namespace detail

bool dict_key_texts_unique(PyObject* dict) {
  // Keys of the exact str type are told apart by their texts: only a subclass with its own
  // hashing or equality can hold one text twice, so a dict of plain keys costs one pass of type
  // checks. No Python code runs here, so the dict cannot change under the pass.
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  bool plain = true;
  while (plain && PyDict_Next(dict, &pos, &key, &value)) plain = PyUnicode_CheckExact(key);
  if (plain) return true;
  std::set<std::string_view> seen;
  pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (data == nullptr) {
      PyErr_Clear();  // a text that cannot be encoded is refused where it is converted
      continue;
    }
    const std::string_view text(data, static_cast<size_t>(size));
    if (!seen.insert(text).second) {
      raise_engine_error(KwError::parse("duplicate key '" + std::string(text) + "' in map literal",
                                        Span{}));
      return false;
    }
  }
  return true;
}

std::optional<StringMap> convert_string_map(PyObject* dict) {
  if (!dict_key_texts_unique(dict)) return std::nullopt;
  StringMap out;
  const bool visited = detail::visit_dict_guarded(dict, [&](PyObject* key, PyObject* value) {
    auto name = TextElement::convert(key);
    if (!name) return false;
    auto text = TextElement::convert(value);
    if (!text) return false;
    out.insert_or_assign(std::move(*name), std::move(*text));
    return true;
  });
  if (!visited) return std::nullopt;
  return out;
}

}  // namespace kw::bindings
