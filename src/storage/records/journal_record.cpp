/*
 * Turns a JournalRecord into one fixed sequence of bytes and back, and reads or replaces the file
 * that holds it. A read runs from read_journal_record through parse_journal_bytes to
 * decode_journal_record, then encodes the result again and demands identical bytes. The encoder
 * therefore defines what a valid file looks like, and a change to its field order or spelling
 * makes files written earlier unreadable. No state is kept between calls.
 */
#include "storage/records/journal_record.h"

#include <array>
#include <cerrno>

#include "contract/hashing/sha256.h"
#include "contract/json/json_writer.h"
#include "storage/records/record_file.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

namespace {

// Indexed by the numeric value of JournalPhase, so the order must match the enumerators: kDurable
// is 3 and kPhaseNames[3] is "DURABLE". Reordering either side alone would change the meaning of
// phases already on disk.
constexpr std::array<std::string_view, 6> kPhaseNames = {"PREPARING", "STAGED",    "VALIDATED",
                                                        "DURABLE",   "PUBLISHED", "ABORTED"};

// A new member has to be added here, to the encoder and to the decoder. If it were written but not
// read back, the second encoding in parse_journal_bytes would use its default and differ from the
// file.
constexpr std::array<std::string_view, 11> kJournalFields = {
    "format",
    "format_version",
    "transaction_uuid",
    "generation_uuid",
    "parent_generation_uuid",
    "phase",
    "request_fingerprint",
    "operation_fingerprint",
    "participant_paths",
    "generation_manifest_sha256",
    "revert"};

constexpr std::array<std::string_view, 12> kRevertFields = {
    "operation_uuid",     "request_sha256",         "checkpoint_uuid",
    "checkpoint_name",    "source_generation_uuid", "source_manifest_sha256",
    "prior_current_generation_uuid", "restored_at", "reason",
    "actor_uuid",         "restoration_uuid",       "registry_revision"};

JsonResult<JournalPhase> read_phase(const JsonValue& v) {
  auto name = json_enum_name(v);
  if (!name) return std::unexpected(name.error());
  const auto phase = parse_journal_phase(*name);
  if (!phase) return json_error("unknown phase `" + *name + "`");
  return *phase;
}

// Only actor_uuid is read as optional. The extension reaches the caller as a complete value or as
// an error, so a JournalRecord does not end up with half of it filled in.
JsonResult<RevertJournalExtension> read_revert(const JsonValue& v) {
  auto r = FieldReader::open(v, kRevertFields);
  if (!r) return std::unexpected(r.error());
  RevertJournalExtension x;
  KW_JSON_FIELD(x, *r, operation_uuid, text);
  KW_JSON_FIELD(x, *r, request_sha256, text);
  KW_JSON_FIELD(x, *r, checkpoint_uuid, text);
  KW_JSON_FIELD(x, *r, checkpoint_name, text);
  KW_JSON_FIELD(x, *r, source_generation_uuid, text);
  KW_JSON_FIELD(x, *r, source_manifest_sha256, text);
  KW_JSON_FIELD(x, *r, prior_current_generation_uuid, text);
  KW_JSON_FIELD(x, *r, restored_at, i64);
  KW_JSON_FIELD(x, *r, reason, text);
  KW_JSON_FIELD(x, *r, actor_uuid, optional_text);
  KW_JSON_FIELD(x, *r, restoration_uuid, text);
  KW_JSON_FIELD(x, *r, registry_revision, u64);
  return x;
}

}  // namespace

// The value is used directly as an index, so phase must be one of the six declared enumerators.
std::string_view journal_phase_name(JournalPhase phase) {
  return kPhaseNames[static_cast<size_t>(phase)];
}

// Inverse of journal_phase_name. The comparison is exact and case-sensitive: "VALIDATED" matches
// at index 2 and gives kValidated, while "validated" gives nullopt.
std::optional<JournalPhase> parse_journal_phase(std::string_view name) {
  for (size_t i = 0; i < kPhaseNames.size(); ++i) {
    if (kPhaseNames[i] == name) return static_cast<JournalPhase>(i);
  }
  return std::nullopt;
}

// The order of the calls below is part of the file format, because parse_journal_bytes compares
// whole byte strings.
Result<std::string> encode_project_record(const JournalRecord& j) {
  JsonWriter w;
  w.begin_object()
      .field("format", j.format)
      .field_u64("format_version", j.format_version)
      .field("transaction_uuid", j.transaction_uuid)
      .field("generation_uuid", j.generation_uuid);
  w.field_optional("parent_generation_uuid", j.parent_generation_uuid);
  w.field("phase", journal_phase_name(j.phase)).field("request_fingerprint", j.request_fingerprint);
  // When unset, the key is left out altogether, and so is "revert" below.
  if (j.operation_fingerprint) w.field("operation_fingerprint", *j.operation_fingerprint);
  w.key("participant_paths").begin_array();
  for (const auto& p : j.participant_paths) w.string(p);
  w.end_array();
  w.field_optional("generation_manifest_sha256", j.generation_manifest_sha256);
  if (j.revert) {
    const auto& r = *j.revert;
    w.key("revert")
        .begin_object()
        .field("operation_uuid", r.operation_uuid)
        .field("request_sha256", r.request_sha256)
        .field("checkpoint_uuid", r.checkpoint_uuid)
        .field("checkpoint_name", r.checkpoint_name)
        .field("source_generation_uuid", r.source_generation_uuid)
        .field("source_manifest_sha256", r.source_manifest_sha256)
        .field("prior_current_generation_uuid", r.prior_current_generation_uuid)
        .field_i64("restored_at", r.restored_at)
        .field("reason", r.reason);
    w.field_optional("actor_uuid", r.actor_uuid);
    w.field("restoration_uuid", r.restoration_uuid)
        .field_u64("registry_revision", r.registry_revision)
        .end_object();
  }
  w.end_object();
  // The line feed counts in the comparison too: a file without it decodes to the same record but
  // is refused as not canonical.
  return std::move(w).take() + "\n";
}

// Checks structure and value types only. An unexpected format name, another version number or a
// malformed fingerprint passes here and is refused in parse_journal_bytes.
JsonResult<JournalRecord> decode_journal_record(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kJournalFields);
  if (!r) return std::unexpected(r.error());
  JournalRecord j;
  KW_JSON_FIELD(j, *r, format, text);
  KW_JSON_FIELD(j, *r, format_version, u32);
  KW_JSON_FIELD(j, *r, transaction_uuid, text);
  KW_JSON_FIELD(j, *r, generation_uuid, text);
  KW_JSON_FIELD(j, *r, parent_generation_uuid, optional_text);
  KW_JSON_FIELD(j, *r, request_fingerprint, text);
  KW_JSON_FIELD(j, *r, operation_fingerprint, optional_text);
  KW_JSON_FIELD(j, *r, participant_paths, text_list);
  KW_JSON_FIELD(j, *r, generation_manifest_sha256, optional_text);
  // Read by hand because the text still has to be mapped to an enumerator, which read_phase does
  // and can fail at.
  auto phase_value = r->required("phase");
  if (!phase_value) return std::unexpected(phase_value.error());
  auto phase = read_phase(**phase_value);
  if (!phase) return std::unexpected(phase.error());
  j.phase = *phase;
  if (const JsonValue* revert = r->optional("revert")) {
    auto x = read_revert(*revert);
    if (!x) return std::unexpected(x.error());
    j.revert = std::move(*x);
  }
  return j;
}

Result<JournalRecord> parse_journal_bytes(std::string_view bytes) {
  auto record = decode_journal_record(bytes);
  if (!record) return fail(corrupt("transaction journal is not canonical JSON"));
  // Catches input that carries the same values in another spelling. An extra space after a colon
  // or two swapped keys decode to the same record, but encode back to different bytes.
  KW_ASSIGN_OR_RETURN(const std::string again, encode_project_record(*record));
  if (again != bytes) return fail(corrupt("transaction journal is not canonical"));
  // A file can be canonical and still fail here: with format_version 2 it survives the round trip,
  // since the encoder writes the record's own number. The operation fingerprint is checked only
  // when present.
  const bool fields_ok =
      record->format == kTransactionFormat && record->format_version == 1 &&
      is_digest_hex(record->request_fingerprint) &&
      (!record->operation_fingerprint || is_digest_hex(*record->operation_fingerprint));
  if (!fields_ok) return fail(corrupt("transaction journal is not canonical"));
  return std::move(*record);
}

Result<JournalRecord> read_journal_record(const std::filesystem::path& path) {
  auto bytes = read_record_file(path, kJournalReadLimit);
  if (!bytes) {
    // Separates a failing system from bad content: the first becomes a storage error with the
    // system's message, the second a corruption error. A missing file is a storage error here, not
    // an empty result. ELOOP means the path ran into a symbolic link that could not be followed,
    // so it counts as an invalid journal although the open call failed.
    switch (bytes.error().kind) {
      case FileReadError::Kind::kOpenFailed:
        if (bytes.error().system_errno == ELOOP) return fail(corrupt("transaction journal is invalid"));
        return fail(KwError::storage(bytes.error().system_message));
      case FileReadError::Kind::kMissing:
      case FileReadError::Kind::kInspectFailed:
      case FileReadError::Kind::kReadFailed:
        return fail(KwError::storage(bytes.error().system_message));
      default:
        return fail(corrupt("transaction journal is invalid"));
    }
  }
  return parse_journal_bytes(*bytes);
}

Status write_journal_record(const std::filesystem::path& path, const JournalRecord& record) {
  // Encoding comes first, so a failure there leaves the existing file untouched. The record is not
  // run through the checks of parse_journal_bytes, so the caller must supply the expected format,
  // version 1 and well-formed fingerprints for it to be readable again.
  KW_ASSIGN_OR_RETURN(const std::string bytes, encode_project_record(record));
  auto written = write_file_atomically(path, bytes, ".atomicwrite", "", true);
  if (!written) return fail(KwError::storage(written.error().system_message));
  return ok();
}

}  // namespace kw::storage
