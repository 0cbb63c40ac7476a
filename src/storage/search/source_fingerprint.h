// The "kw-fnv1a256" source fingerprint of a search build and the source identity it records:
// four 64-bit FNV-1a lanes over the length-prefixed names and values of named parts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "storage/records/search_storage_error.h"
#include "storage/search/search_manifest.h"

namespace kw::storage {

class DecodedFileCache;
struct FileIdentity;

// One named input of a build: bytes in memory, or a regular file streamed from disk.
struct SearchSourcePart {
  std::string name;  // the workspace-relative path of a file, such as "topology/nodes.parquet"
  std::variant<std::string_view, std::filesystem::path> value;
};

// The fingerprint state, fed byte by byte.
class SearchFingerprintLanes final {
 public:
  SearchFingerprintLanes();
  void feed(std::string_view bytes);
  void feed_length(uint64_t length);
  void mix();
  std::string text() const;

 private:
  std::array<uint64_t, 4> lanes_;
};

// Parts are taken in ascending byte order of their names whatever order they come in; file
// parts are read through a fixed buffer. With a cache, a fingerprint over files only is kept
// under the identities of its files and given back while none of them changed. `inspected`,
// when given, holds the content identity of each part as the caller has just inspected it, in
// the order of `parts`, and spares inspecting them again.
SearchResult<std::string> search_source_fingerprint(std::span<const SearchSourcePart> parts,
                                                    DecodedFileCache* cache = nullptr,
                                                    std::span<const FileIdentity> inspected = {});

// The fingerprint with the workspace's search generation counter. With a cache, the counter
// read from an unchanged counter file (replaced by rename, never rewritten) is given back.
SearchResult<SearchSourceIdentity> search_source_identity(
    const std::filesystem::path& workspace, std::span<const SearchSourcePart> parts,
    DecodedFileCache* cache = nullptr, std::span<const FileIdentity> inspected = {});

// The source snapshot of the vector channel: the node table topology/nodes.parquet alone (none
// is an empty source), a regular file of at most `source_bytes` bytes, with the search
// generation. Equal snapshots before and after a read prove that no write came between.
SearchResult<SearchSourceIdentity> read_vector_source_snapshot(
    const std::filesystem::path& workspace, uint64_t source_bytes,
    DecodedFileCache* cache = nullptr);

}  // namespace kw::storage
