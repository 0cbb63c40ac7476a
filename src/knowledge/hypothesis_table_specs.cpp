/*
 * Builds the specs of the three hypothesis tables from text descriptors. Each descriptor is
 * registered once, on first use, and its schema and fingerprint then serve both the accessors and
 * the table specs, so the two cannot disagree. A shared helper fills in what the specs have in
 * common.
 */
#include "knowledge/hypothesis_table_specs.h"

#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

constexpr uint64_t kHypothesisTablesNumber = 779;

// The function-local static registers the family on the first call, with thread-safe
// initialization, and the returned reference stays valid for later callers.
const RegisteredFamily& group_family() {
  // Adjacent literals join without a separator, so "provenance_" and "uuid" form one column name.
  // The text determines the fingerprint: an edit to it makes tables stored under the old one fail
  // the participant contract check.
  static const RegisteredFamily family = register_family(
      "hypothesis_group/1|group_uuid:fixed[16]:required|question_key:utf8:required|provenance_"
      "uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|contract_version:u32:"
      "required",
      "hypothesis-group");
  return family;
}

const RegisteredFamily& membership_family() {
  static const RegisteredFamily family = register_family(
      "hypothesis_membership/1|membership_event_uuid:fixed[16]:required|operation_uuid:fixed[16]"
      ":required|group_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|action:utf8:"
      "required|reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|recorded_"
      "at:timestamp_us_utc:required|contract_version:u32:required",
      "hypothesis-membership");
  return family;
}

const RegisteredFamily& selection_family() {
  // The selected assertion is the one nullable column of the three descriptors, so a selection
  // event can be stored without naming an assertion.
  static const RegisteredFamily family = register_family(
      "hypothesis_selection/1|selection_event_uuid:fixed[16]:required|operation_uuid:fixed[16]:"
      "required|group_uuid:fixed[16]:required|selected_assertion_uuid:fixed[16]:nullable|"
      "reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|recorded_at:"
      "timestamp_us_utc:required|contract_version:u32:required",
      "hypothesis-selection");
  return family;
}

// The identity column plays three parts: unique key, record identity and second sort key. Rows
// with an equal recorded_at therefore still have one definite order, as no two share an identity.
KnowledgeTableSpec hypothesis_spec(std::string_view table, const RegisteredFamily& family,
                                   std::vector<std::pair<std::string_view, uint32_t>> registries,
                                   std::string_view identity) {
  KnowledgeTableSpec spec;
  spec.namespace_name = "epistemic";
  spec.table = table;
  spec.schema = family.schema;
  spec.closed_value_registries = std::move(registries);
  spec.sort_keys = {"recorded_at", identity};
  spec.unique_key_columns = {identity};
  spec.owner = kKnowledgeOwner;
  spec.schema_fingerprint = family.fingerprint;
  spec.identity_column = identity;
  spec.per_table_number = kHypothesisTablesNumber;
  spec.fingerprint_domain = FingerprintDomain::kSchema;
  return spec;
}

}  // namespace

const std::shared_ptr<arrow::Schema>& hypothesis_group_schema() { return group_family().schema; }
const std::shared_ptr<arrow::Schema>& hypothesis_membership_schema() {
  return membership_family().schema;
}
const std::shared_ptr<arrow::Schema>& hypothesis_selection_schema() {
  return selection_family().schema;
}
const Sha256Digest& hypothesis_group_schema_fingerprint() { return group_family().fingerprint; }
const Sha256Digest& hypothesis_membership_schema_fingerprint() {
  return membership_family().fingerprint;
}
const Sha256Digest& hypothesis_selection_schema_fingerprint() {
  return selection_family().fingerprint;
}

// Each call builds a new list, in the order groups, memberships, selections; the schemas inside
// are shared with the accessors.
std::vector<KnowledgeTableSpec> hypothesis_table_specs() {
  std::vector<KnowledgeTableSpec> specs;
  specs.push_back(hypothesis_spec("hypothesis_groups", group_family(),
                                  {{"hypothesis_key_policy", 1}}, "group_uuid"));
  specs.push_back(hypothesis_spec("hypothesis_membership_events", membership_family(),
                                  {{"hypothesis_state_policy", 1}, {"membership_action", 1}},
                                  "membership_event_uuid"));
  specs.push_back(hypothesis_spec("hypothesis_selection_events", selection_family(),
                                  {{"hypothesis_state_policy", 1}}, "selection_event_uuid"));
  return specs;
}

}  // namespace kw::knowledge
