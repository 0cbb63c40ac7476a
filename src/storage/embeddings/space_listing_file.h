// What listings found, kept on disk for the next process: embeddings/.space-listing holds, for
// each space read in full before, the identities of its descriptor, active pointer, manifest and
// vectors file and what they decoded to, in binary. A new process then confirms each space by a
// few file lookups instead of reading, decoding and hashing its files. The file is only a
// shortcut: one that is garbled, stale, of an older form or from elsewhere is ignored (and
// rewritten by the next listing), and a space whose files differ from it in any way is read in
// full, errors and all.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/embeddings/catalog_store.h"

namespace kw::storage {

// What tells one version of a file from the next: the store replaces its files by rename and
// never rewrites one in place, and a file changed by hand changes its times.
struct FileStamp {
  std::array<int64_t, 5> fields{};  // device, inode, size, mtime, ctime
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the regular file at `path` (a link is not followed); none for anything else,
// with `absent` set when nothing is there.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path, bool* absent = nullptr);

// A space's four files, in this order.
enum SpaceFile : size_t { kSpaceDescriptor, kSpacePointer, kSpaceManifest, kSpaceVectors };
using SpaceFileStamps = std::array<FileStamp, 4>;

// Where one space's files are looked up: by their full paths, or under an open descriptor of
// the spaces directory, which walks only the names below it (a listing looks up four files of
// each of its spaces).
class SpaceFiles final {
 public:
  explicit SpaceFiles(const std::filesystem::path& space_dir, int spaces_fd = -1);
  // `generation` (hexadecimal) names the generation of the manifest and vectors file.
  std::optional<FileStamp> stamp(SpaceFile file, std::string_view generation = {},
                                 bool* absent = nullptr) const;

 private:
  int dir_fd_;
  std::string prefix_;  // the space directory and a slash, under dir_fd_
};

struct RecordedSpace {
  SpaceFileStamps stamps;
  std::shared_ptr<const EmbeddingSpaceLineage> lineage;  // always with an active generation
};

// The space in `space_dir` as the listing file of `root` recorded it (the file is read the first
// time this process asks); none when it holds no record of it. The caller compares the stamps.
std::optional<RecordedSpace> recorded_space(const std::filesystem::path& root,
                                            const std::filesystem::path& space_dir);

// A space just read in full as `lineage` from the files `stamps` name: kept for the next listing
// file.
void note_space_for_listing_file(const std::filesystem::path& root,
                                 const std::filesystem::path& space_dir,
                                 const EmbeddingSpaceLineage& lineage,
                                 const SpaceFileStamps& stamps);

// After a listing of `root` that listed `listed`: the file is written again when it would hold
// something it does not. Failures are ignored; a listing never fails for its shortcut.
void save_space_listing_file(
    const std::filesystem::path& root,
    const std::vector<std::shared_ptr<const EmbeddingSpaceLineage>>& listed);

}  // namespace kw::storage
