// The engine's paths verb and its prepared form: node selectors resolved to endpoints, then the
// family run under the visibility lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <arrow/type_fwd.h>

#include "algorithms/paths/paths_options.h"
#include "api/engine/engine.h"
#include "contract/uuid/uuid.h"
#include "invocation/invocation_descriptor.h"
#include "ir/literal_value.h"

namespace kw::api {

using PathsRequest = algorithms::PathsOptions;

// A node handle: its node's UUID and the engine that made it.
struct NodeHandleSelector {
  Uuid uuid;
  std::shared_ptr<const InstanceToken> token;
};

// The one node of `label` whose `property` equals `value`.
struct NodePropertySelector {
  std::string label;
  std::string property;
  ir::LiteralValue value;
};

using NodeSelector = std::variant<Uuid, NodeHandleSelector, NodePropertySelector>;

// A property selector scans at most this many property rows.
inline constexpr uint64_t kNodeSelectorPropertyRowLimit = 1'000'000;

// The UUID of the one node the selector names in the current workspace.
Result<Uuid> resolve_node_selector(const KnotWright& engine, const NodeSelector& selector);

// The nodes a paths call names. Terminals given as UUIDs or handles are taken as they are (the
// Steiner check refuses one outside the selection); property terminals are resolved.
struct PathsEndpoints {
  std::optional<NodeSelector> source;
  std::optional<NodeSelector> target;
  std::vector<NodeSelector> terminals;  // appended to the request's `terminal_uuids`
};

Result<std::shared_ptr<arrow::RecordBatch>> paths(const KnotWright& engine,
                                                  const PathsEndpoints& endpoints,
                                                  const PathsRequest& request);

// The paths descriptor over the current projection; runs nothing.
invocation::DescriptorResult<invocation::InvocationDescriptor> prepare_paths_invocation(
    const KnotWright& engine, const PathsEndpoints& endpoints, const PathsRequest& request);

}  // namespace kw::api
