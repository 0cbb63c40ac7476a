/*
 * Turns reasoning notes into checked records, validated sets and Arrow batches, and back. A single
 * record is checked when it is made; a set is checked as a whole by validate_reasoning_records,
 * through which both merging and decoding pass. Encoding checks nothing, so it relies on its input
 * having taken one of those paths. The schema and its fingerprint come from one registered
 * instance, whose column order the encoder and the decoder both follow by position.
 */
#include "knowledge/reasoning/reasoning_records.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>

#include "contract/canonical_bytes.h"
#include "contract/hashing/fingerprint.h"
#include "contract/reserve_more.h"
#include "knowledge/batch_decode.h"
#include "knowledge/record_room.h"
#include "knowledge/record_contract.h"
#include "knowledge/uuid_positions.h"
#include "contract/json/json_reader.h"

namespace kw::knowledge {

namespace {

constexpr std::string_view kTable = "reasoning";
constexpr std::string_view kContentField = "reasoning.content";
// Shared by the self-link, cross-assertion and cycle errors, which differ only in their message.
constexpr std::string_view kAmendmentRule = "reasoning.supersedes_reasoning_uuid";
constexpr std::string_view kTypeMismatch = "column type mismatch";
constexpr uint64_t kPerTableNumber = 780;

// Indexed by the enum's value, so the order must match ReasoningKind: kMethodologicalNote is 2 and
// gives "methodological_note". These texts are what the column stores, so renaming one makes
// stored rows fail to decode.
constexpr std::array<std::string_view, 4> kKindNames = {
    "evidence_interpretation", "logical_inference", "methodological_note",
    "decision_rationale"};
// In the order of ReasoningContentFormat, under the same rule as the kind names.
constexpr std::array<std::string_view, 3> kFormatNames = {"text/plain", "text/markdown",
                                                          "application/json"};

// The storage reader nests no deeper than the bound this family promises, and builds its
// value without recursion, so hostile content cannot exhaust the stack.
static_assert(kw::kJsonDepthLimit == kReasoningJsonDepthLimit);

// Registered on first use and kept until the process exits. The descriptor lists nine columns in
// the order of the encoder's builders and of fields 0 to 8 in reasoning_columns; a column added or
// moved here must change in both. Any edit to the text also changes the fingerprint that committed
// participants are checked against.
const RegisteredFamily& family() {
  static const RegisteredFamily registered = register_family(
      "reasoning/1|reasoning_uuid:fixed[16]:required|assertion_uuid:fixed[16]:required|kind:"
      "utf8:required|content_format:utf8:required|content:binary:required|supersedes_"
      "reasoning_uuid:fixed[16]:nullable|provenance_uuid:fixed[16]:required|recorded_at:"
      "timestamp_us_utc:required|contract_version:u32:required",
      "reasoning");
  return registered;
}

KnowledgeError self_link() {
  return KnowledgeError::invalid_field(kAmendmentRule, "self-link is forbidden");
}

// Requires an error to be present, since the optional is dereferenced unchecked; callers get here
// only inside an `if` that found one.
KnowledgeResult<void> fail_with(std::optional<KnowledgeError> error) {
  return knowledge_fail(std::move(*error));
}

// The constructor's checks, in their order.
KnowledgeResult<void> check_new_record(const ReasoningRecord& r) {
  if (auto e = require_version_7("reasoning_uuid", r.reasoning_uuid)) return fail_with(e);
  if (auto e = require_version_7("assertion_uuid", r.assertion_uuid)) return fail_with(e);
  if (auto e = require_present("provenance_uuid", r.provenance_uuid)) return fail_with(e);
  if (r.supersedes_reasoning_uuid) {
    if (auto e = require_version_7("supersedes_reasoning_uuid", *r.supersedes_reasoning_uuid)) {
      return fail_with(e);
    }
    if (*r.supersedes_reasoning_uuid == r.reasoning_uuid) return knowledge_fail(self_link());
  }
  return validate_reasoning_content(r.content_format, r.content);
}

// The per-record rules of set validation, which test the version first and the self-link
// before the amendment's version.
KnowledgeResult<void> check_stored_record(const ReasoningRecord& r) {
  if (r.contract_version != 1) {
    return knowledge_fail(
        KnowledgeError::invalid_field("reasoning.contract_version", "unsupported version"));
  }
  if (auto e = require_version_7("reasoning_uuid", r.reasoning_uuid)) return fail_with(e);
  if (auto e = require_version_7("assertion_uuid", r.assertion_uuid)) return fail_with(e);
  if (auto e = require_present("provenance_uuid", r.provenance_uuid)) return fail_with(e);
  if (r.supersedes_reasoning_uuid) {
    // An identity equal to its own amendment has already passed the version 7 test above, so a
    // self-link gives the same error here as in check_new_record.
    if (*r.supersedes_reasoning_uuid == r.reasoning_uuid) return knowledge_fail(self_link());
    if (auto e = require_version_7("supersedes_reasoning_uuid", *r.supersedes_reasoning_uuid)) {
      return fail_with(e);
    }
  }
  return validate_reasoning_content(r.content_format, r.content);
}

// Walks every amendment chain once, in input order: a chain that comes back to a record of its
// own walk is a cycle. Every reference is known to resolve by now. The marks are kept by
// position, so the walk allocates nothing per record.
template <typename Index>
KnowledgeResult<void> check_amendment_cycles(const std::vector<ReasoningRecord>& records,
                                             const Index& index) {
  // kOnWalk means reached by the current walk, kDone means its chain was followed earlier without
  // finding a cycle.
  enum Mark : uint8_t { kUnseen, kOnWalk, kDone };
  std::vector<uint8_t> marks(records.size(), kUnseen);
  std::vector<size_t> walk;
  for (size_t start = 0; start < records.size(); ++start) {
    if (marks[start] != kUnseen) continue;
    walk.clear();
    size_t at = start;
    // With links 0 to 1, 1 to 2 and 2 to 1, the walk marks 0, 1 and 2, then meets 1 still marked
    // kOnWalk and reports a cycle. Reaching a kDone record just ends the loop, because the rest of
    // that chain is known to end. Each record is entered once, so the cost is linear even for long
    // chains.
    while (marks[at] == kUnseen) {
      marks[at] = kOnWalk;
      walk.push_back(at);
      const auto& amended = records[at].supersedes_reasoning_uuid;
      if (!amended) break;
      // Dereferenced without a test: validate_reasoning_records must have refused dangling
      // references before it calls this.
      at = *index.find(*amended);
      if (marks[at] == kOnWalk) {
        return knowledge_fail(KnowledgeError::invalid_field(kAmendmentRule, "amendment cycle"));
      }
    }
    // Needed before the next start. If 0 and 2 both amend 1, the walk from 2 must find 1 as kDone;
    // left as kOnWalk, it would be reported as a cycle.
    for (const size_t i : walk) marks[i] = kDone;
  }
  return {};
}

}  // namespace

// Indexes the table with no range check, so the value must be one of the declared enumerators.
std::string_view reasoning_kind_name(ReasoningKind kind) {
  return kKindNames[static_cast<size_t>(kind)];
}

std::optional<ReasoningKind> parse_reasoning_kind(std::string_view text) {
  return parse_closed_value<ReasoningKind>(kKindNames, text);
}

std::string_view reasoning_content_format_name(ReasoningContentFormat format) {
  return kFormatNames[static_cast<size_t>(format)];
}

std::optional<ReasoningContentFormat> parse_reasoning_content_format(std::string_view text) {
  return parse_closed_value<ReasoningContentFormat>(kFormatNames, text);
}

// Checks only what one record can show by itself. Whether the amended note exists, belongs to the
// same assertion or closes a cycle is found when the set is validated.
KnowledgeResult<ReasoningRecord> ReasoningRecord::make(
    const Uuid& reasoning_uuid, const Uuid& assertion_uuid, ReasoningKind kind,
    ReasoningContentFormat content_format, std::string content,
    std::optional<Uuid> supersedes_reasoning_uuid, const Uuid& provenance_uuid,
    int64_t recorded_at) {
  // Filled by position in the order of the struct's fields; the last value is the contract
  // version, the only one check_stored_record accepts.
  ReasoningRecord r{reasoning_uuid,  assertion_uuid, kind,        content_format,
                    std::move(content), supersedes_reasoning_uuid, provenance_uuid,
                    recorded_at,     1};
  if (auto checked = check_new_record(r); !checked) return knowledge_fail(checked.error());
  return r;
}

KnowledgeResult<void> validate_reasoning_content(ReasoningContentFormat format,
                                                 std::string_view content) {
  if (content.empty()) {
    return knowledge_fail(KnowledgeError::invalid_field(kContentField, "must not be empty"));
  }
  // Counts bytes, not characters: 65536 bytes pass and 65537 fail. Testing the size first keeps
  // the UTF-8 scan and the JSON parse from running over oversized content.
  if (content.size() > kReasoningContentLimit) {
    return knowledge_fail(
        KnowledgeError::row_limit(kContentField, content.size(), kReasoningContentLimit));
  }
  // Applies to every format. The content column is Arrow binary, which, unlike a string column,
  // makes no promise about encoding.
  if (!is_valid_utf8(content)) {
    return knowledge_fail(KnowledgeError::invalid_field(kContentField, "must be UTF-8"));
  }
  // Plain text and Markdown are done here; Markdown syntax is not examined.
  if (format != ReasoningContentFormat::kApplicationJson) return {};
  // The value is parsed only to be checked; repeated object keys are allowed, as RFC 8259
  // allows them.
  if (!kw::parse_json_value(content)) {
    // Nesting beyond the depth limit ends here too, with the same message as malformed JSON.
    return knowledge_fail(KnowledgeError::invalid_field(kContentField, "must be valid JSON"));
  }
  return {};
}

KnowledgeResult<std::vector<ReasoningRecord>> validate_reasoning_records(
    std::vector<ReasoningRecord> records) {
  if (auto limit = check_row_limit(kTable, records.size()); !limit) {
    return knowledge_fail(limit.error());
  }
  // The index works with positions and reads identities back through this reference to `records`.
  // The vector must not be reordered or resized while the index is in use, which is why sorting
  // comes last.
  const auto identity_of = [&records](uint32_t i) -> const Uuid& {
    return records[i].reasoning_uuid;
  };
  UuidPositions<decltype(identity_of)> index(records.size(), identity_of);
  // The whole set is indexed before any amendment is looked up, so a note may stand ahead of the
  // one it amends in the input.
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto checked = check_stored_record(records[i]); !checked) {
      return knowledge_fail(checked.error());
    }
    // Refuses a repeated identity even when both records are equal. Replays are settled earlier,
    // in merge_reasoning_records.
    if (!index.insert(static_cast<uint32_t>(i))) {
      return knowledge_fail(KnowledgeError::duplicate_identity("reasoning_uuid"));
    }
  }
  for (const ReasoningRecord& r : records) {
    if (!r.supersedes_reasoning_uuid) continue;
    const auto found = index.find(*r.supersedes_reasoning_uuid);
    if (!found) {
      return knowledge_fail(KnowledgeError::dangling_reference("supersedes_reasoning_uuid"));
    }
    // Comparing each link is enough for whole chains: if every note shares its assertion with the
    // one it amends, all notes of a chain share it.
    if (records[*found].assertion_uuid != r.assertion_uuid) {
      return knowledge_fail(KnowledgeError::invalid_field(
          kAmendmentRule, "cross-assertion amendment is forbidden"));
    }
  }
  // Must follow the loop above, which proves that every reference resolves.
  if (auto acyclic = check_amendment_cycles(records, index); !acyclic) {
    return knowledge_fail(acyclic.error());
  }
  // Time first, then identity: two notes recorded at 500 are ordered by their UUIDs. Identities
  // are unique by now, so no two records tie, and the same set gives the same order whatever the
  // input order was.
  const auto before = [](const ReasoningRecord& a, const ReasoningRecord& b) {
    if (a.recorded_at != b.recorded_at) return a.recorded_at < b.recorded_at;
    return a.reasoning_uuid < b.reasoning_uuid;
  };
  // A stored family is in canonical order already: checking costs one pass, sorting many.
  if (!std::is_sorted(records.begin(), records.end(), before)) {
    std::sort(records.begin(), records.end(), before);
  }
  return records;
}

// The union is validated rather than the additions alone, because a new note may amend one found
// only in `existing` and would otherwise look dangling. An identity conflict is returned before
// any of those checks run.
KnowledgeResult<std::vector<ReasoningRecord>> merge_reasoning_records(
    std::span<const ReasoningRecord> existing, std::span<const ReasoningRecord> additions) {
  auto merged = merge_flat_records(
      existing, additions, [](const ReasoningRecord& r) { return r.reasoning_uuid; },
      "reasoning_uuid");
  if (!merged) return knowledge_fail(merged.error());
  return validate_reasoning_records(std::move(*merged));
}

// An empty span gives a batch with zero rows, which load_reasoning_participant relies on for a
// table stored empty.
KnowledgeResult<std::shared_ptr<arrow::RecordBatch>> encode_reasoning_records(
    std::span<const ReasoningRecord> records) {
  auto* pool = arrow::default_memory_pool();
  arrow::FixedSizeBinaryBuilder reasoning_uuid(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder assertion_uuid(arrow::fixed_size_binary(16), pool);
  arrow::StringBuilder kind(pool);
  arrow::StringBuilder content_format(pool);
  arrow::BinaryBuilder content(pool);
  arrow::FixedSizeBinaryBuilder supersedes(arrow::fixed_size_binary(16), pool);
  arrow::FixedSizeBinaryBuilder provenance(arrow::fixed_size_binary(16), pool);
  arrow::TimestampBuilder recorded_at(utc_micros(), pool);
  arrow::UInt32Builder contract(pool);
  // Same order as the schema's columns. Four of the builders have the same 16-byte type, so
  // swapping two of them would not show up as a type error but would store identities under the
  // wrong column.
  arrow::ArrayBuilder* const builders[] = {&reasoning_uuid, &assertion_uuid, &kind,
                                           &content_format, &content,        &supersedes,
                                           &provenance,     &recorded_at,    &contract};
  const auto rows = static_cast<int64_t>(records.size());
  arrow::Status st;
  for (arrow::ArrayBuilder* builder : builders) {
    // Reserves one slot per row. For the text and content columns this covers offsets but not the
    // value bytes, so the appends below can still fail and are checked one by one.
    if (st.ok()) st = builder->Reserve(rows);
  }
  for (const ReasoningRecord& r : records) {
    // The first failure, including one from Reserve, skips every later append, so the original
    // status is the one reported. The builders may then differ in length, but they are dropped
    // without building a batch.
    if (!st.ok()) break;
    st = reasoning_uuid.Append(r.reasoning_uuid.bytes().data());
    if (st.ok()) st = assertion_uuid.Append(r.assertion_uuid.bytes().data());
    if (st.ok()) st = kind.Append(reasoning_kind_name(r.kind));
    if (st.ok()) st = content_format.Append(reasoning_content_format_name(r.content_format));
    if (st.ok()) st = content.Append(r.content);
    if (st.ok()) {
      const auto& amended = r.supersedes_reasoning_uuid;
      // A null stands for "amends nothing". It still takes a row, which keeps this column as long
      // as the others.
      st = amended ? supersedes.Append(amended->bytes().data()) : supersedes.AppendNull();
    }
    if (st.ok()) st = provenance.Append(r.provenance_uuid.bytes().data());
    if (st.ok()) st = recorded_at.Append(r.recorded_at);
    if (st.ok()) st = contract.Append(r.contract_version);
  }
  if (!st.ok()) return knowledge_fail(KnowledgeError::arrow(st));
  return assemble_batch(reasoning_schema(), builders, rows);
}

namespace {

using Fsb = arrow::FixedSizeBinaryArray;

// Typed views of one batch's columns. The pointers own nothing, so they must not be used after the
// batch is released.
struct ReasoningColumns {
  const Fsb* reasoning_uuid;
  const Fsb* assertion_uuid;
  const arrow::StringArray* kind;
  const arrow::StringArray* format;
  const arrow::BinaryArray* content;
  const Fsb* supersedes;
  const Fsb* provenance;
  const arrow::TimestampArray* recorded_at;
  const arrow::UInt32Array* contract;
};

KnowledgeResult<ReasoningColumns> reasoning_columns(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *reasoning_schema();
  // Comes before any column is fetched, so a batch with another layout is reported as a schema
  // error rather than as a bad row.
  if (auto st = check_batch_schema(*batch.schema(), schema, "reasoning.schema"); !st) {
    return knowledge_fail(st.error());
  }
  ReasoningColumns c;
  // The fields are taken from the registered schema, not from the batch, so positions 0 to 8 here
  // follow the descriptor in family().
  KW_ASSIGN_OR_RETURN(c.reasoning_uuid, typed_column<Fsb>(batch, *schema.field(0), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.assertion_uuid, typed_column<Fsb>(batch, *schema.field(1), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.kind,
                      typed_column<arrow::StringArray>(batch, *schema.field(2), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.format,
                      typed_column<arrow::StringArray>(batch, *schema.field(3), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.content,
                      typed_column<arrow::BinaryArray>(batch, *schema.field(4), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.supersedes, typed_column<Fsb>(batch, *schema.field(5), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.provenance, typed_column<Fsb>(batch, *schema.field(6), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.recorded_at,
                      typed_column<arrow::TimestampArray>(batch, *schema.field(7), kTypeMismatch));
  KW_ASSIGN_OR_RETURN(c.contract,
                      typed_column<arrow::UInt32Array>(batch, *schema.field(8), kTypeMismatch));
  return c;
}

// Expects a fresh record: a null amendment leaves the field untouched, so a reused `r` would keep
// the previous row's link. On failure `r` is left partly filled.
KnowledgeResult<void> decode_reasoning_row(const ReasoningColumns& c, int64_t i,
                                           ReasoningRecord& r) {
  KW_ASSIGN_OR_RETURN(r.reasoning_uuid, read_uuid_bytes(*c.reasoning_uuid, i, "reasoning_uuid"));
  KW_ASSIGN_OR_RETURN(r.assertion_uuid, read_uuid_bytes(*c.assertion_uuid, i, "assertion_uuid"));
  // Text outside the closed list is refused here, because the enum has no value to carry it on to
  // set validation.
  const auto parsed_kind = parse_reasoning_kind(c.kind->GetView(i));
  if (!parsed_kind) {
    return knowledge_fail(
        KnowledgeError::invalid_field("reasoning.kind", "unknown registry value"));
  }
  r.kind = *parsed_kind;
  const auto parsed_format = parse_reasoning_content_format(c.format->GetView(i));
  if (!parsed_format) {
    return knowledge_fail(
        KnowledgeError::invalid_field("reasoning.content_format", "unknown registry value"));
  }
  r.content_format = *parsed_format;
  // Copies the bytes out of the Arrow buffer, so the record does not depend on the batch staying
  // alive.
  r.content = std::string(c.content->GetView(i));
  if (!c.supersedes->IsNull(i)) {
    KW_ASSIGN_OR_RETURN(r.supersedes_reasoning_uuid,
                        read_uuid_bytes(*c.supersedes, i, "supersedes_reasoning_uuid"));
  }
  KW_ASSIGN_OR_RETURN(r.provenance_uuid, read_uuid_bytes(*c.provenance, i, "provenance_uuid"));
  r.recorded_at = c.recorded_at->Value(i);
  // Taken as stored, whatever its value; check_stored_record refuses anything but 1.
  r.contract_version = c.contract->Value(i);
  return {};
}

}  // namespace

KnowledgeResult<std::vector<ReasoningRecord>> decode_reasoning_records(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches) {
  std::vector<ReasoningRecord> records;
  if (auto st = decode_batches(batches, records, reasoning_columns, decode_reasoning_row); !st) {
    return knowledge_fail(st.error());
  }
  // Runs once over the rows of all batches together, so a note in one batch may amend a note in
  // another, and an identity repeated across batches is caught. It also restores canonical order
  // when batches were appended out of order.
  return validate_reasoning_records(std::move(records));
}

const std::shared_ptr<arrow::Schema>& reasoning_schema() { return family().schema; }

const Sha256Digest& reasoning_schema_fingerprint() { return family().fingerprint; }

// The pair of recorded_at and reasoning_uuid names the same order that validate_reasoning_records
// sorts by; the two must change together, or rows would no longer be stored in the order the table
// declares.
KnowledgeTableSpec reasoning_table_spec() {
  return make_table_spec({"epistemic", kTable, reasoning_schema(),
                          reasoning_schema_fingerprint(),
                          {{"reasoning_kind", 1}, {"reasoning_content_format", 1}},
                          {"recorded_at", "reasoning_uuid"},
                          {"reasoning_uuid"},
                          "reasoning_uuid",
                          kPerTableNumber,
                          FingerprintDomain::kReasoning});
}

}  // namespace kw::knowledge
