/*
 * Registers one descriptor text and takes both the schema and the fingerprint from it, for the two
 * accessors as well as for the table entry, so the entry cannot name a different schema than the
 * accessors return.
 */
#include "knowledge/attachment_table_spec.h"

#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

const RegisteredFamily& attachment_family() {
  // The function-local static is built on the first call, once even when threads race, and lives
  // until program exit; the accessors below return references into it, so it must not become an
  // automatic variable.
  static const RegisteredFamily family = register_family_or_stop(
      "belief_projection_attachment/1|attachment_uuid:fixed[16]:required|run_uuid:fixed[16]:"
      "required|source_generation_uuid:fixed[16]:required|transaction_cutoff:timestamp_us_utc:"
      "required|valid_time:timestamp_us_utc:nullable|policy_version:u32:required|policy_bytes:"
      "binary:required|policy_fingerprint:fixed[32]:required|snapshot_fingerprint:fixed[32]:"
      "required|valid_time_fingerprint:fixed[32]:nullable|graph_content_fingerprint:fixed[32]:"
      "required|descriptor_fingerprint:fixed[32]:required|source_record_uuids:list<fixed[16]>:"
      "required|provenance_uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|"
      "contract_version:u32:required",
      "registered belief-projection attachment schema is bounded");
  return family;
}

}  // namespace

const std::shared_ptr<arrow::Schema>& belief_projection_attachment_schema() {
  return attachment_family().schema;
}

const Sha256Digest& belief_projection_attachment_schema_fingerprint() {
  return attachment_family().fingerprint;
}

KnowledgeTableSpec attachment_table_spec() {
  KnowledgeTableSpec spec;
  spec.namespace_name = "epistemic";
  spec.table = "algorithm_interpretation_attachments";
  spec.schema = attachment_family().schema;
  // Rows with equal `recorded_at` are ordered by `attachment_uuid`, which is also the unique key,
  // so no two rows tie. These column names are plain strings and must match the descriptor's
  // spelling.
  spec.sort_keys = {"recorded_at", "attachment_uuid"};
  spec.unique_key_columns = {"attachment_uuid"};
  spec.owner = kKnowledgeOwner;
  spec.schema_fingerprint = attachment_family().fingerprint;
  spec.identity_column = "attachment_uuid";
  spec.per_table_number = 2004;
  spec.fingerprint_domain = FingerprintDomain::kBeliefProjectionAttachment;
  return spec;
}

}  // namespace kw::knowledge
