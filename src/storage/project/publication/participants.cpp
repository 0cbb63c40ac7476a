/*
 * Finds, opens and verifies the participant files of one generation, going by the manifest its
 * handle carries. A lookup picks a descriptor, `participant_path` turns it into a path while
 * refusing links, and `open_checked_participant` compares the file's length with the manifest.
 * Loading the bytes also checks their SHA-256, while `open_participant_file` hands over the open
 * file with the expected digest unchecked. `verify_participant_inventory` works the other way
 * round, from the directory tree to the manifest, and so notices files that no descriptor names.
 */
#include "storage/project/publication/participants.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <expected>
#include <string>
#include <vector>
#include <set>

#include "storage/project/project_checks.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Used for inventory failures; the checks on a single participant file report through `corrupt`
// instead.
KwError transaction_failed(std::string message) {
  return KwError::project(ProjectErrorCode::kTransactionFailed, std::move(message));
}

// The result points into the manifest's own list, so it must not outlive the manifest. Null means
// that no entry has this pair of ids.
const ParticipantDescriptor* lookup(const GenerationManifest& manifest, std::string_view capability_id,
                                    std::string_view record_family_id) {
  for (const auto& p : manifest.participants) {
    if (p.capability_id == capability_id && p.record_family_id == record_family_id) return &p;
  }
  return nullptr;
}

// Digests of a validated manifest always parse.
Sha256Digest digest_of(const std::string& text) { return parse_sha256_hex(text).value_or(Sha256Digest{}); }

}  // namespace

// An id that is malformed is an error, while a well-formed id the manifest lacks gives an empty
// optional.
Result<std::optional<CapabilityDescriptor>> find_capability(const GenerationHandle& handle,
                                                            std::string_view capability_id) {
  KW_TRY(check_machine_identifier(capability_id));
  const auto& caps = handle.manifest->capabilities;
  // The binary search needs the manifest's capabilities sorted by id; in an unsorted list it could
  // miss one that is there.
  const auto it = std::lower_bound(
      caps.begin(), caps.end(), capability_id,
      [](const CapabilityDescriptor& c, std::string_view key) { return c.capability_id < key; });
  // The search stops at the first id not below the key, which may be a neighbour: among "a" and
  // "c", looking for "b" lands on "c". The comparison turns that into a miss.
  if (it == caps.end() || it->capability_id != capability_id) {
    return std::optional<CapabilityDescriptor>();
  }
  return std::optional<CapabilityDescriptor>(*it);
}

Result<CapabilityDescriptor> require_capability(const GenerationHandle& handle,
                                                std::string_view capability_id,
                                                uint32_t capability_version) {
  KW_ASSIGN_OR_RETURN(const auto found, find_capability(handle, capability_id));
  if (!found) {
    return fail(KwError::project(ProjectErrorCode::kCapabilityDisabled,
                                 "capability " + std::string(capability_id) + " is not enabled"));
  }
  // Versions must be equal, with no notion of a compatible range: if 2 is enabled, asking for 1 or
  // 3 fails, and the message names 2.
  if (found->capability_version != capability_version) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedCapabilityVersion,
                                 "capability " + std::string(capability_id) + "@" +
                                     std::to_string(found->capability_version) +
                                     " is not supported"));
  }
  return *found;
}

std::vector<CapabilityDescriptor> list_capabilities(const GenerationHandle& handle) {
  return handle.manifest->capabilities;
}

Result<fs::path> participant_path(const GenerationHandle& handle,
                                  const ParticipantDescriptor& descriptor) {
  // The manifest's path for this pair of ids wins over the one in the descriptor passed in, which
  // is used only if the manifest has no such pair.
  const ParticipantDescriptor* found =
      lookup(*handle.manifest, descriptor.capability_id, descriptor.record_family_id);
  const std::string& relative = found != nullptr ? found->relative_path : descriptor.relative_path;
  const fs::path base = handle.generation_dir / "participants";
  fs::path current = base;
  // Each level is examined, not just the last: for "a/b" first "a", then "a/b". A linked directory
  // in the middle would otherwise redirect the whole path.
  for (const auto& component : fs::path(relative)) {
    // A trailing slash yields an empty component; neither that nor "." names an entry to examine.
    if (component.empty() || component == ".") continue;
    current /= component;
    const auto st = stat_no_follow(current);
    if (!st) return fail(corrupt("participant path is missing"));
    if (entry_kind(*st) == EntryKind::kLink) return fail(corrupt("participant path contains a link"));
  }
  return base / relative;
}

KwError participant_digest_mismatch() {
  return corrupt("participant content digest does not match manifest");
}
KwError participant_length_changed() {
  return corrupt("participant byte length changed while reading");
}
KwError participant_unreadable() { return corrupt("participant cannot be read"); }
KwError participant_changed() { return corrupt("participant changed while it was read"); }
bool is_participant_changed(const KwError& error) {
  const KwError changed = participant_changed();
  // The message has to match as well, because the errors above all come from `corrupt` and are
  // given nothing else to tell them apart.
  return error.kind() == changed.kind() && error.code() == changed.code() &&
         error.message() == changed.message();
}

namespace {

Result<FileDescriptor> open_checked_participant(const GenerationHandle& handle,
                                                const ParticipantDescriptor& d) {
  KW_ASSIGN_OR_RETURN(const fs::path path, participant_path(handle, d));
  auto file = open_regular_file(path);
  if (!file) return fail(corrupt("participant is missing, linked, or unreadable"));
  struct stat st{};
  // The size is taken from the open descriptor, so it belongs to the very file that will be read,
  // even if the path is replaced meanwhile.
  if (::fstat(file->get(), &st) != 0) return fail(corrupt("participant metadata is unreadable"));
  if (static_cast<uint64_t>(st.st_size) != d.byte_length) {
    return fail(corrupt("participant byte length does not match manifest"));
  }
  return std::move(*file);
}

}  // namespace

// An empty optional means the manifest has no such participant. One that is listed but missing on
// disk, or of the wrong length, is an error.
Result<std::optional<OpenedParticipant>> open_participant_file(const GenerationHandle& handle,
                                                               std::string_view capability_id,
                                                               std::string_view record_family_id) {
  KW_TRY(check_machine_identifier(capability_id));
  KW_TRY(check_machine_identifier(record_family_id));
  const ParticipantDescriptor* found = lookup(*handle.manifest, capability_id, record_family_id);
  if (found == nullptr) return std::optional<OpenedParticipant>();
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_checked_participant(handle, *found));
  OpenedParticipant out;
  out.capability_id = found->capability_id;
  out.record_family_id = found->record_family_id;
  out.encoding = found->encoding;
  out.capability_version = found->capability_version;
  out.record_version = found->record_version;
  out.row_count = found->row_count;
  out.byte_length = found->byte_length;
  // This is the digest the manifest states, not one computed here; whoever reads the file has to
  // compare it.
  out.content_sha256 = digest_of(found->content_sha256);
  out.file = std::move(file);
  return std::optional<OpenedParticipant>(std::move(out));
}

Result<LoadedParticipant> read_participant_bytes(const GenerationHandle& handle,
                                                 const ParticipantDescriptor& d) {
  KW_ASSIGN_OR_RETURN(FileDescriptor file, open_checked_participant(handle, d));
  // Asking for one byte too many reveals a file that grew after its size was checked: for a length
  // of 100, a result of 101 bytes fails the comparison below, as does a shorter one.
  auto bytes = read_up_to(file.get(), d.byte_length + 1);
  if (!bytes) return fail(participant_unreadable());
  file.reset();
  // Tested before the digest, so that a resize during the read gets its own error instead of a
  // digest mismatch.
  if (bytes->size() != d.byte_length) return fail(participant_length_changed());
  if (sha256(*bytes) != digest_of(d.content_sha256)) return fail(participant_digest_mismatch());
  LoadedParticipant out;
  out.capability_id = d.capability_id;
  out.record_family_id = d.record_family_id;
  out.encoding = d.encoding;
  out.bytes = std::move(*bytes);
  out.schema_fingerprint = digest_of(d.schema_fingerprint);
  out.row_count = d.row_count;
  out.capability_version = d.capability_version;
  out.record_version = d.record_version;
  return out;
}

Result<std::optional<LoadedParticipant>> find_participant(const GenerationHandle& handle,
                                                          std::string_view capability_id,
                                                          std::string_view record_family_id) {
  KW_TRY(check_machine_identifier(capability_id));
  KW_TRY(check_machine_identifier(record_family_id));
  const ParticipantDescriptor* found = lookup(*handle.manifest, capability_id, record_family_id);
  if (found == nullptr) return std::optional<LoadedParticipant>();
  KW_ASSIGN_OR_RETURN(LoadedParticipant loaded, read_participant_bytes(handle, *found));
  return std::optional<LoadedParticipant>(std::move(loaded));
}

// Holds the contents of all participants in memory at once, in manifest order. The first one that
// fails ends the call and nothing is returned of the others.
Result<std::vector<LoadedParticipant>> list_participants(const GenerationHandle& handle) {
  std::vector<LoadedParticipant> out;
  for (const auto& d : handle.manifest->participants) {
    KW_ASSIGN_OR_RETURN(LoadedParticipant loaded, read_participant_bytes(handle, d));
    out.push_back(std::move(loaded));
  }
  return out;
}

// Built from the manifest alone without touching a file, so it says nothing about what is on disk.
std::vector<ParticipantSummary> list_participant_summaries(const GenerationHandle& handle) {
  std::vector<ParticipantSummary> out;
  for (const auto& d : handle.manifest->participants) {
    out.push_back(ParticipantSummary{d.capability_id, d.capability_version, d.record_family_id,
                                     d.record_version, d.encoding, digest_of(d.schema_fingerprint),
                                     digest_of(d.content_sha256), d.row_count});
  }
  return out;
}

Status verify_participant_inventory(const GenerationHandle& handle) {
  std::set<std::string> expected;
  for (const auto& d : handle.manifest->participants) expected.insert(d.relative_path);
  const fs::path base = handle.generation_dir / "participants";
  // The empty string stands for the base itself. Paths stay relative to it and are joined with
  // "/", so they compare directly with the manifest's.
  std::vector<std::string> stack = {""};  // directories relative to the base
  std::set<std::string> found;
  uint64_t counter = 0;
  while (!stack.empty()) {
    const std::string relative_dir = stack.back();
    stack.pop_back();
    // Every publication takes this inventory of its parent: the kinds come with the listing.
    const auto entries = list_kinded(relative_dir.empty() ? base : base / relative_dir);
    if (!entries) {
      return fail(transaction_failed(entries.error().failure == ListingFailure::kEntry
                                         ? "participant entry cannot be read"
                                         : "participant inventory cannot be read"));
    }
    for (const auto& entry : *entries) {
      // Directories count too, and the counter runs over the whole tree, not per directory.
      // Exactly the limit still passes.
      if (++counter > kParticipantInventoryLimit) {
        return fail(transaction_failed("participant inventory exceeds the entry limit"));
      }
      const std::string relative =
          relative_dir.empty() ? entry.name : relative_dir + "/" + entry.name;
      const EntryKind kind = entry.kind;
      // Refused before the directory case, so the walk cannot leave the tree or circle through a
      // link.
      if (kind == EntryKind::kLink) return fail(transaction_failed("participant inventory contains a link"));
      if (kind == EntryKind::kDirectory) {
        // Directories are only queued, never recorded as found, so an empty one causes no
        // mismatch.
        stack.push_back(relative);
        continue;
      }
      if (!is_normalized_relative_path(relative) || !is_valid_utf8(relative)) {
        return fail(transaction_failed("participant path is invalid"));
      }
      found.insert(relative);
    }
  }
  // Equality catches both directions: if a and b are expected, finding only a fails, and so does
  // finding a, b and c.
  if (found != expected) {
    return fail(transaction_failed("participant inventory does not match the committed manifest"));
  }
  return ok();
}

}  // namespace kw::storage
