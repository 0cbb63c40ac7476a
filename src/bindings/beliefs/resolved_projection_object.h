// The Python classes `ResolvedBeliefProjection` (one shared handle on a resolved projection,
// its identities and fingerprints, and the five prepare methods over its graph) and
// `ResolvedRecordedAlgorithmResult` (a recorded run on a projection with its attachment's
// outcome). Made only by `KnotWright.resolve_belief_projection` and
// `KnotWright.invoke_resolved_recorded`.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "api/beliefs/belief_projection.h"
#include "bindings/module/py_class.h"
#include "bindings/module/py_ref.h"

namespace kw::bindings {

PyTypeObject* resolved_belief_projection_type();
PyTypeObject* resolved_recorded_result_type();

// A new `ResolvedBeliefProjection` sharing `projection`; nullptr with a Python error set.
PyObject* resolved_projection_to_py(std::shared_ptr<const api::ResolvedBeliefProjection> projection);
// The projection an argument holds (shared), or none with TypeError naming `name`.
std::optional<std::shared_ptr<const api::ResolvedBeliefProjection>> projection_argument(
    PyObject* obj, std::string_view name);

struct ResolvedRecordedFields {
  std::string run_uuid;
  std::string attachment_uuid;
  std::optional<std::string> attachment_error_code;
  PyRef result;
  PyRef attachment;  // null when the attachment failed
};
PyObject* resolved_recorded_result_to_py(ResolvedRecordedFields fields);

}  // namespace kw::bindings
