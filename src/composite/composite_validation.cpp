/*
 * Checks the knowledge sections of a request in a fixed order, then turns them into bytes for the
 * request identity. validate_composite_request rebuilds lineage and extension rows and looks for
 * duplicates, runs the family validators on copies, and then appends counts and row digests to the
 * caller's writer. Child rows take two routes: those whose parent (assertion, assessment or group)
 * is in the request are validated together with it, while extension rows, whose parent is not, are
 * checked and written on their own. Field order, segment order and sort keys are all part of the
 * identity, so changing one gives the same request a different digest.
 */
#include "composite/composite_validation.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

#include "contract/hashing/fingerprint.h"
#include "provenance/provenance_set.h"

namespace kw::composite {

namespace {

using namespace kw::knowledge;
using provenance::LineageRecord;
using provenance::ProvenanceEvent;

// Turns a writer result into a Status, so that the field writes below can be chained with KW_TRY
// and stop at the first codec error.
Status put(CanonicalResult<void> written) {
  if (!written) return fail(codec_error_to_validation(written.error()));
  return ok();
}

// Unwraps a family result and rewords its error as a composite participant error. The two
// overloads differ in how they read the error text: message() for knowledge, to_string() for
// provenance.
template <typename T>
Result<T> family(KnowledgeResult<T> result) {
  if (!result) return fail(composite_participant_error(result.error().message()));
  return std::move(*result);
}

template <typename T>
Result<T> family(provenance::ProvenanceResult<T> result) {
  if (!result) return fail(composite_participant_error(result.error().to_string()));
  return std::move(*result);
}

// The domain goes into the fingerprint call next to the payload. Row kinds that share a domain
// therefore have to differ in the payload itself, which is why two of the writers below start with
// a four-letter tag.
Result<Sha256Digest> digest_of(FingerprintDomain domain, const CanonicalWriter& writer) {
  auto digest = canonical_fingerprint(domain, kCanonicalContractVersion, writer.payload());
  if (!digest) return fail(codec_error_to_validation(digest.error()));
  return *digest;
}

// Writes a presence byte and then the UUID if there is one. An absent UUID is the single byte 0, a
// present nil UUID is 1 followed by its bytes, so the two cannot give the same digest.
Status put_optional(CanonicalWriter& w, const std::optional<Uuid>& uuid) {
  if (!uuid) return put(w.put_u8(0));
  KW_TRY(put(w.put_u8(1)));
  return put(w.put_bytes(uuid->span()));
}

// -0.0 and 0.0 compare equal but differ in the sign bit. Both are written as 0 here, so equal
// inputs get equal digests; other values keep their exact bits.
uint64_t positive_zero_bits(double value) {
  return value == 0.0 ? 0 : std::bit_cast<uint64_t>(value);
}

// Equality that also holds for two NaNs, which == on double denies. Two absent values are equal,
// and an absent value never equals a present one.
bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b || (std::isnan(*a) && std::isnan(*b));
}

}  // namespace

KwError composite_participant_error(std::string_view text) {
  return KwError::validation("invalid composite participant: " + std::string(text));
}

// The tag keeps these bytes apart from confidence inputs, which are digested in the same domain.
// Role and kind go in by name, so renumbering their enums leaves the digest alone while renaming a
// value changes it.
Result<Sha256Digest> write_graph_ref_identity(const AssertionGraphRef& ref) {
  CanonicalWriter w;
  KW_TRY(put(w.put_bytes(std::string_view("KWAR"))));
  KW_TRY(put(w.put_bytes(ref.assertion_uuid.span())));
  KW_TRY(put(w.put_text(graph_ref_role_name(ref.role))));
  KW_TRY(put(w.put_u32(ref.ordinal)));
  KW_TRY(put(w.put_text(graph_ref_kind_name(ref.graph_kind))));
  KW_TRY(put(w.put_bytes(ref.graph_uuid.span())));
  KW_TRY(put(w.put_u32(ref.contract_version)));
  return digest_of(FingerprintDomain::kCompositeRequest, w);
}

Result<Sha256Digest> write_confidence_input_records(const ConfidenceInput& input) {
  CanonicalWriter w;
  KW_TRY(put(w.put_bytes(std::string_view("KWCI"))));
  KW_TRY(put(w.put_bytes(input.confidence_uuid.span())));
  KW_TRY(put(w.put_bytes(input.input_confidence_uuid.span())));
  // The presence byte separates a missing value from 0.0: the first is written as 0 alone, the
  // second as 1 followed by eight zero bytes.
  if (input.input_value) {
    KW_TRY(put(w.put_u8(1)));
    KW_TRY(put(w.put_u64(positive_zero_bits(*input.input_value))));
  } else {
    KW_TRY(put(w.put_u8(0)));
  }
  KW_TRY(put(w.put_u32(input.ordinal)));
  KW_TRY(put(w.put_u32(input.contract_version)));
  return digest_of(FingerprintDomain::kCompositeRequest, w);
}

// Needs no tag, since reasoning has a fingerprint domain of its own. The content is digested as
// raw bytes, so any change to it, even in white space, changes the digest.
Result<Sha256Digest> write_reasoning_identity(const ReasoningRecord& row) {
  CanonicalWriter w;
  KW_TRY(put(w.put_bytes(row.reasoning_uuid.span())));
  KW_TRY(put(w.put_bytes(row.assertion_uuid.span())));
  KW_TRY(put(w.put_text(reasoning_kind_name(row.kind))));
  KW_TRY(put(w.put_text(reasoning_content_format_name(row.content_format))));
  KW_TRY(put(w.put_binary(std::span<const uint8_t>(
      reinterpret_cast<const uint8_t*>(row.content.data()), row.content.size()))));
  KW_TRY(put_optional(w, row.supersedes_reasoning_uuid));
  KW_TRY(put(w.put_bytes(row.provenance_uuid.span())));
  // The cast keeps the bit pattern of a signed time: -1 is written as 2^64 - 1, and distinct times
  // stay distinct.
  KW_TRY(put(w.put_u64(static_cast<uint64_t>(row.recorded_at))));
  KW_TRY(put(w.put_u32(row.contract_version)));
  return digest_of(FingerprintDomain::kReasoning, w);
}

// Serves covered and extension rows alike, so a membership event has the same digest whether or
// not its group is in the request.
Result<Sha256Digest> write_membership_identity(const HypothesisMembershipEvent& row) {
  CanonicalWriter w;
  for (const Uuid* u : {&row.membership_event_uuid, &row.operation_uuid, &row.group_uuid,
                        &row.assertion_uuid}) {
    KW_TRY(put(w.put_bytes(u->span())));
  }
  KW_TRY(put(w.put_text(membership_action_name(row.action))));
  KW_TRY(put(w.put_bytes(row.reasoning_uuid.span())));
  KW_TRY(put(w.put_bytes(row.provenance_uuid.span())));
  KW_TRY(put(w.put_u64(static_cast<uint64_t>(row.recorded_at))));
  KW_TRY(put(w.put_u32(row.contract_version)));
  return digest_of(FingerprintDomain::kHypothesisMembership, w);
}

Result<Sha256Digest> write_selection_identity(const HypothesisSelectionEvent& row) {
  CanonicalWriter w;
  for (const Uuid* u : {&row.selection_event_uuid, &row.operation_uuid, &row.group_uuid}) {
    KW_TRY(put(w.put_bytes(u->span())));
  }
  // An event may select no assertion at all. The presence byte makes that a value of its own in
  // the digest instead of a shorter run of bytes.
  KW_TRY(put_optional(w, row.selected_assertion_uuid));
  KW_TRY(put(w.put_bytes(row.reasoning_uuid.span())));
  KW_TRY(put(w.put_bytes(row.provenance_uuid.span())));
  KW_TRY(put(w.put_u64(static_cast<uint64_t>(row.recorded_at))));
  KW_TRY(put(w.put_u32(row.contract_version)));
  return digest_of(FingerprintDomain::kHypothesisSelection, w);
}

// Collects the parent identities of the request and keeps the child rows that name none of them,
// in request order. With assertion A in the request, a reference to A is left out and a reference
// to B is returned. validate_composite_request selects the covered rows by the opposite test on
// the same sets, so a row falls on exactly one side; the two tests must stay complementary.
ExtensionRows split_extension_rows(const CompositeKnowledgeSections& s) {
  ExtensionRows out;
  IdentitySet assertions, assessments, groups;
  for (const auto& a : s.assertions) assertions.insert(a.assertion_uuid);
  for (const auto& c : s.confidence_assessments) assessments.insert(c.confidence_uuid);
  for (const auto& g : s.hypothesis_groups) groups.insert(g.group_uuid);
  for (const auto& r : s.assertion_graph_refs) {
    if (!assertions.contains(r.assertion_uuid)) out.graph_refs.push_back(r);
  }
  for (const auto& i : s.confidence_inputs) {
    if (!assessments.contains(i.confidence_uuid)) out.confidence_inputs.push_back(i);
  }
  for (const auto& m : s.hypothesis_membership) {
    if (!groups.contains(m.group_uuid)) out.memberships.push_back(m);
  }
  for (const auto& e : s.hypothesis_selection) {
    if (!groups.contains(e.group_uuid)) out.selections.push_back(e);
  }
  return out;
}

Result<std::vector<ReasoningRecord>> validate_composite_reasoning(
    const std::vector<ReasoningRecord>& rows) {
  // Tested before any row is rebuilt or indexed, so an oversized list costs no further work.
  // Exactly kReasoningRowLimit rows still pass.
  if (rows.size() > kReasoningRowLimit) {
    return fail(composite_participant_error(
        "knowledge reasoning row limit exceeded: observed " + std::to_string(rows.size()) +
        ", limit " + std::to_string(kReasoningRowLimit)));
  }
  // Maps an identity to its index in `rows`. The walk below follows supersedes links through it,
  // so it has to be complete, and free of duplicates, before the walk starts.
  std::unordered_map<Uuid, size_t> by_uuid;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    KW_ASSIGN_OR_RETURN(auto rebuilt,
                        family(ReasoningRecord::make(row.reasoning_uuid, row.assertion_uuid,
                                                     row.kind, row.content_format, row.content,
                                                     row.supersedes_reasoning_uuid,
                                                     row.provenance_uuid, row.recorded_at)));
    // make is given no contract_version, so the comparison with the rebuilt row also covers what
    // make fills in by itself.
    if (!(rebuilt == row)) {
      return fail(composite_participant_error("reasoning row is not canonical"));
    }
    if (!by_uuid.emplace(row.reasoning_uuid, i).second) {
      return fail(composite_participant_error("duplicate knowledge identity: reasoning_uuid"));
    }
  }
  // Follows the supersedes links from each row that is not settled yet. For rows 0 -> 1 -> 2 the
  // first walk visits all three and settles them, and starts 1 and 2 are skipped. Settling whole
  // paths keeps the work linear in the number of rows, even for one long chain.
  std::vector<bool> settled(rows.size(), false);
  for (size_t start = 0; start < rows.size(); ++start) {
    if (settled[start]) continue;
    std::vector<size_t> path;
    IdentitySet on_path;
    size_t at = start;
    while (true) {
      // Meeting a row twice on one walk means a cycle: with 0 -> 1 -> 0 the third step finds row 0
      // already on the path. A row that supersedes itself would be caught on the second step.
      if (!on_path.insert(rows[at].reasoning_uuid).second) {
        return fail(composite_participant_error(
            "invalid knowledge reasoning.supersedes_reasoning_uuid: cycle is forbidden"));
      }
      path.push_back(at);
      const auto& prior = rows[at].supersedes_reasoning_uuid;
      if (!prior) break;
      const auto found = by_uuid.find(*prior);
      // A superseded row outside this list ends the walk without an error, as nothing here can
      // tell which assertion it belongs to.
      if (found == by_uuid.end()) break;
      // Comparing with the start row is enough, since every earlier row on the path has passed the
      // same test. It must stand ahead of the settled check, or a link into another assertion's
      // chain that was walked before would go unnoticed.
      if (rows[found->second].assertion_uuid != rows[start].assertion_uuid) {
        return fail(composite_participant_error(
            "invalid knowledge reasoning.supersedes_reasoning_uuid: cross-assertion amendment is "
            "forbidden"));
      }
      // A settled row was already followed to its end without a cycle, so joining its chain cannot
      // form one.
      if (settled[found->second]) break;
      at = found->second;
    }
    for (size_t p : path) settled[p] = true;
  }
  // The identities are unique by now, so no two rows tie and the result does not depend on the
  // order of the request.
  std::vector<ReasoningRecord> sorted = rows;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return std::tie(a.recorded_at, a.reasoning_uuid) < std::tie(b.recorded_at, b.reasoning_uuid);
  });
  return sorted;
}

// Leaves `writer` untouched until all validations have passed. A digest that fails after that
// point returns with the writer partly filled, so its payload is meaningful only on success. The
// numbered steps also decide which error is reported when a request breaks several rules.
Status validate_composite_request(CanonicalWriter& writer, const CompositeKnowledgeSections& s) {
  // 1-4: lineage rows, each canonical and unique; every one must name an event of the request,
  // since a recorded operation gains no lineage afterwards.
  IdentitySet events;
  for (const auto& e : s.provenance_events) events.insert(e.provenance_uuid);
  if (s.lineage.size() > kLineageRowLimit) {
    return fail(composite_participant_error(
        provenance::ProvenanceError::row_limit_exceeded("lineage", s.lineage.size(),
                                                        kLineageRowLimit)
            .to_string()));
  }
  {
    IdentitySet seen;
    // One position of an event holds one row: two different subjects with the same event, role and
    // ordinal are refused even though their lineage_uuid values differ.
    std::set<std::tuple<Uuid, uint8_t, uint32_t>> positions;
    for (const auto& row : s.lineage) {
      KW_ASSIGN_OR_RETURN(auto rebuilt, family(LineageRecord::make(row.provenance_uuid,
                                                                   row.subject_uuid,
                                                                   row.subject_kind, row.role,
                                                                   row.ordinal)));
      if (!(rebuilt == row)) {
        return fail(composite_participant_error("lineage row is not canonical"));
      }
      if (!seen.insert(row.lineage_uuid).second) {
        return fail(composite_participant_error("duplicate provenance identity: lineage_uuid"));
      }
      if (!positions.emplace(row.provenance_uuid, static_cast<uint8_t>(row.role), row.ordinal)
               .second) {
        return fail(composite_participant_error("duplicate provenance identity: role/ordinal"));
      }
    }
    // A loop of its own, so a non-canonical or duplicate row anywhere in the list is reported
    // ahead of a row that names a foreign event.
    for (const auto& row : s.lineage) {
      if (!events.contains(row.provenance_uuid)) {
        return fail(composite_participant_error(
            "lineage row names a provenance event outside the request"));
      }
    }
  }
  const ExtensionRows extension = split_extension_rows(s);
  IdentitySet assertions, assessments, groups;
  for (const auto& a : s.assertions) assertions.insert(a.assertion_uuid);
  for (const auto& c : s.confidence_assessments) assessments.insert(c.confidence_uuid);
  for (const auto& g : s.hypothesis_groups) groups.insert(g.group_uuid);
  // 6: extension graph references.
  {
    // graph_kind is not part of the key. The same graph UUID given under two kinds, with equal
    // assertion, role and ordinal, counts as a duplicate.
    std::set<std::tuple<Uuid, Uuid, uint8_t, uint32_t>> keys;
    for (const auto& r : extension.graph_refs) {
      KW_ASSIGN_OR_RETURN(auto rebuilt, family(AssertionGraphRef::make(
                                            r.assertion_uuid, r.graph_uuid, r.graph_kind,
                                            r.role, r.ordinal)));
      if (!(rebuilt == r)) {
        return fail(
            composite_participant_error("assertion_graph_ref.contract_version is unsupported"));
      }
      if (!keys.emplace(r.assertion_uuid, r.graph_uuid, static_cast<uint8_t>(r.role), r.ordinal)
               .second) {
        return fail(
            composite_participant_error("duplicate assertion_uuid/graph_uuid/role/ordinal"));
      }
    }
  }
  // 8: extension confidence inputs.
  {
    // The ordinal is left out of the key: an assessment cannot take the same input twice, not even
    // at ordinals 0 and 1.
    std::set<std::pair<Uuid, Uuid>> keys;
    for (const auto& i : extension.confidence_inputs) {
      KW_ASSIGN_OR_RETURN(auto rebuilt, family(ConfidenceInput::make(
                                            i.confidence_uuid, i.input_confidence_uuid,
                                            i.input_value, i.ordinal)));
      // Compared field by field because input_value needs same_number; with plain ==, a NaN that
      // make let through would look like a changed row.
      if (rebuilt.confidence_uuid != i.confidence_uuid ||
          rebuilt.input_confidence_uuid != i.input_confidence_uuid ||
          !same_number(rebuilt.input_value, i.input_value) || rebuilt.ordinal != i.ordinal ||
          rebuilt.contract_version != i.contract_version) {
        return fail(
            composite_participant_error("confidence_input.contract_version is unsupported"));
      }
      if (!keys.emplace(i.confidence_uuid, i.input_confidence_uuid).second) {
        return fail(composite_participant_error("duplicate confidence input identity"));
      }
    }
  }
  // 10-13: membership and selection events.
  {
    // Runs over the whole sections, not just the extension rows, so an identity shared by a
    // covered and an extension event is found. Neither half would show it alone.
    IdentitySet seen;
    for (const auto& m : s.hypothesis_membership) {
      if (!seen.insert(m.membership_event_uuid).second) {
        return fail(composite_participant_error("duplicate membership_event_uuid"));
      }
    }
    // Membership and selection identities are separate sets, so one UUID may occur once in each.
    seen.clear();
    for (const auto& e : s.hypothesis_selection) {
      if (!seen.insert(e.selection_event_uuid).second) {
        return fail(composite_participant_error("duplicate selection_event_uuid"));
      }
    }
    for (const auto& m : extension.memberships) {
      KW_ASSIGN_OR_RETURN(auto rebuilt, family(HypothesisMembershipEvent::make(
                                            m.membership_event_uuid, m.operation_uuid,
                                            m.group_uuid, m.assertion_uuid, m.action,
                                            m.reasoning_uuid, m.provenance_uuid, m.recorded_at)));
      if (!(rebuilt == m)) {
        return fail(
            composite_participant_error("hypothesis_membership.contract_version is unsupported"));
      }
    }
    for (const auto& e : extension.selections) {
      KW_ASSIGN_OR_RETURN(auto rebuilt, family(HypothesisSelectionEvent::make(
                                            e.selection_event_uuid, e.operation_uuid,
                                            e.group_uuid, e.selected_assertion_uuid,
                                            e.reasoning_uuid, e.provenance_uuid, e.recorded_at)));
      if (!(rebuilt == e)) {
        return fail(
            composite_participant_error("hypothesis_selection.contract_version is unsupported"));
      }
    }
  }
  // 14-21: the family validations, on copies.
  KW_ASSIGN_OR_RETURN(auto prov, family(provenance::validate_provenance_records(
                                     s.provenance_events, s.lineage)));
  // The family validator gets the references whose assertion it also gets; the others were checked
  // in step 6. Confidence inputs, memberships and selections are divided in the same way below.
  std::vector<AssertionGraphRef> covered_refs;
  for (const auto& r : s.assertion_graph_refs) {
    if (assertions.contains(r.assertion_uuid)) covered_refs.push_back(r);
  }
  KW_ASSIGN_OR_RETURN(auto assertion_set,
                      family(validate_assertions(s.assertions, std::move(covered_refs))));
  std::vector<ConfidenceInput> covered_inputs;
  for (const auto& i : s.confidence_inputs) {
    if (assessments.contains(i.confidence_uuid)) covered_inputs.push_back(i);
  }
  KW_ASSIGN_OR_RETURN(auto confidence, family(validate_confidence_assessments(
                                           s.confidence_assessments, std::move(covered_inputs))));
  KW_ASSIGN_OR_RETURN(auto evidence, family(validate_evidence_links(s.evidence)));
  // Returns the rows sorted by time and identity, and the reasoning entries are written from that
  // result. The other entries likewise follow the lists the validators return, not the lists of
  // the request.
  KW_ASSIGN_OR_RETURN(auto reasoning, validate_composite_reasoning(s.reasoning));
  KW_ASSIGN_OR_RETURN(auto statuses, family(validate_status_events(s.assertion_status)));
  KW_ASSIGN_OR_RETURN(auto supersessions,
                      family(validate_supersessions(s.assertion_supersessions)));
  std::vector<HypothesisMembershipEvent> covered_members;
  for (const auto& m : s.hypothesis_membership) {
    if (groups.contains(m.group_uuid)) covered_members.push_back(m);
  }
  std::vector<HypothesisSelectionEvent> covered_selections;
  for (const auto& e : s.hypothesis_selection) {
    if (groups.contains(e.group_uuid)) covered_selections.push_back(e);
  }
  KW_ASSIGN_OR_RETURN(auto hypotheses, family(replay_hypothesis_events(
                                           s.hypothesis_groups, std::move(covered_members),
                                           std::move(covered_selections))));
  KW_ASSIGN_OR_RETURN(auto validity, family(validate_validity_events(s.assertion_validity)));

  // 22: counts, then the entries in their fixed order.
  for (const uint64_t count : s.counts()) KW_TRY(put(writer.put_u64(count)));
  for (const auto& e : prov.events) {
    KW_ASSIGN_OR_RETURN(auto d, family(e.content_fingerprint()));
    KW_TRY(write_composite_entry(writer, e.provenance_uuid, e.contract_version, d));
  }
  for (const auto& l : prov.lineage) {
    KW_ASSIGN_OR_RETURN(auto d, family(l.content_fingerprint()));
    KW_TRY(write_composite_entry(writer, l.lineage_uuid, l.contract_version, d));
  }
  // Extension lineage is refused above, so its segment is always empty.
  for (const auto& a : assertion_set.assertions) {
    KW_ASSIGN_OR_RETURN(auto d, family(assertion_content_fingerprint(assertion_set,
        a.assertion_uuid)));
    KW_TRY(write_composite_entry(writer, a.assertion_uuid, a.contract_version, d));
  }
  {
    // A sorted copy, so listing the same references in another order gives the same identity. The
    // step 6 key is contained in the sort key, so no two rows tie. std::tuple is used because
    // std::tie cannot bind to the temporaries the casts produce.
    auto refs = extension.graph_refs;
    std::stable_sort(refs.begin(), refs.end(), [](const auto& a, const auto& b) {
      return std::tuple(a.assertion_uuid, static_cast<uint8_t>(a.role), a.ordinal,
                        static_cast<uint8_t>(a.graph_kind), a.graph_uuid) <
             std::tuple(b.assertion_uuid, static_cast<uint8_t>(b.role), b.ordinal,
                        static_cast<uint8_t>(b.graph_kind), b.graph_uuid);
    });
    // The counts at the head cover whole sections, so the extension segment announces its own
    // size. With three references of which one is covered, the head says 3, one entry belongs to
    // the covered assertion, and this call gets 2 before two entries follow.
    KW_TRY(write_extension_blob(writer, refs.size()));
    for (const auto& r : refs) {
      KW_ASSIGN_OR_RETURN(auto d, write_graph_ref_identity(r));
      // The entry carries the assertion's UUID, so several references of one assertion share it
      // and are told apart by their digests.
      KW_TRY(write_composite_entry(writer, r.assertion_uuid, r.contract_version, d));
    }
  }
  for (const auto& c : confidence.assessments) {
    KW_ASSIGN_OR_RETURN(auto d, family(confidence_content_fingerprint(confidence,
        c.confidence_uuid)));
    KW_TRY(write_composite_entry(writer, c.confidence_uuid, c.contract_version, d));
  }
  {
    auto inputs = extension.confidence_inputs;
    std::stable_sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) {
      // Ordered by ordinal within an assessment. The input identity comes last and settles equal
      // ordinals, which step 8 does not refuse.
      return std::tie(a.confidence_uuid, a.ordinal, a.input_confidence_uuid) <
             std::tie(b.confidence_uuid, b.ordinal, b.input_confidence_uuid);
    });
    KW_TRY(write_extension_blob(writer, inputs.size()));
    for (const auto& i : inputs) {
      KW_ASSIGN_OR_RETURN(auto d, write_confidence_input_records(i));
      KW_TRY(write_composite_entry(writer, i.confidence_uuid, i.contract_version, d));
    }
  }
  for (const auto& e : evidence) {
    KW_ASSIGN_OR_RETURN(auto d, family(evidence_content_fingerprint(evidence, e.evidence_uuid)));
    KW_TRY(write_composite_entry(writer, e.evidence_uuid, e.contract_version, d));
  }
  for (const auto& r : reasoning) {
    KW_ASSIGN_OR_RETURN(auto d, write_reasoning_identity(r));
    KW_TRY(write_composite_entry(writer, r.reasoning_uuid, r.contract_version, d));
  }
  for (const auto& e : statuses) {
    KW_ASSIGN_OR_RETURN(auto d, family(status_event_fingerprint(e)));
    KW_TRY(write_composite_entry(writer, e.status_event_uuid, e.contract_version, d));
  }
  for (const auto& e : supersessions) {
    KW_ASSIGN_OR_RETURN(auto d, family(supersession_digest(supersessions, e.supersession_uuid)));
    KW_TRY(write_composite_entry(writer, e.supersession_uuid, e.contract_version, d));
  }
  for (const auto& g : hypotheses.groups) {
    KW_ASSIGN_OR_RETURN(auto d, family(hypothesis_group_fingerprint(hypotheses, g.group_uuid)));
    KW_TRY(write_composite_entry(writer, g.group_uuid, g.contract_version, d));
  }
  // Builds a comparator on recorded_at and then on the identity member it is given, which is
  // unique within its section. The member pointer is captured by value, so the comparator does not
  // depend on the lifetime of the argument.
  const auto by_time = [](const auto& key) {
    return [key](const auto& a, const auto& b) {
      return std::tie(a.recorded_at, a.*key) < std::tie(b.recorded_at, b.*key);
    };
  };
  for (const auto& m : hypotheses.memberships) {
    KW_ASSIGN_OR_RETURN(auto d, write_membership_identity(m));
    KW_TRY(write_composite_entry(writer, m.membership_event_uuid, m.contract_version, d));
  }
  {
    // Written straight after the covered memberships and before any selection. Segments of one
    // section stay together in this order, and swapping them would change the identity.
    auto rows = extension.memberships;
    std::stable_sort(rows.begin(), rows.end(),
                     by_time(&HypothesisMembershipEvent::membership_event_uuid));
    KW_TRY(write_extension_blob(writer, rows.size()));
    for (const auto& m : rows) {
      KW_ASSIGN_OR_RETURN(auto d, write_membership_identity(m));
      KW_TRY(write_composite_entry(writer, m.membership_event_uuid, m.contract_version, d));
    }
  }
  for (const auto& e : hypotheses.selections) {
    KW_ASSIGN_OR_RETURN(auto d, write_selection_identity(e));
    KW_TRY(write_composite_entry(writer, e.selection_event_uuid, e.contract_version, d));
  }
  {
    auto rows = extension.selections;
    std::stable_sort(rows.begin(), rows.end(),
                     by_time(&HypothesisSelectionEvent::selection_event_uuid));
    KW_TRY(write_extension_blob(writer, rows.size()));
    for (const auto& e : rows) {
      KW_ASSIGN_OR_RETURN(auto d, write_selection_identity(e));
      KW_TRY(write_composite_entry(writer, e.selection_event_uuid, e.contract_version, d));
    }
  }
  for (const auto& e : validity) {
    KW_ASSIGN_OR_RETURN(auto d, family(validity_event_fingerprint(e)));
    KW_TRY(write_composite_entry(writer, e.validity_event_uuid, e.contract_version, d));
  }
  return ok();
}

// Accepts a UUID of any version as long as it is not nil; `what` names the field in the message.
Status require_non_nil_identity(const Uuid& uuid, std::string_view what) {
  if (uuid.is_nil()) {
    return fail(KwError::validation("composite request has an invalid " + std::string(what)));
  }
  return ok();
}

// Stricter than the nil check and includes it, since the version field of a nil UUID reads 0.
Status require_v7_identity(const Uuid& uuid, std::string_view what) {
  if (uuid.version() != 7) {
    return fail(KwError::validation("composite request has an invalid " + std::string(what)));
  }
  return ok();
}

KwError not_found_error(std::string_view message) {
  return KwError::api(ApiErrorCode::kNotFound, std::string(message));
}

KwError identity_conflict_error(std::string_view message) {
  return KwError::api(ApiErrorCode::kIdentityConflict, std::string(message));
}

Status require_present(bool present, std::string_view message) {
  if (!present) return fail(not_found_error(message));
  return ok();
}

// Answers with an identity conflict and not a validation error: the row may be well formed but
// belongs to another operation than the request that carries it.
Status require_request_operation(const Uuid& row_operation, const Uuid& request_operation) {
  if (row_operation != request_operation) {
    return fail(identity_conflict_error(
        "composite participant operation does not match request identity"));
  }
  return ok();
}

}  // namespace kw::composite
