/*
 * Turns the loaded epistemic families into one Arrow table as of a transaction cutoff: later
 * records are dropped, the references among the rest are checked, one row is derived per assertion
 * and per hypothesis group, and the rows are sealed under a digest of their own columns. The check
 * has two stages, one for everything but the hypotheses and one that adds them; a failure of the
 * first is held until the second reports it. Row making takes the checked state as given and
 * repeats none of its checks. Long work is split into steps run side by side, each with a builder,
 * an index or a range of rows that no other step writes.
 */
#include "knowledge/epistemic/epistemic_snapshot.h"

#include <arrow/api.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "runtime/steps_at_once.h"
#include "knowledge/record_room.h"
#include "knowledge/canonical_table_digest.h"
#include "knowledge/knowledge_error.h"
#include "knowledge/uuid_positions.h"
#include "relational/parallel.h"

namespace kw::knowledge {

namespace {

// The Arrow status code is dropped: whatever its kind, a failure becomes an execution error
// carrying Arrow's message.
Status arrow_ok(const arrow::Status& status) {
  if (!status.ok()) return fail(KwError::execution(status.message()));
  return ok();
}

std::shared_ptr<arrow::DataType> uuid_type() { return arrow::fixed_size_binary(16); }

// The schema and the list builders both take the type from here, so that they agree on the items
// being non-null.
std::shared_ptr<arrow::DataType> uuid_list_type() {
  return arrow::list(arrow::field("item", uuid_type(), false));
}

// The cutoff is appended as a bare integer, so it has to be in microseconds since the Unix epoch.
std::shared_ptr<arrow::DataType> cutoff_type() {
  return arrow::timestamp(arrow::TimeUnit::MICRO, "UTC");
}

Status append_optional_text(arrow::StringBuilder& builder, const std::optional<std::string>& text) {
  return arrow_ok(text ? builder.Append(*text) : builder.AppendNull());
}

// Two lower-case digits per byte, high half first: 0xa7 gives 10 and 7, hence "a7", and a byte
// below 16 keeps its leading zero.
std::string hex(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

// One message covers both a record that does not exist and one recorded after the cutoff: the sets
// looked in hold visible records alone, so the two cases look the same here.
KwError dangling(std::string_view kind) {
  return KwError::validation("epistemic snapshot has a dangling or future " + std::string(kind) +
                             " reference");
}

// The cutoff is inclusive: with a cutoff of 100, a record of 100 is visible and one of 101 is not.
bool visible(int64_t recorded_at, int64_t cutoff) { return recorded_at <= cutoff; }

// Copies the visible records and keeps their order; the input is left as it was.
template <typename T>
std::vector<T> visible_records(std::span<const T> records, int64_t cutoff) {
  std::vector<T> out;
  for (const auto& r : records) {
    if (visible(r.recorded_at, cutoff)) out.push_back(r);
  }
  return out;
}

// True for an empty list, so an empty family takes the short way through the checks.
template <typename T>
bool all_visible(std::span<const T> records, int64_t cutoff) {
  return std::all_of(records.begin(), records.end(),
                     [&](const T& r) { return visible(r.recorded_at, cutoff); });
}

// The visible records validated; all of them, as loaded and validated, when every one is.
template <typename T, typename Validate>
Result<std::vector<T>> visible_validated(std::vector<T> records, int64_t cutoff,
                                         Validate validate) {
  // The early return rests on the caller passing records that are already validated as a whole. A
  // shortened list has not been validated in that form, so it goes through `validate`.
  if (all_visible(std::span<const T>(records), cutoff)) return records;
  return to_engine_result(validate(visible_records(std::span<const T>(records), cutoff)));
}

// Below this many assertions their rows are made on the caller's thread alone.
constexpr size_t kParallelRows = size_t{1} << 14;
// Upper bound on the ranges that the membership check and the assertion rows are cut into, however
// long the list.
constexpr size_t kRowThreads = 8;

}  // namespace

// Outside the anonymous namespace, as the kept state of a two-step check holds them.
namespace epistemic_detail {

// Identities looked up among hundreds of thousands: an open-addressing table over the
// records' own positions, neither a node per entry nor a sorted copy.
class UuidSet {
 public:
  // Keeps pointers to the identities instead of copies, so `records` must outlive the set and must
  // not be resized while lookups go on. A record refused by `keep` is left out, and its identity
  // is then reported as not contained.
  template <typename Record>
  void fill(const std::vector<Record>& records, Uuid Record::*identity,
            const std::function<bool(const Record&)>& keep = nullptr) {
    keys_.clear();
    keys_.reserve(records.size());
    for (const auto& r : records) {
      if (!keep || keep(r)) keys_.push_back(&(r.*identity));
    }
    // Built once the key list is complete, so the size is that of the kept keys. KeyAt holds the
    // address of keys_, which ties a filled set to its place in memory; the check keeps its sets
    // behind a pointer, so moving an EpistemicCheck leaves them where they are.
    positions_.emplace(keys_.size(), KeyAt{&keys_});
    for (size_t i = 0; i < keys_.size(); ++i) positions_->insert(static_cast<uint32_t>(i));
  }
  // Needs a fill first, even with an empty list, as positions_ holds no table before that.
  bool contains(const Uuid& uuid) const { return positions_->find(uuid).has_value(); }

 private:
  // Gives the table the key at a position, so the table can work with 32-bit positions and read
  // the UUIDs from the records themselves.
  struct KeyAt {
    const std::vector<const Uuid*>* keys;
    const Uuid& operator()(uint32_t i) const { return *(*keys)[i]; }
  };
  // Positions in the table index this list and not the records: if the second of three records is
  // refused, the third has position 1.
  std::vector<const Uuid*> keys_;
  std::optional<UuidPositions<KeyAt>> positions_;
};

}  // namespace epistemic_detail

namespace {

using epistemic_detail::UuidSet;

// Records grouped by one of their identities, each group in the order the records were added.
template <typename T>
class GroupedBy {
 public:
  using Entry = std::pair<Uuid, const T*>;
  // Stores the record's address, so the list it comes from must stay unchanged for as long as the
  // index is used.
  void add(const Uuid& key, const T& record) { entries_.emplace_back(key, &record); }
  // Must run after the last add and before the first lookup, which searches by key order. The sort
  // has to be stable: it is what keeps each group in the order of adding.
  void seal() {
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.first < b.first; });
  }
  // Finds the first entry of the key by binary search and walks to the end of its run. With keys
  // A, A, C, looking up A gives the first two entries and B gives an empty span.
  std::span<const Entry> of(const Uuid& key) const {
    const auto first = std::lower_bound(
        entries_.begin(), entries_.end(), key,
        [](const Entry& e, const Uuid& k) { return e.first < k; });
    auto last = first;
    while (last != entries_.end() && last->first == key) ++last;
    return {first, last};
  }

 private:
  std::vector<Entry> entries_;
};

// The columns of a snapshot before its fingerprint: the first fourteen.
Result<arrow::ArrayVector> snapshot_columns(std::span<const EpistemicSnapshotRow> rows,
                                            int64_t transaction_cutoff) {
  // Each builder is written by a single step below, so the steps share nothing but the rows, which
  // they read.
  arrow::StringBuilder entity_kind;
  arrow::FixedSizeBinaryBuilder assertion(uuid_type());
  arrow::FixedSizeBinaryBuilder group(uuid_type());
  arrow::StringBuilder question_key;
  arrow::StringBuilder status;
  arrow::FixedSizeBinaryBuilder status_event(uuid_type());
  auto history = new_uuid_list_builder();
  auto leaves = new_uuid_list_builder();
  auto superseded_by = new_uuid_list_builder();
  auto members = new_uuid_list_builder();
  arrow::FixedSizeBinaryBuilder selected(uuid_type());
  auto sources = new_uuid_list_builder();
  arrow::TimestampBuilder cutoff(cutoff_type(), arrow::default_memory_pool());
  arrow::StringBuilder policy;
  using Row = EpistemicSnapshotRow;
  const auto n = static_cast<int64_t>(rows.size());
  // Each builder is sized once for all its values, so no buffer grows and is copied as the
  // rows go in.
  const auto room = [n](arrow::ArrayBuilder& builder) { return arrow_ok(builder.Reserve(n)); };
  // Room for one slot per row and for the bytes of all texts together: "ab", an absent text and
  // "cde" need 3 slots and 5 bytes.
  const auto text_room = [&rows, n](arrow::StringBuilder& builder, auto text_of) -> Status {
    int64_t bytes = 0;
    for (const auto& row : rows) bytes += static_cast<int64_t>(text_of(row).size());
    KW_TRY(arrow_ok(builder.Reserve(n)));
    return arrow_ok(builder.ReserveData(bytes));
  };
  // Sizes the lists and their items apart, as the items of all rows go into one child builder:
  // lists of 2, 0 and 3 UUIDs need 3 lists and 5 items.
  const auto list_room = [&rows, n](arrow::ListBuilder& builder, auto list_of) -> Status {
    int64_t items = 0;
    for (const auto& row : rows) items += static_cast<int64_t>(list_of(row).size());
    KW_TRY(arrow_ok(builder.Reserve(n)));
    return arrow_ok(builder.value_builder()->Reserve(items));
  };
  // Serves the byte count alone, where an absent text weighs nothing. The append still writes a
  // null for it, so absent and empty texts stay distinct in the table.
  const auto text = [](const std::optional<std::string>& t) {
    return t ? std::string_view(*t) : std::string_view();
  };
  // Each column is filled on its own, the fourteen side by side; a failure is the first
  // column's that fails.
  const auto column = [&rows](auto reserve, auto append) -> std::function<Status()> {
    // The step copies the two callables, but these refer to builders and sizes in the enclosing
    // function, so the steps have to be finished before that function goes on to use the builders
    // or returns.
    return [&rows, reserve, append]() -> Status {
      KW_TRY(reserve());
      for (const auto& row : rows) KW_TRY(append(row));
      return ok();
    };
  };
  KW_TRY(runtime::run_steps_at_once({
      column([&] { return text_room(entity_kind, [](const Row& r) -> const std::string& {
                      return r.entity_kind;
                    }); },
             [&](const Row& row) { return arrow_ok(entity_kind.Append(row.entity_kind)); }),
      column([&] { return room(assertion); },
             [&](const Row& row) { return append_optional_uuid(assertion, row.assertion_uuid); }),
      column([&] { return room(group); },
             [&](const Row& row) { return append_optional_uuid(group, row.group_uuid); }),
      column([&] { return text_room(question_key, [&](const Row& r) {
                      return text(r.question_key);
                    }); },
             [&](const Row& row) { return append_optional_text(question_key, row.question_key); }),
      column([&] { return text_room(status, [&](const Row& r) { return text(r.status); }); },
             [&](const Row& row) { return append_optional_text(status, row.status); }),
      column([&] { return room(status_event); },
             [&](const Row& row) {
               return append_optional_uuid(status_event, row.status_event_uuid);
             }),
      column([&] { return list_room(*history, [](const Row& r) -> const std::vector<Uuid>& {
                      return r.reasoning_history_uuids;
                    }); },
             [&](const Row& row) {
               return append_uuid_list(*history, row.reasoning_history_uuids);
             }),
      column([&] { return list_room(*leaves, [](const Row& r) -> const std::vector<Uuid>& {
                      return r.reasoning_leaf_uuids;
                    }); },
             [&](const Row& row) { return append_uuid_list(*leaves, row.reasoning_leaf_uuids); }),
      column([&] { return list_room(*superseded_by, [](const Row& r) -> const std::vector<Uuid>& {
                      return r.superseded_by_assertion_uuids;
                    }); },
             [&](const Row& row) {
               return append_uuid_list(*superseded_by, row.superseded_by_assertion_uuids);
             }),
      column([&] { return list_room(*members, [](const Row& r) -> const std::vector<Uuid>& {
                      return r.current_member_assertion_uuids;
                    }); },
             [&](const Row& row) {
               return append_uuid_list(*members, row.current_member_assertion_uuids);
             }),
      column([&] { return room(selected); },
             [&](const Row& row) {
               return append_optional_uuid(selected, row.selected_assertion_uuid);
             }),
      column([&] { return list_room(*sources, [](const Row& r) -> const std::vector<Uuid>& {
                      return r.source_record_uuids;
                    }); },
             [&](const Row& row) { return append_uuid_list(*sources, row.source_record_uuids); }),
      column([&] { return room(cutoff); },
             [&](const Row&) { return arrow_ok(cutoff.Append(transaction_cutoff)); }),
      column([&]() -> Status {
               // The same text goes into each row, so the byte count is a product and needs no
               // pass over the rows.
               KW_TRY(arrow_ok(policy.Reserve(n)));
               return arrow_ok(
                   policy.ReserveData(n * static_cast<int64_t>(kSnapshotPolicy.size())));
             },
             [&](const Row&) { return arrow_ok(policy.Append(kSnapshotPolicy)); }),
  }));
  // Columns are matched to schema fields by position, so this order must be that of the first
  // fourteen fields. Swapping two of the same type, such as `assertion` and `group`, would pass
  // the batch validation and put the values under the wrong names.
  arrow::ArrayBuilder* builders[] = {&entity_kind, &assertion,      &group,   &question_key,
                                     &status,      &status_event,   history.get(),
                                     leaves.get(), superseded_by.get(), members.get(),
                                     &selected,    sources.get(),   &cutoff,  &policy};
  arrow::ArrayVector columns(14);
  for (size_t i = 0; i < columns.size(); ++i) KW_TRY(arrow_ok(builders[i]->Finish(&columns[i])));
  return columns;
}

// Repeats the digest in every row. A table without rows gets an empty column, and its fingerprint
// can then be read from the schema metadata alone, if that was asked for.
Result<std::shared_ptr<arrow::Array>> fingerprint_column(const Sha256Digest& fingerprint,
                                                         int64_t rows) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(32));
  KW_TRY(arrow_ok(builder.Reserve(rows)));
  for (int64_t i = 0; i < rows; ++i) KW_TRY(arrow_ok(builder.Append(fingerprint.data())));
  std::shared_ptr<arrow::Array> out;
  KW_TRY(arrow_ok(builder.Finish(&out)));
  return out;
}

// Expects the fourteen columns in schema order and adds the fingerprint as the fifteenth.
Result<std::shared_ptr<arrow::RecordBatch>> assemble(arrow::ArrayVector columns,
                                                     const Sha256Digest& fingerprint, int64_t rows,
                                                     bool with_metadata) {
  KW_ASSIGN_OR_RETURN(auto last, fingerprint_column(fingerprint, rows));
  columns.push_back(std::move(last));
  // A copy of the shared pointer, so adding metadata below replaces this local one and leaves the
  // common schema without any.
  auto schema = epistemic_snapshot_schema();
  if (with_metadata) {
    schema = schema->WithMetadata(arrow::KeyValueMetadata::Make(
        {std::string(kSnapshotPolicyKey), std::string(kSnapshotFingerprintKey)},
        {std::string(kSnapshotPolicy), hex(fingerprint)}));
  }
  auto batch = arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
  // Compares column lengths and types with the schema, so a column that was left out or built with
  // another type fails here and not in a reader.
  KW_TRY(arrow_ok(batch->Validate()));
  return batch;
}

}  // namespace

// Each row fills the columns of its entity kind and leaves the other kind's identities null; the
// list columns are not nullable and hold an empty list where there is nothing to list. The
// fingerprint has to stay the last field, because sealing drops the last field to get the digest
// input and assembling appends that column at the end.
const std::shared_ptr<arrow::Schema>& epistemic_snapshot_schema() {
  static const auto schema = arrow::schema({
      arrow::field("entity_kind", arrow::utf8(), false),
      arrow::field("assertion_uuid", uuid_type(), true),
      arrow::field("group_uuid", uuid_type(), true),
      arrow::field("question_key", arrow::utf8(), true),
      arrow::field("status", arrow::utf8(), true),
      arrow::field("status_event_uuid", uuid_type(), true),
      arrow::field("reasoning_history_uuids", uuid_list_type(), false),
      arrow::field("reasoning_leaf_uuids", uuid_list_type(), false),
      arrow::field("superseded_by_assertion_uuids", uuid_list_type(), false),
      arrow::field("current_member_assertion_uuids", uuid_list_type(), false),
      arrow::field("selected_assertion_uuid", uuid_type(), true),
      arrow::field("source_record_uuids", uuid_list_type(), false),
      arrow::field("transaction_cutoff", cutoff_type(), false),
      arrow::field("resolution_policy", arrow::utf8(), false),
      arrow::field("snapshot_fingerprint", arrow::fixed_size_binary(32), false),
  });
  return schema;
}

// The list type is passed explicitly: left to derive it from the item builder, Arrow would make
// the items nullable, and the finished column would not match the schema.
std::shared_ptr<arrow::ListBuilder> new_uuid_list_builder() {
  return std::make_shared<arrow::ListBuilder>(
      arrow::default_memory_pool(), std::make_shared<arrow::FixedSizeBinaryBuilder>(uuid_type()),
      uuid_list_type());
}

// Append opens the row's list and the items that follow belong to it, so an empty span yields an
// empty list and not a null. The cast relies on the builder having 16-byte binary items, as those
// from new_uuid_list_builder do.
Status append_uuid_list(arrow::ListBuilder& builder, std::span<const Uuid> uuids) {
  KW_TRY(arrow_ok(builder.Append()));
  auto& items = static_cast<arrow::FixedSizeBinaryBuilder&>(*builder.value_builder());
  for (const auto& uuid : uuids) KW_TRY(arrow_ok(items.Append(uuid.bytes().data())));
  return ok();
}

Status append_optional_uuid(arrow::FixedSizeBinaryBuilder& builder,
                            const std::optional<Uuid>& uuid) {
  return arrow_ok(uuid ? builder.Append(uuid->bytes().data()) : builder.AppendNull());
}

// Takes the fingerprint as given and does not compare it with the rows; seal_epistemic_snapshot is
// the one that computes it.
Result<std::shared_ptr<arrow::RecordBatch>> build_epistemic_snapshot(
    std::span<const EpistemicSnapshotRow> rows, int64_t transaction_cutoff,
    const Sha256Digest& fingerprint, bool with_metadata) {
  KW_ASSIGN_OR_RETURN(auto columns, snapshot_columns(rows, transaction_cutoff));
  return assemble(std::move(columns), fingerprint, static_cast<int64_t>(rows.size()),
                  with_metadata);
}

// The digest covers all columns but the fingerprint, which cannot be part of its own input. Cutoff
// and policy are columns, so with at least one row they are part of what is digested; an empty
// table carries neither value in its columns.
Result<std::shared_ptr<arrow::RecordBatch>> seal_epistemic_snapshot(
    std::span<const EpistemicSnapshotRow> rows, int64_t transaction_cutoff) {
  // The columns are built once: the digest input and the sealed table share them.
  KW_ASSIGN_OR_RETURN(auto columns, snapshot_columns(rows, transaction_cutoff));
  const auto n = static_cast<int64_t>(rows.size());
  auto fields = epistemic_snapshot_schema()->fields();
  // Removes the fingerprint field, so that the remaining fields line up with the fourteen columns.
  fields.pop_back();
  // The column pointers are copied here and not moved, as the same arrays go into the sealed table
  // afterwards.
  auto reduced = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), n, columns);
  KW_TRY(arrow_ok(reduced->Validate()));
  auto digest = canonical_table_digest(std::span(&reduced, 1));
  if (!digest) return fail(KwError::execution(digest.error().to_string()));
  return assemble(std::move(columns), *digest, n, true);
}

// Everything the check finds before it needs the hypotheses: the other families visible at the
// cutoff and validated, their identity sets, and the first failure of each of the two stages.
struct EpistemicCheck::Early {
  int64_t cutoff = 0;
  Status visibility = ok();  // the validation of the visible assertions, status, reasoning, ...
  Status references = ok();  // ... and their references, when the validation passed
  AssertionSet assertions;
  std::vector<AssertionStatusEvent> status_events;
  std::vector<ReasoningRecord> reasoning;
  std::vector<AssertionSupersession> supersessions;
  // Holds the assessments of any time, unlike the lists above; the cutoff is applied when c_set is
  // filled from it.
  ConfidenceSet confidence;
  // These point into the lists above, so they are filled after the lists have their final content,
  // and the lists must stay in place until the last lookup.
  UuidSet a_set, r_set, s_set, c_set;
};

EpistemicCheck::EpistemicCheck(std::unique_ptr<Early> early) : early_(std::move(early)) {}
// The moves and the destructor are defaulted here, where Early is a complete type, because a
// unique_ptr needs that to delete what it owns.
EpistemicCheck::EpistemicCheck(EpistemicCheck&&) noexcept = default;
EpistemicCheck& EpistemicCheck::operator=(EpistemicCheck&&) noexcept = default;
EpistemicCheck::~EpistemicCheck() = default;

namespace {

// Moves each family out of `families` into `e`, one after the other, and stops at the first that
// fails validation. The families after it are then left empty in `e`, so nothing may be looked up
// there after a failure.
Status check_visible_families(EpistemicCheck::Early& e, EpistemicFamilies& families) {
  const int64_t cutoff = e.cutoff;
  // Visibility, then each family validated as the registry would. A family whose records are
  // all visible is the validated family the loader returned: validating it again would give it
  // back unchanged.
  if (all_visible(std::span<const AssertionRecord>(families.assertions.assertions), cutoff)) {
    e.assertions = std::move(families.assertions);
  } else {
    std::vector<AssertionRecord> kept_assertions =
        visible_records(std::span<const AssertionRecord>(families.assertions.assertions), cutoff);
    // Graph references are not tested against the cutoff themselves; they follow their assertion.
    // With a cutoff of 100 and assertions of 90 and 110, the references of the second are dropped
    // with it, as otherwise they would reach validation without the assertion they belong to.
    std::unordered_set<Uuid> kept_ids;
    for (const auto& a : kept_assertions) kept_ids.insert(a.assertion_uuid);
    std::vector<AssertionGraphRef> kept_refs;
    for (const auto& ref : families.assertions.graph_refs) {
      if (kept_ids.contains(ref.assertion_uuid)) kept_refs.push_back(ref);
    }
    KW_ASSIGN_OR_RETURN(e.assertions, to_engine_result(validate_assertions(
                                          std::move(kept_assertions), std::move(kept_refs))));
  }
  KW_ASSIGN_OR_RETURN(e.status_events,
                      visible_validated(std::move(families.status_events), cutoff,
                                        validate_status_events));
  KW_ASSIGN_OR_RETURN(e.reasoning, visible_validated(std::move(families.reasoning), cutoff,
                                                     validate_reasoning_records));
  KW_ASSIGN_OR_RETURN(e.supersessions, visible_validated(std::move(families.supersessions),
                                                         cutoff, validate_supersessions));
  // Taken whole, whatever the cutoff. Assessments serve for looking up status confidences and are
  // not part of the state that the check returns.
  e.confidence = std::move(families.confidence);
  return ok();
}

// Works in two rounds: all four sets are filled first, then the references are looked up. The
// rounds cannot be merged, since the lookups of one family read sets filled from others.
Status check_early_references(EpistemicCheck::Early& e) {
  const int64_t cutoff = e.cutoff;
  // Each set is filled on its own; the steps cannot fail.
  (void)runtime::run_steps_at_once(
      {[&] {
         e.a_set.fill(e.assertions.assertions, &AssertionRecord::assertion_uuid);
         return ok();
       },
       [&] {
         e.r_set.fill(e.reasoning, &ReasoningRecord::reasoning_uuid);
         return ok();
       },
       [&] {
         e.s_set.fill(e.status_events, &AssertionStatusEvent::status_event_uuid);
         return ok();
       },
       [&] {
         // The confidence family was not cut down to visible records, so the cutoff is applied
         // here; a status event that names a later assessment then fails as dangling.
         e.c_set.fill<ConfidenceAssessment>(
             e.confidence.assessments, &ConfidenceAssessment::confidence_uuid,
             [cutoff](const ConfidenceAssessment& c) { return visible(c.recorded_at, cutoff); });
         return ok();
       }});
  // References, each to a record visible at the cutoff. The families are checked side by side;
  // the failure is the one checking them in this order meets first.
  return runtime::run_steps_at_once(
      {[&]() -> Status {
         for (const auto& s : e.status_events) {
           if (!e.a_set.contains(s.assertion_uuid)) {
             return fail(KwError::validation(
                 "epistemic event references an assertion not visible at the cutoff"));
           }
         }
         return ok();
       },
       [&]() -> Status {
         for (const auto& r : e.reasoning) {
           if (!e.a_set.contains(r.assertion_uuid)) {
             return fail(KwError::validation(
                 "epistemic event references an assertion not visible at the cutoff"));
           }
         }
         return ok();
       },
       [&]() -> Status {
         // A second pass over the status events, kept apart from the first so that an unknown
         // assertion, be it of a status event or of a reasoning record, is reported ahead of an
         // unknown confidence or reasoning. Both references are optional and are skipped when
         // absent.
         for (const auto& s : e.status_events) {
           if (s.confidence_uuid && !e.c_set.contains(*s.confidence_uuid)) {
             return fail(dangling("status confidence"));
           }
           if (s.reasoning_uuid && !e.r_set.contains(*s.reasoning_uuid)) {
             return fail(dangling("status reasoning"));
           }
         }
         return ok();
       },
       [&]() -> Status {
         // All references of a supersession are required. Within one record the two assertions are
         // looked up first and share a message, then the status event, then the reasoning.
         for (const auto& s : e.supersessions) {
           if (!e.a_set.contains(s.prior_assertion_uuid) ||
               !e.a_set.contains(s.replacement_assertion_uuid)) {
             return fail(dangling("supersession assertion"));
           }
           if (!e.s_set.contains(s.status_event_uuid)) {
             return fail(dangling("supersession status"));
           }
           if (!e.r_set.contains(s.reasoning_uuid)) {
             return fail(dangling("supersession reasoning"));
           }
         }
         return ok();
       }});
}

}  // namespace

// Returns no error itself: both outcomes are stored for finish, so a caller can load the
// hypotheses after starting this stage. Hypotheses inside `families` are ignored here. References
// are checked only after the validation passed, because a failed one leaves families unfilled.
EpistemicCheck EpistemicCheck::begin(int64_t transaction_cutoff, EpistemicFamilies families) {
  auto early = std::make_unique<Early>();
  early->cutoff = transaction_cutoff;
  early->visibility = check_visible_families(*early, families);
  if (early->visibility) early->references = check_early_references(*early);
  return EpistemicCheck(std::move(early));
}

// Uses up the check, as its families are moved into the result. Failures come out in a fixed
// order: validation of the early families, replay of the hypotheses, references of the early
// families, references of the hypotheses.
Result<VisibleEpistemicState> EpistemicCheck::finish(HypothesisRecords h) && {
  Early& e = *early_;
  const int64_t cutoff = e.cutoff;
  // Has to come first: after a failed validation the identity sets were not filled, and the
  // lookups further down would have no table to search.
  KW_TRY(std::move(e.visibility));
  HypothesisRecords hypotheses;
  // The three lists are replayed together, so a single event after the cutoff in any one of them
  // sends all three through the replay.
  if (all_visible(std::span<const HypothesisGroup>(h.groups), cutoff) &&
      all_visible(std::span<const HypothesisMembershipEvent>(h.memberships), cutoff) &&
      all_visible(std::span<const HypothesisSelectionEvent>(h.selections), cutoff)) {
    hypotheses = std::move(h);
  } else {
    KW_ASSIGN_OR_RETURN(
        hypotheses,
        to_engine_result(replay_hypothesis_events(
            visible_records(std::span<const HypothesisGroup>(h.groups), cutoff),
            visible_records(std::span<const HypothesisMembershipEvent>(h.memberships), cutoff),
            visible_records(std::span<const HypothesisSelectionEvent>(h.selections), cutoff))));
  }
  // Held back until the replay is done, so a hypothesis history that fails its replay is reported
  // ahead of a dangling reference found in the first stage.
  KW_TRY(std::move(e.references));
  // The membership events, by far the longer list, are checked in ranges side by side; the
  // failure of the first failing range is the one checking them in turn meets first.
  const auto& memberships = hypotheses.memberships;
  // Fewer than 16384 events make one range. From there on it is one more than the number of full
  // 16384s, up to 8: 40000 events give 40000 / 16384 + 1 = 3.
  const size_t ranges =
      memberships.size() < kParallelRows
          ? 1
          : std::min<size_t>(kRowThreads, memberships.size() / kParallelRows + 1);
  std::vector<std::function<Status()>> steps;
  for (size_t r = 0; r < ranges; ++r) {
    // Multiplying before dividing spreads the remainder and leaves no gap: 40000 events in 3
    // ranges are cut at 0, 13333, 26666 and 40000, each range ending where the next begins.
    const size_t begin = memberships.size() * r / ranges;
    const size_t end = memberships.size() * (r + 1) / ranges;
    // The bounds are captured by value, as they belong to one turn of the loop. The identity sets
    // are shared by the steps, which only look things up in them.
    steps.push_back([&e, &memberships, begin, end]() -> Status {
      for (size_t i = begin; i < end; ++i) {
        const auto& m = memberships[i];
        if (!e.a_set.contains(m.assertion_uuid)) {
          return fail(dangling("hypothesis membership assertion"));
        }
        if (!e.r_set.contains(m.reasoning_uuid)) {
          return fail(dangling("hypothesis membership reasoning"));
        }
      }
      return ok();
    });
  }
  // Added after the membership ranges, so a membership failure takes precedence. A selection may
  // name no assertion, and that is accepted; its reasoning is required.
  steps.push_back([&]() -> Status {
    for (const auto& s : hypotheses.selections) {
      if (s.selected_assertion_uuid && !e.a_set.contains(*s.selected_assertion_uuid)) {
        return fail(dangling("hypothesis selection assertion"));
      }
      if (!e.r_set.contains(s.reasoning_uuid)) {
        return fail(dangling("hypothesis selection reasoning"));
      }
    }
    return ok();
  });
  KW_TRY(runtime::run_steps_at_once(steps));
  // The lists are moved out after the last lookup, since the identity sets point into them.
  return VisibleEpistemicState{std::move(e.assertions), std::move(e.status_events),
                               std::move(e.reasoning), std::move(e.supersessions),
                               std::move(hypotheses)};
}

// Runs both stages back to back, for a caller that has all families at hand.
Result<VisibleEpistemicState> check_epistemic_state(int64_t transaction_cutoff,
                                                    EpistemicFamilies families) {
  // Taken out before `families` is moved into the first stage; afterwards there would be nothing
  // left to take.
  auto hypotheses = std::move(families.hypotheses);
  return EpistemicCheck::begin(transaction_cutoff, std::move(families))
      .finish(std::move(hypotheses));
}

// Returns the assertion rows in the order of the validated assertions, followed by one row per
// group in group order. Expects a state that passed the check, as a reference to an unknown record
// would go unnoticed here.
std::vector<EpistemicSnapshotRow> epistemic_state_rows(const VisibleEpistemicState& state) {
  const auto& assertions = state.assertions;
  const auto& status_events = state.status_events;
  const auto& reasoning = state.reasoning;
  const auto& supersessions = state.supersessions;
  const auto& hypotheses = state.hypotheses;

  // Groups: members and selection as the replay left them (batches of one instant go by their
  // smallest event UUID, not in list order). They depend on the hypotheses alone.
  std::vector<EpistemicSnapshotRow> group_rows;
  const auto make_group_rows = [&] {
    const auto& groups = hypotheses.groups;
    // Each group's events bucketed by the group's position (groups are unique in a checked
    // state; an event of no listed group belongs to no row), so no list of every event is
    // sorted; the rows are then made in ranges of groups side by side.
    const auto group_key = [&groups](uint32_t i) -> const Uuid& { return groups[i].group_uuid; };
    // Finds a group's position from its UUID, so each event is assigned to its group by a lookup
    // and not by a search through the groups.
    UuidPositions<decltype(group_key)> group_of(groups.size(), group_key);
    for (size_t i = 0; i < groups.size(); ++i) group_of.insert(static_cast<uint32_t>(i));
    std::vector<uint32_t> event_group;
    event_group.reserve(hypotheses.memberships.size() + hypotheses.selections.size());
    // Counts are kept one slot to the right, so that the running sum turns them into start
    // offsets. Three groups with 2, 0 and 3 events give 0, 2, 0, 3 and then 0, 2, 2, 5: group 1 is
    // empty and group 2 owns places 2 to 4.
    std::vector<size_t> starts(groups.size() + 1, 0);
    const auto count = [&](const Uuid& group_uuid) {
      const auto g = group_of.find(group_uuid);
      // UINT32_MAX marks an event whose group is not listed. It is recorded all the same, because
      // the placing pass reads one entry per event, but it is not counted and gets no place.
      event_group.push_back(g ? *g : UINT32_MAX);
      if (g) ++starts[*g + 1];
    };
    for (const auto& m : hypotheses.memberships) count(m.group_uuid);
    for (const auto& e : hypotheses.selections) count(e.group_uuid);
    for (size_t g = 0; g < groups.size(); ++g) starts[g + 1] += starts[g];
    std::vector<Uuid> events(starts.back());
    {
      // Write positions that advance as events are placed; `starts` itself stays intact, as the
      // rows read their ranges from it later.
      std::vector<size_t> next(starts.begin(), starts.end() - 1);
      size_t k = 0;
      const auto place = [&](const Uuid& event_uuid) {
        // Takes the entries of event_group in the order they were recorded, so the two loops below
        // must go through memberships and then selections just as the counting loops did. Another
        // order would put events under the wrong groups.
        const uint32_t g = event_group[k++];
        if (g != UINT32_MAX) events[next[g]++] = event_uuid;
      };
      for (const auto& m : hypotheses.memberships) place(m.membership_event_uuid);
      for (const auto& e : hypotheses.selections) place(e.selection_event_uuid);
    }
    // Sized before the ranges start, so that each range writes to rows of its own and the vector
    // does not move under them.
    group_rows.resize(groups.size());
    relational::parallel_ranges(groups.size(), 64, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const auto& g = groups[i];
        EpistemicSnapshotRow& row = group_rows[i];
        row.entity_kind = std::string(kGroupEntity);
        row.group_uuid = g.group_uuid;
        row.question_key = g.question_key;
        row.current_member_assertion_uuids = current_hypothesis_members(hypotheses, g.group_uuid);
        row.selected_assertion_uuid = current_hypothesis_selection(hypotheses, g.group_uuid);
        auto& sources = row.source_record_uuids;
        // One place more than the group's events, for the group's own UUID added below.
        sources.reserve(starts[i + 1] - starts[i] + 1);
        sources.assign(events.begin() + static_cast<std::ptrdiff_t>(starts[i]),
                       events.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
        sources.push_back(g.group_uuid);
        // Sorting and removing repeats makes the list depend on which records contributed and not
        // on the order they were met in.
        std::sort(sources.begin(), sources.end());
        sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
      }
    });
  };

  // Each family grouped by the assertion it concerns, in its validated order.
  GroupedBy<AssertionStatusEvent> status_of;
  GroupedBy<ReasoningRecord> reasoning_of;
  GroupedBy<AssertionSupersession> supersessions_of;
  // Both indexes cover the same supersessions. This one lists each under its prior assertion,
  // which tells what replaced it; supersessions_of lists it under both ends, as it is a source of
  // both rows.
  GroupedBy<AssertionSupersession> prior_of;
  const size_t assertion_rows = assertions.assertions.size();
  std::vector<EpistemicSnapshotRow> rows;
  // The indexes, the group rows and the room for the assertion rows are independent of one
  // another; the steps cannot fail.
  (void)runtime::run_steps_at_once(
      {[&] {
         for (const auto& s : status_events) status_of.add(s.assertion_uuid, s);
         // The comma runs the seal first and then gives ok() as the step's result.
         return status_of.seal(), ok();
       },
       [&] {
         for (const auto& r : reasoning) reasoning_of.add(r.assertion_uuid, r);
         return reasoning_of.seal(), ok();
       },
       [&] {
         for (const auto& s : supersessions) {
           prior_of.add(s.prior_assertion_uuid, s);
           supersessions_of.add(s.prior_assertion_uuid, s);
           // A record naming the same assertion at both ends would otherwise be listed twice under
           // it.
           if (s.replacement_assertion_uuid != s.prior_assertion_uuid) {
             supersessions_of.add(s.replacement_assertion_uuid, s);
           }
         }
         supersessions_of.seal();
         return prior_of.seal(), ok();
       },
       [&] { return make_group_rows(), ok(); },
       [&] {
         // The room includes the group rows, which are appended at the end, while the resize
         // creates just the assertion rows that the ranges fill in place.
         reserve_record_room(rows, assertion_rows + hypotheses.groups.size());
         return rows.resize(assertion_rows), ok();
       }});

  // Each assertion's row depends on the indexes alone, so ranges of rows are made side by side.
  const auto make_rows = [&](size_t begin, size_t end) {
    std::vector<Uuid> sources;  // one row's, reused
    std::vector<Uuid> amended;
    for (size_t i = begin; i < end; ++i) {
      const auto& a = assertions.assertions[i];
      EpistemicSnapshotRow& row = rows[i];
      row.entity_kind = std::string(kAssertionEntity);
      row.assertion_uuid = a.assertion_uuid;
      // Clears what the previous row left and starts with the assertion itself, so an assertion
      // that nothing else refers to still has one source.
      sources.assign(1, a.assertion_uuid);
      // Without a status event the row keeps its status and status event absent, and both columns
      // become null.
      if (const auto found = status_of.of(a.assertion_uuid); !found.empty()) {
        // The current status: the latest recorded_at, the larger identity between equal instants.
        const AssertionStatusEvent* current = nullptr;
        for (const auto& [key, s] : found) {
          if (current == nullptr || s->recorded_at > current->recorded_at ||
              (s->recorded_at == current->recorded_at &&
               s->status_event_uuid > current->status_event_uuid)) {
            current = s;
          }
          // All events of the assertion count as sources, not just the current one, along with the
          // confidence and reasoning that each of them names.
          sources.push_back(s->status_event_uuid);
          if (s->confidence_uuid) sources.push_back(*s->confidence_uuid);
          if (s->reasoning_uuid) sources.push_back(*s->reasoning_uuid);
        }
        row.status = std::string(assertion_status_name(current->status));
        row.status_event_uuid = current->status_event_uuid;
      }
      if (const auto found = reasoning_of.of(a.assertion_uuid); !found.empty()) {
        amended.clear();
        for (const auto& [key, r] : found) {
          row.reasoning_history_uuids.push_back(r->reasoning_uuid);
          // Collects the reasoning that some record of this assertion supersedes. What is in the
          // history but not in this list is a leaf: with R1, R2 superseding R1, and R3, the
          // history is R1, R2, R3 and the leaves are R2 and R3.
          if (r->supersedes_reasoning_uuid) amended.push_back(*r->supersedes_reasoning_uuid);
          sources.push_back(r->reasoning_uuid);
        }
        std::sort(amended.begin(), amended.end());
        for (const auto& uuid : row.reasoning_history_uuids) {
          // The binary search needs `amended` sorted, while the history keeps its own order, and
          // the leaves come out in that same order.
          if (!std::binary_search(amended.begin(), amended.end(), uuid)) {
            row.reasoning_leaf_uuids.push_back(uuid);
          }
        }
      }
      // The replacements are listed in the order of the validated supersessions; unlike the
      // sources, they are neither sorted nor stripped of repeats here.
      for (const auto& [key, s] : prior_of.of(a.assertion_uuid)) {
        row.superseded_by_assertion_uuids.push_back(s->replacement_assertion_uuid);
      }
      for (const auto& [key, s] : supersessions_of.of(a.assertion_uuid)) {
        sources.push_back(s->supersession_uuid);
      }
      std::sort(sources.begin(), sources.end());
      // Repeats do occur: a reasoning record of this assertion that a status event also names was
      // added once from the event and once from the history.
      sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
      // Copied and not moved, so that the working list keeps its buffer for the next row.
      row.source_record_uuids = sources;
    }
  };
  // The same split as for the membership events: 50000 assertions give 50000 / 16384 + 1 = 4
  // ranges of 12500 rows.
  const size_t ranges =
      assertion_rows < kParallelRows
          ? 1
          : std::min<size_t>(kRowThreads, assertion_rows / kParallelRows + 1);
  std::vector<std::function<Status()>> steps;
  for (size_t r = 0; r < ranges; ++r) {
    const size_t begin = assertion_rows * r / ranges;
    const size_t end = assertion_rows * (r + 1) / ranges;
    // The ranges do not overlap and `rows` already has its full assertion size, so the steps can
    // write without a lock; the indexes they read are sealed by now.
    steps.push_back([&make_rows, begin, end] { return make_rows(begin, end), ok(); });
  }
  (void)runtime::run_steps_at_once(steps);

  // The group rows were made apart from `rows`, whose assertion part was still being prepared at
  // that time, and are joined on after all ranges are done.
  for (auto& row : group_rows) rows.push_back(std::move(row));
  return rows;
}

// Check and rows in one call; a failed check yields its error and no rows. The rows hold their own
// copies of UUIDs and texts, so they do not depend on the state, which ends with this function.
Result<std::vector<EpistemicSnapshotRow>> load_epistemic_state(int64_t transaction_cutoff,
                                                               EpistemicFamilies families) {
  KW_ASSIGN_OR_RETURN(const auto state,
                      check_epistemic_state(transaction_cutoff, std::move(families)));
  return epistemic_state_rows(state);
}

}  // namespace kw::knowledge
