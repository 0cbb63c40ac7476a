#include "knowledge/empty_participants.h"

#include <arrow/api.h>

#include <string_view>

#include "knowledge/knowledge_participants.h"
#include "knowledge/knowledge_tables.h"

namespace kw::knowledge {

namespace {

// In the table list's order; each table's empty batch has its registered schema, as its
// family's encoder gives it for an empty set.
Result<std::vector<storage::StagedParticipant>> empty_namespace(std::string_view name) {
  std::vector<storage::StagedParticipant> out;
  for (const auto& spec : knowledge_table_specs()) {
    if (spec.namespace_name != name) continue;
    auto empty = arrow::RecordBatch::MakeEmpty(spec.schema);
    if (!empty.ok()) return fail(KwError::execution(empty.status().ToString()));
    KW_ASSIGN_OR_RETURN(auto participant, write_participant_parquet(spec, *empty));
    out.push_back(std::move(participant));
  }
  return out;
}

}  // namespace

Result<std::vector<storage::StagedParticipant>> empty_knowledge_participants() {
  return empty_namespace("knowledge");
}

Result<std::vector<storage::StagedParticipant>> empty_epistemic_participants() {
  return empty_namespace("epistemic");
}

}  // namespace kw::knowledge
