// Python dictionaries read into maps ordered by key (bytewise order of the UTF-8 keys). Every
// function runs with the interpreter lock held; a failing one leaves a Python error set and
// answers nullopt.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "bindings/module/py_ref.h"

namespace kw::bindings {

namespace detail {

// Sets the panic that names how the dict changed; answers false.
bool dict_changed_during_visit(PyObject* dict, Py_ssize_t start_size);

// Visits a dict's entries in the dict's own order, each key and value held by a strong reference
// while `visit(key, value)` runs (it answers false with a Python error set to stop). Converting
// may run Python code that changes the dict: a change of size ends the visit with the panic
// "dictionary changed size during iteration", more entries than at the start with "dictionary
// keys changed during iteration".
template <typename Visit>
bool visit_dict_guarded(PyObject* dict, Visit&& visit) {
  const Py_ssize_t start_size = PyDict_Size(dict);
  if (start_size < 0) return false;
  Py_ssize_t remaining = start_size;
  Py_ssize_t position = 0;
  while (true) {
    if (PyDict_Size(dict) != start_size) return dict_changed_during_visit(dict, start_size);
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!PyDict_Next(dict, &position, &key, &value)) return true;
    if (remaining == 0) return dict_changed_during_visit(dict, start_size);
    --remaining;
    PyRef held_key = PyRef::borrow(key);
    PyRef held_value = PyRef::borrow(value);
    if (!visit(held_key.get(), held_value.get())) return false;
  }
}

}  // namespace detail

// Whether no two keys of `dict` hold one text; false with the ParseError of a map literal
// written with a key twice ("duplicate key 'a' in map literal") set. Keys that are not texts are
// left to the caller's own refusal.
bool dict_key_texts_unique(PyObject* dict);

// A text-to-text map; std::string orders its keys bytewise.
using StringMap = std::map<std::string, std::string>;

// Keys and values must all be `str`; the first that is not fails with the text TypeError.
std::optional<StringMap> convert_string_map(PyObject* dict);

}  // namespace kw::bindings
