// What a verified text index version or an observed selection is remembered by. Published
// versions are never written again and graph files are replaced by rename, so an unchanged set
// of file identities (device, inode, size, modification time) means unchanged content, and the
// checks that read every stored document need not run again.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/label_scan.h"
#include "storage/search/search_manifest.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

// One walk of a version directory: `dir` itself, then every directory and file below it in walk
// order (names sorted within each directory), each with its status as the walk saw it.
struct TextVersionEntry {
  std::filesystem::path path;
  struct stat st {};
};
// None when an entry is neither a directory nor a regular file (a link, a FIFO) or cannot be
// inspected, so the full checks run and report it.
std::optional<std::vector<TextVersionEntry>> walk_text_version(const std::filesystem::path& dir);

// The identities of a walk's entries, in its order.
std::vector<FileIdentity> text_version_identities(std::span<const TextVersionEntry> walked);

// Every directory and file below `dir` and `dir` itself, in walk order; none when an entry is
// neither (a link, a FIFO) or cannot be inspected, so the full checks run and report it.
std::optional<std::vector<FileIdentity>> text_version_identities(const std::filesystem::path& dir);

// The cache entry of a full index at `dir` verified for `properties` under `limits`.
FileIdentity verified_text_version_key(const std::filesystem::path& dir,
                                       std::span<const std::string> properties,
                                       const TextLimits& limits);

// Every document's length (the sum of its term frequencies) and stored UUID by document id, read
// in the one pass over the documents that verification makes. A ranked search needs the length
// of each document it scores and the UUID of each hit; the engine finds either by a lookup in
// its own tables, which costs far more than the search of a rare term itself.
struct TextDocumentTable {
  std::vector<uint32_t> ids;  // ascending; empty when the ids are 1 to lengths.size()
  std::vector<uint32_t> lengths;
  std::vector<NodeUuidBytes> uuids;
  // Where document `id` is in `lengths` and `uuids`.
  std::optional<size_t> position(uint32_t id) const;
  uint64_t bytes() const {
    return sizeof(uint32_t) * (ids.size() + lengths.size()) + sizeof(NodeUuidBytes) * uuids.size();
  }
};

struct VerifiedTextVersion {
  std::vector<FileIdentity> files;
  uint64_t documents = 0;
  std::shared_ptr<const TextDocumentTable> table;
};

// The string properties a label's nodes were observed with, in the graph `snapshot` names.
std::optional<std::vector<std::string>> find_observed_text_properties(
    DecodedFileCache* cache, const std::filesystem::path& graph_dir, uint32_t label_id,
    const SearchSourceIdentity& snapshot, const TextLimits& limits);
void keep_observed_text_properties(DecodedFileCache* cache, const std::filesystem::path& graph_dir,
                                   uint32_t label_id, const SearchSourceIdentity& snapshot,
                                   const TextLimits& limits, std::vector<std::string> names);

// Whether every name of an explicit `selection` was seen as a string of the label's nodes in
// the graph `snapshot` names; only a selection that was is remembered.
bool find_observed_text_selection(DecodedFileCache* cache, const std::filesystem::path& graph_dir,
                                  uint32_t label_id, const SearchSourceIdentity& snapshot,
                                  const TextLimits& limits, std::span<const std::string> selection);
void keep_observed_text_selection(DecodedFileCache* cache, const std::filesystem::path& graph_dir,
                                  uint32_t label_id, const SearchSourceIdentity& snapshot,
                                  const TextLimits& limits, std::span<const std::string> selection);

}  // namespace kw::storage
