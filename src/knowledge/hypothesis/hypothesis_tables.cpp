/*
 * Converts hypothesis groups, membership events and selection events to and from Arrow record
 * batches, and describes their three tables to the knowledge store. One registered schema per
 * table drives both directions: decoding walks its fields in order to find the columns, and
 * encoding hands its builders over in that same order. Decoding first resolves and type-checks a
 * batch's columns, then copies rows into plain records, and finally passes all three lists to the
 * replay, which applies the rules that span rows and tables. Encoding writes records as given,
 * neither sorting nor validating them, and reports Arrow failures as one general error.
 */
#include "knowledge/hypothesis/hypothesis_tables.h"

#include <arrow/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "contract/reserve_more.h"
#include "knowledge/batch_decode.h"
#include "knowledge/record_room.h"
#include "knowledge/record_contract.h"

namespace kw::knowledge {

namespace {

// Goes unchanged into the spec of all three tables through hypothesis_spec.
constexpr uint64_t kPerTableNumber = 779;
constexpr std::string_view kColumnMismatch = "column type mismatch";

// Registered on the first call and kept for the life of the program, so references to the schema
// and fingerprint stay valid. The field order in this text has to agree with group_columns and
// with the builder array in encode_hypothesis_groups; adding or moving a field means changing all
// three.
const RegisteredFamily& group_family() {
  static const RegisteredFamily family = register_family(
      "hypothesis_group/1|group_uuid:fixed[16]:required|question_key:utf8:required|provenance_"
      "uuid:fixed[16]:required|recorded_at:timestamp_us_utc:required|contract_version:u32:"
      "required",
      "hypothesis-group");
  return family;
}

// The action is stored as text, not as the enum's number, so reordering MembershipAction leaves
// stored rows readable, while changing a name returned by membership_action_name does not.
const RegisteredFamily& membership_family() {
  static const RegisteredFamily family = register_family(
      "hypothesis_membership/1|membership_event_uuid:fixed[16]:required|operation_uuid:fixed[16]"
      ":required|group_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|action:utf8:"
      "required|reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|recorded_"
      "at:timestamp_us_utc:required|contract_version:u32:required",
      "hypothesis-membership");
  return family;
}

// selected_assertion_uuid is the one nullable field in the three tables: a null there is a
// meaningful value, an event that clears the selection.
const RegisteredFamily& selection_family() {
  static const RegisteredFamily family = register_family(
      "hypothesis_selection/1|selection_event_uuid:fixed[16]:required|operation_uuid:fixed[16]:"
      "required|group_uuid:fixed[16]:required|selected_assertion_uuid:fixed[16]:nullable|"
      "reasoning_uuid:fixed[16]:required|provenance_uuid:fixed[16]:required|recorded_at:"
      "timestamp_us_utc:required|contract_version:u32:required",
      "hypothesis-selection");
  return family;
}

// Holds what the three table specs have in common. The pair of recorded_at and the identity column
// repeats the canonical list order of HypothesisRecords, so the two should change together.
KnowledgeTableSpec hypothesis_spec(std::string_view table, const RegisteredFamily& family,
                                   std::vector<std::pair<std::string_view, uint32_t>> registries,
                                   std::string_view identity) {
  return make_table_spec({"epistemic", table, family.schema, family.fingerprint,
                          std::move(registries), {"recorded_at", identity}, {identity}, identity,
                          kPerTableNumber, FingerprintDomain::kSchema});
}

// The Arrow status text is dropped, so callers see the same error whichever column or step failed.
KnowledgeError construction_failed() {
  return KnowledgeError::invalid_field("hypothesis", "Arrow batch construction failed");
}

// ---- Decoding -------------------------------------------------------------------------------

using Fsb = arrow::FixedSizeBinaryArray;

// The null test has to come before the bytes are read: a null slot in a fixed-size binary array
// still occupies 16 bytes, and without the test their content would pass for a UUID. A nullable
// column must therefore be tested by the caller first, as decode_selection does.
KnowledgeResult<Uuid> read_uuid(const Fsb& column, int64_t row, std::string_view name) {
  if (column.IsNull(row)) {
    return knowledge_fail(KnowledgeError::invalid_field(name, "unexpected null UUID"));
  }
  return read_uuid_bytes(column, row, name);
}

// The columns of one batch, each looked up by name in schema order and checked for its type.
class Columns final {
 public:
  // Only references are kept, so the batch and the schema must outlive this object. The schemas
  // used here are registered statics; the batch belongs to the caller.
  Columns(const arrow::RecordBatch& batch, const arrow::Schema& schema)
      : batch_(batch), schema_(schema) {}

  // Each call consumes one schema field, so callers must make one call per field, in schema order,
  // with the array type of that field. On the group schema the first call looks up group_uuid and
  // the second question_key.
  template <typename ArrayType>
  KnowledgeResult<const ArrayType*> next() {
    return typed_column<ArrayType>(batch_, *schema_.field(next_++), kColumnMismatch);
  }

 private:
  const arrow::RecordBatch& batch_;
  const arrow::Schema& schema_;
  // Index of the field the next call looks up. It is never reset, so each batch needs its own
  // Columns.
  int next_ = 0;
};

// The typed columns of one batch of each table, checked before any of its rows is read.
struct GroupColumns {
  // These pointers own nothing and are usable only while the batch they were taken from is alive.
  const Fsb* group_uuid;
  const arrow::StringArray* question_key;
  const Fsb* provenance_uuid;
  const arrow::TimestampArray* recorded_at;
  const arrow::UInt32Array* contract_version;
};

// Compares the whole schema before any single column, so a batch of another shape is reported
// under the schema label and not as a missing or mistyped column.
KnowledgeResult<GroupColumns> group_columns(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *hypothesis_group_schema();
  if (auto st = check_batch_schema(*batch.schema(), schema, "hypothesis_group.schema"); !st) {
    return knowledge_fail(st.error());
  }
  Columns columns(batch, schema);
  // The pointers start uninitialized; the struct is returned only once all five lookups have
  // succeeded.
  GroupColumns c;
  KW_ASSIGN_OR_RETURN(c.group_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.question_key, columns.next<arrow::StringArray>());
  KW_ASSIGN_OR_RETURN(c.provenance_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.recorded_at, columns.next<arrow::TimestampArray>());
  KW_ASSIGN_OR_RETURN(c.contract_version, columns.next<arrow::UInt32Array>());
  return c;
}

// Copies one row without judging it. The question key's form and the contract version are checked
// later by replay_hypothesis_events.
KnowledgeResult<void> decode_group(const GroupColumns& c, int64_t row, HypothesisGroup& g) {
  KW_ASSIGN_OR_RETURN(g.group_uuid, read_uuid(*c.group_uuid, row, "group_uuid"));
  // GetView points into the Arrow buffer, so the text is copied to let the record outlive its
  // batch.
  g.question_key = std::string(c.question_key->GetView(row));
  KW_ASSIGN_OR_RETURN(g.provenance_uuid, read_uuid(*c.provenance_uuid, row, "provenance_uuid"));
  // The column's unit is already UTC microseconds, the unit of the record field, so the raw value
  // needs no conversion.
  g.recorded_at = c.recorded_at->Value(row);
  g.contract_version = c.contract_version->Value(row);
  return {};
}

struct MembershipColumns {
  const Fsb* event_uuid;
  const Fsb* operation_uuid;
  const Fsb* group_uuid;
  const Fsb* assertion_uuid;
  const arrow::StringArray* action;
  const Fsb* reasoning_uuid;
  const Fsb* provenance_uuid;
  const arrow::TimestampArray* recorded_at;
  const arrow::UInt32Array* contract_version;
};

KnowledgeResult<MembershipColumns> membership_columns(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *hypothesis_membership_schema();
  if (auto st = check_batch_schema(*batch.schema(), schema, "hypothesis_membership.schema"); !st) {
    return knowledge_fail(st.error());
  }
  Columns columns(batch, schema);
  MembershipColumns c;
  // The first four fields are all UUIDs, so the type check cannot tell them apart. Exchanging the
  // lines for operation_uuid and group_uuid would compile and decode without a type error, but
  // with the two columns swapped.
  KW_ASSIGN_OR_RETURN(c.event_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.operation_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.group_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.assertion_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.action, columns.next<arrow::StringArray>());
  KW_ASSIGN_OR_RETURN(c.reasoning_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.provenance_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.recorded_at, columns.next<arrow::TimestampArray>());
  KW_ASSIGN_OR_RETURN(c.contract_version, columns.next<arrow::UInt32Array>());
  return c;
}

// Fields are read in schema order, so a row with several bad values reports the first of them.
KnowledgeResult<void> decode_membership(const MembershipColumns& c, int64_t row,
                                        HypothesisMembershipEvent& e) {
  KW_ASSIGN_OR_RETURN(e.membership_event_uuid,
                      read_uuid(*c.event_uuid, row, "membership_event_uuid"));
  KW_ASSIGN_OR_RETURN(e.operation_uuid, read_uuid(*c.operation_uuid, row, "operation_uuid"));
  KW_ASSIGN_OR_RETURN(e.group_uuid, read_uuid(*c.group_uuid, row, "group_uuid"));
  KW_ASSIGN_OR_RETURN(e.assertion_uuid, read_uuid(*c.assertion_uuid, row, "assertion_uuid"));
  const auto parsed = parse_membership_action(c.action->GetView(row));
  // An unknown text has to fail here: the action field defaults to kAdded, so skipping the row's
  // action would turn it into an addition. Matching is exact, so "Added" is refused as well.
  if (!parsed) {
    return knowledge_fail(
        KnowledgeError::invalid_field("hypothesis_membership.action", "unknown registry value"));
  }
  e.action = *parsed;
  KW_ASSIGN_OR_RETURN(e.reasoning_uuid, read_uuid(*c.reasoning_uuid, row, "reasoning_uuid"));
  KW_ASSIGN_OR_RETURN(e.provenance_uuid, read_uuid(*c.provenance_uuid, row, "provenance_uuid"));
  e.recorded_at = c.recorded_at->Value(row);
  e.contract_version = c.contract_version->Value(row);
  return {};
}

struct SelectionColumns {
  const Fsb* event_uuid;
  const Fsb* operation_uuid;
  const Fsb* group_uuid;
  const Fsb* selected_assertion_uuid;
  const Fsb* reasoning_uuid;
  const Fsb* provenance_uuid;
  const arrow::TimestampArray* recorded_at;
  const arrow::UInt32Array* contract_version;
};

KnowledgeResult<SelectionColumns> selection_columns(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *hypothesis_selection_schema();
  if (auto st = check_batch_schema(*batch.schema(), schema, "hypothesis_selection.schema"); !st) {
    return knowledge_fail(st.error());
  }
  Columns columns(batch, schema);
  SelectionColumns c;
  // As with memberships, the leading UUID columns share one type and are told apart only by the
  // order of these calls.
  KW_ASSIGN_OR_RETURN(c.event_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.operation_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.group_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.selected_assertion_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.reasoning_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.provenance_uuid, columns.next<Fsb>());
  KW_ASSIGN_OR_RETURN(c.recorded_at, columns.next<arrow::TimestampArray>());
  KW_ASSIGN_OR_RETURN(c.contract_version, columns.next<arrow::UInt32Array>());
  return c;
}

// Expects a freshly constructed event, because a null selected assertion leaves that field
// untouched.
KnowledgeResult<void> decode_selection(const SelectionColumns& c, int64_t row,
                                       HypothesisSelectionEvent& e) {
  KW_ASSIGN_OR_RETURN(e.selection_event_uuid,
                      read_uuid(*c.event_uuid, row, "selection_event_uuid"));
  KW_ASSIGN_OR_RETURN(e.operation_uuid, read_uuid(*c.operation_uuid, row, "operation_uuid"));
  KW_ASSIGN_OR_RETURN(e.group_uuid, read_uuid(*c.group_uuid, row, "group_uuid"));
  // Null is legal in this column, so it is tested before read_uuid, which would reject it.
  // Skipping the assignment keeps the optional empty, meaning the selection is cleared.
  if (!c.selected_assertion_uuid->IsNull(row)) {
    KW_ASSIGN_OR_RETURN(e.selected_assertion_uuid,
                        read_uuid(*c.selected_assertion_uuid, row, "selected_assertion_uuid"));
  }
  KW_ASSIGN_OR_RETURN(e.reasoning_uuid, read_uuid(*c.reasoning_uuid, row, "reasoning_uuid"));
  KW_ASSIGN_OR_RETURN(e.provenance_uuid, read_uuid(*c.provenance_uuid, row, "provenance_uuid"));
  e.recorded_at = c.recorded_at->Value(row);
  e.contract_version = c.contract_version->Value(row);
  return {};
}

// ---- Encoding -------------------------------------------------------------------------------

// The UUID builders of one table, reserved for `rows` values each.
std::vector<arrow::FixedSizeBinaryBuilder> uuid_builders(size_t count, int64_t rows,
                                                         arrow::Status& st) {
  std::vector<arrow::FixedSizeBinaryBuilder> builders;
  builders.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    builders.emplace_back(arrow::fixed_size_binary(16), arrow::default_memory_pool());
    // The first failure is kept in st and stops further reservations, but the loop still creates
    // every builder, so callers can index all of them before they look at st.
    if (st.ok()) st = builders.back().Reserve(rows);
  }
  return builders;
}

// Append takes a bare pointer and reads the builder's full width from it, 16 bytes here, so the
// UUID's byte array must be that long.
arrow::Status append_uuid(arrow::FixedSizeBinaryBuilder& builder, const Uuid& uuid) {
  return builder.Append(uuid.bytes().data());
}

// The builders must be listed in schema field order and hold `rows` values each.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> finish(
    const std::shared_ptr<arrow::Schema>& schema, std::span<arrow::ArrayBuilder* const> builders,
    int64_t rows) {
  auto batch = assemble_batch(schema, builders, rows);
  if (!batch) return knowledge_fail(construction_failed());
  return batch;
}

}  // namespace

// The accessors return references into the registered families, and the first use of any of them
// for a table registers that family.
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

// Both event tables name hypothesis_state_policy, since their rows are replayed together; only
// memberships also name membership_action, the registry of their action column.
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

// Rows keep the order of the span, so a caller that wants canonical order must pass sorted
// records. An empty span skips the append loop and still goes through finish with zero rows.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_hypothesis_groups(
    std::span<const HypothesisGroup> groups) {
  auto* pool = arrow::default_memory_pool();
  const auto n = static_cast<int64_t>(groups.size());
  // Counts bytes, not characters, so the text buffer can be reserved in one go: keys of 5 and 12
  // bytes reserve 17.
  int64_t key_bytes = 0;
  for (const auto& g : groups) key_bytes += static_cast<int64_t>(g.question_key.size());
  arrow::Status st;
  auto uuids = uuid_builders(2, n, st);  // group_uuid, provenance_uuid
  arrow::StringBuilder question_key(pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  // From here on each step runs only while st is ok, so the first failure survives to the single
  // check after the loop.
  if (st.ok()) st = question_key.Reserve(n);
  if (st.ok()) st = question_key.ReserveData(key_bytes);
  if (st.ok()) st = recorded_at.Reserve(n);
  if (st.ok()) st = contract.Reserve(n);
  for (const auto& g : groups) {
    if (!st.ok()) break;
    st = append_uuid(uuids[0], g.group_uuid);
    if (st.ok()) st = question_key.Append(g.question_key);
    if (st.ok()) st = append_uuid(uuids[1], g.provenance_uuid);
    if (st.ok()) st = recorded_at.Append(g.recorded_at);
    if (st.ok()) st = contract.Append(g.contract_version);
  }
  if (!st.ok()) return knowledge_fail(construction_failed());
  // Schema order, not builder order: provenance_uuid is the second UUID builder but the third
  // column, after question_key.
  arrow::ArrayBuilder* const builders[] = {&uuids[0], &question_key, &uuids[1], &recorded_at,
                                           &contract};
  return finish(hypothesis_group_schema(), builders, n);
}

KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_hypothesis_memberships(
    std::span<const HypothesisMembershipEvent> memberships) {
  auto* pool = arrow::default_memory_pool();
  const auto n = static_cast<int64_t>(memberships.size());
  arrow::Status st;
  // membership_event_uuid, operation_uuid, group_uuid, assertion_uuid, reasoning_uuid,
  // provenance_uuid
  auto uuids = uuid_builders(6, n, st);
  arrow::StringBuilder action(pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  if (st.ok()) st = action.Reserve(n);
  // "removed" is the longer of the two action names, so 7 bytes per row is an upper bound. Three
  // rows reserve 21 bytes, enough for one "removed" and two "added", which take 17.
  if (st.ok())
    st = action.ReserveData(n * static_cast<int64_t>(std::string_view("removed").size()));
  if (st.ok()) st = recorded_at.Reserve(n);
  if (st.ok()) st = contract.Reserve(n);
  for (const auto& e : memberships) {
    if (!st.ok()) break;
    st = append_uuid(uuids[0], e.membership_event_uuid);
    if (st.ok()) st = append_uuid(uuids[1], e.operation_uuid);
    if (st.ok()) st = append_uuid(uuids[2], e.group_uuid);
    if (st.ok()) st = append_uuid(uuids[3], e.assertion_uuid);
    // Writes the same text that parse_membership_action must accept when the row is decoded.
    if (st.ok()) st = action.Append(membership_action_name(e.action));
    if (st.ok()) st = append_uuid(uuids[4], e.reasoning_uuid);
    if (st.ok()) st = append_uuid(uuids[5], e.provenance_uuid);
    if (st.ok()) st = recorded_at.Append(e.recorded_at);
    if (st.ok()) st = contract.Append(e.contract_version);
  }
  if (!st.ok()) return knowledge_fail(construction_failed());
  // The action column sits fifth, between assertion_uuid and reasoning_uuid, so the UUID builders
  // are split around it.
  arrow::ArrayBuilder* const builders[] = {&uuids[0], &uuids[1], &uuids[2],    &uuids[3], &action,
                                           &uuids[4], &uuids[5], &recorded_at, &contract};
  return finish(hypothesis_membership_schema(), builders, n);
}

// Differs from the membership encoder in having no action column and in a UUID column that may
// hold nulls.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_hypothesis_selections(
    std::span<const HypothesisSelectionEvent> selections) {
  auto* pool = arrow::default_memory_pool();
  const auto n = static_cast<int64_t>(selections.size());
  arrow::Status st;
  // selection_event_uuid, operation_uuid, group_uuid, selected_assertion_uuid, reasoning_uuid,
  // provenance_uuid
  auto uuids = uuid_builders(6, n, st);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  if (st.ok()) st = recorded_at.Reserve(n);
  if (st.ok()) st = contract.Reserve(n);
  for (const auto& e : selections) {
    if (!st.ok()) break;
    st = append_uuid(uuids[0], e.selection_event_uuid);
    if (st.ok()) st = append_uuid(uuids[1], e.operation_uuid);
    if (st.ok()) st = append_uuid(uuids[2], e.group_uuid);
    if (st.ok()) {
      // A cleared selection still takes a slot. Leaving it out would make this column shorter than
      // the others and shift later selections onto the wrong events.
      st = e.selected_assertion_uuid ? append_uuid(uuids[3], *e.selected_assertion_uuid)
                                     : uuids[3].AppendNull();
    }
    if (st.ok()) st = append_uuid(uuids[4], e.reasoning_uuid);
    if (st.ok()) st = append_uuid(uuids[5], e.provenance_uuid);
    if (st.ok()) st = recorded_at.Append(e.recorded_at);
    if (st.ok()) st = contract.Append(e.contract_version);
  }
  if (!st.ok()) return knowledge_fail(construction_failed());
  arrow::ArrayBuilder* const builders[] = {&uuids[0], &uuids[1], &uuids[2],    &uuids[3],
                                           &uuids[4], &uuids[5], &recorded_at, &contract};
  return finish(hypothesis_selection_schema(), builders, n);
}

// Tables are decoded in the order groups, memberships, selections, and the first error ends the
// call, so a bad group batch hides a bad selection batch. The lists are local, so a failure hands
// back no partial result.
KnowledgeResult<HypothesisRecords> decode_hypothesis_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> group_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> membership_batches,
    std::span<const std::shared_ptr<arrow::RecordBatch>> selection_batches) {
  std::vector<HypothesisGroup> groups;
  std::vector<HypothesisMembershipEvent> memberships;
  std::vector<HypothesisSelectionEvent> selections;
  if (auto st = decode_batches(group_batches, groups, group_columns, decode_group); !st) {
    return knowledge_fail(st.error());
  }
  if (auto st = decode_batches(membership_batches, memberships, membership_columns,
                             decode_membership);
      !st) {
    return knowledge_fail(st.error());
  }
  if (auto st = decode_batches(selection_batches, selections, selection_columns, decode_selection);
      !st) {
    return knowledge_fail(st.error());
  }
  // The replay has to come last because it needs all three lists at once: events refer to groups,
  // and a selection must name a current member. It also sorts the lists, so the order of batches
  // and rows carries no meaning here.
  return replay_hypothesis_events(std::move(groups), std::move(memberships), std::move(selections));
}

}  // namespace kw::knowledge
