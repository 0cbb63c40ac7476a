/*
 * Reduces an error to an outcome code and stores it in the refresh document. Each error family has
 * its own lookup table; the code then decides the status text and, for failures, the failure
 * class. Success and failure share `record`, which takes the write slot, writes the document and
 * publishes the workspace from the commit callback. They differ in what becomes of an error in
 * recording: the success path returns it, the failure path discards it.
 */
#include "api/embeddings/refresh_outcomes.h"

#include <array>
#include <optional>

#include "api/write/graph_publication.h"
#include "api/write/write_coordinator.h"
#include "storage/embeddings/refresh_store.h"

namespace kw::api {

namespace {

using Code = RefreshOutcomeCode;

// By the variant's declared order.
constexpr std::array<Code, 12> kEngineCodes = {
    Code::kUnavailable, Code::kValidation,         Code::kValidation, Code::kValidation,
    Code::kProvider,    Code::kProvider,           Code::kStorage,    Code::kStorage,
    Code::kValidation,  Code::kConcurrentMutation, Code::kValidation, Code::kValidation};
// Indexed by the storage error's kind, so the order must follow that enum and each kind needs an
// entry: kind 7 gives kConcurrentMutation, kind 9 gives kCancelled.
constexpr std::array<Code, 14> kStorageCodes = {
    Code::kIncompatible, Code::kUnavailable,  Code::kCorrupt,           Code::kCorrupt,
    Code::kIncompatible, Code::kIncompatible, Code::kCorrupt,           Code::kConcurrentMutation,
    Code::kStorage,      Code::kCancelled,    Code::kResourceExhausted, Code::kStorage,
    Code::kStorage,      Code::kStorage};
constexpr std::array<Code, 9> kProviderCodes = {
    Code::kValidation,  Code::kIncompatible,      Code::kCancelled,
    Code::kUnavailable, Code::kResourceExhausted, Code::kProvider,
    Code::kProvider,    Code::kValidation,        Code::kProvider};

// Follows the first eight values of RefreshOutcomeCode. kCorrupt (6) gives "corrupt", while
// kSucceeded (8) and kCancelled (9) lie past the end and get no class.
constexpr std::array<std::string_view, 8> kFailureClasses = {
    "provider",     "validation", "resource_exhausted", "storage", "concurrent_mutation",
    "incompatible", "corrupt",    "unavailable"};

storage::RefreshDocumentLimits outcome_limits() {
  storage::RefreshDocumentLimits limits;
  limits.document = storage::RefreshLimits{262'144, 1'024, 10'000};
  limits.wait.timeout = std::chrono::seconds(30);
  limits.wait.poll_interval = std::chrono::milliseconds(25);
  return limits;
}

// Reports the graph generation and fingerprint the attempt worked on, which may be older than the
// graph at the time of recording.
ProviderOperationResult<void> record(const KnotWright& engine, const Sha256Digest& id,
                                     const storage::EmbeddingSource& attempt, Code code) {
  storage::RefreshOutcomeReport report;
  report.compatibility_id = id;
  report.graph_generation = attempt.graph_generation;
  report.source_fingerprint = attempt.source_fingerprint;
  report.status = std::string(refresh_outcome_status(code));
  if (auto c = refresh_failure_class(code)) report.failure_class = std::string(*c);
  // The outcome is a workspace change: published under the slot, so it never publishes a
  // graph write's half-done workspace nor drops it.
  auto slot = acquire_write_slot(engine.write_coordinator);
  if (!slot) return operation_fail(slot.error());
  std::optional<KwError> refused;
  // The callback can return only a storage error, so the engine's own error is kept in `refused`
  // and the storage error merely signals that the commit failed.
  const storage::RefreshCommit commit = [&]() -> storage::SearchResult<void> {
    if (auto p = publish_graph_workspace(engine); !p) {
      refused = p.error();
      return storage::search_fail(storage::SearchStorageError::build("refresh outcome refused"));
    }
    return {};
  };
  auto written = storage::record_timestamped_refresh_outcome(engine.graph_workspace_path,
                                                             outcome_limits(), report, {}, commit);
  // Checked before `written`, so that a refused publication reports its own cause rather than the
  // generic text handed to the store.
  if (refused) return operation_fail(std::move(*refused));
  if (!written) return operation_fail(written.error());
  return {};
}

}  // namespace

RefreshOutcomeCode refresh_outcome_code(const ProviderOperationError& error) {
  if (const auto* e = error.engine()) return kEngineCodes[static_cast<size_t>(e->kind())];
  if (const auto* s = error.storage()) return kStorageCodes[static_cast<size_t>(s->kind())];
  // An error that is neither engine nor storage is taken to be a provider error.
  return kProviderCodes[static_cast<size_t>(error.provider()->error_class)];
}

std::string_view refresh_outcome_status(RefreshOutcomeCode code) {
  switch (code) {
    case Code::kSucceeded:
      return "succeeded";
    case Code::kCancelled:
      return "cancelled";
    default:
      return "failed";
  }
}

std::optional<std::string_view> refresh_failure_class(RefreshOutcomeCode code) {
  const auto index = static_cast<size_t>(code);
  if (index >= kFailureClasses.size()) return std::nullopt;
  return kFailureClasses[index];
}

storage::SearchStorageError build_failure_from(const ProviderOperationError& error) {
  if (const auto* s = error.storage()) return *s;
  return storage::SearchStorageError::build(error.to_string());
}

void record_refresh_failure(const KnotWright& engine, const Sha256Digest& compatibility_id,
                            const storage::EmbeddingSource& attempt,
                            const ProviderOperationError& error) {
  (void)record(engine, compatibility_id, attempt, refresh_outcome_code(error));
}

// The code is recorded as given: one that has a failure class would be written as "failed" here
// too.
ProviderOperationResult<void> record_refresh_success(const KnotWright& engine,
                                                     const Sha256Digest& compatibility_id,
                                                     const storage::EmbeddingSource& attempt,
                                                     RefreshOutcomeCode code) {
  return record(engine, compatibility_id, attempt, code);
}

}  // namespace kw::api
