// The source snapshot of the text channel: the fingerprint of the node table and every property
// table, with the search generation. Any write to those files changes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/project/file_io.h"
#include "storage/records/search_storage_error.h"
#include "storage/search/search_manifest.h"

namespace kw::storage {

class DecodedFileCache;

// A part as the snapshot inspected it: its name under the workspace ("topology/nodes.parquet",
// "properties/<stem>.parquet") and the status it was taken under.
struct InspectedSourceFile {
  std::string name;
  FileIdentity identity;  // its content identity
};

// Every part is a regular file (never a link), bounded in total by `source_bytes` before any is
// read. With a cache, unchanged files are not read again. `inspected`, when given, receives the
// parts in name order when the snapshot succeeds.
SearchResult<SearchSourceIdentity> snapshot_search_source(
    const std::filesystem::path& graph_dir, uint64_t source_bytes,
    DecodedFileCache* cache = nullptr, std::vector<InspectedSourceFile>* inspected = nullptr);

}  // namespace kw::storage
