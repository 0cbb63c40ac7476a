// The engine's paths verb: endpoint resolution and the family run under the visibility lock.
#pragma once

#include <memory>
#include <optional>

#include <arrow/type_fwd.h>

#include "algorithms/paths_options.h"
#include "api/engine.h"
#include "contract/uuid.h"

namespace kw::api {

using PathsRequest = algorithms::PathsOptions;

// `source` and `target` are the caller's selectors, each naming one node by UUID.
Result<std::shared_ptr<arrow::RecordBatch>> paths(const KnotWright& engine,
                                                  std::optional<Uuid> source,
                                                  std::optional<Uuid> target,
                                                  const PathsRequest& request);

}  // namespace kw::api
