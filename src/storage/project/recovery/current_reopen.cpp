/*
 * Decides whether a held generation handle can be returned as it is or the project has to be
 * opened again. Both entry points compare CURRENT with the handle, and reuse_project_current also
 * checks the generation's files. A failed check is not reported from here: it only leads to
 * open_project_current, whose result the caller gets.
 */
#include "storage/project/recovery/current_reopen.h"

#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"

namespace kw::storage {

namespace {

bool current_names(const GenerationHandle& held) {
  if (!held.manifest || !held.lease) return false;
  const auto bytes = read_bounded_file(held.root / "CURRENT", kCurrentReadLimit);
  if (!bytes) return false;
  const auto record = load_current_record(*bytes);
  if (!record || !check_project_format_version(record->format, record->format_version)) {
    return false;
  }
  return record->generation_uuid == uuid_text(held.generation_uuid) &&
         record->generation_manifest_sha256 == sha256_hex(held.manifest_sha256);
}

// What an open checks of the generation directory beyond CURRENT, against the handle.
bool generation_files_stand(const GenerationHandle& held) {
  if (!is_real_directory(held.root / "generations") || !is_real_directory(held.generation_dir)) {
    return false;
  }
  if (!held.lease->locks(held.generation_dir / "lease.lock")) return false;
  const auto manifest =
      read_bounded_file(held.generation_dir / "manifest.json", kManifestReadLimit);
  // Comparing the digest of the raw bytes is enough: when it matches, the manifest already decoded
  // in the handle needs no second decoding.
  if (!manifest || sha256(*manifest) != held.manifest_sha256) return false;
  return is_real_directory(held.generation_dir / "participants");
}

}  // namespace

Result<GenerationHandle> reopen_project_current(const GenerationHandle& held) {
  // Whatever is wrong with CURRENT, the full open reports it in its own words.
  if (!current_names(held)) return open_project_current(held.root);
  return held;
}

Result<GenerationHandle> reuse_project_current(const GenerationHandle& held) {
  // The order matters: generation_files_stand dereferences the lease, which current_names has by
  // then found to be present.
  if (!current_names(held) || !generation_files_stand(held)) {
    return open_project_current(held.root);
  }
  return held;
}

}  // namespace kw::storage
