#include "knowledge/knowledge_tables.h"

#include <cstdlib>
#include <iostream>

#include "knowledge/algorithm_run_records.h"
#include "knowledge/assertion_records.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kOwner = "knotwright-knowledge";
constexpr uint64_t kRunTablesNumber = 2003;
constexpr uint64_t kAssertionTablesNumber = 2411;

}  // namespace

std::vector<KnowledgeTableSpec> knowledge_table_specs() {
  std::vector<KnowledgeTableSpec> specs;
  {
    KnowledgeTableSpec runs;
    runs.namespace_name = "knowledge";
    runs.table = "algorithm_runs";
    runs.schema = algorithm_run_schema();
    runs.sort_keys = {"started_at", "run_uuid"};
    runs.unique_key_columns = {"run_uuid"};
    runs.owner = kOwner;
    runs.schema_fingerprint = algorithm_run_schema_fingerprint();
    runs.identity_column = "run_uuid";
    runs.per_table_number = kRunTablesNumber;
    runs.fingerprint_domain = FingerprintDomain::kInvocationDescriptor;
    specs.push_back(std::move(runs));
  }
  {
    KnowledgeTableSpec events;
    events.namespace_name = "knowledge";
    events.table = "algorithm_run_events";
    events.schema = algorithm_run_event_schema();
    events.closed_value_registries = {{"algorithm_run_state", 1}};
    events.sort_keys = {"recorded_at", "event_uuid"};
    events.unique_key_columns = {"event_uuid"};
    events.owner = kOwner;
    events.schema_fingerprint = algorithm_run_event_schema_fingerprint();
    events.identity_column = "event_uuid";
    events.per_table_number = kRunTablesNumber;
    events.fingerprint_domain = FingerprintDomain::kArrowResult;
    specs.push_back(std::move(events));
  }
  {
    KnowledgeTableSpec assertions;
    assertions.namespace_name = "knowledge";
    assertions.table = "assertions";
    assertions.schema = assertion_schema();
    assertions.sort_keys = {"recorded_at", "assertion_uuid"};
    assertions.unique_key_columns = {"assertion_uuid"};
    assertions.owner = kOwner;
    assertions.schema_fingerprint = assertion_schema_fingerprint();
    assertions.identity_column = "assertion_uuid";
    assertions.per_table_number = kAssertionTablesNumber;
    assertions.fingerprint_domain = FingerprintDomain::kAssertion;
    specs.push_back(std::move(assertions));
  }
  {
    KnowledgeTableSpec refs;
    refs.namespace_name = "knowledge";
    refs.table = "assertion_graph_refs";
    refs.schema = assertion_graph_ref_schema();
    refs.closed_value_registries = {{"graph_kind", 1}, {"role", 1}};
    refs.sort_keys = {"assertion_uuid", "role", "ordinal", "graph_kind", "graph_uuid"};
    refs.unique_key_columns = {"assertion_uuid", "graph_uuid", "role", "ordinal"};
    refs.owner = kOwner;
    refs.schema_fingerprint = assertion_graph_ref_schema_fingerprint();
    refs.per_table_number = kAssertionTablesNumber;
    refs.fingerprint_domain = FingerprintDomain::kAssertion;
    specs.push_back(std::move(refs));
  }
  return specs;
}

KnowledgeTableSpec knowledge_table_spec(std::string_view table, std::string_view lookup) {
  for (auto& spec : knowledge_table_specs()) {
    if (spec.table == table) return spec;
  }
  std::cerr << "missing knowledge table spec: " << lookup << "\n";
  std::abort();
}

}  // namespace kw::knowledge
