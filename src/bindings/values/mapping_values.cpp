#include "bindings/values/mapping_values.h"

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

std::optional<StringMap> convert_string_map(PyObject* dict) {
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
