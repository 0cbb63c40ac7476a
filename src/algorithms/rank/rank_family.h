// The rank verb's family entry: selector check, projection, registry run, public table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>

#include "algorithms/projection/algorithm_projection.h"
#include "algorithms/framework/selector_text.h"
#include "contract/error.h"
#include "exec/adjacency/adjacency_map.h"

namespace kw::algorithms {

struct RankRequest {
  std::optional<std::string> via;
  std::optional<std::string> write_property;  // written back by the engine, not here
  bool directed = true;
  uint8_t algorithm = 0;
};

// The 18 members in registration order, degree first.
std::vector<AlgorithmImplementationPtr> rank_implementations();

Result<std::shared_ptr<const AlgorithmProjection>> prepare_rank_projection(const exec::AdjacencyProvider& adjacency,
                                                    const std::filesystem::path& workspace,
                                                    bool typed_edges,
                                                    std::optional<uint32_t> label_id,
                                                    const RankRequest& request);

// `property_tables`: the labels whose property columns are attached to the result.
Result<std::shared_ptr<arrow::RecordBatch>> run_rank_family(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    bool typed_edges, std::optional<uint32_t> label_id,
    const std::vector<std::string>& property_tables, const RankRequest& request);

}  // namespace kw::algorithms
