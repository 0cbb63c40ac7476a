#include "knowledge/kept_records.h"

#include "contract/sha256.h"

namespace kw::knowledge {

namespace {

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

}  // namespace kw::knowledge
