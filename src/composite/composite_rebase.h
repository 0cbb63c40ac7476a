// What an optimistic composite publication remembers of the first generation it built on, and
// the check it runs on a newer generation before it retries there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "composite/composite_base_state.h"
#include "composite/composite_request.h"
#include "contract/error.h"
#include "storage/project/generation_handle.h"
#include "storage/properties/property_value.h"

namespace kw::composite {

struct ConfigurationEntry {
  std::string capability_id;
  std::string record_family_id;  // empty for a capability
  uint32_t capability_version = 0;
  Sha256Digest digest{};  // zero for a capability
  auto operator<=>(const ConfigurationEntry&) const = default;
};

// The generation's capabilities and its "workspace" participants, sorted.
Result<std::vector<ConfigurationEntry>> configuration_fingerprint(
    const storage::GenerationHandle& generation);

enum class EntityKind : uint8_t { kNode, kEdge };

struct RebaseBaseline {
  std::vector<ConfigurationEntry> configuration;
  // (kind, entity, property) to the stored value; none when the property is absent.
  std::map<std::tuple<EntityKind, Uuid, std::string>, std::optional<storage::PropertyValue>>
      property_values;
  IdentitySet node_targets;
  IdentitySet edge_targets;
  bool has_delete = false;
};

// Read from `engine`'s workspace, which must hold the topology of `generation`.
Result<RebaseBaseline> capture_rebase_baseline(const EngineView& engine,
                                               const CompositeTransactionRequest& request,
                                               const storage::GenerationHandle& generation);

// The checks on `newer` (which the engine's workspace now holds): configuration, targets, then
// the requested properties, each a KW_WRITE_CONFLICT.
Status recheck_composite_rebase(const EngineView& engine,
                                const CompositeTransactionRequest& request,
                                const storage::GenerationHandle& newer,
                                const RebaseBaseline& baseline);

}  // namespace kw::composite
