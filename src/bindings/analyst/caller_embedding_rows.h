// The rows of `publish_caller_embeddings`: each a dict with exactly `node` and `vector`.
#pragma once

#include <optional>
#include <vector>

#include "api/analyst/paths_verb.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

struct CallerEmbeddingRow {
  api::NodeSelector node;
  std::vector<float> vector;  // any length, zero included; not checked for finiteness here
};

// `rows` is a list (or subclass), read in list order. Runs with the interpreter lock held; the
// first failing row leaves its Python error set and nothing converted survives; so does a signal
// handler that raises (the interrupt key's KeyboardInterrupt) while the rows are converted.
std::optional<std::vector<CallerEmbeddingRow>> convert_caller_embedding_rows(PyObject* rows);

}  // namespace kw::bindings
