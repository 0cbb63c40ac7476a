/*
 * Builds a project on disk and opens its first generation. Participant files go in first, then the
 * lease file and the manifest that describes them, and CURRENT last, with directory syncs between
 * the stages. CURRENT names the generation and the digest of its manifest, so a run that stops
 * early has not yet pointed it at a half-written generation. A failed step returns its error at
 * once and leaves what is already written in place.
 */
#include "storage/project/project_layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include "storage/project/machine_files.h"
#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"
#include "storage/project/publication/workspace_participants.h"

namespace kw::storage {

namespace fs = std::filesystem;

Status write_new_file(const fs::path& path, std::string_view bytes, std::string_view label) {
  auto file = create_new_file(path);
  if (!file) {
    return fail(storage_error_with("failed to create " + std::string(label) + ": ", file.error()));
  }
  const std::string write_prefix = "failed to write " + std::string(label) + ": ";
  if (auto w = write_all(file->get(), bytes, path); !w) {
    return fail(storage_error_with(write_prefix, w.error()));
  }
  // The contents are flushed before the caller syncs the directory, so an entry made durable later
  // refers to data that already is.
  if (auto s = fsync_file(file->get(), path); !s) {
    return fail(storage_error_with(write_prefix, s.error()));
  }
  return ok();
}

Result<GenerationHandle> create_project_layout(const fs::path& root, bool write_format_marker,
                                               std::optional<Uuid> generation_uuid) {
  // A caller that has reset an interrupted creation passes the UUID to use; otherwise a fresh one
  // is drawn. The transaction UUID is new either way.
  const Uuid uuid = generation_uuid.value_or(Uuid::new_v7());
  const Uuid transaction_uuid = Uuid::new_v7();
  const std::string uuid_string = uuid_text(uuid);
  const fs::path generations = root / "generations";
  const fs::path generation_dir = generations / uuid_string;
  const fs::path participants_dir = generation_dir / "participants";
  const fs::path workspace_dir = participants_dir / "workspace";

  if (auto made = make_directories(participants_dir); !made) {
    return fail(storage_error_with("failed to create project layout: ", made.error()));
  }
  if (write_format_marker) KW_TRY(write_new_file(root / "FORMAT", kFormatMarker, "project format"));
  KW_ASSIGN_OR_RETURN(const auto participants, build_initial_workspace_participants());
  if (auto made = make_directories(workspace_dir); !made) {
    return fail(storage_error_with("failed to create project layout: ", made.error()));
  }
  std::vector<ParticipantDescriptor> descriptors;
  for (const auto& participant : participants) {
    ParticipantDescriptor descriptor = describe_participant(participant);
    KW_TRY(write_new_file(participants_dir / descriptor.relative_path, participant.bytes,
                          "workspace participant"));
    descriptors.push_back(std::move(descriptor));
  }
  std::stable_sort(descriptors.begin(), descriptors.end(), participant_less);
  // Children come before parents, so each directory's own entries are flushed before the directory
  // that names it.
  for (const fs::path& dir : {workspace_dir, participants_dir, generation_dir, generations, root}) {
    KW_TRY(sync_project_directory(dir));
  }
  KW_TRY(write_new_file(generation_dir / "lease.lock", "", "generation lease"));

  // parent_generation_uuid stays unset, as a first generation has no parent.
  GenerationManifest manifest;
  manifest.format = "knotwright-generation";
  manifest.format_version = 1;
  manifest.generation_uuid = uuid_string;
  manifest.transaction_uuid = uuid_text(transaction_uuid);
  manifest.capabilities = {{"graph", 1}, {"workspace", 1}};
  manifest.participants = std::move(descriptors);
  // The encoder cannot fail on these records, so "failed to encode ..." never arises here.
  const std::string manifest_bytes = manifest_file_bytes(manifest);
  KW_TRY(write_new_file(generation_dir / "manifest.json", manifest_bytes, "generation"));
  // Covers the two entries added since the loop above, lease.lock and manifest.json; both must be
  // durable before CURRENT names this generation.
  KW_TRY(sync_project_directory(generation_dir));
  KW_TRY(sync_project_directory(generations));

  // The digest is taken over the exact bytes written to manifest.json, so a later edit of that
  // file no longer matches CURRENT.
  CurrentRecord current{"knotwright-project", 1, uuid_string,
                        sha256_hex(sha256(manifest_bytes))};
  if (auto replaced = replace_file_atomically(root / "CURRENT", current_file_bytes(current));
      !replaced) {
    return fail(KwError::storage("failed to write CURRENT: " + replaced.error().message()));
  }
  KW_TRY(sync_project_directory(root));
  return open_project_current(root);
}

}  // namespace kw::storage
