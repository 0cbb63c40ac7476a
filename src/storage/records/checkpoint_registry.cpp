/*
 * Keeps the checkpoint registry as canonical JSON beside a SHA-256 of its exact bytes, and applies
 * creates and deletes to the in-memory form. Loading runs from two bounded file reads through the
 * checksum comparison and a typed decode to a re-encode that must reproduce the input bytes. The
 * encoder holds the full rule set, so loading and saving refuse the same registries. Create and
 * delete change only the caller's Registry; the caller must then encode it and write both files.
 * Each of them stamps the next revision, which the encoder later checks against the registry's
 * own.
 */
#include "storage/records/checkpoint_registry.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <limits>
#include <array>
#include <tuple>
#include <unordered_set>

#include "contract/unicode_text.h"
#include "contract/json/json_writer.h"
#include "storage/records/record_file.h"

namespace kw::storage {

namespace {

constexpr std::array<std::string_view, 5> kRegistryFields = {"format", "format_version", "revision",
                                                             "active", "tombstones"};
// The first ten names are the creation fields and the last five the deletion fields. kRecordFields
// is a slice of the first ten, so a new creation field must go before deleted_at and the slice
// length must grow with it.
constexpr std::array<std::string_view, 15> kTombstoneFields = {
    "checkpoint_uuid",       "name",
    "generation_uuid",       "generation_manifest_sha256",
    "description",           "created_at",
    "created_by",            "create_operation_uuid",
    "create_request_sha256", "created_revision",
    "deleted_at",            "deleted_by",
    "delete_operation_uuid", "delete_request_sha256",
    "deleted_revision"};
const std::span<const std::string_view> kRecordFields(kTombstoneFields.data(), 10);

// An absent UUID is written as null rather than left out, so the member is present either way and
// re-encoding gives one spelling.
void write_optional_uuid(JsonWriter& w, std::string_view key, const std::optional<Uuid>& v) {
  w.key(key);
  if (v) {
    w.string(v->to_string());
  } else {
    w.null();
  }
}

// The member order is part of the file format: parse_checkpoint_registry compares bytes, so moving
// a field here would make existing registries noncanonical. Active records and tombstones share
// these ten members.
void write_record_fields(JsonWriter& w, const CheckpointRecord& r) {
  w.field("checkpoint_uuid", r.checkpoint_uuid.to_string())
      .field("name", r.name)
      .field("generation_uuid", r.generation_uuid.to_string())
      .field("generation_manifest_sha256", r.generation_manifest_sha256);
  w.key("description");
  if (r.description) {
    w.string(*r.description);
  } else {
    w.null();
  }
  w.field_i64("created_at", r.created_at);
  write_optional_uuid(w, "created_by", r.created_by);
  w.field("create_operation_uuid", r.create_operation_uuid.to_string())
      .field("create_request_sha256", r.create_request_sha256)
      .field_u64("created_revision", r.created_revision);
}

// Settles types only. Digests stay as text, and their hexadecimal form, the name rules and the
// revision bounds are checked when encode_checkpoint_registry runs over the decoded registry. It
// takes an already open reader so that active records and tombstones can share it.
JsonResult<CheckpointRecord> read_record_fields(const FieldReader& r) {
  CheckpointRecord c;
  KW_JSON_FIELD(c, r, checkpoint_uuid, uuid);
  KW_JSON_FIELD(c, r, name, text);
  KW_JSON_FIELD(c, r, generation_uuid, uuid);
  KW_JSON_FIELD(c, r, generation_manifest_sha256, text);
  KW_JSON_FIELD(c, r, description, optional_text);
  KW_JSON_FIELD(c, r, created_at, i64);
  KW_JSON_FIELD(c, r, created_by, optional_uuid);
  KW_JSON_FIELD(c, r, create_operation_uuid, uuid);
  KW_JSON_FIELD(c, r, create_request_sha256, text);
  KW_JSON_FIELD(c, r, created_revision, u64);
  return c;
}

JsonResult<CheckpointRecord> read_active(const JsonValue& v) {
  auto r = FieldReader::open(v, kRecordFields);
  if (!r) return std::unexpected(r.error());
  return read_record_fields(*r);
}

// The file form is flat although the struct nests a CheckpointRecord, so the creation and deletion
// fields come from the same JSON object through one reader.
JsonResult<CheckpointTombstone> read_tombstone(const JsonValue& v) {
  auto r = FieldReader::open(v, kTombstoneFields);
  if (!r) return std::unexpected(r.error());
  auto record = read_record_fields(*r);
  if (!record) return std::unexpected(record.error());
  CheckpointTombstone t;
  t.checkpoint = std::move(*record);
  KW_JSON_FIELD(t, *r, deleted_at, i64);
  KW_JSON_FIELD(t, *r, deleted_by, optional_uuid);
  KW_JSON_FIELD(t, *r, delete_operation_uuid, uuid);
  KW_JSON_FIELD(t, *r, delete_request_sha256, text);
  KW_JSON_FIELD(t, *r, deleted_revision, u64);
  return t;
}

// Puts the byte length before the text as four big-endian bytes, so the boundary between fields is
// part of the hash. A 300-byte text is preceded by 00 00 01 2C. The 128 and 1024 byte limits on
// names and descriptions keep the cast to 32 bits exact.
void put_text(Sha256Hasher& h, std::string_view text) {
  const auto n = static_cast<uint32_t>(text.size());
  const uint8_t length[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  h.update(std::span<const uint8_t>(length));
  h.update(text);
}

// The presence byte keeps a missing UUID distinct from a present one. No length follows, because a
// UUID has a fixed number of bytes.
void put_optional_uuid(Sha256Hasher& h, const std::optional<Uuid>& uuid) {
  const uint8_t present = uuid ? 1 : 0;
  h.update(std::span<const uint8_t>(&present, 1));
  if (uuid) h.update(uuid->span());
}

// Recomputes both derived values from the stored fields, so a changed name, description, creator
// or creation operation shows up as a mismatch. The order matters: the UUID is derived from the
// digest.
bool identity_consistent(const CheckpointRecord& r) {
  const Sha256Digest digest = checkpoint_create_request_digest(
      r.create_operation_uuid, r.name, r.description, r.created_by);
  return digest_hex(digest) == r.create_request_sha256 &&
         derive_checkpoint_uuid(r.create_operation_uuid, digest) == r.checkpoint_uuid;
}

}  // namespace

KwError registry_corrupt(std::string message) {
  return KwError::project(ProjectErrorCode::kCheckpointRegistryCorrupt, std::move(message));
}

// The UUID decides only between equal names, which the encoder refuses among active records; it
// keeps the order total while sorting.
bool active_checkpoint_less(const CheckpointRecord& a, const CheckpointRecord& b) {
  return std::tie(a.name, a.checkpoint_uuid) < std::tie(b.name, b.checkpoint_uuid);
}

bool checkpoint_tombstone_less(const CheckpointTombstone& a, const CheckpointTombstone& b) {
  return std::tie(a.deleted_revision, a.checkpoint.checkpoint_uuid) <
         std::tie(b.deleted_revision, b.checkpoint.checkpoint_uuid);
}

Result<std::string> validate_checkpoint_name(std::string_view name) {
  const auto invalid = [] {
    return fail(KwError::validation(
        "checkpoint name is not canonical NFC content or violates the 1-128 byte grammar"));
  };
  // Size counts bytes, not characters: 65 two-byte letters take 130 bytes and are refused. The
  // empty name must leave here because front() and back() below need at least one code point.
  if (name.empty() || name.size() > 128 || !is_nfc(name)) return invalid();
  if (name == "." || name == ".." || name.find("  ") != std::string_view::npos) return invalid();
  const auto cps = decode_utf8(name);
  if (!cps) return invalid();
  if (is_white_space(cps->front()) || is_white_space(cps->back())) return invalid();
  for (char32_t c : *cps) {
    // The ASCII space is the only white space that passes, and only singly and inside the name. So
    // "v1.2 beta" is accepted, while "a/b" fails at the slash.
    if (!(is_alphanumeric(c) || c == ' ' || c == '-' || c == '.' || c == '_')) return invalid();
  }
  return std::string(name);
}

Status validate_checkpoint_description(const std::optional<std::string>& description) {
  if (!description) return ok();
  const auto cps = decode_utf8(*description);
  // The limit counts bytes. Testing cps before using it matters, since a failed decode has no code
  // points to scan. Tabs and line feeds are controls, so a description is a single line.
  const bool valid = description->size() <= 1024 && cps &&
                     std::none_of(cps->begin(), cps->end(), is_control);
  if (!valid) {
    return fail(KwError::validation(
        "checkpoint description exceeds 1024 UTF-8 bytes or contains controls"));
  }
  return ok();
}

// Hashes what was asked for: operation, name, description and actor. Time, target generation and
// revision are not inputs, so the same request gives the same digest whenever it is repeated. The
// leading text keeps this hash apart from the delete and UUID hashes; changing it, or the field
// order, would make stored registries fail identity_consistent.
Sha256Digest checkpoint_create_request_digest(const Uuid& create_operation, std::string_view name,
                                              const std::optional<std::string>& description,
                                              const std::optional<Uuid>& actor) {
  Sha256Hasher h;
  h.update(std::string_view("knotwright-checkpoint-create-request/1"));
  h.update(create_operation.span());
  put_text(h, name);
  // Tells no description (a single 0) from an empty one (a 1 followed by a zero length).
  const uint8_t present = description ? 1 : 0;
  h.update(std::span<const uint8_t>(&present, 1));
  if (description) put_text(h, *description);
  put_optional_uuid(h, actor);
  return h.finish();
}

// The encoder recomputes this from the tombstone alone, so the name must be the one stored in the
// deleted record and the actor must be the one kept as deleted_by.
Sha256Digest checkpoint_delete_request_digest(const Uuid& delete_operation, std::string_view name,
                                              const std::optional<Uuid>& actor) {
  Sha256Hasher h;
  h.update(std::string_view("knotwright-checkpoint-delete-request/1"));
  h.update(delete_operation.span());
  put_text(h, name);
  put_optional_uuid(h, actor);
  return h.finish();
}

// The UUID depends only on the operation and its request digest, with no random part, so a stored
// checkpoint UUID can be checked by deriving it again.
Uuid derive_checkpoint_uuid(const Uuid& create_operation, const Sha256Digest& create_request) {
  Sha256Hasher h;
  h.update(std::string_view("knotwright-checkpoint-uuid/1"));
  h.update(create_operation.span());
  h.update(std::span<const uint8_t>(create_request));
  Uuid::Bytes b;
  const Sha256Digest d = h.finish();
  std::copy_n(d.begin(), 16, b.begin());
  // Sets the UUID version to 8 and the two variant bits to binary 10, leaving the other 122 bits
  // from the digest. A byte 0x5A at index 6 becomes 0x8A, and 0xFF at index 8 becomes 0xBF.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

// Each refusal comes before reg is touched, so a failed create leaves the registry as it was.
Result<CheckpointRecord> registry_create_checkpoint(Registry& reg, const CheckpointCreate& create) {
  // Incrementing the largest value would wrap to 0, and the existing records would then carry
  // revisions above the registry's own.
  if (reg.revision == std::numeric_limits<uint64_t>::max()) {
    return fail(KwError::project(ProjectErrorCode::kResourceLimit,
                                 "checkpoint registry revision overflow"));
  }
  if (reg.active.size() >= kMaxActiveCheckpoints) {
    return fail(KwError::project(ProjectErrorCode::kResourceLimit, "active checkpoint limit is 1024"));
  }
  KW_ASSIGN_OR_RETURN(std::string name, validate_checkpoint_name(create.name));
  KW_TRY(validate_checkpoint_description(create.description));
  CheckpointRecord r;
  r.name = std::move(name);
  r.generation_uuid = create.generation_uuid;
  r.generation_manifest_sha256 = create.generation_manifest_sha256;
  r.description = create.description;
  r.created_at = create.created_at;
  r.created_by = create.actor_uuid;
  r.create_operation_uuid = create.create_operation_uuid;
  // The digest is taken from the fields as stored, because identity_consistent later repeats the
  // calculation from them.
  const Sha256Digest digest = checkpoint_create_request_digest(
      r.create_operation_uuid, r.name, r.description, r.created_by);
  r.create_request_sha256 = digest_hex(digest);
  r.checkpoint_uuid = derive_checkpoint_uuid(r.create_operation_uuid, digest);
  // A registry at revision 7 moves to 8 and the record gets 8. A new registry starts at 0, so its
  // first record gets 1, the lowest revision the encoder accepts.
  r.created_revision = ++reg.revision;
  reg.active.push_back(r);
  // Sorting moves elements, so the local copy is returned rather than a reference into the list.
  std::sort(reg.active.begin(), reg.active.end(), active_checkpoint_less);
  return r;
}

// The index refers to the active list as it stands at the call. A create or delete in between can
// shift records, so the caller must look the checkpoint up again after either. Refusals leave reg
// unchanged.
Result<CheckpointTombstone> registry_delete_checkpoint(Registry& reg, size_t active_index,
                                                       const Uuid& delete_operation_uuid,
                                                       const std::optional<Uuid>& actor_uuid,
                                                       int64_t deleted_at) {
  if (reg.revision == std::numeric_limits<uint64_t>::max()) {
    return fail(KwError::project(ProjectErrorCode::kResourceLimit,
                                 "checkpoint registry revision overflow"));
  }
  if (active_index >= reg.active.size()) {
    return fail(KwError::project(ProjectErrorCode::kCheckpointNotFound, "checkpoint is not active"));
  }
  CheckpointTombstone t;
  // The record is copied before the erase below removes it; the copy also supplies the name for
  // the delete digest.
  t.checkpoint = reg.active[active_index];
  t.deleted_at = deleted_at;
  t.deleted_by = actor_uuid;
  t.delete_operation_uuid = delete_operation_uuid;
  t.delete_request_sha256 = digest_hex(
      checkpoint_delete_request_digest(delete_operation_uuid, t.checkpoint.name, actor_uuid));
  t.deleted_revision = ++reg.revision;
  reg.active.erase(reg.active.begin() + static_cast<std::ptrdiff_t>(active_index));
  reg.tombstones.push_back(t);
  std::sort(reg.tombstones.begin(), reg.tombstones.end(), checkpoint_tombstone_less);
  // The new tombstone has the highest revision and sorts last, so it is not the one dropped. With
  // 4097 entries, end minus 4096 is the second element and exactly one is erased.
  if (reg.tombstones.size() > kMaxCheckpointTombstones) {
    reg.tombstones.erase(reg.tombstones.begin(),
                         reg.tombstones.end() - static_cast<std::ptrdiff_t>(kMaxCheckpointTombstones));
  }
  return t;
}

// Loading calls this as well as saving, so a rule added or tightened here also decides which
// existing files can still be read. Nothing is sorted or repaired; a registry that breaks a rule
// is refused.
Result<std::string> encode_checkpoint_registry(const Registry& reg) {
  if (reg.format != kRegistryFormat || reg.format_version != 1 ||
      reg.active.size() > kMaxActiveCheckpoints || reg.tombstones.size() > kMaxCheckpointTombstones) {
    return fail(registry_corrupt("checkpoint registry header or bounds are invalid"));
  }
  // Strict comparison refuses equal neighbours as well as a wrong order. Starting at 1 lets empty
  // and one-element lists pass.
  for (size_t i = 1; i < reg.active.size(); ++i) {
    if (!active_checkpoint_less(reg.active[i - 1], reg.active[i])) {
      return fail(registry_corrupt("active checkpoints are not strictly sorted"));
    }
  }
  for (size_t i = 1; i < reg.tombstones.size(); ++i) {
    if (!checkpoint_tombstone_less(reg.tombstones[i - 1], reg.tombstones[i])) {
      return fail(registry_corrupt("checkpoint tombstones are not strictly sorted"));
    }
  }

  // Both loops share these sets, so a checkpoint UUID or an operation UUID cannot be used twice
  // across active records and tombstones. The names set is filled from active records only, so a
  // deleted checkpoint's name may be used again.
  std::unordered_set<std::string> names;
  std::unordered_set<Uuid> checkpoints;
  std::unordered_set<Uuid> create_operations;
  std::unordered_set<Uuid> delete_operations;
  for (const auto& r : reg.active) {
    if (!validate_checkpoint_name(r.name)) return fail(registry_corrupt("active checkpoint name is invalid"));
    if (!validate_checkpoint_description(r.description)) {
      return fail(registry_corrupt("active checkpoint description is invalid"));
    }
    if (!is_digest_hex(r.generation_manifest_sha256) || !is_digest_hex(r.create_request_sha256)) {
      return fail(registry_corrupt("checkpoint digest is noncanonical"));
    }
    if (!identity_consistent(r)) {
      return fail(registry_corrupt(
          "checkpoint deterministic identity or create request digest is inconsistent"));
    }
    // An insert that finds a duplicate gives false. The names set is needed beside the sort check,
    // since two records with one name and different UUIDs are still strictly sorted.
    const bool consistent = r.created_revision >= 1 && r.created_revision <= reg.revision &&
                            names.insert(r.name).second &&
                            checkpoints.insert(r.checkpoint_uuid).second &&
                            create_operations.insert(r.create_operation_uuid).second;
    if (!consistent) {
      return fail(registry_corrupt("active checkpoint identities or revision are inconsistent"));
    }
  }
  for (const auto& t : reg.tombstones) {
    const CheckpointRecord& r = t.checkpoint;
    if (!validate_checkpoint_name(r.name)) {
      return fail(registry_corrupt("checkpoint tombstone name is invalid"));
    }
    if (!validate_checkpoint_description(r.description)) {
      return fail(registry_corrupt("checkpoint tombstone description is invalid"));
    }
    if (!is_digest_hex(r.generation_manifest_sha256) || !is_digest_hex(r.create_request_sha256) ||
        !is_digest_hex(t.delete_request_sha256)) {
      return fail(registry_corrupt("checkpoint digest is noncanonical"));
    }
    if (!identity_consistent(r)) {
      return fail(registry_corrupt(
          "checkpoint deterministic identity or create request digest is inconsistent"));
    }
    // A tombstone created at revision 3 and deleted at 5 fits a registry at revision 5 or later,
    // but not one at 4. Both operation UUIDs are looked up in both sets, so reuse is found
    // whichever tombstone comes first. The two are also compared with each other, because neither
    // is in a set yet.
    const bool consistent =
        r.created_revision >= 1 && r.created_revision < t.deleted_revision &&
        t.deleted_revision <= reg.revision && !checkpoints.contains(r.checkpoint_uuid) &&
        !create_operations.contains(r.create_operation_uuid) &&
        !delete_operations.contains(r.create_operation_uuid) &&
        !delete_operations.contains(t.delete_operation_uuid) &&
        !create_operations.contains(t.delete_operation_uuid) &&
        t.delete_operation_uuid != r.create_operation_uuid &&
        digest_hex(checkpoint_delete_request_digest(t.delete_operation_uuid, r.name, t.deleted_by)) ==
            t.delete_request_sha256;
    if (!consistent) {
      return fail(registry_corrupt("checkpoint tombstone identities or revisions are inconsistent"));
    }
    // Added only after the checks, as the tombstone's own UUIDs would otherwise count as
    // duplicates.
    checkpoints.insert(r.checkpoint_uuid);
    create_operations.insert(r.create_operation_uuid);
    delete_operations.insert(t.delete_operation_uuid);
  }

  JsonWriter w;
  w.begin_object()
      .field("format", reg.format)
      .field_u64("format_version", reg.format_version)
      .field_u64("revision", reg.revision);
  w.key("active").begin_array();
  for (const auto& r : reg.active) {
    w.begin_object();
    write_record_fields(w, r);
    w.end_object();
  }
  w.end_array();
  w.key("tombstones").begin_array();
  for (const auto& t : reg.tombstones) {
    w.begin_object();
    write_record_fields(w, t.checkpoint);
    w.field_i64("deleted_at", t.deleted_at);
    write_optional_uuid(w, "deleted_by", t.deleted_by);
    w.field("delete_operation_uuid", t.delete_operation_uuid.to_string())
        .field("delete_request_sha256", t.delete_request_sha256)
        .field_u64("deleted_revision", t.deleted_revision)
        .end_object();
  }
  w.end_array().end_object();
  std::string bytes = std::move(w).take();
  // One byte is kept back for the line feed: 8,388,607 bytes of JSON plus that byte exactly fill
  // the bound used when the file is read.
  if (bytes.size() > kRegistryReadLimit - 1) {
    return fail(KwError::project(ProjectErrorCode::kResourceLimit,
                                 "checkpoint registry exceeds 8 MiB"));
  }
  bytes.push_back('\n');
  return bytes;
}

// Checks shape and types, not meaning: an unknown format or an unsorted list decodes here and is
// refused by the encoder. Callers that need a valid registry should use parse_checkpoint_registry.
JsonResult<Registry> decode_checkpoint_registry(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kRegistryFields);
  if (!r) return std::unexpected(r.error());
  Registry reg;
  auto format = r->text("format");
  if (!format) return std::unexpected(format.error());
  auto version = r->u32("format_version");
  if (!version) return std::unexpected(version.error());
  auto revision = r->u64("revision");
  if (!revision) return std::unexpected(revision.error());
  auto active = r->list<CheckpointRecord>("active", read_active);
  if (!active) return std::unexpected(active.error());
  auto tombstones = r->list<CheckpointTombstone>("tombstones", read_tombstone);
  if (!tombstones) return std::unexpected(tombstones.error());
  reg.format = std::move(*format);
  reg.format_version = *version;
  reg.revision = *revision;
  reg.active = std::move(*active);
  reg.tombstones = std::move(*tombstones);
  return reg;
}

// The hash covers the registry's own final line feed, so the input must be the complete file
// bytes.
std::string registry_checksum_file_bytes(std::string_view registry_bytes) {
  return digest_hex(sha256(registry_bytes)) + "\n";
}

Result<Registry> parse_checkpoint_registry(std::string_view registry_bytes,
                                           std::string_view checksum_bytes) {
  // Comparing first means the JSON is parsed only when its bytes match the checksum. Building the
  // whole expected file also demands the checksum's line feed and nothing after it.
  if (registry_checksum_file_bytes(registry_bytes) != checksum_bytes) {
    return fail(registry_corrupt("registry checksum does not match exact bytes"));
  }
  auto registry = decode_checkpoint_registry(registry_bytes);
  if (!registry) return fail(registry_corrupt("registry JSON is malformed"));
  // The registry's rules are applied by this call. The comparison that follows refuses other
  // spellings of the same data, such as added spaces or reordered members.
  KW_ASSIGN_OR_RETURN(const std::string again, encode_checkpoint_registry(*registry));
  if (again != registry_bytes) return fail(registry_corrupt("registry JSON is noncanonical"));
  return std::move(*registry);
}

// Sorts read failures into two classes. A file that is missing, linked, oversized or replaced
// makes the registry corrupt, while a read that fails midway becomes a storage error with the
// system's message, since it says nothing about the contents.
Result<std::string> read_registry_file(const std::filesystem::path& path, uint64_t bound) {
  auto bytes = read_record_file(path, bound);
  if (bytes) return std::move(*bytes);
  using Kind = FileReadError::Kind;
  switch (bytes.error().kind) {
    case Kind::kMissing:
    case Kind::kInspectFailed:
      return fail(registry_corrupt("checkpoint registry file is missing"));
    case Kind::kLink:
    case Kind::kNotRegular:
    case Kind::kTooLarge:
      return fail(registry_corrupt("checkpoint registry file is linked, special, or oversized"));
    case Kind::kOpenFailed:
      return fail(
          registry_corrupt("checkpoint registry file could not be opened without following links"));
    case Kind::kIdentityChanged:
      return fail(registry_corrupt("checkpoint registry file identity changed while opening"));
    case Kind::kExceedsBound:
      return fail(registry_corrupt("checkpoint registry file exceeds its read bound"));
    case Kind::kReadFailed:
      break;
  }
  return fail(KwError::storage("checkpoint registry I/O failed: " + bytes.error().system_message));
}

Result<Registry> read_checkpoint_registry(const std::filesystem::path& checkpoints_dir) {
  const auto registry_path = checkpoints_dir / "registry.json";
  const auto checksum_path = checkpoints_dir / "registry.json.sha256";
  // Only "not found" for both files is a project without a registry: a lookup refused for any
  // other reason (no permission, an I/O error) must not read as "no checkpoints", or a create
  // would commit revision 1 over the real registry.
  bool registry_exists = true;
  bool checksum_exists = true;
  for (auto [path, exists] : {std::pair{&registry_path, &registry_exists},
                              std::pair{&checksum_path, &checksum_exists}}) {
    struct stat st {};
    // lstat looks at the link itself, so a link to nowhere counts as present and goes on to the
    // read instead of passing for an absent file.
    if (::lstat(path->c_str(), &st) == 0) continue;
    if (errno != ENOENT) {
      return fail(KwError::system(errno, "checkpoint registry I/O failed: " +
                                   std::string(std::strerror(errno))));
    }
    *exists = false;
  }
  // With just one file present the reads go ahead, and the absent one is reported as a corrupt
  // registry rather than an empty one.
  if (!registry_exists && !checksum_exists) return Registry{};
  KW_ASSIGN_OR_RETURN(const std::string registry, read_registry_file(registry_path, kRegistryReadLimit));
  KW_ASSIGN_OR_RETURN(const std::string checksum,
                      read_registry_file(checksum_path, kRegistryChecksumReadLimit));
  return parse_checkpoint_registry(registry, checksum);
}

}  // namespace kw::storage
