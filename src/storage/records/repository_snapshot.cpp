/*
 * Checks, encodes and reads a workspace repository snapshot, stored as one line of canonical JSON
 * and a line feed. The value rules sit in check_workspace_repository_snapshot, which both
 * directions call, while decode_snapshot looks only at shape and types. The reader checks the size
 * and line ending, decodes, checks the values, then encodes the result and compares it with its
 * input. A given snapshot therefore has exactly one accepted byte form, and a change to the
 * encoder's key order or format makes files written before it unreadable.
 */
#include "storage/records/repository_snapshot.h"

#include <array>

#include "contract/hashing/sha256.h"
#include "contract/json/json_reader.h"
#include "contract/json/json_writer.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

namespace {

constexpr std::string_view kLabel = "workspace repository snapshot";

constexpr std::array<std::string_view, 7> kSnapshotFields = {
    "contract_version", "resolved_config_sha256", "definitions", "sources",
    "git",              "operation_uuid",         "actor_uuid"};
// The identifier must stay first in this list and in the next, because read_digest takes its key
// from position 0.
constexpr std::array<std::string_view, 2> kDefinitionFields = {"definition_id", "sha256"};
constexpr std::array<std::string_view, 2> kSourceFields = {"source_id", "sha256"};
constexpr std::array<std::string_view, 2> kGitFields = {"commit_sha", "dirty"};


// Empty text passes, so the caller checks the length as well. Capital A to F are refused, which
// leaves one spelling for each value.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The member pointer names the identifier field, so one routine serves both definitions and
// sources although their fields are named differently.
template <typename Entry>
Status check_digest_list(const std::vector<Entry>& entries, std::string Entry::*id,
                         std::string_view kind) {
  const std::string list = "workspace repository " + std::string(kind);
  if (entries.size() > kRepositoryDigestListLimit) return fail(corrupt(list + " count exceeds limit"));
  const std::string* previous = nullptr;
  for (const auto& e : entries) {
    if (!is_stable_identifier(e.*id)) return fail(corrupt(list + " identifier is invalid"));
    // Strictly ascending order refuses duplicates as well as disorder: "a", "b" passes, while "b",
    // "a" and "a", "a" both fail. The comparison goes by bytes, so "a-b" comes before "a1", and
    // "a1" before "a_b".
    if (previous != nullptr && !(*previous < e.*id)) {
      return fail(corrupt(list + " identifiers are not canonical"));
    }
    if (!is_digest_hex(e.sha256)) {
      return fail(corrupt(std::string(kind) + " SHA-256 is not canonical"));
    }
    // Points into entries, which does not change during the loop, so no identifier is copied.
    previous = &(e.*id);
  }
  return ok();
}

template <typename Entry>
JsonResult<Entry> read_digest(const JsonValue& v, std::span<const std::string_view> fields,
                              std::string Entry::*id) {
  auto r = FieldReader::open(v, fields);
  if (!r) return std::unexpected(r.error());
  Entry e;
  auto identifier = r->text(fields[0]);
  if (!identifier) return std::unexpected(identifier.error());
  auto digest = r->text("sha256");
  if (!digest) return std::unexpected(digest.error());
  e.*id = std::move(*identifier);
  e.sha256 = std::move(*digest);
  return e;
}

JsonResult<WorkspaceRepositorySnapshot> decode_snapshot(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kSnapshotFields);
  if (!r) return std::unexpected(r.error());
  WorkspaceRepositorySnapshot s;
  // Only the type is checked here. A snapshot with version 2 and the same fields decodes, and is
  // then refused by the value check with the message about an unsupported contract, not as
  // malformed.
  auto version = r->u32("contract_version");
  if (!version) return std::unexpected(version.error());
  auto resolved = r->text("resolved_config_sha256");
  if (!resolved) return std::unexpected(resolved.error());
  auto definitions = r->list<WorkspaceRepositoryDefinitionDigest>(
      "definitions", [](const JsonValue& v) {
        return read_digest<WorkspaceRepositoryDefinitionDigest>(
            v, kDefinitionFields, &WorkspaceRepositoryDefinitionDigest::definition_id);
      });
  if (!definitions) return std::unexpected(definitions.error());
  auto sources = r->list<WorkspaceRepositorySourceDigest>("sources", [](const JsonValue& v) {
    return read_digest<WorkspaceRepositorySourceDigest>(v, kSourceFields,
                                                       &WorkspaceRepositorySourceDigest::source_id);
  });
  if (!sources) return std::unexpected(sources.error());
  // The git object has to be present even when no commit is known; in that case its commit_sha is
  // null.
  auto git_value = r->required("git");
  if (!git_value) return std::unexpected(git_value.error());
  auto git = FieldReader::open(**git_value, kGitFields);
  if (!git) return std::unexpected(git.error());
  auto commit = git->optional_text("commit_sha");
  if (!commit) return std::unexpected(commit.error());
  auto dirty = git->boolean("dirty");
  if (!dirty) return std::unexpected(dirty.error());
  auto operation = r->uuid("operation_uuid");
  if (!operation) return std::unexpected(operation.error());
  auto actor = r->optional_uuid("actor_uuid");
  if (!actor) return std::unexpected(actor.error());
  // The snapshot is filled only after each field has been read, so a failed read returns before
  // anything is moved into it.
  s.contract_version = *version;
  s.resolved_config_sha256 = std::move(*resolved);
  s.definitions = std::move(*definitions);
  s.sources = std::move(*sources);
  s.git.commit_sha = std::move(*commit);
  s.git.dirty = *dirty;
  s.operation_uuid = *operation;
  s.actor_uuid = *actor;
  return s;
}

}  // namespace

// Accepts 1 to 256 bytes, starting with a lowercase letter: "repo-1" passes, while "1repo", "Repo"
// and "repo.x" do not. The test for empty text comes first because text[0] is read after it.
bool is_stable_identifier(std::string_view text) {
  if (text.empty() || text.size() > 256 || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Status check_workspace_repository_snapshot(const WorkspaceRepositorySnapshot& s) {
  if (s.contract_version != 1) return fail(corrupt("unsupported workspace repository snapshot contract"));
  if (!is_digest_hex(s.resolved_config_sha256)) {
    return fail(corrupt("resolved config SHA-256 is not canonical"));
  }
  KW_TRY(check_digest_list(s.definitions, &WorkspaceRepositoryDefinitionDigest::definition_id,
                           "definition"));
  KW_TRY(check_digest_list(s.sources, &WorkspaceRepositorySourceDigest::source_id, "source"));
  // A full Git object name has 40 digits with SHA-1 and 64 with SHA-256. A shortened name is
  // refused, and so is an empty string: an unknown commit must be an absent value.
  if (s.git.commit_sha && !((s.git.commit_sha->size() == 40 || s.git.commit_sha->size() == 64) &&
                            is_lower_hex(*s.git.commit_sha))) {
    return fail(corrupt("Git commit SHA is not canonical hexadecimal"));
  }
  if (s.operation_uuid.is_nil()) return fail(corrupt("repository snapshot operation UUID is nil"));
  // The actor may be absent but not nil, so a snapshot without an actor is written in only one
  // way.
  if (s.actor_uuid && s.actor_uuid->is_nil()) {
    return fail(corrupt("repository snapshot actor UUID is nil"));
  }
  return ok();
}

Result<std::string> encode_workspace_repository_snapshot(const WorkspaceRepositorySnapshot& s) {
  // Checking first means that invalid values are never encoded. The lists are written in the order
  // given, since the check has already required them to be sorted.
  KW_TRY(check_workspace_repository_snapshot(s));
  JsonWriter w;
  w.begin_object()
      .field_u64("contract_version", s.contract_version)
      .field("resolved_config_sha256", s.resolved_config_sha256);
  w.key("definitions").begin_array();
  for (const auto& d : s.definitions) {
    w.begin_object().field("definition_id", d.definition_id).field("sha256", d.sha256).end_object();
  }
  w.end_array();
  w.key("sources").begin_array();
  for (const auto& d : s.sources) {
    w.begin_object().field("source_id", d.source_id).field("sha256", d.sha256).end_object();
  }
  w.end_array();
  w.key("git").begin_object().key("commit_sha");
  if (s.git.commit_sha) {
    w.string(*s.git.commit_sha);
  } else {
    w.null();
  }
  w.field_bool("dirty", s.git.dirty).end_object();
  w.field("operation_uuid", s.operation_uuid.to_string());
  w.key("actor_uuid");
  if (s.actor_uuid) {
    w.string(s.actor_uuid->to_string());
  } else {
    w.null();
  }
  w.end_object();
  std::string bytes = std::move(w).take() + "\n";
  // The size is taken with the line feed included, as in the reader, so output accepted here is
  // not too long to be read back.
  if (bytes.size() > kRepositorySnapshotLimit) {
    return fail(corrupt("workspace repository snapshot exceeds size limit"));
  }
  return bytes;
}

Result<WorkspaceRepositorySnapshot> read_workspace_repository_snapshot(std::string_view bytes) {
  if (bytes.size() > kRepositorySnapshotLimit) {
    return fail(corrupt("workspace repository snapshot exceeds size limit"));
  }
  // The first line feed must also be the last byte. In "{}\n" it is at position 2 of 3 bytes and
  // passes; in "{}\n\n" the first is still at 2 but the last byte is at 3, so it fails. A carriage
  // return before the line feed is refused too.
  if (bytes.empty() || bytes.back() != '\n' || bytes.find('\n') != bytes.size() - 1 ||
      bytes.ends_with("\r\n")) {
    return fail(corrupt(std::string(kLabel) + " is not canonical JSON plus LF"));
  }
  auto record = decode_snapshot(bytes);
  if (!record) return fail(corrupt(std::string(kLabel) + " is malformed"));
  KW_TRY(check_workspace_repository_snapshot(*record));
  // Finds differences that decoding hides, such as extra spaces, another key order or a character
  // escaped without need.
  KW_ASSIGN_OR_RETURN(const std::string again, encode_workspace_repository_snapshot(*record));
  if (again != bytes) return fail(corrupt(std::string(kLabel) + " is not canonically encoded"));
  return std::move(*record);
}

}  // namespace kw::storage
