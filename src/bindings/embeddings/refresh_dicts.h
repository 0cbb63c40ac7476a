// The refresh policy, refresh outcome and refresh state records as the dictionaries the refresh
// methods return, keys in fixed order.
#pragma once

#include "api/embeddings/refresh_policy.h"
#include "bindings/module/py_ref.h"
#include "storage/records/refresh_document.h"

namespace kw::bindings {

// New references, or nullptr with the interpreter's error set.
PyObject* refresh_policy_to_py_dict(const storage::RefreshProjectPolicy& policy);
PyObject* refresh_space_policy_to_py_dict(const storage::RefreshSpacePolicy& policy);
PyObject* refresh_outcome_to_py_dict(const storage::RefreshOutcome& outcome);
PyObject* embedding_refresh_state_to_py_dict(const api::EmbeddingRefreshReport& report);

}  // namespace kw::bindings
