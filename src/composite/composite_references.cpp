/*
 * Decides whether a composite request is internally sound and fits the base state, and answers
 * with its receipt if so. Field checks that need no base state come first, then the strict
 * ontology check, then every new identity is claimed, and only then are references resolved
 * against the union of new and stored records. The claims must all precede the lookups, because a
 * record may refer to one that appears later in the request. The first failure ends the run, so
 * the order of the loops decides which error a caller sees.
 */
#include "composite/composite_references.h"

#include "composite/composite_receipt.h"
#include "composite/composite_validation.h"
#include "storage/topology/file_stem.h"

namespace kw::composite {

namespace {

using provenance::LineageSubjectKind;

// The request's new records by kind, beside the base's sets.
struct Resolver {
  // Held by reference, so the base state must outlive the resolver.
  const CompositeBaseState& base;
  // Every identity the request introduces, whatever its kind. The sets below hold subsets by kind,
  // used for resolving references.
  IdentitySet claimed;
  IdentitySet nodes, edges, events, assertions, assessments, evidence, reasoning, statuses, groups;

  // A reference resolves if the request creates the record or the base already holds it.
  bool in(const IdentitySet& mine, const IdentitySet& theirs, const Uuid& uuid) const {
    return mine.contains(uuid) || theirs.contains(uuid);
  }
  bool node(const Uuid& u) const { return in(nodes, base.nodes, u); }
  bool edge(const Uuid& u) const { return in(edges, base.edges, u); }
  bool event(const Uuid& u) const { return in(events, base.provenance_events, u); }
  bool assertion(const Uuid& u) const { return in(assertions, base.assertions, u); }
  bool assessment(const Uuid& u) const { return in(assessments, base.confidence_assessments, u); }
  bool reasoning_record(const Uuid& u) const { return in(reasoning, base.reasoning, u); }

  // Reserves an identity across all kinds: an assertion that reuses the uuid of a node created in
  // the same request fails, as does a repeat within one section or a uuid the base occupies.
  // `joins` is the kind set that later lookups consult; null is for records that no lookup here
  // refers to.
  Status claim(const Uuid& uuid, IdentitySet* joins) {
    if (base.occupies(uuid) || !claimed.insert(uuid).second) {
      return fail(identity_conflict_error("composite request reuses an occupied identity"));
    }
    if (joins != nullptr) joins->insert(uuid);
    return ok();
  }

  // Looks the uuid up only among records of the declared kind, so a node's uuid given as an edge
  // subject does not resolve.
  bool subject(LineageSubjectKind kind, const Uuid& u) const {
    switch (kind) {
      case LineageSubjectKind::kNode: return node(u);
      case LineageSubjectKind::kEdge: return edge(u);
      case LineageSubjectKind::kAssertion: return assertion(u);
      case LineageSubjectKind::kEvidenceLink: return in(evidence, base.evidence, u);
      case LineageSubjectKind::kConfidenceAssessment: return assessment(u);
      // Runs and belief attachments are looked up in the base alone, since the request has no
      // section that claims either.
      case LineageSubjectKind::kAlgorithmRun: return base.algorithm_runs.contains(u);
      case LineageSubjectKind::kBeliefProjectionAttachment: return base.attachments.contains(u);
    }
    // Reached for a kind value outside the enumerators, which then counts as not found.
    return false;
  }
};

}  // namespace

// Works from the request alone, so it can run before any base state is loaded. The resolver below
// calls it again as its first step.
Status check_composite_request_fields(const CompositeTransactionRequest& request) {
  if (request.contract_version != 1) {
    return fail(KwError::validation("composite request has an unsupported contract version"));
  }
  KW_TRY(require_v7_identity(request.operation_uuid, "request identity"));
  // An absent actor is accepted; a nil one is not.
  if (request.actor_uuid) KW_TRY(require_non_nil_identity(*request.actor_uuid, "actor identity"));
  // Graph mutations and knowledge rows share one limit, and a total exactly equal to it passes.
  const uint64_t total = request.graph_mutations.size() + request.knowledge.total_rows();
  if (total > kCompositeEntryLimit) {
    return fail(KwError::validation("composite transaction entry limit exceeded: " +
                                    std::to_string(total) + " > " +
                                    std::to_string(kCompositeEntryLimit)));
  }
  // Identities the request creates must be version 7. Edge endpoints and the targets of other
  // mutations may name stored entities, so they only have to be non-nil.
  for (const auto& m : request.graph_mutations) {
    switch (m.kind) {
      case MutationKind::kCreateNode:
        KW_TRY(require_v7_identity(m.uuid, "node identity"));
        break;
      case MutationKind::kCreateEdge:
        KW_TRY(require_v7_identity(m.uuid, "edge identity"));
        KW_TRY(require_non_nil_identity(m.source_uuid, "edge endpoint"));
        KW_TRY(require_non_nil_identity(m.target_uuid, "edge endpoint"));
        break;
      default:
        KW_TRY(require_non_nil_identity(m.uuid,
                                        m.addresses_edge() ? "edge target" : "node target"));
    }
  }
  // Labels and relation types become table names: refused here, before anything is written.
  for (const auto& m : request.graph_mutations) {
    // A separate pass, so an identity error anywhere in the mutations is reported before a bad
    // label.
    if (m.kind == MutationKind::kCreateNode) {
      KW_TRY(storage::require_user_table_name(m.label, "label"));
    } else if (m.kind == MutationKind::kCreateEdge) {
      KW_TRY(storage::require_user_table_name(m.label, "relation type"));
    }
  }
  return ok();
}

// `identity` is taken as given and goes into the receipt, so the caller must pass the digest of
// this same request.
Result<std::shared_ptr<arrow::RecordBatch>> resolve_composite_references(
    const CompositeTransactionRequest& request, const Sha256Digest& identity,
    const CompositeBaseState& base) {
  KW_TRY(check_composite_request_fields(request));
  const auto& mutations = request.graph_mutations;
  // Only strict mode checks names, and only on creations. Entity types are checked for all nodes
  // before relation types, so a request with both faults reports the entity type.
  if (base.ontology_mode == ir::OntologyMode::kStrict && !mutations.empty()) {
    for (const auto& m : mutations) {
      if (m.kind == MutationKind::kCreateNode && !base.entity_type_names.contains(m.label)) {
        return fail(KwError::ontology("composite request uses an undeclared entity type"));
      }
    }
    for (const auto& m : mutations) {
      if (m.kind == MutationKind::kCreateEdge && !base.relation_type_names.contains(m.label)) {
        return fail(KwError::ontology("composite request uses an undeclared relationship type"));
      }
    }
  }
  // Positional initialisation: the base, then ten empty sets in declaration order. A new set in
  // the struct needs its own place here.
  Resolver r{base, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
  const auto& k = request.knowledge;
  // Claims run through every section before the first lookup. An edge listed ahead of the node it
  // starts from therefore still resolves, and a knowledge row can point at a graph entity created
  // beside it.
  for (const auto& m : mutations) {
    if (m.kind == MutationKind::kCreateNode) KW_TRY(r.claim(m.uuid, &r.nodes));
    if (m.kind == MutationKind::kCreateEdge) KW_TRY(r.claim(m.uuid, &r.edges));
  }
  for (const auto& x : k.provenance_events) KW_TRY(r.claim(x.provenance_uuid, &r.events));
  // Lineage rows take up an identity but join no set, because no section refers to them.
  // Supersessions and the membership, selection and validity events below are claimed the same
  // way.
  for (const auto& x : k.lineage) KW_TRY(r.claim(x.lineage_uuid, nullptr));
  for (const auto& x : k.assertions) KW_TRY(r.claim(x.assertion_uuid, &r.assertions));
  for (const auto& x : k.confidence_assessments) {
    KW_TRY(r.claim(x.confidence_uuid, &r.assessments));
  }
  for (const auto& x : k.evidence) KW_TRY(r.claim(x.evidence_uuid, &r.evidence));
  for (const auto& x : k.reasoning) KW_TRY(r.claim(x.reasoning_uuid, &r.reasoning));
  // Kept apart because a supersession must name the status event it belongs to, which may be new
  // in this request.
  for (const auto& x : k.assertion_status) KW_TRY(r.claim(x.status_event_uuid, &r.statuses));
  for (const auto& x : k.assertion_supersessions) KW_TRY(r.claim(x.supersession_uuid, nullptr));
  for (const auto& x : k.hypothesis_groups) KW_TRY(r.claim(x.group_uuid, &r.groups));
  for (const auto& x : k.hypothesis_membership) KW_TRY(r.claim(x.membership_event_uuid, nullptr));
  for (const auto& x : k.hypothesis_selection) KW_TRY(r.claim(x.selection_event_uuid, nullptr));
  for (const auto& x : k.assertion_validity) KW_TRY(r.claim(x.validity_event_uuid, nullptr));

  // Sources are checked for all edges before any target: if the first edge has a bad target and
  // the second a bad source, the source error is the one returned.
  for (const auto& m : mutations) {
    if (m.kind == MutationKind::kCreateEdge) {
      KW_TRY(require_present(r.node(m.source_uuid),
                             "composite edge source_uuid does not resolve to a node"));
    }
  }
  for (const auto& m : mutations) {
    if (m.kind == MutationKind::kCreateEdge) {
      KW_TRY(require_present(r.node(m.target_uuid),
                             "composite edge target_uuid does not resolve to a node"));
    }
  }
  // A target may be a node created by this request as well as a stored one, so create and set can
  // travel together.
  for (const auto& m : mutations) {
    if (m.kind == MutationKind::kDeleteNode || m.kind == MutationKind::kSetNodeProperty ||
        m.kind == MutationKind::kRemoveNodeProperty) {
      KW_TRY(require_present(r.node(m.uuid),
                             "composite node mutation target does not resolve to a node"));
    }
  }
  // The edge counterpart. An edge uuid passed to a node mutation, or the reverse, fails because
  // each loop consults its own kind.
  for (const auto& m : mutations) {
    if (m.kind == MutationKind::kDeleteEdge || m.kind == MutationKind::kSetEdgeProperty ||
        m.kind == MutationKind::kRemoveEdgeProperty) {
      KW_TRY(require_present(r.edge(m.uuid),
                             "composite edge mutation target does not resolve to an edge"));
    }
  }
  // Any kind other than kEdge is looked up as a node.
  for (const auto& ref : k.assertion_graph_refs) {
    const bool found = ref.graph_kind == knowledge::GraphRefKind::kEdge ? r.edge(ref.graph_uuid)
                                                                       : r.node(ref.graph_uuid);
    KW_TRY(require_present(found,
                           "composite graph reference does not resolve to its declared kind"));
  }
  // New provenance events must carry the request's own operation and actor. The actor comparison
  // covers absence too: if the request names no actor, an event that names one is refused. Stored
  // events that rows refer to are not compared here.
  for (const auto& e : k.provenance_events) {
    if (e.operation_uuid != request.operation_uuid || e.actor_uuid != request.actor_uuid) {
      return fail(identity_conflict_error(
          "composite provenance identity does not match request context"));
    }
  }
  // From here each section's references are resolved in turn. Provenance may be an event from this
  // request or one already in the base.
  for (const auto& x : k.lineage) {
    KW_TRY(require_present(r.event(x.provenance_uuid), "composite lineage provenance is missing"));
    KW_TRY(require_present(r.subject(x.subject_kind, x.subject_uuid),
                           "composite lineage subject is missing"));
  }
  for (const auto& x : k.assertions) {
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite assertion provenance is missing"));
  }
  for (const auto& x : k.assertion_graph_refs) {
    KW_TRY(require_present(r.assertion(x.assertion_uuid),
                           "composite graph reference assertion is missing"));
  }
  for (const auto& x : k.confidence_assessments) {
    KW_TRY(require_present(r.assertion(x.assertion_uuid),
                           "composite confidence assertion is missing"));
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite confidence provenance is missing"));
  }
  // Owner and input are both confidence assessments, each either new or stored, so a new
  // assessment can build on a committed one.
  for (const auto& x : k.confidence_inputs) {
    KW_TRY(require_present(r.assessment(x.confidence_uuid),
                           "composite confidence owner is missing"));
    KW_TRY(require_present(r.assessment(x.input_confidence_uuid),
                           "composite confidence input is missing"));
  }
  for (const auto& x : k.evidence) {
    KW_TRY(require_present(r.assertion(x.assertion_uuid),
                           "composite evidence assertion is missing"));
    KW_TRY(require_present(r.event(x.provenance_uuid), "composite evidence provenance is missing"));
  }
  for (const auto& x : k.reasoning) {
    KW_TRY(require_present(r.assertion(x.assertion_uuid),
                           "composite reasoning assertion is missing"));
    // Optional links are checked only when present; a first reasoning record has no predecessor to
    // resolve. The prior record may come from this same request, in any position.
    if (x.supersedes_reasoning_uuid) {
      KW_TRY(require_present(r.reasoning_record(*x.supersedes_reasoning_uuid),
                             "composite prior reasoning is missing"));
    }
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite reasoning provenance is missing"));
  }
  // Confidence and reasoning are optional on a status event, while the assertion and provenance
  // are required.
  for (const auto& x : k.assertion_status) {
    KW_TRY(require_present(r.assertion(x.assertion_uuid), "composite status assertion is missing"));
    if (x.confidence_uuid) {
      KW_TRY(require_present(r.assessment(*x.confidence_uuid),
                             "composite status confidence is missing"));
    }
    if (x.reasoning_uuid) {
      KW_TRY(require_present(r.reasoning_record(*x.reasoning_uuid),
                             "composite status reasoning is missing"));
    }
    KW_TRY(require_present(r.event(x.provenance_uuid), "composite status provenance is missing"));
  }
  // Ties five records together: both assertions, the status event, the reasoning and the
  // provenance must all resolve. Here reasoning is mandatory, unlike on a status event.
  for (const auto& x : k.assertion_supersessions) {
    KW_TRY(require_present(r.assertion(x.prior_assertion_uuid),
                           "composite prior assertion is missing"));
    KW_TRY(require_present(r.assertion(x.replacement_assertion_uuid),
                           "composite replacement assertion is missing"));
    // Calls the two-set lookup directly, as there is no named helper for status events; hypothesis
    // groups below do likewise.
    KW_TRY(require_present(r.in(r.statuses, base.status_events, x.status_event_uuid),
                           "composite supersession status is missing"));
    KW_TRY(require_present(r.reasoning_record(x.reasoning_uuid),
                           "composite supersession reasoning is missing"));
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite supersession provenance is missing"));
  }
  for (const auto& x : k.hypothesis_groups) {
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite hypothesis provenance is missing"));
  }
  for (const auto& x : k.hypothesis_membership) {
    // Membership rows carry an operation uuid of their own, which is held to the request's before
    // any of their references are looked up.
    KW_TRY(require_request_operation(x.operation_uuid, request.operation_uuid));
    KW_TRY(require_present(r.in(r.groups, base.hypothesis_groups, x.group_uuid),
                           "composite membership group is missing"));
    KW_TRY(require_present(r.assertion(x.assertion_uuid),
                           "composite membership assertion is missing"));
    KW_TRY(require_present(r.reasoning_record(x.reasoning_uuid),
                           "composite membership reasoning is missing"));
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite membership provenance is missing"));
  }
  for (const auto& x : k.hypothesis_selection) {
    KW_TRY(require_request_operation(x.operation_uuid, request.operation_uuid));
    KW_TRY(require_present(r.in(r.groups, base.hypothesis_groups, x.group_uuid),
                           "composite selection group is missing"));
    // A selection event may name no assertion, and then only its group, reasoning and provenance
    // have to resolve.
    if (x.selected_assertion_uuid) {
      KW_TRY(require_present(r.assertion(*x.selected_assertion_uuid),
                             "composite selected assertion is missing"));
    }
    KW_TRY(require_present(r.reasoning_record(x.reasoning_uuid),
                           "composite selection reasoning is missing"));
    KW_TRY(require_present(r.event(x.provenance_uuid),
                           "composite selection provenance is missing"));
  }
  for (const auto& x : k.assertion_validity) {
    KW_TRY(require_present(r.assertion(x.assertion_uuid),
                           "composite validity assertion is missing"));
    // Reasoning is optional for a validity event, as it is for a status event.
    if (x.reasoning_uuid) {
      KW_TRY(require_present(r.reasoning_record(*x.reasoning_uuid),
                             "composite validity reasoning is missing"));
    }
    KW_TRY(require_present(r.event(x.provenance_uuid), "composite validity provenance is missing"));
  }
  // Reached only once every check has passed, so a receipt is never built for a request refused
  // above.
  return build_composite_receipt(request, identity);
}

}  // namespace kw::composite
