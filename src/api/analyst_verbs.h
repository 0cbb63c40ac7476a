// The analyst verbs' shared course: label resolution, adjacency refresh under the visibility
// lock, the family run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <arrow/type_fwd.h>

#include "algorithms/rank_family.h"
#include "api/engine.h"
#include "invocation/invocation_descriptor.h"

namespace kw::exec {
class AdjacencyState;
}

namespace kw::api {

// The id of a label that neither the ontology nor the runtime catalog knows.
inline constexpr uint32_t kUnknownLabelId = 4294967295u;

struct ResolvedLabel {
  uint32_t label_id = kUnknownLabelId;
  std::string partition;  // the property table stem: the label, or "_untyped" while exploratory
};

Result<ResolvedLabel> resolve_algorithm_label(const KnotWright& engine, std::string_view label,
                                              std::string_view word);

// The adjacency an analyst verb reads; call `refresh_if_stale` under the visibility lock.
std::shared_ptr<exec::AdjacencyState> algorithm_adjacency_source(const KnotWright& engine);

using RankOptions = algorithms::RankRequest;

Result<std::shared_ptr<arrow::RecordBatch>> rank(const KnotWright& engine, std::string_view label,
                                                 const RankOptions& options);

// The rank descriptor over the current projection; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_rank_invocation(
    const KnotWright& engine, std::string_view label, const RankOptions& options);

}  // namespace kw::api
