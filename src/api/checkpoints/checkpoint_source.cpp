/*
 * Decides whether a generation's content holds together, working from its files inward to the
 * links between its records. Control enters at validate_checkpoint_source, which checks the
 * participant inventory, then the graph workspace, the ontology state and the logical records, and
 * stops at the first failure. After those checks, load_source_records fills one
 * CheckpointSourceRecords through a list of load steps chosen by the capabilities the generation
 * lists. check_source_references then indexes the UUIDs of the referenced families and resolves
 * the references against those sets. The loads have to finish before that last pass, since a
 * reference may point into a family loaded by a different step.
 */
#include "api/checkpoints/checkpoint_source.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/checkpoints/checkpoint_records.h"
#include "api/engine/engine.h"
#include "runtime/steps_at_once.h"
#include "knowledge/runs/algorithm_runs.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/confidence/confidence_participants.h"
#include "knowledge/evidence/evidence_participants.h"
#include "knowledge/hypothesis/hypothesis_participants.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "knowledge/supersession/supersession_participants.h"
#include "provenance/provenance_participants.h"
#include "provenance/validity_participants.h"
#include "storage/project/publication/participants.h"
#include "storage/topology/workspace_integrity.h"
#include "storage/workspace/graph_workspace.h"
#include "storage/workspace/workspace_ontology.h"

namespace kw::api {

namespace {

// Hashes the 16 raw bytes of the UUID through a string view. The view is used within this one
// expression, so it needs no storage of its own.
struct UuidHash {
  size_t operator()(const Uuid& uuid) const {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(uuid.bytes().data()), 16));
  }
};
using UuidSet = std::unordered_set<Uuid, UuidHash>;

// Collects one UUID field, picked by a member pointer, from a range of records. Equal UUIDs
// collapse into one entry, so the set answers whether a record exists and not how many share its
// UUID.
template <typename Records, typename Member>
UuidSet uuids_of(const Records& records, Member member) {
  UuidSet out;
  for (const auto& record : records) out.insert(record.*member);
  return out;
}

// Walks the references in a fixed order; the first one missing from its set is the error.
class ReferenceCheck {
 public:
  // Keeps a view of the source name, not a copy, so the caller's text has to outlive this object.
  explicit ReferenceCheck(std::string_view source) : source_(source) {}
  // The name goes into the message as given: "status reasoning" under the default source gives
  // "checkpoint source has a dangling status reasoning reference".
  Status require(const UuidSet& set, const Uuid& uuid, std::string_view name) const {
    if (set.contains(uuid)) return ok();
    return fail(KwError::validation(std::string(source_) + " has a dangling " +
                                    std::string(name) + " reference"));
  }
  // An absent optional reference counts as satisfied; one that is present has to resolve like a
  // plain UUID.
  Status require(const UuidSet& set, const std::optional<Uuid>& uuid, std::string_view name) const {
    return uuid ? require(set, *uuid, name) : ok();
  }

 private:
  std::string_view source_;
};

}  // namespace

// Builds the five lookup sets first and then walks the families, so a record may refer to one that
// stands later in its own or another family. The order of the loops and of the checks inside them
// decides which error is answered when several references dangle, so moving a check can change the
// reported message.
Status check_source_references(const CheckpointSourceRecords& r, std::string_view source) {
  const UuidSet assertions =
      uuids_of(r.assertions.assertions, &knowledge::AssertionRecord::assertion_uuid);
  const UuidSet confidences =
      uuids_of(r.confidence.assessments, &knowledge::ConfidenceAssessment::confidence_uuid);
  const UuidSet reasonings = uuids_of(r.reasoning, &knowledge::ReasoningRecord::reasoning_uuid);
  const UuidSet provenance =
      uuids_of(r.provenance.events, &provenance::ProvenanceEvent::provenance_uuid);
  const UuidSet statuses =
      uuids_of(r.statuses, &knowledge::AssertionStatusEvent::status_event_uuid);
  const ReferenceCheck check(source);
  // An assessment that lacks both its assertion and its provenance is reported for the assertion,
  // because KW_TRY returns at the first failure.
  for (const auto& a : r.confidence.assessments) {
    KW_TRY(check.require(assertions, a.assertion_uuid, "confidence assertion"));
    KW_TRY(check.require(provenance, a.provenance_uuid, "provenance"));
  }
  for (const auto& e : r.evidence) {
    KW_TRY(check.require(assertions, e.assertion_uuid, "evidence assertion"));
    KW_TRY(check.require(provenance, e.provenance_uuid, "provenance"));
  }
  for (const auto& x : r.reasoning) {
    KW_TRY(check.require(assertions, x.assertion_uuid, "reasoning assertion"));
    KW_TRY(check.require(provenance, x.provenance_uuid, "provenance"));
  }
  for (const auto& s : r.statuses) {
    KW_TRY(check.require(assertions, s.assertion_uuid, "status assertion"));
    KW_TRY(check.require(confidences, s.confidence_uuid, "status confidence"));
    KW_TRY(check.require(reasonings, s.reasoning_uuid, "status reasoning"));
    KW_TRY(check.require(provenance, s.provenance_uuid, "provenance"));
  }
  // Both ends of a supersession are looked up in the same set under the same name, so the message
  // does not tell the prior assertion from the replacement.
  for (const auto& s : r.supersessions) {
    KW_TRY(check.require(assertions, s.prior_assertion_uuid, "supersession assertion"));
    KW_TRY(check.require(assertions, s.replacement_assertion_uuid, "supersession assertion"));
    KW_TRY(check.require(statuses, s.status_event_uuid, "supersession status"));
    KW_TRY(check.require(reasonings, s.reasoning_uuid, "supersession reasoning"));
    KW_TRY(check.require(provenance, s.provenance_uuid, "provenance"));
  }
  for (const auto& g : r.hypotheses.groups) {
    KW_TRY(check.require(provenance, g.provenance_uuid, "provenance"));
  }
  for (const auto& m : r.hypotheses.memberships) {
    KW_TRY(check.require(assertions, m.assertion_uuid, "hypothesis assertion"));
    KW_TRY(check.require(reasonings, m.reasoning_uuid, "hypothesis reasoning"));
    KW_TRY(check.require(provenance, m.provenance_uuid, "provenance"));
  }
  for (const auto& s : r.hypotheses.selections) {
    KW_TRY(check.require(assertions, s.selected_assertion_uuid, "hypothesis selection assertion"));
    KW_TRY(check.require(reasonings, s.reasoning_uuid, "hypothesis reasoning"));
    KW_TRY(check.require(provenance, s.provenance_uuid, "provenance"));
  }
  for (const auto& v : r.validity) {
    KW_TRY(check.require(assertions, v.assertion_uuid, "valid-time assertion"));
    KW_TRY(check.require(reasonings, v.reasoning_uuid, "valid-time reasoning"));
    KW_TRY(check.require(provenance, v.provenance_uuid, "provenance"));
  }
  for (const auto& run : r.runs.runs) {
    KW_TRY(check.require(provenance, run.provenance_uuid, "provenance"));
  }
  for (const auto& event : r.runs.events) {
    KW_TRY(check.require(provenance, event.provenance_uuid, "provenance"));
  }
  return ok();
}

namespace {

// Keeps a failed lookup apart from a capability that is simply not listed: the first is an error,
// the second is false.
Result<bool> lists_capability(const storage::GenerationHandle& generation, std::string_view id) {
  KW_ASSIGN_OR_RETURN(const auto found, storage::find_capability(generation, id));
  return found.has_value();
}

// Turns each listed capability into load steps, then runs them together. With all four
// capabilities listed that makes ten steps: one for provenance, four each for knowledge and
// epistemic, and one for valid time.
Result<CheckpointSourceRecords> load_source_records(const storage::GenerationHandle& generation) {
  CheckpointSourceRecords records;
  // The capability looks are quick and come first; each one's failure keeps its place among
  // the loads, so the error answered is the one a load in turn would meet first.
  std::vector<std::function<Status()>> steps;
  const auto when = [&](std::string_view capability,
                        std::initializer_list<std::function<Status()>> loads) {
    const Result<bool> listed = lists_capability(generation, capability);
    if (!listed) {
      // The failed lookup becomes a step of its own instead of an early return. If "provenance" is
      // listed and the "knowledge" lookup fails, the list holds the provenance load first and this
      // error second, so a failing provenance load still comes before it. The error is captured by
      // value because the lookup result ends with this call.
      steps.push_back([error = listed.error()]() -> Status { return fail(error); });
      return;
    }
    if (*listed) steps.insert(steps.end(), loads.begin(), loads.end());
  };
  // Binds a loader to the field it fills. The field is held by reference, so each step needs a
  // field of its own, as steps may run at the same time, and the records object must stay in place
  // until they are done.
  const auto into = [&](auto& field, auto load) -> std::function<Status()> {
    return [&field, load, &generation]() -> Status {
      KW_ASSIGN_OR_RETURN(field, load(generation));
      return ok();
    };
  };
  when("provenance", {into(records.provenance, provenance::load_provenance_participants)});
  when("knowledge", {into(records.assertions, knowledge::load_assertion_participants),
                     into(records.confidence, knowledge::load_confidence_participants),
                     into(records.evidence, knowledge::load_evidence_participant),
                     into(records.runs, knowledge::load_algorithm_run_participants)});
  when("epistemic", {into(records.reasoning, knowledge::load_reasoning_participant),
                     into(records.statuses, knowledge::load_assertion_status_participant),
                     into(records.supersessions, knowledge::load_supersession_participant),
                     into(records.hypotheses, knowledge::load_hypothesis_participants)});
  when("valid_time", {into(records.validity, provenance::load_validity_participant)});
  // The steps write into the local records through references, so they are run to completion
  // before the records are returned.
  KW_TRY(runtime::run_steps_at_once(steps));
  return records;
}

}  // namespace

Status validate_checkpoint_source(const storage::GenerationHandle& generation,
                                  const KnotWright* unpacked,
                                  const SourceChecks& checks,
                                  storage::GraphWorkspace* keep_unpacked) {
  KW_TRY(storage::verify_participant_inventory(generation));
  // An engine that is already open supplies its own workspace path, and keep_unpacked is then left
  // untouched.
  if (unpacked != nullptr) {
    KW_TRY(storage::check_topology_layout(unpacked->graph_workspace_path));
    KW_TRY(storage::require_untorn_workspace(unpacked->graph_workspace_path));
  } else {
    // Released with its temporary directory when this scope ends, on every path.
    KW_ASSIGN_OR_RETURN(const storage::GraphWorkspace workspace,
                        storage::create_graph_workspace_dir(generation));
    KW_TRY(storage::check_topology_layout(workspace->path()));
    KW_TRY(storage::require_untorn_workspace(workspace->path()));
    // Handed over after both workspace checks have passed, so a workspace that failed them does
    // not reach the caller. A later check can still fail with this already set.
    if (keep_unpacked != nullptr) *keep_unpacked = workspace;
  }
  // Run for its status; the state it reads is dropped.
  KW_TRY(storage::load_workspace_ontology_state(generation));
  // Only checked, never kept.
  KW_TRY(check_logical_records(generation, nullptr, checks.graph_records, unpacked,
                               checks.reader_text ? std::string_view() : checks.source));
  KW_ASSIGN_OR_RETURN(const CheckpointSourceRecords records, load_source_records(generation));
  return check_source_references(records, checks.source);
}

}  // namespace kw::api
