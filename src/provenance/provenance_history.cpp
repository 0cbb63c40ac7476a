/*
 * Selects lineage rows for a history query and turns a page of them into an Arrow record batch.
 * The filter judges one lineage row at a time, and the page function joins each row it is given
 * with its event through the event index while filling twelve column builders side by side. The
 * column order is stated in the schema and again in the list of builders, and the two have to
 * match. The index holds plain pointers, so the events must outlive both calls.
 */
#include "provenance/provenance_history.h"

#include <arrow/api.h>

#include <vector>

namespace kw::provenance {

namespace {

// Lets KW_TRY return on an Arrow failure; a failure passed through here becomes an execution
// error.
Status arrow_ok(const arrow::Status& status) {
  if (!status.ok()) return fail(KwError::execution(status.message()));
  return ok();
}

// Sixteen bytes is the binary width of a UUID. The builders append from a bare pointer, so this
// width decides how many bytes they read.
std::shared_ptr<arrow::DataType> uuid_type() { return arrow::fixed_size_binary(16); }

}  // namespace

bool provenance_history_filter(const std::optional<Uuid>& subject_uuid,
                               const std::optional<Uuid>& operation_uuid, const EventIndex& events,
                               const LineageRecord& record) {
  if (subject_uuid && *subject_uuid != record.subject_uuid) return false;
  // Without an operation filter a row passes even if its event is not indexed; such a row then
  // makes provenance_history_page fail.
  if (!operation_uuid) return true;
  const auto found = events.find(record.provenance_uuid);
  return found != events.end() && found->second->operation_uuid == *operation_uuid;
}

const std::shared_ptr<arrow::Schema>& provenance_history_schema() {
  // Built on the first call and shared afterwards; C++ guards the initialisation of a local static
  // against concurrent first calls. The last argument of a field is its nullability, and only
  // actor_uuid may be null.
  static const auto schema = arrow::schema({
      arrow::field("provenance_uuid", uuid_type(), false),
      arrow::field("operation_uuid", uuid_type(), false),
      arrow::field("event_kind", arrow::utf8(), false),
      arrow::field("actor_uuid", uuid_type(), true),
      arrow::field("recorded_at", arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"), false),
      arrow::field("contract_version", arrow::uint32(), false),
      arrow::field("lineage_uuid", uuid_type(), false),
      arrow::field("subject_uuid", uuid_type(), false),
      arrow::field("subject_kind", arrow::utf8(), false),
      arrow::field("role", arrow::utf8(), false),
      arrow::field("ordinal", arrow::uint32(), false),
      arrow::field("lineage_contract_version", arrow::uint32(), false),
  });
  return schema;
}

Result<std::shared_ptr<arrow::RecordBatch>> provenance_history_page(
    const EventIndex& events, std::span<const LineageRecord* const> rows,
    const std::optional<std::string>& next_page_token) {
  // One builder for each column. Every row appends exactly once to each of them, which keeps the
  // columns equally long.
  arrow::FixedSizeBinaryBuilder provenance(uuid_type());
  arrow::FixedSizeBinaryBuilder operation(uuid_type());
  arrow::StringBuilder kind;
  arrow::FixedSizeBinaryBuilder actor(uuid_type());
  // The unit and time zone have to equal those of the recorded_at field in the schema, since
  // values are appended as bare integers.
  arrow::TimestampBuilder recorded(arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"),
                                   arrow::default_memory_pool());
  arrow::UInt32Builder version;
  arrow::FixedSizeBinaryBuilder lineage(uuid_type());
  arrow::FixedSizeBinaryBuilder subject(uuid_type());
  arrow::StringBuilder subject_kind;
  arrow::StringBuilder role;
  arrow::UInt32Builder ordinal;
  arrow::UInt32Builder lineage_version;
  const auto n = static_cast<int64_t>(rows.size());
  // The five UUID builders share one type and so fit in one list. The other builders grow as they
  // are filled.
  for (auto* b : {&provenance, &operation, &actor, &lineage, &subject}) {
    KW_TRY(arrow_ok(b->Reserve(n)));
  }
  for (const LineageRecord* row : rows) {
    // A page is all or nothing: when one event is missing, the rows appended so far are dropped
    // with the builders.
    const auto found = events.find(row->provenance_uuid);
    if (found == events.end()) {
      return fail(KwError::validation("dangling provenance history event"));
    }
    const ProvenanceEvent& e = *found->second;
    KW_TRY(arrow_ok(provenance.Append(e.provenance_uuid.bytes().data())));
    KW_TRY(arrow_ok(operation.Append(e.operation_uuid.bytes().data())));
    KW_TRY(arrow_ok(kind.Append(to_text(e.event_kind))));
    // A missing actor still takes a slot as a null; skipping it would shift the later actors onto
    // the wrong rows.
    KW_TRY(arrow_ok(e.actor_uuid ? actor.Append(e.actor_uuid->bytes().data())
                                 : actor.AppendNull()));
    KW_TRY(arrow_ok(recorded.Append(e.recorded_at)));
    KW_TRY(arrow_ok(version.Append(e.contract_version)));
    KW_TRY(arrow_ok(lineage.Append(row->lineage_uuid.bytes().data())));
    KW_TRY(arrow_ok(subject.Append(row->subject_uuid.bytes().data())));
    KW_TRY(arrow_ok(subject_kind.Append(to_text(row->subject_kind))));
    KW_TRY(arrow_ok(role.Append(to_text(row->role))));
    KW_TRY(arrow_ok(ordinal.Append(row->ordinal)));
    KW_TRY(arrow_ok(lineage_version.Append(row->contract_version)));
  }
  arrow::ArrayVector columns(12);
  // Same order as the fields of provenance_history_schema(); a new column needs a place in both
  // and a higher count in the array and the loop.
  arrow::ArrayBuilder* builders[] = {&provenance, &operation, &kind,         &actor,
                                     &recorded,   &version,   &lineage,      &subject,
                                     &subject_kind, &role,    &ordinal,      &lineage_version};
  for (size_t i = 0; i < 12; ++i) KW_TRY(arrow_ok(builders[i]->Finish(&columns[i])));
  std::vector<std::string> keys{"knotwright.contract.id", "knotwright.contract.version"};
  std::vector<std::string> values{std::string(kHistoryContractId),
                                  std::string(kHistoryContractVersion)};
  // Without a token the key is left out altogether, not written with an empty text.
  if (next_page_token) {
    keys.emplace_back("knotwright.next_page_token");
    values.push_back(*next_page_token);
  }
  // WithMetadata returns a new schema, so the shared static one never picks up the token of a
  // page.
  auto schema = provenance_history_schema()->WithMetadata(
      arrow::KeyValueMetadata::Make(std::move(keys), std::move(values)));
  // Make does not compare the arrays with the schema, so the matching order and lengths above are
  // what keeps the batch valid.
  return arrow::RecordBatch::Make(std::move(schema), n, std::move(columns));
}

}  // namespace kw::provenance
