// Embedding spaces and freshness reports as plain Python dictionaries, keys in a fixed order.
#pragma once

#include "api/embeddings/embedding_freshness_report.h"
#include "api/embeddings/embedding_spaces.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// New references, or nullptr with the interpreter's error set.
PyObject* embedding_space_to_py_dict(const api::EmbeddingSpaceDescription& space);
PyObject* listed_embedding_space_to_py_dict(const api::ListedEmbeddingSpace& space);
PyObject* freshness_report_to_py_dict(const api::EmbeddingFreshnessReport& report);

}  // namespace kw::bindings
