// The hypothesis reads of `KnotWright`: a group's current members and selection as the replay
// of its events leaves them, and pages of the stored history. Rows are whole stored records.
#include <arrow/api.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/engine/engine.h"
#include "api/knowledge/knowledge_reads.h"
#include "knowledge/hypothesis/hypothesis_participants.h"
#include "knowledge/hypothesis/hypothesis_tables.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/knowledge_participants.h"

namespace kw::api {

namespace {

using knowledge::to_engine_result;

// The rows of `family` at `positions` as one batch of `schema`, no paging.
Result<std::shared_ptr<arrow::RecordBatch>> rows_at(
    const std::shared_ptr<arrow::RecordBatch>& family, const std::vector<size_t>& positions,
    const std::shared_ptr<arrow::Schema>& schema) {
  // Each `Slice` is a one-row view that copies no column data. Rows come out in the order of
  // `positions`, so {4, 1} gives row 4 and then row 1. With no positions the list stays empty, and
  // the schema is what still describes the columns of the result.
  std::vector<std::shared_ptr<arrow::RecordBatch>> rows;
  for (const size_t p : positions) rows.push_back(family->Slice(static_cast<int64_t>(p), 1));
  return knowledge::concat_result_batches(rows, schema);
}

}  // namespace

// An unknown group gives no rows instead of a not-found error, so callers cannot tell it from a
// group without members.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::hypothesis_members(
    const Uuid& group_uuid) const {
  if (group_uuid.is_nil()) return fail(nil_argument_error("group_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto records, knowledge::load_hypothesis_participants(generation));
  // Encoding the complete event list keeps row i equal to event i, which is what lets the replay's
  // indexes be used as row positions.
  KW_ASSIGN_OR_RETURN(auto family,
                      to_engine_result(knowledge::encode_hypothesis_memberships(records.memberships)));
  std::vector<size_t> positions;
  if (const auto found = records.state.find(group_uuid); found != records.state.end()) {
    // The map value is the index of the event that added the member. If event 0 adds A, 1 adds B,
    // 2 removes A and 3 adds A again, the rows are events 3 and 1, in the map's own order.
    for (const auto& [member, added_by] : found->second.members) positions.push_back(added_by);
  }
  return rows_at(family, positions, knowledge::hypothesis_membership_schema());
}

// Returns at most one row. A group that is unknown, or for which the replay holds no last
// selection, gives an empty batch.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::hypothesis_selection(
    const Uuid& group_uuid) const {
  if (group_uuid.is_nil()) return fail(nil_argument_error("group_uuid"));
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto records, knowledge::load_hypothesis_participants(generation));
  KW_ASSIGN_OR_RETURN(auto family,
                      to_engine_result(knowledge::encode_hypothesis_selections(records.selections)));
  std::vector<size_t> positions;
  // The event the replay applied last, which at one instant need not be the last in list order.
  if (const auto found = records.state.find(group_uuid);
      found != records.state.end() && found->second.last_selection) {
    positions.push_back(*found->second.last_selection);
  }
  return rows_at(family, positions, knowledge::hypothesis_selection_schema());
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_hypothesis_groups(
    const std::optional<std::string>& question_key, const invocation::PageRequest& page) const {
  // The rows and the UUID handed to the pager come from this one generation, so a page is labelled
  // with the generation it was read from.
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto records, knowledge::load_hypothesis_participants(generation));
  KW_ASSIGN_OR_RETURN(auto family,
                      to_engine_result(knowledge::encode_hypothesis_groups(records.groups)));
  std::vector<int64_t> positions;
  // Keys are compared exactly as given, with no normalising here. For stored keys k1, k2 and k3,
  // asking for k2 leaves position 1, and giving no key keeps all three.
  for (size_t i = 0; i < records.groups.size(); ++i) {
    if (!question_key || records.groups[i].question_key == *question_key) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  return page_knowledge_rows(*family, positions, knowledge::hypothesis_group_schema(),
                             generation.generation_uuid, page);
}

// Lists stored events, removals included, and does not consult the replayed state. A member added
// and later removed therefore shows up twice here and not at all in `hypothesis_members`.
Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_hypothesis_membership(
    const std::optional<Uuid>& group_uuid, const std::optional<Uuid>& assertion_uuid,
    const invocation::PageRequest& page) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto records, knowledge::load_hypothesis_participants(generation));
  KW_ASSIGN_OR_RETURN(auto family,
                      to_engine_result(knowledge::encode_hypothesis_memberships(records.memberships)));
  std::vector<int64_t> positions;
  for (size_t i = 0; i < records.memberships.size(); ++i) {
    const auto& e = records.memberships[i];
    // An absent filter accepts every event, and two given filters must both match.
    if ((!group_uuid || e.group_uuid == *group_uuid) &&
        (!assertion_uuid || e.assertion_uuid == *assertion_uuid)) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  return page_knowledge_rows(*family, positions, knowledge::hypothesis_membership_schema(),
                             generation.generation_uuid, page);
}

Result<std::shared_ptr<arrow::RecordBatch>> KnotWright::list_hypothesis_selection(
    const std::optional<Uuid>& group_uuid, const invocation::PageRequest& page) const {
  KW_ASSIGN_OR_RETURN(auto generation, resolve_read_generation());
  KW_ASSIGN_OR_RETURN(auto records, knowledge::load_hypothesis_participants(generation));
  KW_ASSIGN_OR_RETURN(auto family,
                      to_engine_result(knowledge::encode_hypothesis_selections(records.selections)));
  std::vector<int64_t> positions;
  // Clear events are part of this history, so a returned row may have no selected assertion.
  // Positions ascend, which keeps the stored order.
  for (size_t i = 0; i < records.selections.size(); ++i) {
    if (!group_uuid || records.selections[i].group_uuid == *group_uuid) {
      positions.push_back(static_cast<int64_t>(i));
    }
  }
  return page_knowledge_rows(*family, positions, knowledge::hypothesis_selection_schema(),
                             generation.generation_uuid, page);
}

}  // namespace kw::api
