// Graph mutations and knowledge rows published as one generation, replayed under the same
// operation UUID, and rebased onto a newer generation by optimistic writers.
#pragma once

#include <arrow/type_fwd.h>

#include <functional>
#include <memory>
#include <string_view>

#include "api/engine/engine.h"
#include "composite/composite_request.h"
#include "contract/error.h"

namespace kw::api {

// The receipt of the request's generation, published now or before.
Result<std::shared_ptr<arrow::RecordBatch>> publish_composite_transaction(
    const KnotWright& engine, const composite::CompositeTransactionRequest& request,
    const CancellationToken* cancellation = nullptr);

// Moves the engine onto `generation`: workspace, runtime catalog, generation UUID and adjacency.
// A failure puts the workspace back; when that fails too the engine refuses every later call.
Status adopt_generation_into_engine(const KnotWright& engine,
                                    const storage::GenerationHandle& generation);

// KW_IDENTITY_CONFLICT after a rebase becomes "concurrent operation occupied a requested
// identity" (KW_WRITE_CONFLICT): the identity was taken by the writer that won the race.
KwError map_rebase_identity_conflict(KwError error, bool rebased, uint32_t attempt);

// A test seam called at named points of an attempt ("before_stage", "after_topology",
// "restore"); an error it returns fails the attempt there (at "restore": the restore itself).
void set_composite_hook_for_testing(std::function<Status(std::string_view point)> hook);

}  // namespace kw::api
