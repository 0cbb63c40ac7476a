// Attachments: the durable record tying a completed recorded run to the resolved belief
// projection it ran on, and the recorded invocation on a projection that attaches it.
#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>

#include "api/beliefs/belief_projection.h"
#include "api/knowledge/recorded_invocation.h"
#include "contract/error.h"
#include "invocation/invocation_descriptor.h"

namespace kw::api {

struct AttachResolvedRunRequest {
  invocation::InvocationDescriptor descriptor;
  Uuid attachment_uuid;
  Uuid run_uuid;
  std::optional<Uuid> actor_uuid;
  Uuid operation_uuid;  // checked, not stored: the attachment UUID names the publication
};

// Publishes the attachment of `projection` to the completed run `run_uuid` of the engine's
// project and answers with its row; a retry with the same content and actor answers with the
// committed row. The descriptor must be the run's and prepared on the projection's graph.
Result<std::shared_ptr<arrow::RecordBatch>> attach_resolved_run(
    const KnotWright& engine, const ResolvedBeliefProjection& projection,
    const AttachResolvedRunRequest& request);

struct ResolvedRecordedResult {
  RecordedAlgorithmResult recorded;
  Uuid attachment_uuid;
  std::shared_ptr<arrow::RecordBatch> attachment;  // the row when attached
  std::optional<std::string> attachment_error_code;  // the stable code when it failed
};

// The descriptor run as a recorded run of the engine's project, on the projection's engine,
// then attached. A failed run is the call's error; a failed attachment only the outcome's code,
// the completed run staying recorded.
Result<ResolvedRecordedResult> invoke_resolved_recorded(const KnotWright& engine,
                                                        const ResolvedBeliefProjection& projection,
                                                        const RecordedInvocationRequest& request,
                                                        const Uuid& attachment_uuid);

}  // namespace kw::api
