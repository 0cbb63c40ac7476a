// The `analyze` verb: label resolution, adjacency refresh under the visibility lock, the
// analyze family run.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <arrow/type_fwd.h>

#include "algorithms/analyze/analyze_family.h"
#include "api/engine/engine.h"
#include "contract/hashing/sha256.h"
#include "invocation/invocation_descriptor.h"

namespace kw::api {

using AnalyzeOptions = algorithms::AnalyzeRequest;

// An absent label selects every node.
Result<std::shared_ptr<arrow::RecordBatch>> analyze(const KnotWright& engine,
                                                    std::optional<std::string_view> label,
                                                    const AnalyzeOptions& options);

// The projection identity a prepared analyze invocation stores; runs nothing.
Result<Sha256Digest> analyze_fingerprint(const KnotWright& engine,
                                         std::optional<std::string_view> label,
                                         const AnalyzeOptions& options);

// The analyze descriptor over the current projection; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_analyze_invocation(
    const KnotWright& engine, std::optional<std::string_view> label, const AnalyzeOptions& options);

}  // namespace kw::api
