#include "api/knowledge/recorded_invocation.h"

#include <optional>
#include <span>
#include <string>

#include <arrow/api.h>

#include "api/analyst/invocation_dispatch.h"
#include "knowledge/canonical_table_digest.h"

namespace kw::api {

namespace {

using invocation::DescriptorError;
using knowledge::AlgorithmRunState;

constexpr std::string_view kCancelledCode = "KW_CANCELLED";
constexpr std::string_view kSchemaMismatchCode = "KW_SCHEMA_MISMATCH";

// The state of the terminal event of a failed dispatch: an algorithm stopped by its token
// ends cancelled, every other failure ends failed.
AlgorithmRunState failed_dispatch_state(const DescriptorError& error) {
  return descriptor_error_code(error) == kCancelledCode ? AlgorithmRunState::kCancelled
                                                        : AlgorithmRunState::kFailed;
}

}  // namespace

KwError invocation_error_to_api_error(const DescriptorError& error) {
  switch (error.kind()) {
    case DescriptorError::Kind::kProjectionChanged:
      return KwError::execution("algorithm projection changed before dispatch");
    case DescriptorError::Kind::kSchemaMismatch:
      return KwError::api(ApiErrorCode::kSchemaMismatch, "algorithm result schema mismatch");
    case DescriptorError::Kind::kEngine:
      return *error.engine_error();
    case DescriptorError::Kind::kUnsupportedVersion:
    case DescriptorError::Kind::kInvalid:
    case DescriptorError::Kind::kCanonical:
      break;
  }
  // The descriptor error's text already reads "unsupported invocation descriptor contract
  // version N", "invalid invocation descriptor: ..." or the canonical-encoding text.
  return KwError::validation(error.to_string());
}

Result<RecordedAlgorithmResult> invoke_recorded(const KnotWright& registry,
                                                const KnotWright& dispatch,
                                                const RecordedInvocationRequest& request) {
  return invoke_recorded_with(registry, request,
                              [&] { return invoke_descriptor(dispatch, request.descriptor); });
}

Result<RecordedAlgorithmResult> invoke_recorded_with(const KnotWright& registry,
                                                     const RecordedInvocationRequest& request,
                                                     const RecordedDispatch& dispatch) {
  // The lease keeps a reconcile in another engine from closing the run while it runs here.
  KW_ASSIGN_OR_RETURN(const auto lease, start_algorithm_run(registry, request));
  const Uuid& run_uuid = request.run_uuid;

  if (request.cancellation && request.cancellation->cancelled()) {
    KW_TRY(record_algorithm_run_terminal(registry, run_uuid, AlgorithmRunState::kCancelled,
                                         std::nullopt, std::string(kCancelledCode),
                                         request.actor_uuid));
    return fail(KwError::api(ApiErrorCode::kCancelled,
                             "recorded algorithm invocation was cancelled"));
  }

  auto batch = dispatch();
  if (!batch) {
    const DescriptorError& error = batch.error();
    KW_TRY(record_algorithm_run_terminal(registry, run_uuid, failed_dispatch_state(error),
                                         std::nullopt, std::string(descriptor_error_code(error)),
                                         request.actor_uuid));
    return fail(invocation_error_to_api_error(error));
  }

  const std::shared_ptr<arrow::RecordBatch> result = std::move(*batch);
  auto digest = knowledge::canonical_table_digest(std::span(&result, 1));
  if (!digest) {
    // The run ends here: left started it would read as interrupted, as if its process died.
    const KwError error = KwError::api(ApiErrorCode::kSchemaMismatch, digest.error().to_string());
    KW_TRY(record_algorithm_run_terminal(registry, run_uuid, AlgorithmRunState::kFailed,
                                         std::nullopt, std::string(kSchemaMismatchCode),
                                         request.actor_uuid));
    return fail(error);
  }
  KW_TRY(record_algorithm_run_terminal(registry, run_uuid, AlgorithmRunState::kCompleted,
                                       *digest, std::nullopt, request.actor_uuid));
  return RecordedAlgorithmResult{run_uuid, result};
}

}  // namespace kw::api
