// Checks of a text index directory before anything relies on it: the size walk that refuses
// links and oversized trees, and verification of either form (engine index or empty marker).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <xapian.h>

#include "storage/records/search_storage_error.h"
#include "storage/text/text_format.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/text/text_limits.h"

namespace kw::storage {

class DecodedFileCache;

// Invoked at fixed points of long work; cannot fail.
using TextStep = std::function<void()>;

SearchStorageError corrupt_text_index_error(const std::filesystem::path& dir,
                                            std::string_view reason);

// Adds every file length below `dir` to `total`, refusing links and a total over `limit`. Walk
// failures are corruption of `root`.
SearchResult<void> measure_text_index_dir(const std::filesystem::path& root,
                                          const std::filesystem::path& dir, uint64_t& total,
                                          uint64_t limit, const TextStep& on_step);
// The same, walk failures reported as I/O of the step.
SearchResult<void> measure_text_index_tree(const std::filesystem::path& root,
                                           const std::filesystem::path& dir, uint64_t& total,
                                           uint64_t limit, const TextStep& on_step);
SearchResult<uint64_t> measure_text_index(const std::filesystem::path& dir, uint64_t limit,
                                          const TextStep& on_step);

enum class TextArtifactForm : uint8_t { kEmpty, kIndex };

// Only reads. Without a cache every handle is closed before it returns. With one, a full index
// whose files are those verified before skips the size walk and the stored UUIDs, and the
// calling thread keeps its open handle (a few versions at most) for its next search of them.
SearchResult<TextArtifactForm> verify_text_index_dir(const std::filesystem::path& dir,
                                                     std::span<const std::string> properties,
                                                     const TextLimits& limits,
                                                     const TextStep& on_step,
                                                     DecodedFileCache* cache = nullptr);

// An index that passed every check of verification, open for searching on the thread that
// opened it (the handle may be one that thread keeps).
struct TextDocumentTable;

struct CheckedTextIndex {
  Xapian::Database db;
  TextSchema schema;
  uint64_t documents = 0;
  std::shared_ptr<const TextDocumentTable> table;  // what the checks read of each document
};

// Verification's checks of a full index (size walk, schema, document count, every stored UUID),
// leaving the checked handle open.
// `walked`, when given, lists `dir` as `text_version_identities` does, just now: it stands for
// the walk the cache lookup makes.
SearchResult<CheckedTextIndex> open_checked_text_index(
    const std::filesystem::path& dir, std::span<const std::string> properties,
    const TextLimits& limits, const TextStep& on_step, DecodedFileCache* cache = nullptr,
    const std::vector<FileIdentity>* walked = nullptr);

// The files of `dir` as `text_version_identities` lists them, with the index `checked` was
// verified as, for `carry_text_verification`.
struct VerifiedTextFiles {
  std::vector<FileIdentity> files;
  uint64_t documents = 0;
  std::shared_ptr<const TextDocumentTable> table;
};
std::optional<VerifiedTextFiles> verified_text_files(const std::filesystem::path& dir,
                                                     const CheckedTextIndex& checked);

// Keeps the verification of a build directory, renamed since to `version_dir`, as if the version
// had been verified there: only when every file is still the one verified (same inode, size and
// modification time under the same name) and the only one added is "manifest.json".
void carry_text_verification(const VerifiedTextFiles& verified,
                             const std::filesystem::path& build_dir,
                             const std::filesystem::path& version_dir,
                             std::span<const std::string> properties, const TextLimits& limits,
                             DecodedFileCache* cache);

// The stored UUID of every document of `ids`, in runs read side by side by `threads` threads,
// each with a handle of its own; on a fault, the UUIDs before the first faulty position and that
// position's error, as a read in id order would have met it.
struct StoredUuids {
  std::vector<NodeUuidBytes> uuids;
  std::optional<std::pair<size_t, SearchStorageError>> fault;
};
StoredUuids read_stored_node_uuids(const std::filesystem::path& dir,
                                   std::span<const Xapian::docid> ids, size_t threads);

// Verification of either form as `verify_text_index_dir` does it; a full index stays open for
// searching, the empty form gives none. `walked` as for `open_checked_text_index`: a walk without
// the empty marker also stands for looking for it.
SearchResult<std::optional<CheckedTextIndex>> open_verified_text_artifact(
    const std::filesystem::path& dir, std::span<const std::string> properties,
    const TextLimits& limits, DecodedFileCache* cache = nullptr,
    const std::vector<FileIdentity>* walked = nullptr);

}  // namespace kw::storage
