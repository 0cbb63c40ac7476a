// The identities a composite request may refer to or collide with, collected from the
// generation it builds on: the workspace's nodes and edges and every knowledge family's records.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "composite/composite_validation.h"
#include "contract/error.h"
#include "ir/binder/ontology_lookup.h"
#include "ir/ids.h"
#include "ir/runtime_catalog.h"
#include "ontology/ontology_handle.h"
#include "storage/project/generation_handle.h"

namespace kw::composite {

// What composite publication reads of the engine: its workspace (holding the base's topology),
// its ontology mode and the ontology it holds, if any.
struct EngineView {
  std::filesystem::path workspace;
  ir::OntologyMode ontology_mode = ir::OntologyMode::kExploratory;
  const ontology::OntologyHandle* ontology = nullptr;
  // The names the workspace's type ids stand for beside the ontology's.
  const ir::RuntimeCatalog* catalog = nullptr;
  // In strict mode, what the written values are checked against before they are published.
  std::shared_ptr<const ir::binder::OntologyLookup> strict_ontology;
};

// The property table each of the stored nodes keeps its own properties in: "_untyped" in an
// exploratory workspace, else the table of its label (when the label has a name).
Result<std::unordered_map<Uuid, std::string>> stored_node_tables(const EngineView& engine,
                                                                 const IdentitySet& wanted);

struct StoredNodes {
  std::unordered_map<Uuid, std::string> tables;  // as stored_node_tables gives them
  // Only when asked for: the labels each holds, first label first, as far as their ids have
  // names.
  std::unordered_map<Uuid, std::vector<std::string>> labels;
};

// The tables of the stored nodes and, with `with_labels`, their labels, from one read of the
// node table.
Result<StoredNodes> read_stored_nodes(const EngineView& engine, const IdentitySet& wanted,
                                      bool with_labels);

struct CompositeBaseState {
  IdentitySet nodes;
  IdentitySet edges;
  IdentitySet provenance_events;
  IdentitySet lineage;
  IdentitySet assertions;
  IdentitySet confidence_assessments;
  IdentitySet evidence;
  IdentitySet reasoning;
  IdentitySet status_events;
  IdentitySet supersessions;
  IdentitySet hypothesis_groups;
  IdentitySet membership_events;
  IdentitySet selection_events;
  IdentitySet validity_events;
  IdentitySet algorithm_runs;
  IdentitySet attachments;
  std::set<std::string, std::less<>> entity_type_names;    // strict mode only
  std::set<std::string, std::less<>> relation_type_names;  // strict mode only
  ir::OntologyMode ontology_mode = ir::OntologyMode::kExploratory;

  // Whether any identity set holds the UUID.
  bool occupies(const Uuid& uuid) const;
};

Result<CompositeBaseState> load_composite_base_state(const EngineView& engine,
                                                     const storage::GenerationHandle& generation);

// The node and edge UUIDs of the workspace only.
Status load_graph_identities(const EngineView& engine, CompositeBaseState& state);

}  // namespace kw::composite
