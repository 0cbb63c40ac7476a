// The provenance reads of `KnotWright`: one event by its identity, and the history of the read
// generation page by page.
#include <arrow/api.h>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_reads.h"
#include "api/provenance/provenance_requests.h"
#include "runtime/fork_safe_mutex.h"
#include "invocation/page_tokens.h"
#include "provenance/provenance_history.h"
#include "provenance/provenance_participants.h"

namespace kw::api {

namespace {

// The event index of the set last read, kept with it: the set is shared while its tables do
// not change, and so is the index that joins lineage rows to their events.
struct IndexedProvenance {
  std::shared_ptr<const provenance::ProvenanceSet> set;
  std::shared_ptr<const provenance::EventIndex> events;
};

// Made as the library loads and never destroyed: a read may still run while the process exits.
struct KeptIndex {
  runtime::ForkSafeMutex lock;  // "kept provenance index lock"
  IndexedProvenance indexed;
};
KeptIndex& g_kept_index = *std::make_unique<KeptIndex>().release();

IndexedProvenance indexed(std::shared_ptr<const provenance::ProvenanceSet> set) {
  {
    std::lock_guard guard(g_kept_index.lock);
    if (g_kept_index.indexed.set == set) return g_kept_index.indexed;
  }
  auto events = std::make_shared<provenance::EventIndex>();
  events->reserve(set->events.size());
  for (const auto& event : set->events) events->emplace(event.provenance_uuid, &event);
  IndexedProvenance out{std::move(set), std::move(events)};
  IndexedProvenance dropped = out;
  {
    std::lock_guard guard(g_kept_index.lock);
    std::swap(g_kept_index.indexed, dropped);
  }
  return out;  // what was kept before goes after the lock
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::provenance_event(
    const Uuid& provenance_uuid, const CancellationToken* cancellation) const {
  if (provenance_uuid.is_nil()) {
    return fail(KwError::validation("provenance_uuid must not be nil"));
  }
  return lookup_knowledge_row(
      *this, cancellation, [&](const storage::GenerationHandle& generation) -> Result<FamilyRow> {
        KW_ASSIGN_OR_RETURN(auto set,
                            provenance::load_provenance_participants_shared(generation));
        for (const auto& event : set->events) {
          if (event.provenance_uuid != provenance_uuid) continue;
          // The event alone encodes to the same row as its slice of the whole table.
          provenance::ProvenanceSet one;
          one.events.push_back(event);
          KW_ASSIGN_OR_RETURN(auto batch, provenance::to_engine_result(
                                              provenance::encode_provenance_event_batch(one)));
          return FamilyRow{std::move(batch), 0};
        }
        return fail(KwError::api(ApiErrorCode::kNotFound, "provenance event was not found"));
      });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_provenance_history(
    const ProvenanceHistoryRequest& request) const {
  if ((request.subject_uuid && request.subject_uuid->is_nil()) ||
      (request.operation_uuid && request.operation_uuid->is_nil())) {
    return fail(KwError::validation("provenance history UUID filters must not be nil"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto loaded, provenance::load_provenance_participants_shared(generation));
  const auto provenance = indexed(std::move(loaded));
  const auto& events = *provenance.events;
  std::vector<const provenance::LineageRecord*> selected;
  for (const auto& record : provenance.set->lineage) {
    if (provenance::provenance_history_filter(request.subject_uuid, request.operation_uuid, events,
                                              record)) {
      selected.push_back(&record);
    }
  }
  KW_ASSIGN_OR_RETURN(const auto window, invocation::resolve_page_window(
                                             request.page, generation.generation_uuid,
                                             selected.size()));
  std::optional<std::string> token;
  if (window.end < selected.size()) {
    token = invocation::encode_page_token_v1(generation.generation_uuid, window.end);
  }
  const std::span<const provenance::LineageRecord* const> rows(selected.data() + window.start,
                                                               window.end - window.start);
  KW_ASSIGN_OR_RETURN(auto page, provenance::provenance_history_page(events, rows, token));
  if (request.page.cancellation != nullptr) {
    KW_TRY(invocation::check_cancellation(*request.page.cancellation));
  }
  return page;
}

}  // namespace kw::api
