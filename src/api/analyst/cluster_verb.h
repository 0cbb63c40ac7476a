// The `cluster` verb of the engine and its invocation preparation.
#pragma once

#include <memory>
#include <string_view>

#include <arrow/type_fwd.h>

#include "algorithms/cluster/cluster_family.h"
#include "api/engine/engine.h"
#include "invocation/invocation_descriptor.h"

namespace kw::api {

using ClusterOptions = algorithms::ClusterRequest;

Result<std::shared_ptr<arrow::RecordBatch>> cluster(const KnotWright& engine,
                                                    std::string_view label,
                                                    const ClusterOptions& options);

// The cluster descriptor over the current projection; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_cluster_invocation(
    const KnotWright& engine, std::string_view label, const ClusterOptions& options);

}  // namespace kw::api
