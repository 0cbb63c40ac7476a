// What reading a space found, kept while the files it read keep their identities: a listing of
// many spaces then costs a few file lookups a space, not a read and verification of each. The
// store replaces space.json and active.json only by rename and never changes a generation in
// place, so files whose identities are unchanged hold what was read from them. A space this
// process has not read yet is taken from the listing file an earlier listing left, under the
// same lookups.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "storage/embeddings/catalog_store.h"
#include "storage/embeddings/space_listing_file.h"

namespace kw::storage {

// The lineage of space `id` of project `root` read before from the same files, without its pin
// or decoded rows; none when any of them changed since, or the space was never kept. With
// `spaces_fd`, an open descriptor of the directory holding `space_dir`, the files are looked up
// under it.
std::shared_ptr<const EmbeddingSpaceLineage> find_listed_space(
    const std::filesystem::path& root, const std::filesystem::path& space_dir,
    const Sha256Digest& id, int spaces_fd = -1);

// Taken before a space is read: `keep` then keeps what the read found, here and for the listing
// file, when the files it read are still the ones whose identities were taken.
class ListedSpaceRead final {
 public:
  ListedSpaceRead(const std::filesystem::path& root, const std::filesystem::path& space_dir);
  void keep(const EmbeddingSpaceLineage& lineage) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path space_dir_;
  std::optional<FileStamp> descriptor_;
  std::optional<FileStamp> pointer_;  // none: no active.json
  bool taken_ = false;
};

}  // namespace kw::storage
