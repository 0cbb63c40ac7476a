/*
 * Turns an epistemic snapshot and an explicit policy into a separate engine holding just the graph
 * that the accepted assertions reference. `resolve_belief_projection` pins one project generation,
 * reads the snapshot, the optional valid-time table and the graph references from it, and hands
 * them to `apply_belief_policy`, which touches no storage. The node and edge UUIDs it returns,
 * sorted and unique, select what is copied into the new engine's workspace. The generation is
 * compared again at the end, so a result mixing two generations is refused. The policy bytes and
 * the table fingerprints travel with the result and identify what it was computed from.
 */
#include "api/beliefs/belief_projection.h"

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "api/provenance/epistemic_reads.h"
#include "api/write/write_coordinator.h"
#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "knowledge/assertion/assertion_participants.h"
#include "knowledge/canonical_table_digest.h"
#include "storage/project/publication/participants.h"
#include "storage/topology/graph_projection.h"

namespace kw::api {

namespace {

using knowledge::AssertionStatus;

KwError schema_mismatch(std::string message) {
  return KwError::api(ApiErrorCode::kSchemaMismatch, std::move(message));
}
KwError ambiguous(std::string message) {
  return KwError::api(ApiErrorCode::kAmbiguousProjection, std::move(message));
}

// Arrow's own message is dropped and `what` becomes the whole error text, so the caller must pass
// wording that explains the failure by itself.
Status arrow_status(const arrow::Status& st, std::string_view what) {
  if (st.ok()) return ok();
  return fail(schema_mismatch(std::string(what)));
}

// ---- Column and cell readers -------------------------------------------------------------

Result<std::shared_ptr<arrow::StringArray>> string_column(const arrow::RecordBatch& batch,
                                                          const std::string& name) {
  auto column = batch.GetColumnByName(name);
  // The pointer cast below checks nothing at run time, so both an absent column and one of another
  // Arrow type, such as LARGE_STRING, have to be turned away here.
  if (!column || column->type_id() != arrow::Type::STRING) {
    return fail(schema_mismatch("resolved snapshot string column is absent"));
  }
  return std::static_pointer_cast<arrow::StringArray>(column);
}

Result<std::shared_ptr<arrow::FixedSizeBinaryArray>> uuid_column(const arrow::RecordBatch& batch,
                                                                 const std::string& name) {
  auto column = batch.GetColumnByName(name);
  // Only the Arrow type is checked, not the byte width. The 32-byte fingerprint columns pass
  // through this reader too, so the 16-byte rule is left to the cell readers.
  if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return fail(schema_mismatch("resolved snapshot UUID column is absent"));
  }
  return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(column);
}

Result<std::shared_ptr<arrow::ListArray>> uuid_list_column(const arrow::RecordBatch& batch,
                                                           const std::string& name) {
  auto column = batch.GetColumnByName(name);
  if (!column || column->type_id() != arrow::Type::LIST) {
    return fail(schema_mismatch("resolved snapshot UUID-list column is absent"));
  }
  return std::static_pointer_cast<arrow::ListArray>(column);
}

Result<std::optional<Uuid>> optional_uuid_cell(const arrow::FixedSizeBinaryArray& column,
                                               int64_t row) {
  // A null cell is a legitimate absence and gives an empty optional. A value of the wrong width is
  // an error, so callers can tell "not set" from malformed data.
  if (column.IsNull(row)) return std::optional<Uuid>();
  if (column.byte_width() != 16) return fail(schema_mismatch("resolved snapshot UUID is invalid"));
  auto uuid = Uuid::from_bytes({column.GetValue(row), 16});
  if (!uuid) return fail(schema_mismatch("resolved snapshot UUID is invalid"));
  return std::optional<Uuid>(*uuid);
}

Result<Uuid> required_uuid_cell(const arrow::FixedSizeBinaryArray& column, int64_t row,
                                std::string_view name) {
  KW_ASSIGN_OR_RETURN(auto uuid, optional_uuid_cell(column, row));
  if (!uuid) return fail(schema_mismatch("resolved snapshot " + std::string(name) + " is null"));
  return *uuid;
}

// The cell's UUIDs appended to `out`; returns how many there were.
Result<size_t> append_uuid_list_cell(const arrow::ListArray& column, int64_t row,
                                     std::vector<Uuid>& out) {
  // A null list counts as an empty one: nothing is appended and the count is 0. For the
  // superseded-by column this makes the assertion a leaf.
  if (column.IsNull(row)) return size_t{0};
  const auto values = column.values();
  if (values->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return fail(schema_mismatch("resolved snapshot UUID-list item type is invalid"));
  }
  const auto& items = static_cast<const arrow::FixedSizeBinaryArray&>(*values);
  // Offsets index the child array shared by all rows. With offsets 3 and 5 for a row, items 3 and
  // 4 are read and the returned count is 2.
  const int64_t first = column.value_offset(row);
  const int64_t last = column.value_offset(row + 1);
  for (int64_t i = first; i < last; ++i) {
    std::optional<Uuid> uuid;
    if (!items.IsNull(i) && items.byte_width() == 16) {
      uuid = Uuid::from_bytes({items.GetValue(i), 16});
    }
    // Unlike a null list, a null item inside a list is an error. Items before it have already been
    // appended to `out` by then, so a caller must not use `out` after a failure.
    if (!uuid) return fail(schema_mismatch("resolved snapshot UUID-list value is invalid"));
    out.push_back(*uuid);
  }
  return static_cast<size_t>(last - first);
}

Result<std::vector<Uuid>> uuid_list_cell(const arrow::ListArray& column, int64_t row) {
  std::vector<Uuid> out;
  KW_TRY(append_uuid_list_cell(column, row, out));
  return out;
}

// One assertion row, read without copies: its status is a view into the snapshot, its sources
// a range of one shared vector.
struct AssertionEntry {
  Uuid uuid;
  // Points into the snapshot's string buffer, so an entry must not outlive the batch it was read
  // from. Empty means the row has no status, which the statusless mode decides.
  std::optional<std::string_view> status;
  // Only the number of successors matters to the gates: 0 is a leaf, 1 is replaced, 2 or more is a
  // branch. The successor UUIDs themselves are not kept.
  size_t superseded_count = 0;
  // Half-open range into `assertion_sources`. Indexes stay right when that vector grows and
  // reallocates, which pointers or iterators would not.
  size_t sources_begin = 0;
  size_t sources_end = 0;
};

// Precondition: `sorted` is ascending under the UUID's own ordering. On unsorted input the binary
// search can miss an element that is present.
bool sorted_contains(const std::vector<Uuid>& sorted, const Uuid& uuid) {
  return std::binary_search(sorted.begin(), sorted.end(), uuid);
}

void sort_unique(std::vector<Uuid>& uuids) {
  std::sort(uuids.begin(), uuids.end());
  uuids.erase(std::unique(uuids.begin(), uuids.end()), uuids.end());
}

// One hypothesis group row. `members` may hold repeats, since they are collapsed into a set only
// when the verdicts are worked out, and `selected` need not be among them.
struct GroupEntry {
  std::vector<Uuid> members;
  std::optional<Uuid> selected;
  std::vector<Uuid> sources;
};


}  // namespace

// Unknown text gives an empty optional instead of a default mode, so a misspelt or differently
// cased word such as "Reject" cannot silently choose a policy.
std::optional<StatuslessMode> parse_statusless_mode(std::string_view text) {
  if (text == "reject") return StatuslessMode::kReject;
  if (text == "exclude") return StatuslessMode::kExclude;
  if (text == "include") return StatuslessMode::kInclude;
  return std::nullopt;
}

std::optional<SupersessionBranchMode> parse_supersession_branch_mode(std::string_view text) {
  if (text == "reject") return SupersessionBranchMode::kReject;
  if (text == "include_all_leaves") return SupersessionBranchMode::kIncludeAllLeaves;
  return std::nullopt;
}

std::optional<HypothesisSelectionMode> parse_hypothesis_selection_mode(std::string_view text) {
  if (text == "require_selected") return HypothesisSelectionMode::kRequireSelected;
  if (text == "exclude_unselected_group") return HypothesisSelectionMode::kExcludeUnselectedGroup;
  if (text == "include_all_current_members") {
    return HypothesisSelectionMode::kIncludeAllCurrentMembers;
  }
  return std::nullopt;
}

Result<BeliefPolicyBytes> belief_projection_policy_bytes(const BeliefStatusPolicy& policy) {
  std::vector<std::string_view> texts;
  for (const AssertionStatus status : policy.included_statuses) {
    texts.push_back(knowledge::assertion_status_name(status));
  }
  // Sorting makes the bytes, and so the fingerprint, independent of the order in which the caller
  // listed the statuses. It also brings repeats next to each other, which is what the duplicate
  // check relies on.
  std::sort(texts.begin(), texts.end());
  if (std::adjacent_find(texts.begin(), texts.end()) != texts.end()) {
    return fail(KwError::validation("belief projection status policy contains a duplicate"));
  }
  CanonicalWriter writer;
  // Adapts the writer's own result type to `Status`, so that `KW_TRY` can stop at the first failed
  // write and report it as a validation error.
  const auto step = [](CanonicalResult<void> st) -> Status {
    if (!st) return fail(KwError::validation(st.error().to_string()));
    return ok();
  };
  KW_TRY(step(writer.put_bytes(std::string_view("KWBP"))));
  KW_TRY(step(writer.put_u32(1)));
  // The count goes in front of the texts, so the end of the list is explicit and a status text
  // cannot be confused with the mode bytes after it.
  KW_TRY(step(writer.put_u32(static_cast<uint32_t>(texts.size()))));
  for (const auto text : texts) KW_TRY(step(writer.put_text(text)));
  // The modes are written as their enumerator numbers: statusless reject, exclude and include are
  // 0, 1 and 2. Reordering the enumerators or inserting one in the middle would change the bytes
  // and fingerprint of existing policies. The default modes give three zero bytes.
  KW_TRY(step(writer.put_u8(static_cast<uint8_t>(policy.statusless))));
  KW_TRY(step(writer.put_u8(static_cast<uint8_t>(policy.supersession_branches))));
  KW_TRY(step(writer.put_u8(static_cast<uint8_t>(policy.hypotheses))));
  BeliefPolicyBytes out;
  out.bytes = std::move(writer).take_payload();
  auto fingerprint =
      canonical_fingerprint(FingerprintDomain::kBeliefProjectionPolicy, 1, out.bytes);
  if (!fingerprint) return fail(KwError::validation(fingerprint.error().to_string()));
  out.fingerprint = *fingerprint;
  return out;
}

Result<Sha256Digest> snapshot_table_fingerprint(const arrow::RecordBatch& table,
                                                std::string_view column, bool keep_metadata) {
  if (table.num_rows() > 0) {
    auto values = table.GetColumnByName(std::string(column));
    // Type, width and the first row's nullness are all checked before 32 bytes are copied from row
    // 0, as the copy itself has no bounds check.
    if (!values || values->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryArray&>(*values).byte_width() != 32 ||
        values->IsNull(0)) {
      return fail(schema_mismatch("resolved snapshot fingerprint has invalid width"));
    }
    const auto& fingerprints = static_cast<const arrow::FixedSizeBinaryArray&>(*values);
    Sha256Digest first{};
    std::copy_n(fingerprints.GetValue(0), 32, first.begin());
    for (int64_t row = 1; row < table.num_rows(); ++row) {
      // The fingerprint describes the table as a whole, so each row must repeat it. A null or a
      // differing value in a later row means the rows do not belong to one result, and no value is
      // chosen between them.
      if (fingerprints.IsNull(row) ||
          !std::equal(first.begin(), first.end(), fingerprints.GetValue(row))) {
        return fail(schema_mismatch("resolved snapshot rows disagree on their content fingerprint"));
      }
    }
    return first;
  }
  // The `end() - 1` arithmetic below drops the fingerprint column and needs at least one column to
  // be valid.
  if (table.num_columns() == 0) {
    return fail(schema_mismatch("resolved snapshot has no fingerprint-bearing schema"));
  }
  // The producer's own recipe: the snapshot digests its content without metadata, the
  // valid-time result under its two policy entries.
  arrow::FieldVector fields(table.schema()->fields().begin(),
                            table.schema()->fields().end() - 1);
  auto schema = keep_metadata ? arrow::schema(std::move(fields), table.schema()->metadata())
                              : arrow::schema(std::move(fields));
  arrow::ArrayVector columns(table.columns().begin(), table.columns().end() - 1);
  auto content = arrow::RecordBatch::Make(schema, 0, std::move(columns));
  KW_TRY(arrow_status(content->Validate(), "resolved snapshot content is invalid"));
  auto digest = knowledge::canonical_table_digest(std::span(&content, 1));
  if (!digest) return fail(schema_mismatch(digest.error().to_string()));
  return *digest;
}

Result<BeliefResolution> apply_belief_policy(const arrow::RecordBatch& snapshot,
                                             const arrow::RecordBatch* valid_time,
                                             const BeliefStatusPolicy& policy,
                                             std::span<const BeliefGraphRef> graph_refs) {
  KW_ASSIGN_OR_RETURN(auto kind, string_column(snapshot, "entity_kind"));
  KW_ASSIGN_OR_RETURN(auto assertion_uuid, uuid_column(snapshot, "assertion_uuid"));
  KW_ASSIGN_OR_RETURN(auto status, string_column(snapshot, "status"));
  KW_ASSIGN_OR_RETURN(auto superseded_by, uuid_list_column(snapshot, "superseded_by_assertion_uuids"));
  KW_ASSIGN_OR_RETURN(auto members, uuid_list_column(snapshot, "current_member_assertion_uuids"));
  KW_ASSIGN_OR_RETURN(auto selected, uuid_column(snapshot, "selected_assertion_uuid"));
  KW_ASSIGN_OR_RETURN(auto sources, uuid_list_column(snapshot, "source_record_uuids"));
  // Checked here because `snapshot_table_fingerprint` looks the column up by name only when there
  // are rows. Without this an empty snapshot lacking the column would have some other last column
  // dropped from its digest.
  KW_TRY(uuid_column(snapshot, "snapshot_fingerprint"));
  BeliefResolution resolution;
  KW_ASSIGN_OR_RETURN(resolution.snapshot_fingerprint,
                      snapshot_table_fingerprint(snapshot, "snapshot_fingerprint", false));

  // Sorted vectors, not trees: a snapshot holds hundreds of thousands of assertions.
  std::vector<AssertionEntry> assertions;
  std::vector<Uuid> assertion_sources;
  std::vector<GroupEntry> groups;
  assertions.reserve(static_cast<size_t>(snapshot.num_rows()));
  // Reused for each row to avoid an allocation. Its contents are thrown away, since only the count
  // of successors is wanted.
  std::vector<Uuid> scratch;
  for (int64_t row = 0; row < snapshot.num_rows(); ++row) {
    // A null kind becomes an empty view, matches neither branch and ends in the unknown-kind
    // error, so no row is skipped silently.
    const std::string_view entity = kind->IsNull(row) ? std::string_view() : kind->GetView(row);
    if (entity == "hypothesis_group") {
      GroupEntry group;
      KW_ASSIGN_OR_RETURN(group.members, uuid_list_cell(*members, row));
      KW_ASSIGN_OR_RETURN(group.selected, optional_uuid_cell(*selected, row));
      KW_ASSIGN_OR_RETURN(group.sources, uuid_list_cell(*sources, row));
      groups.push_back(std::move(group));
    } else if (entity == "assertion") {
      AssertionEntry entry;
      KW_ASSIGN_OR_RETURN(entry.uuid, required_uuid_cell(*assertion_uuid, row, "assertion_uuid"));
      if (!status->IsNull(row)) entry.status = status->GetView(row);
      scratch.clear();
      KW_ASSIGN_OR_RETURN(entry.superseded_count,
                          append_uuid_list_cell(*superseded_by, row, scratch));
      entry.sources_begin = assertion_sources.size();
      KW_TRY(append_uuid_list_cell(*sources, row, assertion_sources));
      entry.sources_end = assertion_sources.size();
      assertions.push_back(entry);
    } else {
      return fail(schema_mismatch("unknown epistemic snapshot entity kind"));
    }
  }
  // By UUID; of two rows for one assertion the later one holds. The snapshot lists its
  // assertions in UUID order already, which then needs no sort.
  const auto by_uuid = [](const AssertionEntry& a, const AssertionEntry& b) {
    return a.uuid < b.uuid;
  };
  // The sort must be stable: rows with equal UUIDs have to keep their snapshot order for "the
  // later one holds" to be true in the pass below.
  if (!std::is_sorted(assertions.begin(), assertions.end(), by_uuid)) {
    std::stable_sort(assertions.begin(), assertions.end(), by_uuid);
  }
  {
    size_t kept = 0;
    // Compacts in place, skipping an entry when the next one has the same UUID. For rows A1, A2,
    // B, index 0 is skipped, A2 moves to slot 0 and B to slot 1, and `kept` ends at 2.
    for (size_t i = 0; i < assertions.size(); ++i) {
      if (i + 1 < assertions.size() && assertions[i + 1].uuid == assertions[i].uuid) continue;
      assertions[kept++] = assertions[i];
    }
    assertions.resize(kept);
  }

  // (assertion, is_valid) by assertion; of two rows for one assertion the later one holds.
  std::vector<std::pair<Uuid, bool>> valid;
  if (valid_time != nullptr) {
    KW_ASSIGN_OR_RETURN(auto uuids, uuid_column(*valid_time, "assertion_uuid"));
    auto is_valid = valid_time->GetColumnByName("is_valid");
    if (!is_valid || is_valid->type_id() != arrow::Type::BOOL) {
      return fail(schema_mismatch("valid-time is_valid column is absent"));
    }
    KW_TRY(uuid_column(*valid_time, "result_fingerprint"));
    KW_ASSIGN_OR_RETURN(resolution.valid_time_fingerprint,
                        snapshot_table_fingerprint(*valid_time, "result_fingerprint", true));
    const auto& flags = static_cast<const arrow::BooleanArray&>(*is_valid);
    for (int64_t row = 0; row < valid_time->num_rows(); ++row) {
      // A null flag says nothing, so the row is ignored and an earlier row for the same assertion
      // keeps its effect. An assertion with only null flags has no entry and counts as not valid.
      if (flags.IsNull(row)) continue;
      KW_ASSIGN_OR_RETURN(const Uuid uuid, required_uuid_cell(*uuids, row, "assertion_uuid"));
      valid.emplace_back(uuid, flags.Value(row));
    }
    std::stable_sort(valid.begin(), valid.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  const auto valid_at = [&](const Uuid& uuid) {
    // `upper_bound` lands just past the last entry for the UUID, so the one before it is the later
    // row. With (A,true), (A,false), (B,true), looking up A gives index 2, and entry 1 answers
    // false. A UUID without an entry also answers false.
    auto it = std::upper_bound(valid.begin(), valid.end(), uuid,
                               [](const Uuid& u, const auto& entry) { return u < entry.first; });
    return it != valid.begin() && std::prev(it)->first == uuid && std::prev(it)->second;
  };

  // Statuses are compared as texts, the form the snapshot holds. A text that names none of the
  // included statuses is therefore excluded without an error.
  std::set<std::string_view> included;
  for (const auto s : policy.included_statuses) included.insert(knowledge::assertion_status_name(s));
  std::vector<Uuid> source_set;
  std::vector<Uuid> beliefs;  // ascending, as the assertions are
  for (const AssertionEntry& entry : assertions) {
    // Sources are gathered before any gate runs, so an assertion the policy turns away still
    // counts among the records the decision was based on.
    source_set.insert(source_set.end(), assertion_sources.begin() + entry.sources_begin,
                      assertion_sources.begin() + entry.sources_end);
    bool excluded = false;
    if (entry.status) {
      excluded = !included.contains(*entry.status);
    } else if (policy.statusless == StatuslessMode::kExclude) {
      excluded = true;
    } else if (policy.statusless == StatuslessMode::kReject) {
      // Under the reject mode one statusless assertion fails the whole resolution, even if it is
      // superseded and would have been dropped further down.
      return fail(ambiguous("statusless assertion requires explicit include or exclude policy"));
    }
    // This comes before the `excluded` test on purpose of order: an assertion with two successors
    // fails the call under the reject mode even when its status already excludes it. Moving the
    // `continue` above this check would change which snapshots are refused.
    if (entry.superseded_count >= 2 &&
        policy.supersession_branches == SupersessionBranchMode::kReject) {
      return fail(ambiguous("supersession branch requires include_all_leaves policy"));
    }
    // Only leaves can be beliefs, whatever the branch mode. If A is superseded by B and C, A has
    // count 2 and is dropped under `kIncludeAllLeaves`, while B and C, with count 0, are judged on
    // their own rows.
    if (excluded || entry.superseded_count != 0) continue;
    if (valid_time != nullptr && !valid_at(entry.uuid)) continue;
    beliefs.push_back(entry.uuid);
  }

  // For each assertion that is a current member of some group, whether the groups let it stay.
  // Assertions in no group get no entry and are left alone by the filter below.
  std::map<Uuid, bool> verdicts;
  for (const auto& group : groups) {
    source_set.insert(source_set.end(), group.sources.begin(), group.sources.end());
    const std::set<Uuid> current(group.members.begin(), group.members.end());
    std::set<Uuid> allowed;
    switch (policy.hypotheses) {
      case HypothesisSelectionMode::kRequireSelected:
        // A group without current members restricts nothing, so it is not required to have a
        // selection either.
        if (current.empty()) break;
        if (!group.selected) {
          return fail(ambiguous("hypothesis group has no current selected assertion"));
        }
        if (!current.contains(*group.selected)) {
          return fail(ambiguous("hypothesis selection is not a current group member"));
        }
        allowed.insert(*group.selected);
        break;
      case HypothesisSelectionMode::kExcludeUnselectedGroup:
        // Without a selection `allowed` stays empty, and each current member gets a false verdict,
        // which removes the whole group. A selection outside the current members has the same
        // effect here, where the mode above reports an error.
        if (group.selected) allowed.insert(*group.selected);
        break;
      case HypothesisSelectionMode::kIncludeAllCurrentMembers:
        allowed = current;
        break;
    }
    for (const Uuid& member : current) {
      const bool verdict = allowed.contains(member);
      // `emplace` leaves an existing verdict untouched, so `it->second` is what an earlier group
      // decided. If group 1 selects X and group 2 holds X but selects Y, the verdicts true and
      // false clash and the call fails instead of depending on group order.
      const auto [it, inserted] = verdicts.emplace(member, verdict);
      if (!inserted && it->second != verdict) {
        return fail(ambiguous("assertion has contradictory selections across hypothesis groups"));
      }
    }
  }
  if (!verdicts.empty()) {
    // Groups can only take beliefs away: a true verdict does not bring back an assertion that an
    // earlier gate dropped. The erase keeps the remaining order, which the binary search over
    // `beliefs` below needs.
    std::erase_if(beliefs, [&](const Uuid& uuid) {
      const auto found = verdicts.find(uuid);
      return found != verdicts.end() && !found->second;
    });
  }

  std::vector<Uuid> nodes;
  std::vector<Uuid> edges;
  for (const auto& ref : graph_refs) {
    if (!sorted_contains(beliefs, ref.assertion_uuid)) continue;
    (ref.kind == knowledge::GraphRefKind::kNode ? nodes : edges).push_back(ref.graph_uuid);
  }
  // Several beliefs may cite the same source, node or edge. Sorting and removing repeats gives
  // each UUID once, in the ascending order that the selection sets are later filled in.
  sort_unique(source_set);
  sort_unique(nodes);
  sort_unique(edges);
  resolution.source_record_uuids = std::move(source_set);
  resolution.node_uuids = std::move(nodes);
  resolution.edge_uuids = std::move(edges);
  return resolution;
}

Result<std::shared_ptr<const ResolvedBeliefProjection>> resolve_belief_projection(
    const KnotWright& engine, const BeliefProjectionPolicy& policy) {
  KW_ASSIGN_OR_RETURN(auto slot, acquire_read_slot(engine.write_coordinator));
  KW_ASSIGN_OR_RETURN(auto generation, engine.resolve_read_generation());
  KW_TRY(storage::require_capability(generation, "epistemic", 1));
  {
    KW_ASSIGN_OR_RETURN(auto uuid, engine.lock_generation_uuid());
    // The engine's cached generation must be the one just resolved from the project, because the
    // graph is later copied from the engine's own workspace. The inner block lets go of the lock
    // before the long reads begin.
    if (*uuid != generation.generation_uuid) {
      return fail(KwError::project(ProjectErrorCode::kIdempotencyConflict,
                                   "project generation changed before belief resolution"));
    }
  }
  KW_ASSIGN_OR_RETURN(auto policy_bytes, belief_projection_policy_bytes(policy.status));
  // Both reads come from the one generation resolved above.
  KW_ASSIGN_OR_RETURN(auto snapshot, epistemic_snapshot_at(generation, policy.transaction_cutoff));
  // Stays null when the policy names no valid time. `apply_belief_policy` then skips that gate
  // altogether, which differs from an empty table, under which no assertion would be valid.
  std::shared_ptr<arrow::RecordBatch> valid_time;
  if (policy.valid_time) {
    KW_ASSIGN_OR_RETURN(valid_time,
                        valid_time_at(generation, policy.transaction_cutoff, *policy.valid_time));
  }
  KW_ASSIGN_OR_RETURN(auto assertions, knowledge::load_assertion_participants(generation));
  std::vector<BeliefGraphRef> refs;
  refs.reserve(assertions.graph_refs.size());
  for (const auto& r : assertions.graph_refs) {
    refs.push_back({r.assertion_uuid, r.graph_uuid, r.graph_kind});
  }
  KW_ASSIGN_OR_RETURN(auto resolution,
                      apply_belief_policy(*snapshot, valid_time.get(), policy.status, refs));

  // Opened without a project path. The result is a fresh engine whose workspace is filled by
  // `project_graph` below, so the source workspace is only read from.
  KW_ASSIGN_OR_RETURN(auto projected, KnotWright::open(std::nullopt, WriteOptions{}));
  storage::GraphSelection selection;
  // Both lists are ascending: each insertion goes at the end.
  for (const auto& u : resolution.node_uuids) {
    selection.node_uuids.insert(selection.node_uuids.end(), u.bytes());
  }
  for (const auto& u : resolution.edge_uuids) {
    selection.edge_uuids.insert(selection.edge_uuids.end(), u.bytes());
  }
  KW_ASSIGN_OR_RETURN(auto graph, storage::project_graph(engine.graph_workspace_path,
                                                         projected.graph_workspace_path,
                                                         selection));
  // Has to be set before the adjacency is built further down, as that reads the ontology mode from
  // it.
  projected.live_ontology = engine.live_ontology;
  {
    KW_ASSIGN_OR_RETURN(auto catalog, engine.lock_runtime_catalog());
    // A cell of its own, filled with a copy of the catalog taken under the source engine's lock.
    // Names interned later in the source engine do not show up in the projection.
    projected.runtime_catalog = std::make_shared<RuntimeCatalogCell>();
    projected.runtime_catalog->shared->catalog = *catalog;
  }
  // Planning state over the projected files, never the empty graph it was opened on.
  projected.adjacency = std::make_shared<EngineAdjacency>(projected.graph_workspace_path,
                                                         projected.live_ontology.mode);

  // The reads above take time and come from both the project and the workspace. If another
  // generation has become current meanwhile, the pieces may not match, so the result is discarded
  // and the caller gets a conflict it can retry.
  KW_ASSIGN_OR_RETURN(auto again, engine.resolve_read_generation());
  if (again.generation_uuid != generation.generation_uuid) {
    return fail(KwError::project(ProjectErrorCode::kIdempotencyConflict,
                                 "project generation changed during belief resolution"));
  }
  auto resolved = std::make_shared<ResolvedBeliefProjection>();
  resolved->valid_time = policy.valid_time;
  resolved->policy_bytes = std::move(policy_bytes.bytes);
  resolved->source_record_uuids = std::move(resolution.source_record_uuids);
  resolved->engine = std::make_shared<const KnotWright>(std::move(projected));
  resolved->source_generation_uuid = generation.generation_uuid;
  resolved->transaction_cutoff = policy.transaction_cutoff;
  resolved->policy_fingerprint = policy_bytes.fingerprint;
  resolved->snapshot_fingerprint = resolution.snapshot_fingerprint;
  resolved->graph_content_fingerprint = graph.fingerprint;
  resolved->valid_time_fingerprint = resolution.valid_time_fingerprint;
  return std::shared_ptr<const ResolvedBeliefProjection>(std::move(resolved));
}

}  // namespace kw::api
