/*
 * Checks that the argument is a dict, parses it as rerank options and answers them as a tuple of
 * query, property list, candidate depth and failure policy name, turning any C++ exception into a
 * Python one.
 */
#include "bindings/test_hooks/find_hooks.h"

#include "bindings/module/args.h"
#include "bindings/module/errors.h"
#include "bindings/search/find_session.h"

namespace kw::bindings {

PyObject* test_parse_rerank_options(PyObject* /*module*/, PyObject* rerank) {
  try {
    if (!extract_dict_argument(rerank, "rerank")) return nullptr;
    auto options = parse_rerank_options(rerank);
    if (!options) return nullptr;
    PyRef properties = PyRef::steal(PyList_New(0));
    if (!properties) return nullptr;
    for (const auto& name : options->properties) {
      PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(
          name.data(), static_cast<Py_ssize_t>(name.size())));
      if (!item || PyList_Append(properties.get(), item.get()) != 0) return nullptr;
    }
    const char* policy = options->failure_policy == api::RerankFailurePolicy::kError
                             ? "error"
                             : "canonical_unreranked";
    // O takes its own reference to the list, so `properties` still releases its own; K reads
    // exactly an unsigned long long, hence the cast.
    return Py_BuildValue("(s#OKs)", options->query.data(),
                         static_cast<Py_ssize_t>(options->query.size()), properties.get(),
                         static_cast<unsigned long long>(options->candidate_depth), policy);
  } catch (...) {
    set_panic_from_current_exception();
    return nullptr;
  }
}

}  // namespace kw::bindings
