// Reading a checkpoint: its generation held open (leased) while the registry still names it,
// and the read-only engine view over that generation.
#pragma once

#include <arrow/type_fwd.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "api/engine/adjacency_verbs.h"
#include "api/engine/engine.h"
#include "api/query/statement_entry.h"
#include "storage/project/generation_handle.h"
#include "storage/records/checkpoint_registry.h"

namespace kw::api {

struct PinnedCheckpoint {
  storage::CheckpointRecord record;
  storage::GenerationHandle generation;
};

// The active checkpoint of that name with its generation opened by UUID and manifest digest,
// both reads of the registry made under the shared checkpoint lock.
Result<PinnedCheckpoint> pin_checkpoint_generation(const std::filesystem::path& project_root,
                                                   std::string_view name);

// The checkpoint list table holding the one active checkpoint of that name, its generation
// opened to prove it still readable and released again.
Result<std::shared_ptr<arrow::RecordBatch>> show_checkpoint(const KnotWright& engine,
                                                            std::string_view name);

// A read-only engine pinned to one checkpoint's generation. It keeps the generation's lease for
// its whole life, so a delete of the checkpoint or later publications never change what it
// reads; it looks nothing up in the engine that opened it.
struct CheckpointView {
  storage::CheckpointRecord record;
  KnotWright engine;
};

Result<CheckpointView> open_checkpoint(const KnotWright& engine, std::string_view name);

// Refuses any statement that writes, nested branches included, before it runs.
Result<QueryResult> checkpoint_view_execute(const CheckpointView& view, std::string_view query);
Result<std::shared_ptr<arrow::RecordBatch>> checkpoint_view_project_capabilities(
    const CheckpointView& view);
Result<AdjacencyInspection> checkpoint_view_inspect_adjacency(const CheckpointView& view);

}  // namespace kw::api
