// Writes one label's text projection as an engine index into a private build directory. Every
// bound is checked before the directory is touched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/records/search_storage_error.h"
#include "storage/text/text_index_dir.h"
#include "storage/text/text_limits.h"
#include "storage/text/text_rows.h"

namespace kw::storage {

inline constexpr uint64_t kMinTextWriterMemoryBytes = 15'000'000;
// Below this many documents a part of a build is not worth a writer of its own.
inline constexpr size_t kTextShardDocuments = 50'000;

struct TextProjection {
  std::vector<std::string> properties;  // as the caller passed them
  std::vector<TextDocument> rows;
  uint64_t source_bytes = 0;
};

struct TextBuildSummary {
  uint64_t documents = 0;
  uint64_t index_bytes = 0;
};

// Creates `dir` when missing and requires it empty.
SearchResult<void> prepare_text_build_dir(const std::filesystem::path& dir);

// None: nothing to index, the caller writes the empty marker instead. A large projection is
// written by several writers at once, each a contiguous run of documents of at least
// `shard_documents`, and the parts are merged into one index in document order; the index
// answers as one written by a single writer would.
SearchResult<std::optional<TextBuildSummary>> build_text_index(
    const std::filesystem::path& dir, const TextProjection& projection, const TextLimits& limits,
    const TextStep& on_step = {}, size_t shard_documents = kTextShardDocuments);
// The same, releasing the rows while the parts are merged, once nothing reads them any more.
SearchResult<std::optional<TextBuildSummary>> build_text_index(
    const std::filesystem::path& dir, TextProjection&& projection, const TextLimits& limits,
    const TextStep& on_step = {}, size_t shard_documents = kTextShardDocuments);

}  // namespace kw::storage
