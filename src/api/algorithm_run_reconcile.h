// Closing, at open, the algorithm runs that an earlier process started and never finished.
#pragma once

#include <string_view>

#include "api/engine.h"
#include "contract/error.h"
#include "provenance/provenance_set.h"
#include "storage/project/generation_handle.h"
#include "storage/project/publication_request.h"

namespace kw::api {

// Publishes `base` with its algorithm-run events replaced by `events` and its provenance by
// `provenance`, under the operation UUID; refused with
// "project generation changed before algorithm-run publication" (KW_IDEMPOTENCY_CONFLICT) when
// the engine no longer stands on `base`.
Status publish_algorithm_run_registry(const KnotWright& engine,
                                      const storage::GenerationHandle& base,
                                      const Uuid& operation_uuid,
                                      storage::RequestParticipant events,
                                      const provenance::ProvenanceSet& provenance,
                                      std::string_view operation_kind);

// Each run without a terminal event whose owner no longer holds its lease gets an "interrupted"
// event with the error code "KW_INTERRUPTED", all in one publication of kind "reconcile". Runs
// of a live process are left alone. Projects without the knowledge and provenance capabilities
// hold no runs and are skipped.
Status reconcile_algorithm_runs(const KnotWright& engine);

}  // namespace kw::api
