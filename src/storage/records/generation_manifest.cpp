/*
 * Turns the two records that name and describe a committed generation into JSON lines and back,
 * and checks them before a caller gets to use them. Reading runs in a chain: the bytes of
 * `CURRENT` become a pointer holding a UUID and a digest, the UUID gives the manifest's path, and
 * the digest must match the manifest's bytes before they are parsed. Decoding settles the shape of
 * the JSON, while a later pass checks formats, identifiers, order and cross references. Writers
 * have to sort their lists first, because the encoders keep the order they are given and
 * validation refuses a wrong one. The functions share no mutable state.
 */
#include "storage/records/generation_manifest.h"

#include <algorithm>
#include <array>
#include <tuple>

#include "storage/records/canonical_json.h"
#include "contract/json/json_writer.h"
#include "storage/records/record_file.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

namespace {


// The decoders open their objects with these lists, while the encoders spell the same names again.
// A field that is added or renamed has to change in the list, the encoder and the decoder
// together.
constexpr std::array<std::string_view, 4> kCurrentFields = {
    "format", "format_version", "generation_uuid", "generation_manifest_sha256"};
constexpr std::array<std::string_view, 7> kManifestFields = {
    "format",          "format_version", "generation_uuid", "parent_generation_uuid",
    "transaction_uuid", "capabilities",  "participants"};
constexpr std::array<std::string_view, 2> kCapabilityFields = {"capability_id",
                                                               "capability_version"};
constexpr std::array<std::string_view, 10> kParticipantFields = {
    "capability_id", "capability_version", "record_family_id", "record_version",
    "relative_path", "encoding",           "byte_length",      "row_count",
    "schema_fingerprint", "content_sha256"};

// Reads one element of the manifest's "capabilities" list. It checks neither the identifier's
// characters nor that the version is above zero; validate_generation_manifest does both later.
JsonResult<CapabilityDescriptor> read_capability(const JsonValue& v) {
  auto r = FieldReader::open(v, kCapabilityFields);
  if (!r) return std::unexpected(r.error());
  CapabilityDescriptor c;
  auto id = r->text("capability_id");
  if (!id) return std::unexpected(id.error());
  auto version = r->u32("capability_version");
  if (!version) return std::unexpected(version.error());
  c.capability_id = std::move(*id);
  c.capability_version = *version;
  return c;
}

// Reads one element of "participants". Digests and the path stay plain text here, so a malformed
// one decodes and is refused later by validate_generation_manifest.
JsonResult<ParticipantDescriptor> read_participant(const JsonValue& v) {
  auto r = FieldReader::open(v, kParticipantFields);
  if (!r) return std::unexpected(r.error());
  ParticipantDescriptor p;
  KW_JSON_FIELD(p, *r, capability_id, text);
  KW_JSON_FIELD(p, *r, capability_version, u32);
  KW_JSON_FIELD(p, *r, record_family_id, text);
  KW_JSON_FIELD(p, *r, record_version, u32);
  KW_JSON_FIELD(p, *r, relative_path, text);
  KW_JSON_FIELD(p, *r, encoding, text);
  KW_JSON_FIELD(p, *r, byte_length, u64);
  KW_JSON_FIELD(p, *r, row_count, u64);
  KW_JSON_FIELD(p, *r, schema_fingerprint, text);
  KW_JSON_FIELD(p, *r, content_sha256, text);
  return p;
}

}  // namespace

std::string encode_current_record(const CurrentRecord& record) {
  JsonWriter w;
  w.begin_object()
      .field("format", record.format)
      .field_u64("format_version", record.format_version)
      .field("generation_uuid", record.generation_uuid)
      .field("generation_manifest_sha256", record.generation_manifest_sha256)
      .end_object();
  return std::move(w).take();
}

// The digest kept in `CURRENT` covers these bytes, so changing the order or spelling of a key here
// gives the same manifest a different digest.
std::string encode_generation_manifest(const GenerationManifest& m) {
  JsonWriter w;
  w.begin_object()
      .field("format", m.format)
      .field_u64("format_version", m.format_version)
      .field("generation_uuid", m.generation_uuid);
  w.key("parent_generation_uuid");
  // A generation without a parent still gets the key, with a null value, which the decoder takes
  // back through optional_text.
  if (m.parent_generation_uuid) {
    w.string(*m.parent_generation_uuid);
  } else {
    w.null();
  }
  w.field("transaction_uuid", m.transaction_uuid);
  w.key("capabilities");
  write_capability_list(w, m.capabilities);
  w.key("participants");
  write_participant_list(w, m.participants);
  w.end_object();
  return std::move(w).take();
}

// Writes the list in the order given, without sorting it or looking for duplicates. For a manifest
// the caller must pass strictly ascending ids, or validation refuses the result.
void write_capability_list(JsonWriter& w, const std::vector<CapabilityDescriptor>& capabilities) {
  w.begin_array();
  for (const auto& c : capabilities) {
    w.begin_object()
        .field("capability_id", c.capability_id)
        .field_u64("capability_version", c.capability_version)
        .end_object();
  }
  w.end_array();
}

// As with capabilities, the order is the caller's; sort_participants gives the one that validation
// expects.
void write_participant_list(JsonWriter& w, const std::vector<ParticipantDescriptor>& participants) {
  w.begin_array();
  for (const auto& p : participants) {
    w.begin_object()
        .field("capability_id", p.capability_id)
        .field_u64("capability_version", p.capability_version)
        .field("record_family_id", p.record_family_id)
        .field_u64("record_version", p.record_version)
        .field("relative_path", p.relative_path)
        .field("encoding", p.encoding)
        .field_u64("byte_length", p.byte_length)
        .field_u64("row_count", p.row_count)
        .field("schema_fingerprint", p.schema_fingerprint)
        .field("content_sha256", p.content_sha256)
        .end_object();
  }
  w.end_array();
}

// Stops at the first field that cannot be read and returns its error. A foreign format name or
// version still decodes, so that parse_current_bytes can report it with an error of its own.
JsonResult<CurrentRecord> decode_current_record(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kCurrentFields);
  if (!r) return std::unexpected(r.error());
  CurrentRecord c;
  auto format = r->text("format");
  if (!format) return std::unexpected(format.error());
  auto version = r->u32("format_version");
  if (!version) return std::unexpected(version.error());
  auto generation = r->text("generation_uuid");
  if (!generation) return std::unexpected(generation.error());
  auto digest = r->text("generation_manifest_sha256");
  if (!digest) return std::unexpected(digest.error());
  c.format = std::move(*format);
  c.format_version = *version;
  c.generation_uuid = std::move(*generation);
  c.generation_manifest_sha256 = std::move(*digest);
  return c;
}

JsonResult<GenerationManifest> decode_generation_manifest(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kManifestFields);
  if (!r) return std::unexpected(r.error());
  GenerationManifest m;
  auto format = r->text("format");
  if (!format) return std::unexpected(format.error());
  auto version = r->u32("format_version");
  if (!version) return std::unexpected(version.error());
  auto generation = r->text("generation_uuid");
  if (!generation) return std::unexpected(generation.error());
  // Unlike its neighbours this value is optional, so `parent` has two layers: the outer one tells
  // whether the read worked, the inner one whether there is a parent.
  auto parent = r->optional_text("parent_generation_uuid");
  if (!parent) return std::unexpected(parent.error());
  auto transaction = r->text("transaction_uuid");
  if (!transaction) return std::unexpected(transaction.error());
  auto capabilities = r->list<CapabilityDescriptor>("capabilities", read_capability);
  if (!capabilities) return std::unexpected(capabilities.error());
  auto participants = r->list<ParticipantDescriptor>("participants", read_participant);
  if (!participants) return std::unexpected(participants.error());
  m.format = std::move(*format);
  m.format_version = *version;
  m.generation_uuid = std::move(*generation);
  m.parent_generation_uuid = std::move(*parent);
  m.transaction_uuid = std::move(*transaction);
  m.capabilities = std::move(*capabilities);
  m.participants = std::move(*participants);
  return m;
}

std::string current_file_bytes(const CurrentRecord& record) {
  return encode_current_record(record) + "\n";
}

// The line feed belongs to the file and so to its digest: parse_generation_manifest hashes the
// whole of what was read. A digest taken over encode_generation_manifest alone would not match.
std::string manifest_file_bytes(const GenerationManifest& manifest) {
  return encode_generation_manifest(manifest) + "\n";
}

// Format and version come from the defaults of CurrentRecord. The digest is stored as given, so
// the manifest's bytes must be final before this is called.
CurrentRecord make_current_record(const Uuid& generation, const Sha256Digest& manifest_sha256) {
  CurrentRecord c;
  c.generation_uuid = generation.to_string();
  c.generation_manifest_sha256 = digest_hex(manifest_sha256);
  return c;
}

// The match is exact, so "Parquet" is refused. Manifest validation does not look at the encoding;
// an unknown one comes to light when this is called.
Result<ParticipantEncoding> parse_participant_encoding(std::string_view encoding) {
  if (encoding == "parquet") return ParticipantEncoding::kParquet;
  if (encoding == "arrow") return ParticipantEncoding::kArrow;
  if (encoding == "json") return ParticipantEncoding::kJson;
  return fail(KwError::validation("committed participant has unsupported encoding"));
}

// Plain byte ranges keep the answer independent of the locale: "valid_time" passes, "Graph" and an
// empty text do not.
bool is_machine_identifier(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Status check_machine_identifier(std::string_view text) {
  if (!is_machine_identifier(text)) return fail(corrupt("machine identifier is not lowercase ASCII"));
  return ok();
}

// Splits the path at either slash and judges each component. A ".." is refused wherever it stands,
// so that no path climbs out of the directory it is joined to.
bool is_normalized_relative_path(std::string_view path) {
  // Backslashes and drive prefixes are refused too, so a manifest means the same on every
  // platform that may open the project.
  if (path.empty() || path.front() == '/' || path.front() == '\\') return false;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return false;
  }
  size_t named = 0;
  size_t index = 0;
  size_t start = 0;
  // The bound includes path.size() so that the end of the text closes the last component. For "a/"
  // the starts are 0, 2 and 3: "a" is counted, the component at 2 is empty and skipped, and 3 ends
  // the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty()) {
      // `index` counts the non-empty components so far, so "./a" is refused while the "." in
      // "a/./b" is passed over without being counted as a name.
      if (component == ".") {
        if (index == 0) return false;
      } else if (component == "..") {
        return false;
      } else {
        ++named;
      }
      ++index;
    }
    start = end + 1;
  }
  return named > 0;
}

// Two participants with equal keys are not less than each other either way round, which lets
// validation use this one comparison to refuse duplicates as well as a wrong order.
bool participant_less(const ParticipantDescriptor& a, const ParticipantDescriptor& b) {
  return std::tie(a.capability_id, a.record_family_id, a.relative_path) <
         std::tie(b.capability_id, b.record_family_id, b.relative_path);
}

void sort_participants(std::vector<ParticipantDescriptor>& participants) {
  std::sort(participants.begin(), participants.end(), participant_less);
}

Result<std::string> read_current_bytes(const std::filesystem::path& project_root) {
  auto bytes = read_record_file(project_root / "CURRENT", kCurrentReadLimit);
  if (bytes) return std::move(*bytes);
  // A `CURRENT` that is absent or cannot be inspected means a project without a commit. Other read
  // failures mean that something is there but unusable, and are reported as corruption.
  if (bytes.error().kind == FileReadError::Kind::kMissing ||
      bytes.error().kind == FileReadError::Kind::kInspectFailed) {
    return fail(KwError::project(ProjectErrorCode::kProjectUninitialized,
                                 "project has no committed generation"));
  }
  return fail(corrupt("CURRENT is missing, linked, oversized, or unreadable"));
}

Result<CurrentPointer> parse_current_bytes(std::string_view bytes) {
  KW_ASSIGN_OR_RETURN(const CurrentRecord record,
                      decode_canonical_json_line<CurrentRecord>(
                          bytes, "CURRENT", decode_current_record, encode_current_record));
  // This has an error code of its own, so a caller can tell a project in another format from a
  // damaged one. It runs before the UUID and digest are parsed, whose form belongs to version 1.
  if (record.format != kCurrentFormat || record.format_version != 1) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                                 "project format version is not supported"));
  }
  KW_ASSIGN_OR_RETURN(const Uuid generation, parse_canonical_uuid(record.generation_uuid));
  KW_ASSIGN_OR_RETURN(const Sha256Digest digest,
                      parse_sha256_hex(record.generation_manifest_sha256));
  return CurrentPointer{generation, digest};
}

Result<GenerationManifest> parse_generation_manifest(std::string_view bytes,
                                                     const Uuid& generation_uuid,
                                                     const Sha256Digest& expected_sha256,
                                                     ManifestDigestSource source) {
  // Hashing comes first, so bytes that are not the selected manifest never reach the JSON parser.
  // `source` changes nothing but the wording of the error.
  if (sha256(bytes) != expected_sha256) {
    return fail(corrupt(source == ManifestDigestSource::kCurrent
                            ? "selected generation manifest digest does not match CURRENT"
                            : "selected generation manifest digest does not match checkpoint"));
  }
  KW_ASSIGN_OR_RETURN(GenerationManifest manifest,
                      decode_canonical_json_line<GenerationManifest>(
                          bytes, "generation manifest", decode_generation_manifest,
                          encode_generation_manifest));
  KW_TRY(validate_generation_manifest(manifest, generation_uuid));
  return manifest;
}

Result<GenerationManifest> read_generation_manifest(const std::filesystem::path& project_root,
                                                    const Uuid& generation_uuid,
                                                    const Sha256Digest& expected_sha256,
                                                    ManifestDigestSource source) {
  // The directory name is made from the parsed UUID, not from text found in a file, so it cannot
  // carry separators or "..".
  const auto path =
      project_root / "generations" / generation_uuid.to_string() / "manifest.json";
  auto bytes = read_record_file(path, kManifestReadLimit);
  // Here a missing file is corruption too, unlike a missing `CURRENT`, because a generation has
  // already been selected by name.
  if (!bytes) return fail(corrupt("selected generation manifest is missing or invalid"));
  return parse_generation_manifest(*bytes, generation_uuid, expected_sha256, source);
}

// Runs its checks in sequence and returns the first failure. The capabilities are settled before
// the participants, whose checks rely on them.
Status validate_generation_manifest(const GenerationManifest& m, const Uuid& expected) {
  if (m.format != kGenerationFormat || m.format_version != 1) {
    return fail(corrupt("generation manifest format is invalid"));
  }
  KW_ASSIGN_OR_RETURN(const Uuid generation, parse_canonical_uuid(m.generation_uuid));
  if (generation != expected) return fail(corrupt("generation manifest UUID does not match CURRENT"));
  KW_TRY(parse_canonical_uuid(m.transaction_uuid));
  // Just the form of the parent's UUID is checked, not whether that generation still exists.
  if (m.parent_generation_uuid) KW_TRY(parse_canonical_uuid(*m.parent_generation_uuid));

  // Starting at 1 lets lists of none or one through. The strict comparison also refuses a repeated
  // id: "graph" followed by "graph" fails because neither is less.
  for (size_t i = 1; i < m.capabilities.size(); ++i) {
    if (!(m.capabilities[i - 1].capability_id < m.capabilities[i].capability_id)) {
      return fail(corrupt("generation capabilities are not in canonical order"));
    }
  }
  bool graph_v1 = false;
  for (const auto& c : m.capabilities) {
    KW_TRY(check_machine_identifier(c.capability_id));
    if (c.capability_version == 0) return fail(corrupt("capability version must be positive"));
    // Both parts must hold for the same entry, so "graph" at version 2 does not count, and an
    // empty capability list fails the test below.
    graph_v1 = graph_v1 || (c.capability_id == "graph" && c.capability_version == 1);
  }
  if (!graph_v1) return fail(corrupt("generation manifest must declare graph capability version 1"));

  // One record family may have several participants as long as their paths differ; a repeated
  // capability, family and path together is refused.
  for (size_t i = 1; i < m.participants.size(); ++i) {
    if (!participant_less(m.participants[i - 1], m.participants[i])) {
      return fail(corrupt("generation participants are not in canonical order"));
    }
  }
  for (const auto& p : m.participants) {
    KW_TRY(check_machine_identifier(p.capability_id));
    KW_TRY(check_machine_identifier(p.record_family_id));
    if (p.capability_version == 0 || p.record_version == 0) {
      return fail(corrupt("participant contract versions must be positive"));
    }
    // Ids are known to be unique by now, so the first match is the only one and its version is the
    // one to compare.
    const auto declared =
        std::find_if(m.capabilities.begin(), m.capabilities.end(),
                     [&](const CapabilityDescriptor& c) { return c.capability_id == p.capability_id; });
    if (declared == m.capabilities.end()) return fail(corrupt("participant capability is not declared"));
    if (declared->capability_version != p.capability_version) {
      return fail(corrupt("participant capability version does not match its declaration"));
    }
    if (!is_normalized_relative_path(p.relative_path)) {
      return fail(corrupt("participant path is not a normalized relative path"));
    }
    // The digests are parsed for their form and the results dropped; the payloads themselves are
    // not read or hashed here.
    KW_TRY(parse_sha256_hex(p.content_sha256));
    KW_TRY(parse_sha256_hex(p.schema_fingerprint));
  }
  return ok();
}

}  // namespace kw::storage
