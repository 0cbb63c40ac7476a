/*
 * Decodes the CURRENT record and generation manifests from their canonical JSON lines, and keeps
 * recently validated manifests in memory. A validated load first searches a mutex-guarded,
 * process-wide list by digest and uuid; on a miss it decodes, validates and appends the result.
 * The plain loaders and readers bypass that list and do not call the validation step.
 */
#include "storage/project/manifest_rules.h"
#include "runtime/fork_safe_mutex.h"

#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "storage/project/project_checks.h"
#include "storage/records/canonical_json.h"

namespace kw::storage {

Result<CurrentRecord> load_current_record(std::string_view bytes) {
  return decode_canonical_json_line<CurrentRecord>(bytes, "CURRENT", decode_current_record,
                                            encode_current_record);
}

Result<GenerationManifest> load_generation_manifest(std::string_view bytes,
                                                    std::string_view label) {
  return decode_canonical_json_line<GenerationManifest>(bytes, label, decode_generation_manifest,
                                                 encode_generation_manifest);
}

namespace {

struct ValidatedManifest {
  Sha256Digest digest{};
  Uuid uuid{};
  std::shared_ptr<const GenerationManifest> manifest;
};

struct ValidatedManifests {
  // The current generation, its parent and the generation being reclaimed, with room to spare.
  static constexpr size_t kKept = 8;
  runtime::ForkSafeMutex mutex;  // "validated manifests lock"
  std::deque<ValidatedManifest> entries;  // most recent last
};

ValidatedManifests& validated_manifests() {
  // Never destroyed: an open still running at exit may consult it.
  static auto* const kept = new ValidatedManifests;
  return *kept;
}
// Builds the list during static initialisation rather than at the first lookup.
[[maybe_unused]] ValidatedManifests& g_validated_manifests_at_load = validated_manifests();

}  // namespace

// `digest` must belong to `bytes`: it is not computed here, and a hit returns without looking at
// `bytes`.
Result<std::shared_ptr<const GenerationManifest>> load_validated_generation_manifest(
    std::string_view bytes, const Sha256Digest& digest, const Uuid& uuid) {
  ValidatedManifests& kept = validated_manifests();
  {
    const std::lock_guard lock(kept.mutex);
    for (const auto& entry : kept.entries) {
      if (entry.digest == digest && entry.uuid == uuid) return entry.manifest;
    }
  }
  // Runs unlocked, so two threads missing on the same key may both decode and append; the
  // duplicate only takes up a slot. A failure returns before anything is kept.
  KW_ASSIGN_OR_RETURN(GenerationManifest manifest,
                      load_generation_manifest(bytes, "generation manifest"));
  KW_TRY(validate_generation_manifest(manifest, uuid));
  auto shared = std::make_shared<const GenerationManifest>(std::move(manifest));
  const std::lock_guard lock(kept.mutex);
  kept.entries.push_back({digest, uuid, shared});
  // A ninth entry drops the one added first, as hits do not reorder the list. Callers still
  // holding the dropped manifest keep it alive through their shared pointer.
  if (kept.entries.size() > ValidatedManifests::kKept) kept.entries.pop_front();
  return shared;
}

Result<CurrentRecord> read_current_record(std::string_view bytes) {
  return load_current_record(bytes);
}

Result<GenerationManifest> read_generation_manifest(std::string_view bytes) {
  return load_generation_manifest(bytes, "generation manifest");
}

}  // namespace kw::storage
