// Small steps the embedding dictionaries share. Those returning PyObject* give a new reference,
// or nullptr with the interpreter's error set.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "bindings/module/py_ref.h"
#include "storage/records/compatibility_descriptor.h"

namespace kw::bindings::dict_entries {

// Sets `key` to `value`, whose reference it steals; false when either is missing or fails.
// `key` must be a string literal: its Python string is made once and found again by the
// pointer, so a key in a buffer that is freed and reused would come back as another key.
bool put(PyObject* dict, const char* key, PyObject* value);

PyObject* text(std::string_view s);
PyObject* none();
PyObject* text_list(const std::vector<std::string>& items);

// How a token count was come by, as the dictionaries name it.
std::string_view count_class_text(storage::TokenCountClass c);

}  // namespace kw::bindings::dict_entries
