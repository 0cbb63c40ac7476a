#include "bindings/embeddings/dict_entries.h"

#include <unordered_map>

namespace kw::bindings::dict_entries {

namespace {

// The keys are literals, met again in every dictionary built (a listing builds hundreds): each is
// made once as an interned string, whose hash is kept, instead of a new string per entry. Used
// only under the interpreter lock.
PyObject* key_object(const char* key) {
  static auto* keys = new std::unordered_map<const char*, PyObject*>();
  const auto [it, fresh] = keys->try_emplace(key, nullptr);
  if (fresh) {
    it->second = PyUnicode_InternFromString(key);
    if (!it->second) {
      keys->erase(it);
      return nullptr;
    }
  }
  return it->second;
}

}  // namespace

bool put(PyObject* dict, const char* key, PyObject* value) {
  PyRef owned = PyRef::steal(value);
  if (!owned) return false;
  PyObject* k = key_object(key);
  return k != nullptr && PyDict_SetItem(dict, k, owned.get()) == 0;
}

PyObject* text(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* none() { Py_RETURN_NONE; }

PyObject* text_list(const std::vector<std::string>& items) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& s : items) {
    PyRef item = PyRef::steal(text(s));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

std::string_view count_class_text(storage::TokenCountClass c) {
  switch (c) {
    case storage::TokenCountClass::kExactLocal:
      return "exact_local";
    case storage::TokenCountClass::kProviderReported:
      return "provider_reported";
    case storage::TokenCountClass::kApproximate:
      return "approximate";
  }
  return "approximate";
}

}  // namespace kw::bindings::dict_entries
