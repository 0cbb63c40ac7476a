// The assertion reads of `KnotWright`, in the knowledge read frames.
#include <arrow/api.h>

#include <optional>
#include <set>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_reads.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/assertion/assertion_records.h"

namespace kw::api {

namespace {

using knowledge::to_engine_result;

// Shared by the single lookup and the listing of graph references, so an unknown assertion reads
// the same from both.
KwError assertion_not_found() {
  return KwError::api(ApiErrorCode::kNotFound, "assertion was not found");
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::assertion(
    const Uuid& assertion_uuid, const CancellationToken* cancellation) const {
  // A nil UUID is refused as a bad argument before any generation is opened, which keeps it apart
  // from an unknown assertion.
  if (assertion_uuid.is_nil()) {
    return fail(KwError::validation("assertion_uuid must not be nil"));
  }
  return lookup_knowledge_row(
      *this, cancellation, [&](const storage::GenerationHandle& generation) -> Result<FamilyRow> {
        KW_ASSIGN_OR_RETURN(auto set, knowledge::load_assertion_participants(generation));
        const auto position = knowledge::find_assertion_position(set, assertion_uuid);
        if (!position) return fail(assertion_not_found());
        // The position was found in this same set, so the batch must be encoded from all of it:
        // dropping rows first would make the position point at another assertion.
        KW_ASSIGN_OR_RETURN(auto batch,
                            to_engine_result(knowledge::encode_assertions(set.assertions)));
        return FamilyRow{std::move(batch), *position};
      });
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_assertions(
    const std::optional<Uuid>& graph_uuid, const invocation::PageRequest& page) const {
  // An absent filter lists every assertion, while a filter that is present but nil is an error and
  // does not fall back to the full list.
  if (graph_uuid && graph_uuid->is_nil()) {
    return fail(KwError::validation("graph_uuid must not be nil"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_assertion_participants(generation));
  // An assertion that names the element several times is listed once.
  std::set<Uuid> referring;
  if (graph_uuid) {
    for (const auto& ref : set.graph_refs) {
      // The match is on the UUID alone, whatever kind or role the reference has.
      if (ref.graph_uuid == *graph_uuid) referring.insert(ref.assertion_uuid);
    }
  }
  std::vector<int64_t> positions;
  for (size_t i = 0; i < set.assertions.size(); ++i) {
    // Positions are collected in ascending stored order. With three assertions of which the first
    // and third refer to the element, the result is 0 and 2.
    if (!graph_uuid || referring.contains(set.assertions[i].assertion_uuid)) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  KW_ASSIGN_OR_RETURN(auto batch, to_engine_result(knowledge::encode_assertions(set.assertions)));
  // The page is cut from the full batch by position and is given the UUID of the very generation
  // the rows were loaded from.
  return page_knowledge_rows(*batch, positions, knowledge::assertion_schema(),
                             generation.generation_uuid, page);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::assertion_graph_refs(
    const Uuid& assertion_uuid, const invocation::PageRequest& page) const {
  if (assertion_uuid.is_nil()) {
    return fail(KwError::validation("assertion_uuid must not be nil"));
  }
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto set, knowledge::load_assertion_participants(generation));
  // Checked before the references are gathered, so an unknown assertion gives an error and not an
  // empty page.
  if (!knowledge::find_assertion_position(set, assertion_uuid)) return fail(assertion_not_found());
  KW_ASSIGN_OR_RETURN(auto batch,
                      to_engine_result(knowledge::encode_assertion_graph_refs(set.graph_refs)));
  std::vector<int64_t> positions;
  for (size_t i = 0; i < set.graph_refs.size(); ++i) {
    // These positions index the reference table, not the assertion table; the batch encoded above
    // comes from the same `graph_refs` in the same order.
    if (set.graph_refs[i].assertion_uuid == assertion_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  return page_knowledge_rows(*batch, positions, knowledge::assertion_graph_ref_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
