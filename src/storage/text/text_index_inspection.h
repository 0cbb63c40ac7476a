// Whether a label's text index is current, without building or opening it: the selection it
// would have, the source snapshot, and the current version's manifest compared with both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/search/search_key.h"
#include "storage/search/search_manifest.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

class DecodedFileCache;

struct TextIndexReport {
  std::vector<std::string> properties;
  uint64_t source_generation = 0;
  std::string source_fingerprint;
  std::optional<std::string> artifact_generation;  // the current version's directory name
  std::optional<uint64_t> artifact_source_generation;
  std::optional<std::string> artifact_source_fingerprint;
  std::string state;                  // "missing", "current", "stale" or "incompatible"
  std::optional<std::string> reason;  // none when current
};

struct TextInspectionRequest {
  std::filesystem::path graph_dir;
  std::filesystem::path search_root;
  std::string label;
  uint32_t label_id = 0;
  std::optional<std::vector<std::string>> properties;
  TextLimits limits;
  DecodedFileCache* cache = nullptr;
};

SearchResult<TextIndexReport> inspect_text_index_state(const TextInspectionRequest& request);

// The report for `key` against `snapshot`, from the current published version.
SearchResult<TextIndexReport> classify_current_text_artifact(const std::filesystem::path& search_root,
                                                             const SearchArtifactKey& key,
                                                             const SearchSourceIdentity& snapshot,
                                                             DecodedFileCache* cache = nullptr);

}  // namespace kw::storage
