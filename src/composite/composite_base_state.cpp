/*
 * Collects the identities already present in the base a composite request builds on, and finds the
 * property table and labels of stored nodes. load_composite_base_state takes nodes and edges from
 * the engine's workspace, then the record families from the generation handle, reading a family
 * only when its capability is declared. UUIDs are kept in one set per kind, so a check can ask
 * about a single kind or, through occupies, about all of them. Table and label lookups share one
 * scan in read_stored_nodes. The topology reads try a selected-column read first and fall back to
 * a second reader if it fails.
 */
#include "composite/composite_base_state.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "knowledge/runs/algorithm_runs.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/runs/attachment_records.h"
#include "knowledge/confidence/confidence_participants.h"
#include "knowledge/evidence/evidence_participants.h"
#include "knowledge/hypothesis/hypothesis_participants.h"
#include "knowledge/knowledge_participants.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "knowledge/supersession/supersession_participants.h"
#include "provenance/provenance_participants.h"
#include "provenance/validity_participants.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"
#include "storage/project/publication/participants.h"

namespace kw::composite {

namespace {

// Adds the non-null UUIDs of one column to `out`, where repeats collapse. A batch without the
// column contributes nothing, but a column of another type is an error. `node` changes only the
// wording of the errors. On failure `out` keeps what was inserted before, so the caller must drop
// it.
Status collect_uuids(const storage::BatchList& batches, const char* column, bool node,
                     IdentitySet& out) {
  for (const auto& batch : batches) {
    const auto array = batch->GetColumnByName(column);
    if (!array) continue;
    if (array->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return fail(KwError::storage(node ? "node_uuid column has unexpected type"
                                        : "edge_uuid column has unexpected type"));
    }
    const auto& values = static_cast<const arrow::FixedSizeBinaryArray&>(*array);
    for (int64_t i = 0; i < values.length(); ++i) {
      if (values.IsNull(i)) continue;
      // The copy below takes exactly 16 bytes: a narrower value would be read past its end and a
      // wider one cut short.
      if (values.byte_width() != 16) {
        return fail(KwError::storage(node ? "persisted node UUID is malformed"
                                          : "persisted edge UUID is malformed"));
      }
      Uuid::Bytes bytes;
      std::copy_n(values.GetValue(i), 16, bytes.begin());
      out.insert(Uuid(bytes));
    }
  }
  return ok();
}

// A lookup that fails is passed on as an error, so it is not mistaken for a capability that is
// absent.
Result<bool> has(const storage::GenerationHandle& g, std::string_view capability) {
  KW_ASSIGN_OR_RETURN(auto found, storage::find_capability(g, capability));
  return found.has_value();
}

Result<std::vector<knowledge::BeliefProjectionAttachment>> load_attachments(
    const storage::GenerationHandle& generation) {
  // The one entry here is why index 0 below is the attachment batch; another table added to the
  // list would need its own index.
  const knowledge::FamilyTable tables[] = {
      {"algorithm_interpretation_attachments",
       [] { return knowledge::encode_belief_projection_attachments({}); }}};
  KW_ASSIGN_OR_RETURN(auto batches,
                      knowledge::load_family_batches(generation, "epistemic", tables, ""));
  // A generation without this table yields an empty list, not an error.
  if (!batches) return std::vector<knowledge::BeliefProjectionAttachment>{};
  return knowledge::to_engine_result(
      knowledge::decode_belief_projection_attachments((*batches)[0]));
}

// The name a stored type id stands for: the ontology's, else the runtime catalog's.
std::optional<std::string> label_name(const EngineView& engine, uint32_t id) {
  // Both sources may be null, and the ontology wins when both know the id.
  if (engine.ontology != nullptr) {
    if (auto name = engine.ontology->entity_type_name(id)) return std::string(*name);
  }
  if (engine.catalog != nullptr) {
    for (const auto& e : engine.catalog->entries()) {
      // The kind test keeps an entry of another kind with the same runtime id from lending its
      // name to a node label.
      if (e.kind == ir::RuntimeEntryKind::kEntityType && e.runtime_id == id) return e.name;
    }
  }
  return std::nullopt;
}

}  // namespace

// The list has to name each IdentitySet member of the struct. A set added there but not here would
// let its UUIDs pass as unused.
bool CompositeBaseState::occupies(const Uuid& uuid) const {
  for (const IdentitySet* set :
       {&nodes, &edges, &provenance_events, &lineage, &assertions, &confidence_assessments,
        &evidence, &reasoning, &status_events, &supersessions, &hypothesis_groups,
        &membership_events, &selection_events, &validity_events, &algorithm_runs, &attachments}) {
    if (set->contains(uuid)) return true;
  }
  return false;
}

// Scans all node rows and keeps those in `wanted`. A wanted UUID that no row holds is left out of
// `tables`, so callers that scan can tell a stored node from an unknown one by its absence.
Result<StoredNodes> read_stored_nodes(const EngineView& engine, const IdentitySet& wanted,
                                      bool with_labels) {
  StoredNodes out;
  if (wanted.empty()) return out;
  const bool exploratory = engine.ontology_mode == ir::OntologyMode::kExploratory;
  // In exploratory mode the table is the same for each node, so no read is needed. This path
  // answers for UUIDs that are not stored too, so here presence in `tables` does not prove that a
  // node exists.
  if (exploratory && !with_labels) {
    for (const auto& uuid : wanted) out.tables.emplace(uuid, "_untyped");
    return out;
  }
  std::vector<std::string> columns{"node_uuid", "type_id"};
  if (with_labels) columns.emplace_back("type_ids");
  auto batches = storage::read_node_columns(engine.workspace, columns);
  // If both reads fail, the message reported is that of the second.
  if (!batches) batches = storage::read_topology_nodes(engine.workspace);
  if (!batches) {
    return fail(KwError::storage("failed to read node topology: " + batches.error().message()));
  }
  for (const auto& batch : *batches) {
    const auto uuids = std::dynamic_pointer_cast<arrow::FixedSizeBinaryArray>(
        batch->GetColumnByName("node_uuid"));
    // Unlike the UUID column, a missing or differently typed type_id column is tolerated: its
    // nodes fall to "_untyped" below.
    const auto types =
        std::dynamic_pointer_cast<arrow::UInt32Array>(batch->GetColumnByName("type_id"));
    if (!uuids || uuids->byte_width() != 16) {
      return fail(KwError::storage("node topology has malformed UUID column"));
    }
    std::shared_ptr<arrow::ListArray> lists;
    std::shared_ptr<arrow::UInt32Array> ids;
    if (with_labels) {
      lists = std::dynamic_pointer_cast<arrow::ListArray>(batch->GetColumnByName("type_ids"));
      // `ids` is the child array shared by all lists of the batch. It stays null when the list
      // column itself is missing, so the one test below covers both cases.
      if (lists) ids = std::dynamic_pointer_cast<arrow::UInt32Array>(lists->values());
      if (!ids) return fail(KwError::storage("graph has malformed type_ids data"));
    }
    for (int64_t i = 0; i < uuids->length(); ++i) {
      if (uuids->IsNull(i)) continue;
      Uuid::Bytes bytes;
      std::copy_n(uuids->GetValue(i), 16, bytes.begin());
      const Uuid uuid(bytes);
      if (!wanted.contains(uuid)) continue;
      const bool typed = !exploratory && types && types->IsValid(i);
      // emplace keeps the table of the first row if a UUID occurs twice. Outside exploratory mode,
      // an id named "Person" gives the table "Person", while a null id or one without a name gives
      // "_untyped".
      out.tables.emplace(uuid, typed ? label_name(engine, types->Value(i)).value_or("_untyped")
                                     : "_untyped");
      if (!with_labels) continue;
      // The entry is created before the null test, so a stored node without labels has an empty
      // list rather than no entry.
      auto& labels = out.labels[uuid];
      if (lists->IsNull(i)) continue;
      // Offsets index the shared child array, not the row: a row with offset 5 and length 3 owns
      // ids 5, 6 and 7. Walking them in order keeps the first label first, and null or unnamed ids
      // are skipped.
      const int64_t end = lists->value_offset(i) + lists->value_length(i);
      for (int64_t k = lists->value_offset(i); k < end; ++k) {
        if (!ids->IsValid(k)) continue;
        if (auto name = label_name(engine, ids->Value(k))) labels.push_back(std::move(*name));
      }
    }
  }
  return out;
}

Result<std::unordered_map<Uuid, std::string>> stored_node_tables(const EngineView& engine,
                                                                 const IdentitySet& wanted) {
  // Without labels, an exploratory workspace is answered without touching storage.
  KW_ASSIGN_OR_RETURN(auto stored, read_stored_nodes(engine, wanted, false));
  return std::move(stored.tables);
}

// Fills `state.nodes` before the edges are read, so a failure in the edge read leaves the state
// half filled.
Status load_graph_identities(const EngineView& engine, CompositeBaseState& state) {
  auto nodes = storage::read_node_columns(engine.workspace, {"node_uuid"});
  if (!nodes) nodes = storage::read_topology_nodes(engine.workspace);
  if (!nodes) {
    return fail(KwError::storage("failed to read node topology: " + nodes.error().message()));
  }
  KW_TRY(collect_uuids(*nodes, "node_uuid", true, state.nodes));
  // Every mode but exploratory counts as typed, and both edge readers must be given the same flag.
  const bool typed = engine.ontology_mode != ir::OntologyMode::kExploratory;
  auto edges = storage::read_edge_columns(engine.workspace, "*", typed, {"edge_uuid"});
  if (!edges) edges = storage::read_edge_batches(engine.workspace, "*", typed);
  if (!edges) {
    return fail(KwError::storage("failed to read edge topology: " + edges.error().message()));
  }
  return collect_uuids(*edges, "edge_uuid", false, state.edges);
}

Result<CompositeBaseState> load_composite_base_state(const EngineView& engine,
                                                     const storage::GenerationHandle& generation) {
  CompositeBaseState state;
  state.ontology_mode = engine.ontology_mode;
  // Outside strict mode, or without an ontology, both name sets stay empty. An empty set therefore
  // means "not collected", and readers must look at ontology_mode before taking a missing name as
  // unknown.
  if (engine.ontology_mode == ir::OntologyMode::kStrict && engine.ontology != nullptr) {
    for (const auto name : engine.ontology->entity_type_names()) {
      state.entity_type_names.emplace(name);
    }
    for (const auto name : engine.ontology->relation_type_names()) {
      state.relation_type_names.emplace(name);
    }
  }
  // The graph comes from the engine's workspace and the rest from `generation`, so the two
  // arguments must describe the same base.
  KW_TRY(load_graph_identities(engine, state));
  KW_ASSIGN_OR_RETURN(const bool provenance, has(generation, "provenance"));
  // A capability that is off leaves its sets empty, which reads the same as a family without rows.
  if (provenance) {
    KW_ASSIGN_OR_RETURN(auto set, provenance::load_provenance_participants_shared(generation));
    for (const auto& e : set->events) state.provenance_events.insert(e.provenance_uuid);
    for (const auto& l : set->lineage) state.lineage.insert(l.lineage_uuid);
  }
  KW_ASSIGN_OR_RETURN(const bool knowledge_on, has(generation, "knowledge"));
  if (knowledge_on) {
    KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(generation));
    for (const auto& a : assertions.assertions) state.assertions.insert(a.assertion_uuid);
    KW_ASSIGN_OR_RETURN(auto confidence, knowledge::load_confidence_participants(generation));
    for (const auto& c : confidence.assessments) {
      state.confidence_assessments.insert(c.confidence_uuid);
    }
    KW_ASSIGN_OR_RETURN(auto evidence, knowledge::load_evidence_participant(generation));
    for (const auto& e : evidence) state.evidence.insert(e.evidence_uuid);
  }
  KW_ASSIGN_OR_RETURN(const bool epistemic, has(generation, "epistemic"));
  if (epistemic) {
    KW_ASSIGN_OR_RETURN(auto reasoning, knowledge::load_reasoning_participant(generation));
    for (const auto& r : reasoning) state.reasoning.insert(r.reasoning_uuid);
    KW_ASSIGN_OR_RETURN(auto statuses, knowledge::load_assertion_status_participant(generation));
    for (const auto& s : statuses) state.status_events.insert(s.status_event_uuid);
    KW_ASSIGN_OR_RETURN(auto supersessions, knowledge::load_supersession_participant(generation));
    for (const auto& s : supersessions) state.supersessions.insert(s.supersession_uuid);
    KW_ASSIGN_OR_RETURN(auto hypotheses, knowledge::load_hypothesis_participants(generation));
    for (const auto& g : hypotheses.groups) state.hypothesis_groups.insert(g.group_uuid);
    for (const auto& m : hypotheses.memberships) {
      state.membership_events.insert(m.membership_event_uuid);
    }
    for (const auto& s : hypotheses.selections) {
      state.selection_events.insert(s.selection_event_uuid);
    }
    // Lineage may name an attachment as its subject, which resolves only through these.
    KW_ASSIGN_OR_RETURN(auto attachments, load_attachments(generation));
    for (const auto& a : attachments) state.attachments.insert(a.attachment_uuid);
  }
  KW_ASSIGN_OR_RETURN(const bool valid_time, has(generation, "valid_time"));
  if (valid_time) {
    KW_ASSIGN_OR_RETURN(auto events, provenance::load_validity_participant(generation));
    for (const auto& e : events) state.validity_events.insert(e.validity_event_uuid);
  }
  if (knowledge_on) {
    KW_ASSIGN_OR_RETURN(auto runs_participant,
                        storage::find_participant(generation, "knowledge", "algorithm_runs"));
    // The runs have a participant of their own, looked up separately because the knowledge
    // capability being on does not show that it is there.
    if (runs_participant) {
      KW_ASSIGN_OR_RETURN(auto runs, knowledge::load_algorithm_run_participants(generation));
      for (const auto& r : runs.runs) state.algorithm_runs.insert(r.run_uuid);
    }
  }
  return state;
}

}  // namespace kw::composite
