// The provider plan report as the dictionary `inspect_provider_embedding_plan` returns, keys in
// fixed order.
#pragma once

#include "api/embeddings/provider_embedding_plan.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

// A new reference, or nullptr with the interpreter's error set.
PyObject* provider_plan_to_py_dict(const api::ProviderPlanInspection& plan);

}  // namespace kw::bindings
