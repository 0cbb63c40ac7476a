/*
 * Detects whether a concurrent publication has invalidated what a composite request was built on.
 * A baseline is captured from the first generation: its configuration fingerprint, the stored
 * entities whose properties the request sets or removes, and the values those properties hold now.
 * The recheck reads the same facts again through the engine, by running the same capture code, and
 * compares them with the baseline. The engine's workspace must already hold the generation passed
 * in, because the configuration comes from the generation handle while identities and property
 * values come from the engine.
 */
#include "composite/composite_rebase.h"

#include <algorithm>
#include <unordered_map>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "composite/composite_topology.h"
#include "storage/catalog/topology_reads.h"
#include "storage/project/publication/participants.h"
#include "storage/properties/property_reads.h"
#include "storage/records/canonical_json.h"

namespace kw::composite {

namespace {

KwError write_conflict(std::string message) {
  return KwError::project(ProjectErrorCode::kWriteConflict, std::move(message));
}

}  // namespace

// Both digests of a participant are parsed before the capability filter, so malformed hex on any
// participant fails the call, even one that adds no entry. The parsed schema fingerprint is then
// dropped; only the content digest enters the result.
Result<std::vector<ConfigurationEntry>> configuration_fingerprint(
    const storage::GenerationHandle& generation) {
  std::vector<ConfigurationEntry> out;
  for (const auto& p : generation.manifest->participants) {
    KW_TRY(storage::parse_sha256_hex(p.schema_fingerprint));
    KW_ASSIGN_OR_RETURN(auto digest, storage::parse_sha256_hex(p.content_sha256));
    if (p.capability_id != "workspace") continue;
    out.push_back({p.capability_id, p.record_family_id, p.capability_version, digest});
  }
  for (const auto& c : storage::list_capabilities(generation)) {
    out.push_back({c.capability_id, "", c.capability_version, Sha256Digest{}});
  }
  // Sorting makes the later vector comparison independent of the order in which participants and
  // capabilities are listed.
  std::sort(out.begin(), out.end());
  return out;
}

// Makes two kinds of pass over the mutations: first to collect stored targets so their tables are
// looked up in one call per entity kind, then to read each property. Nothing is applied here, so
// every value is the one before the request.
Result<RebaseBaseline> capture_rebase_baseline(const EngineView& engine,
                                               const CompositeTransactionRequest& request,
                                               const storage::GenerationHandle& generation) {
  // Entities the request itself creates have no stored value to compare. A request that creates
  // node A and sets a property on A and on stored node B records only B.
  IdentitySet created_nodes, created_edges;
  for (const auto& m : request.graph_mutations) {
    if (m.kind == MutationKind::kCreateNode) created_nodes.insert(m.uuid);
    if (m.kind == MutationKind::kCreateEdge) created_edges.insert(m.uuid);
  }
  RebaseBaseline baseline;
  KW_ASSIGN_OR_RETURN(baseline.configuration, configuration_fingerprint(generation));
  IdentitySet stored_edges;
  for (const auto& m : request.graph_mutations) {
    if ((m.kind == MutationKind::kSetEdgeProperty || m.kind == MutationKind::kRemoveEdgeProperty) &&
        !created_edges.contains(m.uuid)) {
      stored_edges.insert(m.uuid);
    }
  }
  KW_ASSIGN_OR_RETURN(const auto tables, stored_edge_types(engine.workspace, stored_edges));
  IdentitySet stored_nodes;
  for (const auto& m : request.graph_mutations) {
    if ((m.kind == MutationKind::kSetNodeProperty || m.kind == MutationKind::kRemoveNodeProperty) &&
        !created_nodes.contains(m.uuid)) {
      stored_nodes.insert(m.uuid);
    }
  }
  KW_ASSIGN_OR_RETURN(const auto node_tables, stored_node_tables(engine, stored_nodes));
  for (const auto& m : request.graph_mutations) {
    switch (m.kind) {
      case MutationKind::kDeleteNode:
      case MutationKind::kDeleteEdge:
        // A delete sets this flag only; its target joins neither target set.
        baseline.has_delete = true;
        break;
      case MutationKind::kSetNodeProperty:
      case MutationKind::kRemoveNodeProperty: {
        if (created_nodes.contains(m.uuid)) break;
        baseline.node_targets.insert(m.uuid);
        const auto table = node_tables.find(m.uuid);
        // A node without an entry in the table map is read from "_untyped".
        KW_ASSIGN_OR_RETURN(auto props, storage::load_entity_properties(
                                            engine.workspace,
                                            table == node_tables.end() ? "_untyped"
                                                                       : table->second,
                                            m.uuid.bytes(), false));
        const auto found = props.find(m.property);
        // Repeated mutations of one property share this key, and each reads the same stored value,
        // so overwriting is harmless.
        baseline.property_values[{EntityKind::kNode, m.uuid, m.property}] =
            found == props.end() ? std::nullopt : std::optional(found->second);
        break;
      }
      case MutationKind::kSetEdgeProperty:
      case MutationKind::kRemoveEdgeProperty: {
        if (created_edges.contains(m.uuid)) break;
        baseline.edge_targets.insert(m.uuid);
        // Stays empty when the edge has no table or the property is not set, so both cases compare
        // as absent.
        std::optional<storage::PropertyValue> value;
        if (const auto table = tables.find(m.uuid); table != tables.end()) {
          KW_ASSIGN_OR_RETURN(auto props, storage::load_entity_properties(
                                              engine.workspace, table->second, m.uuid.bytes(),
                                              true));
          if (const auto found = props.find(m.property); found != props.end()) {
            value = found->second;
          }
        }
        baseline.property_values[{EntityKind::kEdge, m.uuid, m.property}] = std::move(value);
        break;
      }
      default:
        break;
    }
  }
  return baseline;
}

Status recheck_composite_rebase(const EngineView& engine,
                                const CompositeTransactionRequest& request,
                                const storage::GenerationHandle& newer,
                                const RebaseBaseline& baseline) {
  KW_ASSIGN_OR_RETURN(const auto configuration, configuration_fingerprint(newer));
  if (configuration != baseline.configuration) {
    return fail(write_conflict(
        "concurrent operation changed project capabilities or workspace configuration"));
  }
  CompositeBaseState state;
  state.ontology_mode = engine.ontology_mode;
  KW_TRY(load_graph_identities(engine, state));
  // An empty target set passes, since all_of over nothing is true.
  const auto all_in = [](const IdentitySet& targets, const IdentitySet& present) {
    return std::all_of(targets.begin(), targets.end(),
                       [&](const Uuid& u) { return present.contains(u); });
  };
  // Presence is tested before values because an edge without a table reads as absent: if its
  // property was absent before too, the value comparison alone would see no change.
  if (!all_in(baseline.node_targets, state.nodes) || !all_in(baseline.edge_targets, state.edges)) {
    return fail(write_conflict("concurrent operation removed a graph mutation target"));
  }
  KW_ASSIGN_OR_RETURN(const auto fresh, capture_rebase_baseline(engine, request, newer));
  // Compares whole maps, so absent becoming set, set becoming absent and a changed value all
  // conflict.
  if (fresh.property_values != baseline.property_values) {
    return fail(write_conflict("concurrent operation changed a requested graph property"));
  }
  return ok();
}

}  // namespace kw::composite
