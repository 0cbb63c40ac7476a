/*
 * Builds the replacement participants for a composite request's knowledge rows, and checks those
 * rows' times and actor against the base. For each family with rows, write_composite_family_tables
 * loads the committed records, validates the request's own, merges the two and stages the result.
 * Child rows are split by parent: those whose parent is in the request are validated with it,
 * those extending a committed parent join after the merge, and the enlarged family is validated
 * again. check_composite_rows_against_base stages nothing; it indexes when each record was
 * recorded and rejects rows that precede what they name.
 */
#include "composite/composite_family_tables.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "composite/composite_validation.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/confidence/confidence_participants.h"
#include "knowledge/evidence/evidence_participants.h"
#include "knowledge/hypothesis/hypothesis_participants.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/reasoning/reasoning_participants.h"
#include "knowledge/status/status_participants.h"
#include "knowledge/supersession/supersession_participants.h"
#include "provenance/provenance_participants.h"
#include "provenance/provenance_set.h"
#include "provenance/validity_participants.h"

namespace kw::composite {

namespace {

using namespace kw::knowledge;

// Turns a knowledge result into the engine's Result, so its error can be returned directly from
// the functions below.
template <typename T>
Result<T> known(KnowledgeResult<T> r) {
  return to_engine_result(std::move(r));
}

// The same step for provenance results, which are a separate type with their own conversion.
template <typename T>
Result<T> prov(provenance::ProvenanceResult<T> r) {
  return provenance::to_engine_result(std::move(r));
}

// Keeps the order of the calls, so the staged participants follow the order of the family blocks
// below.
void append(std::vector<storage::StagedParticipant>& out,
            std::vector<storage::StagedParticipant> more) {
  for (auto& p : more) out.push_back(std::move(p));
}

// Two NaN values count as equal here although == says otherwise. Without that, an input carrying
// NaN would never match its committed copy and would be appended again each time it is sent. Two
// absent values match, but an absent one and 0.5 do not. The has_value comparison comes first, so
// the right-hand dereference is reached only when both hold a value.
bool same_input(const ConfidenceInput& a, const ConfidenceInput& b) {
  const bool values = a.input_value.has_value() == b.input_value.has_value() &&
                      (!a.input_value || *a.input_value == *b.input_value ||
                       (std::isnan(*a.input_value) && std::isnan(*b.input_value)));
  return a.confidence_uuid == b.confidence_uuid &&
         a.input_confidence_uuid == b.input_confidence_uuid && values &&
         a.ordinal == b.ordinal && a.contract_version == b.contract_version;
}

}  // namespace

Result<CompositeFamilyTables> write_composite_family_tables(
    const storage::GenerationHandle& base, const CompositeTransactionRequest& request) {
  const auto& s = request.knowledge;
  CompositeFamilyTables out;
  // This list comes from the same section tests as the blocks below. ("graph", "snapshot") is in
  // it too, but no block here stages it.
  out.replaced = replaced_participants(s);
  const ExtensionRows extension = split_extension_rows(s);
  // The parents the request itself creates. They decide which child rows can be validated together
  // with the request and which have to wait for the committed parents.
  IdentitySet assertions, assessments, groups;
  for (const auto& a : s.assertions) assertions.insert(a.assertion_uuid);
  for (const auto& c : s.confidence_assessments) assessments.insert(c.confidence_uuid);
  for (const auto& g : s.hypothesis_groups) groups.insert(g.group_uuid);

  if (!s.provenance_events.empty() || !s.lineage.empty()) {
    // Stays empty when the capability is off, so the merge then yields just the request's records.
    // The other families start the same way.
    provenance::ProvenanceSet committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "provenance"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, provenance::load_provenance_participants(base));
    }
    KW_ASSIGN_OR_RETURN(auto added,
                        prov(provenance::validate_provenance_records(s.provenance_events,
                            s.lineage)));
    // The merged set covers events and lineage together, because both participants are replaced
    // even when only one section has rows.
    KW_ASSIGN_OR_RETURN(auto merged, prov(provenance::merge_provenance_records(committed, added)));
    KW_ASSIGN_OR_RETURN(auto staged, provenance::stage_provenance_participants(merged));
    append(out.staged, std::move(staged));
  }
  if (!s.assertions.empty() || !s.assertion_graph_refs.empty()) {
    AssertionSet committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "knowledge"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, load_assertion_participants(base));
    }
    // Suppose the request creates assertion A and sends references for A and for a committed B.
    // A's reference goes into `covered`; B's is held back, since B is not among the assertions
    // validated here, and arrives through `extension` after the merge.
    std::vector<AssertionGraphRef> covered;
    for (const auto& r : s.assertion_graph_refs) {
      if (assertions.contains(r.assertion_uuid)) covered.push_back(r);
    }
    KW_ASSIGN_OR_RETURN(auto added, known(validate_assertions(s.assertions, std::move(covered))));
    KW_ASSIGN_OR_RETURN(auto merged, known(merge_assertions(committed, added)));
    // References added to committed assertions: appended once, then the whole set is judged
    // again with the committed assertions as their parents.
    bool extended = false;
    for (const auto& r : extension.graph_refs) {
      // Sending a committed reference again leaves the set as it was. The search also sees
      // references appended earlier in this loop, so two equal rows in one request are added once.
      if (std::find(merged.graph_refs.begin(), merged.graph_refs.end(), r) !=
          merged.graph_refs.end()) {
        continue;
      }
      merged.graph_refs.push_back(r);
      extended = true;
    }
    // With nothing appended, the merged set is used as it is and the second validation is skipped.
    if (extended) {
      KW_ASSIGN_OR_RETURN(merged, known(validate_assertions(std::move(merged.assertions),
                                                            std::move(merged.graph_refs))));
    }
    KW_ASSIGN_OR_RETURN(auto staged, encode_assertion_participants(merged));
    append(out.staged, std::move(staged));
  }
  if (!s.confidence_assessments.empty() || !s.confidence_inputs.empty()) {
    ConfidenceSet committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "knowledge"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, load_confidence_participants(base));
    }
    // Inputs are split like the graph references: only those of assessments in this request are
    // validated at this point.
    std::vector<ConfidenceInput> covered;
    for (const auto& i : s.confidence_inputs) {
      if (assessments.contains(i.confidence_uuid)) covered.push_back(i);
    }
    KW_ASSIGN_OR_RETURN(auto added, known(validate_confidence_assessments(
                                        s.confidence_assessments, std::move(covered))));
    KW_ASSIGN_OR_RETURN(auto merged, known(merge_confidence_assessments(committed, added)));
    bool extended = false;
    for (const auto& i : extension.confidence_inputs) {
      // Uses same_input rather than ==, so that an input with a NaN value is recognised as already
      // present.
      if (std::any_of(merged.inputs.begin(), merged.inputs.end(),
                      [&](const auto& m) { return same_input(m, i); })) {
        continue;
      }
      merged.inputs.push_back(i);
      extended = true;
    }
    // The added inputs can be judged only now, with the committed assessments they belong to in
    // the same set.
    if (extended) {
      KW_ASSIGN_OR_RETURN(merged, known(validate_confidence_assessments(
                                      std::move(merged.assessments), std::move(merged.inputs))));
    }
    KW_ASSIGN_OR_RETURN(auto staged, encode_confidence_participants(merged));
    append(out.staged, std::move(staged));
  }
  // Evidence links have no child rows here, so there is no split and no second validation;
  // reasoning and supersessions follow the same short path.
  if (!s.evidence.empty()) {
    std::vector<EvidenceLink> committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "knowledge"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, load_evidence_participant(base));
    }
    KW_ASSIGN_OR_RETURN(auto added, known(validate_evidence_links(s.evidence)));
    KW_ASSIGN_OR_RETURN(auto merged, known(merge_evidence_links(committed, added)));
    KW_ASSIGN_OR_RETURN(auto staged, encode_evidence_participant(merged));
    append(out.staged, std::move(staged));
  }
  if (!s.reasoning.empty()) {
    std::vector<ReasoningRecord> committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "epistemic"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, load_reasoning_participant(base));
    }
    KW_ASSIGN_OR_RETURN(auto added, known(validate_reasoning_records(s.reasoning)));
    KW_ASSIGN_OR_RETURN(auto merged, known(merge_reasoning_records(committed, added)));
    KW_ASSIGN_OR_RETURN(auto staged, encode_reasoning_participant(merged));
    append(out.staged, std::move(staged));
  }
  if (!s.assertion_status.empty()) {
    // The helper does the capability test, the load and the validation as well, so only the
    // encoding is left.
    KW_ASSIGN_OR_RETURN(auto merged, merge_composite_status_events(base, s.assertion_status));
    KW_ASSIGN_OR_RETURN(auto staged, encode_status_participant(merged));
    append(out.staged, std::move(staged));
  }
  if (!s.assertion_supersessions.empty()) {
    std::vector<AssertionSupersession> committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "epistemic"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, load_supersession_participant(base));
    }
    KW_ASSIGN_OR_RETURN(auto added, known(validate_supersessions(s.assertion_supersessions)));
    KW_ASSIGN_OR_RETURN(auto merged, known(merge_supersessions(committed, added)));
    KW_ASSIGN_OR_RETURN(auto staged, encode_supersession_participant(merged));
    append(out.staged, std::move(staged));
  }
  // A row in any of the three sections rewrites all three participants, matching the group in
  // replaced_participants.
  if (!s.hypothesis_groups.empty() || !s.hypothesis_membership.empty() ||
      !s.hypothesis_selection.empty()) {
    HypothesisRecords committed;
    KW_ASSIGN_OR_RETURN(const bool on, has_capability(base, "epistemic"));
    if (on) {
      KW_ASSIGN_OR_RETURN(committed, load_hypothesis_participants(base));
    }
    // Events are handed to the replay only if their group is created by this request; the replay
    // of the request alone does not include committed groups.
    std::vector<HypothesisMembershipEvent> members;
    for (const auto& m : s.hypothesis_membership) {
      if (groups.contains(m.group_uuid)) members.push_back(m);
    }
    std::vector<HypothesisSelectionEvent> selections;
    for (const auto& e : s.hypothesis_selection) {
      if (groups.contains(e.group_uuid)) selections.push_back(e);
    }
    KW_ASSIGN_OR_RETURN(auto added, known(replay_hypothesis_events(
                                        s.hypothesis_groups, std::move(members),
                                        std::move(selections))));
    // Comes before the extension events are added, because those need the committed groups that
    // this merge brings in.
    KW_ASSIGN_OR_RETURN(auto merged, known(merge_hypothesis_records(committed, added)));
    // Events of committed groups join the family, which is then replayed whole.
    if (!extension.memberships.empty() || !extension.selections.empty()) {
      auto all_members = merged.memberships;
      auto all_selections = merged.selections;
      for (const auto& m : extension.memberships) {
        // An event equal to one already in the family is not added twice, so a repeated request
        // does not lengthen the history.
        if (std::find(all_members.begin(), all_members.end(), m) == all_members.end()) {
          all_members.push_back(m);
        }
      }
      for (const auto& e : extension.selections) {
        if (std::find(all_selections.begin(), all_selections.end(), e) == all_selections.end()) {
          all_selections.push_back(e);
        }
      }
      // The replay gets all groups with all their events, old and new, so an added event is judged
      // against the full history of its group.
      KW_ASSIGN_OR_RETURN(merged, known(replay_hypothesis_events(std::move(merged.groups),
                                                                 std::move(all_members),
                                                                 std::move(all_selections))));
    }
    KW_ASSIGN_OR_RETURN(auto staged, write_hypothesis_participants(merged));
    append(out.staged, std::move(staged));
  }
  if (!s.assertion_validity.empty()) {
    KW_ASSIGN_OR_RETURN(auto merged, merge_composite_validity_events(base, s));
    KW_ASSIGN_OR_RETURN(auto staged, provenance::stage_validity_participant(merged));
    append(out.staged, std::move(staged));
  }
  return out;
}

// Checks times and actor only. A row may not be later than `now`, nor earlier than the event it is
// filed under or a record it names. Status, membership, selection and validity rows may also not
// precede the newest committed event of their assertion or group. Equal times pass throughout. The
// first violation ends the check.
Status check_composite_rows_against_base(const storage::GenerationHandle& base,
                                         const CompositeTransactionRequest& request,
                                         int64_t now) {
  const auto& s = request.knowledge;
  // Returns before any participant is loaded, so a request that changes only the graph pays
  // nothing for this check.
  if (s.total_rows() == 0) return ok();
  const auto window = [] {
    return KwError::validation("composite recorded_at is outside the transaction window");
  };
  // When each record a row may name was recorded: the request's own and the base's.
  std::unordered_map<Uuid, int64_t> events, assertions, reasoning, assessments, groups;
  // These pointers lead into the set held by `committed_provenance` below, which is why that
  // shared pointer lives at function scope: dropping it earlier could leave them dangling.
  std::unordered_map<Uuid, const provenance::ProvenanceEvent*> committed_events;
  // The latest committed event per assertion, or per group for the last map. Only base rows enter,
  // so these limits come from committed history and not from other rows of the request.
  std::unordered_map<Uuid, int64_t> newest_status, newest_validity, newest_group_event;
  // Keeps the maximum whatever the order of the rows: times 100, 90 and 120 for one key leave 120.
  const auto newest = [](std::unordered_map<Uuid, int64_t>& map, const Uuid& key, int64_t at) {
    auto [it, added] = map.emplace(key, at);
    if (!added) it->second = std::max(it->second, at);
  };
  std::shared_ptr<const provenance::ProvenanceSet> committed_provenance;
  KW_ASSIGN_OR_RETURN(const bool provenance_on, has_capability(base, "provenance"));
  if (provenance_on) {
    KW_ASSIGN_OR_RETURN(committed_provenance,
                        provenance::load_provenance_participants_shared(base));
    for (const auto& e : committed_provenance->events) {
      events.emplace(e.provenance_uuid, e.recorded_at);
      committed_events.emplace(e.provenance_uuid, &e);
    }
  }
  KW_ASSIGN_OR_RETURN(const bool knowledge_on, has_capability(base, "knowledge"));
  if (knowledge_on) {
    KW_ASSIGN_OR_RETURN(auto committed, load_assertion_participants(base));
    for (const auto& a : committed.assertions) assertions.emplace(a.assertion_uuid, a.recorded_at);
    KW_ASSIGN_OR_RETURN(auto confidence, load_confidence_participants(base));
    for (const auto& c : confidence.assessments) {
      assessments.emplace(c.confidence_uuid, c.recorded_at);
    }
  }
  KW_ASSIGN_OR_RETURN(const bool epistemic_on, has_capability(base, "epistemic"));
  if (epistemic_on) {
    KW_ASSIGN_OR_RETURN(auto committed, load_reasoning_participant(base));
    for (const auto& r : committed) reasoning.emplace(r.reasoning_uuid, r.recorded_at);
    KW_ASSIGN_OR_RETURN(auto statuses, load_assertion_status_participant(base));
    for (const auto& e : statuses) newest(newest_status, e.assertion_uuid, e.recorded_at);
    KW_ASSIGN_OR_RETURN(auto hypotheses, load_hypothesis_participants(base));
    for (const auto& g : hypotheses.groups) groups.emplace(g.group_uuid, g.recorded_at);
    // Memberships and selections share one map, so each limits the other: with a membership at 50
    // and a selection at 80, a new membership at 70 is rejected.
    for (const auto& m : hypotheses.memberships) {
      newest(newest_group_event, m.group_uuid, m.recorded_at);
    }
    for (const auto& e : hypotheses.selections) {
      newest(newest_group_event, e.group_uuid, e.recorded_at);
    }
  }
  KW_ASSIGN_OR_RETURN(const bool valid_time_on, has_capability(base, "valid_time"));
  if (valid_time_on) {
    KW_ASSIGN_OR_RETURN(auto committed, provenance::load_validity_participant(base));
    for (const auto& e : committed) newest(newest_validity, e.assertion_uuid, e.recorded_at);
  }
  // The request's records are added before any row is checked, so a row may name a record from any
  // section. They come after the base's, and emplace keeps the first entry, so a record sent again
  // is measured by its committed time.
  for (const auto& e : s.provenance_events) events.emplace(e.provenance_uuid, e.recorded_at);
  for (const auto& a : s.assertions) assertions.emplace(a.assertion_uuid, a.recorded_at);
  for (const auto& c : s.confidence_assessments) assessments.emplace(c.confidence_uuid,
      c.recorded_at);
  for (const auto& r : s.reasoning) reasoning.emplace(r.reasoning_uuid, r.recorded_at);
  for (const auto& g : s.hypothesis_groups) groups.emplace(g.group_uuid, g.recorded_at);

  // A named record recorded after the row (an unknown one is the reference check's to report).
  const auto after = [](const std::unordered_map<Uuid, int64_t>& map, const Uuid& uuid,
                        int64_t at) {
    const auto found = map.find(uuid);
    // Strictly later is what counts: a record from 100 may be named by a row at 100, but not by
    // one at 99.
    return found != map.end() && found->second > at;
  };
  // An absent reference has no time to compare and passes.
  const auto optional_after = [&](const std::unordered_map<Uuid, int64_t>& map,
                                  const std::optional<Uuid>& uuid, int64_t at) {
    return uuid && after(map, *uuid, at);
  };
  IdentitySet request_events;
  for (const auto& e : s.provenance_events) request_events.insert(e.provenance_uuid);
  // The check shared by every row that names a provenance event. With `now` at 200 and an event
  // recorded at 160, rows at 201 and 150 fail while one at 160 passes.
  const auto filed = [&](const Uuid& provenance_uuid, int64_t at) -> Status {
    if (at > now || after(events, provenance_uuid, at)) return fail(window());
    // A committed event keeps its own actor: a row filed under it may not claim another.
    const auto committed = committed_events.find(provenance_uuid);
    // An event that the request lists itself is exempt from the actor comparison, even if the base
    // holds it too. A request without an actor skips the comparison as well.
    const bool own = request_events.contains(provenance_uuid);
    if (committed != committed_events.end() && !own && request.actor_uuid &&
        committed->second->actor_uuid != request.actor_uuid) {
      return fail(KwError::validation("actor_uuid does not match the provenance event"));
    }
    return ok();
  };
  // Events are not filed under another event, so only the clock limits them.
  for (const auto& e : s.provenance_events) {
    if (e.recorded_at > now) return fail(window());
  }
  for (const auto& a : s.assertions) KW_TRY(filed(a.provenance_uuid, a.recorded_at));
  for (const auto& c : s.confidence_assessments) {
    KW_TRY(filed(c.provenance_uuid, c.recorded_at));
    // filed covers the clock, the event and the actor; what remains for each family is the times
    // of the other records its rows name.
    if (after(assertions, c.assertion_uuid, c.recorded_at)) return fail(window());
  }
  for (const auto& e : s.evidence) {
    KW_TRY(filed(e.provenance_uuid, e.recorded_at));
    if (after(assertions, e.assertion_uuid, e.recorded_at)) return fail(window());
  }
  for (const auto& r : s.reasoning) {
    KW_TRY(filed(r.provenance_uuid, r.recorded_at));
    // A record that supersedes another may not be dated before it, though the same time is
    // allowed.
    if (after(assertions, r.assertion_uuid, r.recorded_at) ||
        optional_after(reasoning, r.supersedes_reasoning_uuid, r.recorded_at)) {
      return fail(window());
    }
  }
  for (const auto& e : s.assertion_status) {
    KW_TRY(filed(e.provenance_uuid, e.recorded_at));
    // The last test keeps an assertion's status history moving forward: if its newest committed
    // status is from 80, a new one at 70 fails and one at 80 passes.
    if (after(assertions, e.assertion_uuid, e.recorded_at) ||
        optional_after(assessments, e.confidence_uuid, e.recorded_at) ||
        optional_after(reasoning, e.reasoning_uuid, e.recorded_at) ||
        after(newest_status, e.assertion_uuid, e.recorded_at)) {
      return fail(window());
    }
  }
  for (const auto& x : s.assertion_supersessions) {
    KW_TRY(filed(x.provenance_uuid, x.recorded_at));
    // Both assertions must exist by the time the supersession is recorded, the replacement as much
    // as the prior one.
    if (after(assertions, x.prior_assertion_uuid, x.recorded_at) ||
        after(assertions, x.replacement_assertion_uuid, x.recorded_at) ||
        after(reasoning, x.reasoning_uuid, x.recorded_at)) {
      return fail(window());
    }
  }
  for (const auto& g : s.hypothesis_groups) KW_TRY(filed(g.provenance_uuid, g.recorded_at));
  for (const auto& m : s.hypothesis_membership) {
    KW_TRY(filed(m.provenance_uuid, m.recorded_at));
    // The group, the assertion and the reasoning are tested separately from the newest group
    // event, since a new group has no committed event to limit it.
    if (after(groups, m.group_uuid, m.recorded_at) ||
        after(assertions, m.assertion_uuid, m.recorded_at) ||
        after(reasoning, m.reasoning_uuid, m.recorded_at) ||
        after(newest_group_event, m.group_uuid, m.recorded_at)) {
      return fail(window());
    }
  }
  for (const auto& e : s.hypothesis_selection) {
    KW_TRY(filed(e.provenance_uuid, e.recorded_at));
    // A selection may name no assertion, so that reference alone goes through the optional test.
    if (after(groups, e.group_uuid, e.recorded_at) ||
        optional_after(assertions, e.selected_assertion_uuid, e.recorded_at) ||
        after(reasoning, e.reasoning_uuid, e.recorded_at) ||
        after(newest_group_event, e.group_uuid, e.recorded_at)) {
      return fail(window());
    }
  }
  for (const auto& v : s.assertion_validity) {
    KW_TRY(filed(v.provenance_uuid, v.recorded_at));
    // The limit from newest_validity is kept apart from the status one, so a later status event
    // does not block a validity row.
    if (after(assertions, v.assertion_uuid, v.recorded_at) ||
        optional_after(reasoning, v.reasoning_uuid, v.recorded_at) ||
        after(newest_validity, v.assertion_uuid, v.recorded_at)) {
      return fail(window());
    }
  }
  return ok();
}

}  // namespace kw::composite
