/*
 * Builds the specs of the knowledge tables and answers lookups by table name. Tables whose schemas
 * need no helper of their own are spelled out in place, and the others come from functions of
 * their record families, so a change to such a family's spec reaches this list by itself. The
 * builder makes a new vector at each call, while the lookup keeps one copy for the life of the
 * process and hands out references into it.
 */
#include "knowledge/knowledge_tables.h"

#include <cstdlib>
#include <iostream>

#include "knowledge/runs/algorithm_run_records.h"
#include "knowledge/assertion/assertion_records.h"
#include "knowledge/runs/attachment_records.h"
#include "knowledge/confidence/confidence_records.h"
#include "knowledge/evidence/evidence_records.h"
#include "knowledge/hypothesis/hypothesis_tables.h"
#include "knowledge/reasoning/reasoning_records.h"
#include "knowledge/record_contract.h"
#include "knowledge/status/status_records.h"
#include "knowledge/supersession/supersession_records.h"
#include "knowledge/status/validity_records.h"

namespace kw::knowledge {


std::vector<KnowledgeTableSpec> knowledge_table_specs() {
  using enum FingerprintDomain;
  std::vector<KnowledgeTableSpec> specs;
  // The braces fill the spec by position, so columns must stay in their slots: swapping two lists
  // of column names would still compile.
  specs.push_back(make_table_spec(
      {"knowledge", "assertions", assertion_schema(), assertion_schema_fingerprint(), {},
       {"recorded_at", "assertion_uuid"}, {"assertion_uuid"}, "assertion_uuid", 2411,
       kAssertion}));
  specs.push_back(make_table_spec(
      {"knowledge", "assertion_graph_refs", assertion_graph_ref_schema(),
       assertion_graph_ref_schema_fingerprint(), {{"graph_kind", 1}, {"role", 1}},
       {"assertion_uuid", "role", "ordinal", "graph_kind", "graph_uuid"},
       {"assertion_uuid", "graph_uuid", "role", "ordinal"}, std::nullopt, 2411, kAssertion}));
  specs.push_back(make_table_spec(
      {"knowledge", "confidence_assessments", confidence_assessment_schema(),
       confidence_assessment_schema_fingerprint(), {{"confidence_policy", 1}},
       {"recorded_at", "confidence_uuid"}, {"confidence_uuid"}, "confidence_uuid", 774,
       kConfidenceAssessment}));
  specs.push_back(make_table_spec(
      {"knowledge", "confidence_inputs", confidence_input_schema(),
       confidence_input_schema_fingerprint(), {},
       {"confidence_uuid", "ordinal", "input_confidence_uuid"},
       {"confidence_uuid", "input_confidence_uuid"}, std::nullopt, 774,
       kConfidenceAssessment}));
  specs.push_back(make_table_spec(
      {"knowledge", "evidence", evidence_link_schema(), evidence_link_schema_fingerprint(),
       {{"evidence_source_kind", 1}, {"evidence_role", 1}}, {"recorded_at", "evidence_uuid"},
       {"evidence_uuid"}, "evidence_uuid", 775, kEvidenceLink}));
  specs.push_back(make_table_spec(
      {"knowledge", "algorithm_runs", algorithm_run_schema(), algorithm_run_schema_fingerprint(),
       {},
       {"started_at", "run_uuid"}, {"run_uuid"}, "run_uuid", 2003, kInvocationDescriptor}));
  specs.push_back(make_table_spec(
      {"knowledge", "algorithm_run_events", algorithm_run_event_schema(),
       algorithm_run_event_schema_fingerprint(), {{"algorithm_run_state", 1}},
       {"recorded_at", "event_uuid"}, {"event_uuid"}, "event_uuid", 2003, kArrowResult}));
  specs.push_back(reasoning_table_spec());
  specs.push_back(assertion_status_table_spec());
  specs.push_back(assertion_supersession_table_spec());
  // The family hands over a list of its own, which is spliced in here, so the position of the
  // tables after it depends on how many specs that list holds.
  for (auto& spec : hypothesis_table_specs()) specs.push_back(std::move(spec));
  specs.push_back(assertion_validity_table_spec());
  specs.push_back(attachment_table_spec());
  return specs;
}

// The first call builds the static list, which C++ does once even when threads race. The returned
// reference therefore stays valid until the process exits, and callers can keep it without copying
// the spec.
const KnowledgeTableSpec& knowledge_table_spec(std::string_view table, std::string_view lookup) {
  // Looked up for every participant a knowledge read or write touches; the list is fixed.
  static const std::vector<KnowledgeTableSpec> specs = knowledge_table_specs();
  for (const auto& spec : specs) {
    // Names are compared byte for byte, and the table name alone decides, whatever group the spec
    // belongs to.
    if (spec.table == table) return spec;
  }
  // The text carries `lookup`, not the table name that was missed, so each caller should pass
  // words that identify it. The stream is unbuffered, so the text is out before the abort.
  std::cerr << "missing knowledge table spec: " << lookup << "\n";
  std::abort();
}

}  // namespace kw::knowledge
