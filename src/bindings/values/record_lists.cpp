/*
 * Turns engine records into JSON objects, Python dicts or texts, one function per record type.
 */
#include "bindings/values/record_lists.h"

#include <nlohmann/json.hpp>

namespace kw::bindings {

// No path here answers empty; the optional is the form `records_to_py_list` expects of a converter
// that does not make Python objects.
std::optional<nlohmann::json> ontology_diagnostic_to_json(
    const ontology::OntologyValidationError& diagnostic) {
  nlohmann::json object = nlohmann::json::object();
  object["kind"] = std::string(ontology::to_text(diagnostic.kind));
  object["location"] = diagnostic.location;
  object["message"] = diagnostic.message;
  return object;
}

PyRef provider_plan_batch_to_py_dict(const api::ProviderPlanBatch& batch) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return PyRef();
  for (const auto& [key, value] : {std::pair{"items", batch.items},
                                   {"input_bytes", batch.input_bytes},
                                   {"input_tokens", batch.input_tokens}}) {
    // PyDict_SetItemString takes its own reference, so `number` still releases this one; on
    // failure `dict` frees the half-filled dict.
    PyRef number = PyRef::steal(PyLong_FromUnsignedLongLong(value));
    if (!number || PyDict_SetItemString(dict.get(), key, number.get()) < 0) return PyRef();
  }
  return dict;
}

std::vector<std::string> uuid_list_to_texts(std::span<const Uuid> uuids) {
  std::vector<std::string> out;
  out.reserve(uuids.size());
  for (const Uuid& uuid : uuids) out.push_back(uuid.to_string());
  return out;
}

}  // namespace kw::bindings
