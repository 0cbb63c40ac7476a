// Refresh policies and refresh state as plain Python dictionaries, keys in a fixed order.
#pragma once

#include "api/embeddings/refresh_policy.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// New references, or nullptr with the interpreter's error set.
PyObject* refresh_policy_to_py_dict(const storage::RefreshProjectPolicy& policy);
PyObject* embedding_refresh_state_to_py_dict(const api::EmbeddingRefreshReport& report);

}  // namespace kw::bindings
