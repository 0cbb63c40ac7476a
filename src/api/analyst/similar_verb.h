// The similar verb: label resolution, adjacency refresh under the visibility lock, family run.
#pragma once

#include <memory>
#include <string_view>

#include <arrow/type_fwd.h>

#include "algorithms/similar/similar_family.h"
#include "api/engine/engine.h"

namespace kw::api {

using SimilarOptions = algorithms::SimilarRequest;

Result<std::shared_ptr<arrow::RecordBatch>> similar(const KnotWright& engine,
                                                    std::string_view label,
                                                    const SimilarOptions& options);

}  // namespace kw::api
