// Lists of engine records turned into Python lists (or lists of JSON values a method turns into
// Python objects afterwards), and the element forms of the records converted here. Everything
// runs with the interpreter lock held.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/embeddings/provider_plan_batch.h"
#include "bindings/module/py_ref.h"
#include "contract/uuid/uuid.h"
#include "ontology/ontology_error.h"

namespace kw::bindings {

// Converts each record in order. A converter answering PyRef gives a Python list (an empty
// PyRef marks its failure, with the Python error set); one answering std::optional<T> gives the
// vector of T. On the first failure everything made so far is released, the records not yet
// visited are dropped, and the empty result is answered.
template <typename Record, typename Converter>
auto records_to_py_list(std::vector<Record> records, Converter&& convert) {
  using Out = std::invoke_result_t<Converter&, const Record&>;
  if constexpr (std::is_same_v<Out, PyRef>) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(records.size())));
    if (!list) return PyRef();
    for (size_t i = 0; i < records.size(); ++i) {
      PyRef item = convert(records[i]);
      if (!item) return PyRef();
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  } else {
    using T = typename Out::value_type;
    std::vector<T> out;
    out.reserve(records.size());
    for (const Record& record : records) {
      Out item = convert(record);
      if (!item) return std::optional<std::vector<T>>();
      out.push_back(std::move(*item));
    }
    return std::optional<std::vector<T>>(std::move(out));
  }
}

// {"kind", "location", "message"}, all texts; JSON objects keep that key order.
std::optional<nlohmann::json> ontology_diagnostic_to_json(
    const ontology::OntologyValidationError& diagnostic);

// {"items", "input_bytes", "input_tokens"} as Python ints over the full unsigned range.
PyRef provider_plan_batch_to_py_dict(const api::ProviderPlanBatch& batch);

// Each UUID in its canonical lower-case hyphenated text, in order.
std::vector<std::string> uuid_list_to_texts(std::span<const Uuid> uuids);

}  // namespace kw::bindings
