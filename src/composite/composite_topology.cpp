/*
 * Applies a request's graph mutations to the stored graph and commits the outcome. Created
 * entities are collected first, and the types and labels of stored targets are read. One pass in
 * request order then folds changes to created entities into their own property maps, and changes
 * to stored ones into sets, removals and deletions. Once dangling relationships are refused,
 * surviving creations go to a topology builder, the other changes are staged, and a single commit
 * takes both. Names are interned in the catalog along the way, before the later checks have run.
 */
#include "composite/composite_topology.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include <map>
#include <unordered_map>

#include "exec/driver/write_driver.h"
#include "exec/property_accumulators.h"
#include "exec/topology_edits.h"
#include "ir/binder/strict_property.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/literal_conversion.h"
#include "storage/properties/reserved_names.h"
#include "storage/topology/topology_builder.h"
#include "storage/topology/topology_writer.h"

namespace kw::composite {

// Scans the stored edges and keeps the relation type of each wanted one. A UUID that is not found
// is simply missing from the result, and the caller decides what that means. An empty `wanted`
// returns without reading storage.
Result<std::unordered_map<Uuid, std::string>> stored_edge_types(
    const std::filesystem::path& root, const IdentitySet& wanted) {
  std::unordered_map<Uuid, std::string> out;
  if (wanted.empty()) return out;
  KW_ASSIGN_OR_RETURN(auto batches, storage::read_union_edges(root));
  for (const auto& batch : batches) {
    const auto uuids = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(
        batch->GetColumnByName("edge_uuid"));
    const auto types =
        std::dynamic_pointer_cast<arrow::StringArray>(batch->GetColumnByName("rel_type_name"));
    // The casts yield null both for an absent column and for one of another type, so this test
    // covers both. The width must be 16 because that many bytes are copied from each row.
    if (!uuids || !types || uuids->byte_width() != 16) {
      return fail(KwError::storage("edge topology has malformed UUID column"));
    }
    for (int64_t i = 0; i < batch->num_rows(); ++i) {
      if (uuids->IsNull(i)) continue;
      Uuid::Bytes bytes;
      std::copy_n(uuids->GetValue(i), 16, bytes.begin());
      const Uuid uuid(bytes);
      // emplace keeps the first type seen if a UUID occurs in more than one row.
      if (wanted.contains(uuid)) out.emplace(uuid, std::string(types->GetView(i)));
    }
  }
  return out;
}

namespace {

// The property table assumed for a stored node for which no table was found.
constexpr const char* kUntyped = "_untyped";

storage::EntityUuid entity(const Uuid& uuid) { return uuid.bytes(); }

// A created entity as the mutations leave it.
struct Created {
  // Points into the request's mutation list, which must outlive this entry. Entries are made only
  // by the collecting loop, which sets the pointer at once, so later code dereferences it without
  // a test.
  const GraphMutation* create = nullptr;  // its create_node/create_edge
  storage::PropertyMap properties;
  // A flag instead of an erased entry: later mutations of the same UUID must still find it here,
  // or they would be taken for changes to a stored entity.
  bool deleted = false;
};

// Converts the properties given with a create. Each name is checked before it is interned, and the
// first refused name ends the conversion. `owner` is the label or relation type that the name is
// interned under.
Result<storage::PropertyMap> convert_request_properties(const PropertyMap& props,
                                                        std::optional<std::string_view> owner,
                                                        bool edge, ir::RuntimeCatalog& catalog,
                                                        int64_t now) {
  storage::PropertyMap out;
  for (const auto& [name, value] : props) {
    KW_TRY(storage::check_property_name(name, edge));
    KW_TRY(catalog.intern_property_at(name, owner, now));
    out.emplace(name, storage::property_value_from_literal(value));
  }
  return out;
}

// Registers the dense ids of the stored nodes the new edges start or end at.
Status register_stored_endpoints(const std::filesystem::path& root, const IdentitySet& endpoints,
                                 storage::TopologyBuilder& builder) {
  if (endpoints.empty()) return ok();
  auto batches = storage::read_node_columns(root, {"node_uuid", "node_id"});
  // Falls back to the full node read when the two columns can't be read on their own; only if that
  // fails too is an error returned, with the second read's message.
  if (!batches) batches = storage::read_topology_nodes(root);
  if (!batches) {
    return fail(KwError::storage("failed to read node topology: " + batches.error().message()));
  }
  for (const auto& batch : *batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    // The type test must come before the static_cast, which is valid only for a fixed-size binary
    // array; || stops at the first true term.
    if (!uuids || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryArray&>(*uuids).byte_width() != 16) {
      return fail(KwError::storage("node topology has malformed UUID column"));
    }
    const auto ids = batch->GetColumnByName("node_id");
    if (!ids || ids->type_id() != arrow::Type::UINT64) {
      return fail(KwError::storage("node topology has malformed ID column"));
    }
    const auto& u = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    const auto& d = static_cast<const arrow::UInt64Array&>(*ids);
    for (int64_t i = 0; i < u.length(); ++i) {
      if (u.IsNull(i)) continue;
      Uuid::Bytes bytes;
      std::copy_n(u.GetValue(i), 16, bytes.begin());
      // Only the endpoints asked for are registered, not every stored node.
      if (endpoints.contains(Uuid(bytes))) builder.register_topology_node_id(bytes, d.Value(i));
    }
  }
  return ok();
}

}  // namespace

// One `now` is handed to each intern call and to the builder, so the whole request works with a
// single time.
Status build_composite_node_topology(const EngineView& engine,
                                     const CompositeTransactionRequest& request,
                                     ir::RuntimeCatalog& catalog, int64_t now) {
  const auto& mutations = request.graph_mutations;
  // Without mutations there is nothing to stage, and the function returns before any read or
  // commit.
  if (mutations.empty()) return ok();
  const auto& root = engine.workspace;

  // Every entity the request creates, wherever its create stands.
  std::unordered_map<Uuid, Created> nodes, edges;
  // Done ahead of everything else so that a mutation standing before its create still counts as
  // addressing a created entity. With a set at index 0 and the create_node of the same UUID at
  // index 1, the set goes to the new node and not to storage.
  for (const auto& m : mutations) {
    if (m.kind == MutationKind::kCreateNode) nodes[m.uuid].create = &m;
    if (m.kind == MutationKind::kCreateEdge) edges[m.uuid].create = &m;
  }
  // Stored entities: the last set or removal of each property wins.
  exec::PropertySetAccumulators sets;
  exec::PendingPropertyRemovals removals;
  exec::UuidSet deleted_nodes, deleted_edges;
  IdentitySet stored_edge_targets;
  for (const auto& m : mutations) {
    // Only sets and removals need the stored relation type, which names the property table they go
    // to. Deletions work by UUID alone, and created edges carry their type in the request.
    if ((m.kind == MutationKind::kSetEdgeProperty || m.kind == MutationKind::kRemoveEdgeProperty) &&
        !edges.contains(m.uuid)) {
      stored_edge_targets.insert(m.uuid);
    }
  }
  KW_ASSIGN_OR_RETURN(const auto edge_types, stored_edge_types(root, stored_edge_targets));
  IdentitySet stored_node_targets;
  for (const auto& m : mutations) {
    if ((m.kind == MutationKind::kSetNodeProperty || m.kind == MutationKind::kRemoveNodeProperty) &&
        !nodes.contains(m.uuid)) {
      stored_node_targets.insert(m.uuid);
    }
  }
  // Strict mode refuses a name the entity's label or relation type does not declare, as a
  // statement writing it would be refused. Removals store nothing and are not judged.
  const bool strict = engine.ontology_mode == ir::OntologyMode::kStrict;
  KW_ASSIGN_OR_RETURN(const auto stored_nodes,
                      read_stored_nodes(engine, stored_node_targets, strict));
  // A node without a known table falls back to the untyped one, whereas edge_table below reports
  // an edge it can't find as an error.
  const auto node_table = [&](const Uuid& uuid) -> std::string {
    const auto found = stored_nodes.tables.find(uuid);
    return found == stored_nodes.tables.end() ? std::string(kUntyped) : found->second;
  };
  using Owner = ir::binder::EntityType;
  const auto created_type = [](const std::unordered_map<Uuid, Created>& created,
                                const Uuid& uuid) -> const std::string* {
    const auto found = created.find(uuid);
    return found == created.end() ? nullptr : &found->second.create->label;
  };
  const auto check_declared = [&](std::vector<std::string> names, Owner owner) -> Status {
    if (!strict) return ok();
    return ir::binder::check_strict_properties(engine.strict_ontology.get(), names, owner);
  };
  const auto names_of = [](const storage::PropertyMap& props) {
    std::vector<std::string> out;
    for (const auto& [name, value] : props) out.push_back(name);
    return out;
  };
  // Finds the type a property is judged against: the request's own label or relation type if the
  // entity is created here, otherwise the stored one. An unknown type is passed on as nullopt. A
  // node stored with labels A, B and C gives A as the main type and {B, C} as the additional ones.
  const auto set_owner = [&](const GraphMutation& m) -> Owner {
    if (m.kind == MutationKind::kSetEdgeProperty) {
      const std::string* type = created_type(edges, m.uuid);
      if (type == nullptr) {
        const auto found = edge_types.find(m.uuid);
        if (found != edge_types.end()) type = &found->second;
      }
      if (type == nullptr) return Owner{Owner::Kind::kRelationship, std::nullopt, {}};
      return Owner{Owner::Kind::kRelationship, *type, {}};
    }
    if (const std::string* label = created_type(nodes, m.uuid)) {
      return Owner{Owner::Kind::kNode, *label, {}};
    }
    const auto found = stored_nodes.labels.find(m.uuid);
    if (found == stored_nodes.labels.end() || found->second.empty()) {
      return Owner{Owner::Kind::kNode, std::nullopt, {}};
    }
    const auto& labels = found->second;
    return Owner{Owner::Kind::kNode, labels.front(), {labels.begin() + 1, labels.end()}};
  };
  const auto edge_table = [&](const Uuid& uuid) -> Result<std::string> {
    const auto found = edge_types.find(uuid);
    if (found == edge_types.end()) {
      return fail(KwError::api(ApiErrorCode::kNotFound,
                               "composite edge mutation target does not resolve to an edge"));
    }
    return found->second;
  };

  for (const auto& m : mutations) {
    switch (m.kind) {
      case MutationKind::kCreateNode: {
        auto& n = nodes[m.uuid];
        KW_ASSIGN_OR_RETURN(auto props,
                            convert_request_properties(m.properties, m.label, false, catalog, now));
        KW_TRY(check_declared(names_of(props), Owner{Owner::Kind::kNode, m.label, {}}));
        // A set that stood before the create may already have filled this map. A name the create
        // carries replaces that value, and the other names stay.
        for (auto& [name, value] : props) n.properties.insert_or_assign(name, std::move(value));
        break;
      }
      case MutationKind::kCreateEdge: {
        auto& e = edges[m.uuid];
        KW_TRY(catalog.intern_relation_type_at(m.label, now));
        KW_ASSIGN_OR_RETURN(auto props,
                            convert_request_properties(m.properties, m.label, true, catalog, now));
        KW_TRY(check_declared(names_of(props), Owner{Owner::Kind::kRelationship, m.label, {}}));
        for (auto& [name, value] : props) e.properties.insert_or_assign(name, std::move(value));
        break;
      }
      case MutationKind::kDeleteNode:
        if (auto it = nodes.find(m.uuid); it != nodes.end()) {
          // Created and stored deletions are kept apart: this node never reached storage, so there
          // is nothing to delete there and it will merely be left out of the builder.
          it->second.deleted = true;
        } else {
          deleted_nodes.insert(entity(m.uuid));
        }
        break;
      case MutationKind::kDeleteEdge:
        if (auto it = edges.find(m.uuid); it != edges.end()) {
          it->second.deleted = true;
        } else {
          deleted_edges.insert(entity(m.uuid));
        }
        break;
      case MutationKind::kSetNodeProperty:
      case MutationKind::kSetEdgeProperty: {
        const bool edge = m.kind == MutationKind::kSetEdgeProperty;
        KW_TRY(storage::check_property_name(m.property, edge));
        // check_declared tests `strict` itself; testing it here too spares the owner lookup in the
        // other modes.
        if (strict) KW_TRY(check_declared({m.property}, set_owner(m)));
        KW_TRY(catalog.intern_property_at(m.property, std::nullopt, now));
        auto value = storage::property_value_from_literal(m.value);
        auto& created = edge ? edges : nodes;
        if (auto it = created.find(m.uuid); it != created.end()) {
          it->second.properties.insert_or_assign(m.property, std::move(value));
          // Leaves the switch: the value travels with the new entity, so no stored property set is
          // recorded.
          break;
        }
        std::string table = node_table(m.uuid);
        if (edge) {
          KW_ASSIGN_OR_RETURN(table, edge_table(m.uuid));
        }
        // Each set cancels a pending removal of the same property, and each removal below cancels
        // a pending set. Removing x and then setting it to 5 leaves only the set; the reverse
        // order leaves only the removal. One key thus never ends up in both collections.
        exec::unmark_property_removal(removals, edge, table, entity(m.uuid), m.property);
        exec::record_property_set(sets, edge, table, entity(m.uuid), m.property,
                                  std::move(value));
        break;
      }
      case MutationKind::kRemoveNodeProperty:
      case MutationKind::kRemoveEdgeProperty: {
        const bool edge = m.kind == MutationKind::kRemoveEdgeProperty;
        auto& created = edge ? edges : nodes;
        if (auto it = created.find(m.uuid); it != created.end()) {
          // Also takes away a value that came with the create itself. Nothing is marked for
          // storage, and a name that isn't present is ignored.
          it->second.properties.erase(m.property);
          break;
        }
        std::string table = node_table(m.uuid);
        if (edge) {
          KW_ASSIGN_OR_RETURN(table, edge_table(m.uuid));
        }
        exec::discard_property_set(sets, edge, table, entity(m.uuid), m.property);
        exec::mark_property_removal(removals, edge, table, entity(m.uuid), m.property);
        break;
      }
    }
  }

  // No relationship may outlive an endpoint: neither a stored one nor one the request creates.
  const auto dangling = [](const Uuid& node) {
    return KwError::validation(
        "composite request deletes a node that still has relationships: " + node.to_string());
  };
  // Runs after the whole pass, so it judges the final state: a node deleted before or after the
  // create_edge that uses it is refused alike, while an edge that is itself deleted again is no
  // obstacle.
  for (const auto& m : mutations) {
    if (m.kind != MutationKind::kCreateEdge || edges.at(m.uuid).deleted) continue;
    for (const Uuid* end : {&m.source_uuid, &m.target_uuid}) {
      const auto created = nodes.find(*end);
      // The created entry decides if there is one; the set of stored deletions is asked only for
      // other nodes.
      if (created != nodes.end() ? created->second.deleted
                                 : deleted_nodes.contains(entity(*end))) {
        return fail(dangling(*end));
      }
    }
  }
  // Stored relationships touching a deleted node must be deleted by the same request. If N has E1
  // and E2 and the request deletes N and E1, then E2 is left and the request is refused.
  if (!deleted_nodes.empty()) {
    KW_ASSIGN_OR_RETURN(const auto incident, exec::find_incident_edges(root, deleted_nodes));
    for (const auto& e : incident) {
      if (deleted_edges.contains(e)) continue;
      // Name the first deleted node (in request order) that the relationship still touches.
      for (const auto& m : mutations) {
        // Nodes both created and deleted by the request are not in deleted_nodes and are passed
        // over. The lookup for a single node runs only once a remaining relationship has been
        // found, to name its node in the error.
        if (m.kind == MutationKind::kDeleteNode && deleted_nodes.contains(entity(m.uuid))) {
          const exec::UuidSet one{entity(m.uuid)};
          KW_ASSIGN_OR_RETURN(const auto touching, exec::find_incident_edges(root, one));
          if (std::find(touching.begin(), touching.end(), e) != touching.end()) {
            return fail(dangling(m.uuid));
          }
        }
      }
    }
  }

  const bool typed = engine.ontology_mode != ir::OntologyMode::kExploratory;
  exec::driver::WriteState state;
  state.root = root;
  state.typed_topology = typed;
  // The tables are checked as a statement's are, just before they are committed.
  state.strict_ontology = engine.strict_ontology;
  KW_ASSIGN_OR_RETURN(auto builder, storage::TopologyBuilder::open(root, typed, now));
  IdentitySet stored_endpoints;
  for (const auto& m : mutations) {
    if (m.kind != MutationKind::kCreateEdge || edges.at(m.uuid).deleted) continue;
    for (const Uuid* end : {&m.source_uuid, &m.target_uuid}) {
      // Endpoints that the request creates need no lookup, as they are added to the builder below.
      if (!nodes.contains(*end)) stored_endpoints.insert(*end);
    }
  }
  KW_TRY(register_stored_endpoints(root, stored_endpoints, builder));
  // New nodes, then new edges, in request order.
  for (const auto& m : mutations) {
    if (m.kind != MutationKind::kCreateNode) continue;
    auto& n = nodes.at(m.uuid);
    // An entity created and deleted in one request never reaches the builder.
    if (n.deleted) continue;
    // Stored nodes carry runtime ids, which outlive the ontology that declared the label.
    KW_ASSIGN_OR_RETURN(const uint32_t type_id, catalog.intern_label_at(m.label, now));
    builder.add_topology_node(entity(m.uuid), type_id);
    // The map is moved out here, so n.properties must not be read afterwards.
    if (!n.properties.empty()) {
      KW_TRY(builder.set_node_properties(entity(m.uuid), m.label, std::move(n.properties)));
    }
  }
  for (const auto& m : mutations) {
    if (m.kind != MutationKind::kCreateEdge) continue;
    auto& e = edges.at(m.uuid);
    if (e.deleted) continue;
    KW_TRY(builder.add_topology_edge(entity(m.uuid), m.label, entity(m.source_uuid),
                                     entity(m.target_uuid)));
    if (!e.properties.empty()) {
      KW_TRY(builder.set_edge_properties(entity(m.uuid), m.label, std::move(e.properties)));
    }
  }
  // The builder is moved into the state only after the last addition; `builder` is not to be used
  // from here on.
  state.topology.emplace(std::move(builder));

  // Sets and removals concern stored entities only and share no key, as the pass kept them
  // exclusive. All four steps from here add to the same staged state.
  KW_TRY(exec::write_property_sets(sets, state.staged, root));
  KW_TRY(exec::flush_pending_removals(removals, state.staged, root));
  if (!deleted_edges.empty()) {
    KW_TRY(exec::delete_topology_edges(state.staged, root, deleted_edges));
    // Set only for deletions of stored entities; creations that were dropped again don't count.
    state.deleted_stored = true;
  }
  if (!deleted_nodes.empty()) {
    KW_TRY(exec::delete_topology_nodes(state.staged, root, deleted_nodes));
    state.deleted_stored = true;
  }
  // Reached only when every check and staging step has succeeded; each failure above returns
  // before the commit.
  return exec::driver::commit_write_state(state);
}

}  // namespace kw::composite
