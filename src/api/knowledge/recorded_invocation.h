// A recorded invocation: an invocation descriptor dispatched unchanged between the published
// start of its run and the run's one terminal event, which carries the result's digest.
#pragma once

#include <functional>
#include <memory>

#include <arrow/type_fwd.h>

#include "api/knowledge/algorithm_run_registry.h"
#include "api/engine/engine.h"
#include "contract/error.h"
#include "invocation/invocation_descriptor.h"

namespace kw::api {

struct RecordedAlgorithmResult {
  Uuid run_uuid;
  std::shared_ptr<arrow::RecordBatch> result;  // exactly as the dispatch returned it
};

// The engine error a caller sees for a failed dispatch.
KwError invocation_error_to_api_error(const invocation::DescriptorError& error);

// Records the run in the project of `registry` and dispatches the descriptor on `dispatch`
// (the same engine, or the engine of a resolved belief projection). Only the result's digest is
// stored, never its rows. A result that cannot be digested ends the run "failed"
// (KW_SCHEMA_MISMATCH); a terminal publication that fails leaves the run started until the next
// open reconciles it as interrupted.
Result<RecordedAlgorithmResult> invoke_recorded(const KnotWright& registry,
                                                const KnotWright& dispatch,
                                                const RecordedInvocationRequest& request);

// The same with the dispatch given as a function: the seam through which tests hand the run a
// result of their own.
using RecordedDispatch =
    std::function<invocation::DescriptorResult<std::shared_ptr<arrow::RecordBatch>>()>;
Result<RecordedAlgorithmResult> invoke_recorded_with(const KnotWright& registry,
                                                     const RecordedInvocationRequest& request,
                                                     const RecordedDispatch& dispatch);

}  // namespace kw::api
