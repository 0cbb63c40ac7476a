/*
 * Compares a bounded read of CURRENT with the held handle and returns that handle on a match;
 * every other case goes to open_project_current.
 */
#include "storage/project/current_reopen.h"

#include "storage/project/manifest_rules.h"
#include "storage/project/project_checks.h"

namespace kw::storage {

Result<GenerationHandle> reopen_project_current(const GenerationHandle& held) {
  // Without a lease nothing keeps the generation in place, so such a handle is not reused.
  if (!held.manifest || !held.lease) return open_project_current(held.root);
  const auto bytes = read_bounded_file(held.root / "CURRENT", kCurrentReadLimit);
  // Whatever is wrong with CURRENT, the full open reports it in its own words.
  if (!bytes) return open_project_current(held.root);
  const auto record = load_current_record(*bytes);
  if (!record || !check_project_format_version(record->format, record->format_version)) {
    return open_project_current(held.root);
  }
  if (record->generation_uuid != uuid_text(held.generation_uuid) ||
      record->generation_manifest_sha256 != sha256_hex(held.manifest_sha256)) {
    return open_project_current(held.root);
  }
  return held;
}

}  // namespace kw::storage
