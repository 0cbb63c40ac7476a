/*
 * Builds content keys for participant sets and keeps the last staged bytes of each family in
 * memory. Staging first computes the digests and the key, then hands the bytes over to be kept. A
 * later lookup takes those bytes only if the generation's manifest names the same content, and
 * otherwise goes to storage. The kept bytes are shared by the whole process under one lock.
 */
#include "knowledge/kept_records.h"

#include <map>
#include <memory>
#include <utility>

#include "runtime/fork_safe_mutex.h"
#include "contract/hashing/sha256.h"
#include "storage/records/canonical_json.h"

namespace kw::knowledge {

namespace {

// Both key builders go through here, so a staged set and its committed form give equal text when
// their order and fields agree. The newline keeps neighbouring fields apart: versions 1 and 12
// give "1\n12\n", while 11 and 2 give "11\n2\n"; without it both would read 112.
void append_key(std::string& key, std::string_view family, uint32_t capability_version,
                uint32_t record_version, std::string_view encoding, std::string_view schema_hex,
                std::string_view content_hex) {
  key.append(family).append("\n").append(std::to_string(capability_version)).append("\n");
  key.append(std::to_string(record_version)).append("\n").append(encoding).append("\n");
  key.append(schema_hex).append("\n").append(content_hex).append("\n");
}

}  // namespace

std::string committed_records_key(const storage::GenerationHandle& generation,
                                  std::string_view capability_id,
                                  std::span<const std::string_view> families) {
  std::string key;
  // The outer loop runs over families, so the key follows the caller's order and not the
  // manifest's. A family without a participant adds nothing.
  for (const auto family : families) {
    for (const auto& p : generation.manifest->participants) {
      if (p.capability_id != capability_id || p.record_family_id != family) continue;
      append_key(key, p.record_family_id, p.capability_version, p.record_version, p.encoding,
                 p.schema_fingerprint, p.content_sha256);
    }
  }
  return key;
}

std::string staged_records_key(std::span<storage::StagedParticipant> staged) {
  std::string key;
  for (auto& p : staged) {
    const Sha256Digest digest = storage::participant_content_digest(p);
    p.content_sha256 = digest;
    append_key(key, p.record_family_id, p.capability_version, p.record_version,
               storage::participant_encoding_name(p.encoding), hex_lower(p.schema_fingerprint),
               hex_lower(digest));
  }
  return key;
}

namespace {

// The digest is kept as lower-case hex to compare directly with the manifest's text. Shared
// ownership lets a reader go on using the bytes after another write has replaced the entry.
struct KeptBytes {
  std::string content_hex;
  std::shared_ptr<const std::string> bytes;
};

// Made as the library loads and never destroyed: a write may still run while the process exits.
struct KeptBytesByFamily {
  runtime::ForkSafeMutex lock;  // "kept participant bytes lock"
  std::map<std::string, KeptBytes, std::less<>> families;
};
KeptBytesByFamily& g_kept_bytes = *std::make_unique<KeptBytesByFamily>().release();

std::string family_key(std::string_view capability_id, std::string_view family) {
  std::string key(capability_id);
  key.append("/").append(family);
  return key;
}

}  // namespace

void keep_staged_bytes(std::span<const storage::StagedParticipant> staged) {
  for (const auto& p : staged) {
    // Without a digest the bytes could never be matched to a manifest entry, so they are not kept.
    if (!p.content_sha256) continue;
    // The copy is made before the lock is taken. Being declared ahead of the guard, this entry
    // also outlives it, and after the swap it holds the replaced bytes.
    KeptBytes entry{hex_lower(*p.content_sha256), std::make_shared<const std::string>(p.bytes)};
    std::string key = family_key(p.capability_id, p.record_family_id);
    // The bytes let go are freed after the lock.
    std::lock_guard guard(g_kept_bytes.lock);
    std::swap(g_kept_bytes.families[std::move(key)], entry);
  }
}

Result<std::optional<storage::LoadedParticipant>> find_kept_participant(
    const storage::GenerationHandle& generation, std::string_view capability_id,
    std::string_view family) {
  const storage::ParticipantDescriptor* found = nullptr;
  for (const auto& p : generation.manifest->participants) {
    if (p.capability_id == capability_id && p.record_family_id == family) {
      found = &p;
      break;
    }
  }
  std::shared_ptr<const std::string> bytes;
  if (found != nullptr) {
    const std::string key = family_key(capability_id, family);
    std::lock_guard guard(g_kept_bytes.lock);
    const auto it = g_kept_bytes.families.find(key);
    if (it != g_kept_bytes.families.end() && it->second.content_hex == found->content_sha256 &&
        it->second.bytes->size() == found->byte_length) {
      bytes = it->second.bytes;
    }
  }
  // Covers an absent participant as well as a miss, so `found` is not null below.
  if (!bytes) return storage::find_participant(generation, capability_id, family);
  auto schema = storage::parse_sha256_hex(found->schema_fingerprint);
  if (!schema) return storage::find_participant(generation, capability_id, family);
  storage::LoadedParticipant out;
  out.capability_id = found->capability_id;
  out.record_family_id = found->record_family_id;
  out.encoding = found->encoding;
  // The caller gets its own copy, made outside the lock.
  out.bytes = *bytes;
  out.schema_fingerprint = *schema;
  out.row_count = found->row_count;
  out.capability_version = found->capability_version;
  out.record_version = found->record_version;
  return std::optional<storage::LoadedParticipant>(std::move(out));
}

}  // namespace kw::knowledge
