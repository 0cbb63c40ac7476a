#include "storage/embeddings/listed_space_cache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/fork_safe_mutex.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Far more spaces than a project may hold; past it the cache starts again.
constexpr size_t kKeptSpaces = 4096;

struct KeptSpace {
  FileStamp descriptor;
  std::optional<FileStamp> pointer;
  // The active generation's two files: one changed by hand since is verified again, as a read of
  // the space verifies it. (A file added beside them is met where the vectors are read.)
  std::optional<FileStamp> manifest, vectors;
  std::string generation;  // the active generation's directory name
  std::shared_ptr<const EmbeddingSpaceLineage> lineage;
};

struct Kept {
  runtime::ForkSafeMutex mutex;
  std::map<std::string, KeptSpace> spaces;
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: readers may run while the process exits
  return *k;
}
[[maybe_unused]] Kept& g_kept_at_load = kept();

void keep_space(const fs::path& space_dir, KeptSpace space) {
  Kept& k = kept();
  const std::lock_guard lock(k.mutex);
  if (k.spaces.size() >= kKeptSpaces) k.spaces.clear();
  k.spaces.insert_or_assign(space_dir.string(), std::move(space));
}

// The stamps of the generation's two files, when both are regular files.
bool generation_stamps(const SpaceFiles& files, KeptSpace& space) {
  space.manifest = files.stamp(kSpaceManifest, space.generation);
  if (!space.manifest) return false;
  space.vectors = files.stamp(kSpaceVectors, space.generation);
  return space.vectors.has_value();
}

}  // namespace

std::shared_ptr<const EmbeddingSpaceLineage> find_listed_space(const fs::path& root,
                                                               const fs::path& space_dir,
                                                               const Sha256Digest& id,
                                                               int spaces_fd) {
  const SpaceFiles files(space_dir, spaces_fd);
  const auto descriptor = files.stamp(kSpaceDescriptor);
  if (!descriptor) return nullptr;
  bool no_pointer = false;
  const auto pointer = files.stamp(kSpacePointer, {}, &no_pointer);
  if (!pointer && !no_pointer) return nullptr;
  std::optional<KeptSpace> space;
  {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    const auto it = k.spaces.find(space_dir.string());
    if (it != k.spaces.end() && it->second.descriptor == *descriptor &&
        it->second.pointer == pointer) {
      space = it->second;
    }
  }
  if (space) {
    if (space->lineage->compatibility_id != id) return nullptr;
    if (space->lineage->active &&
        (files.stamp(kSpaceManifest, space->generation) != space->manifest ||
         files.stamp(kSpaceVectors, space->generation) != space->vectors)) {
      return nullptr;
    }
    return std::move(space->lineage);
  }
  // Not read by this process since its files were last replaced: the listing file may hold it.
  if (!pointer) return nullptr;
  auto recorded = recorded_space(root, space_dir);
  if (!recorded || recorded->lineage->compatibility_id != id ||
      recorded->stamps[kSpaceDescriptor] != *descriptor ||
      recorded->stamps[kSpacePointer] != *pointer) {
    return nullptr;
  }
  KeptSpace found{*descriptor, pointer, {}, {},
                  digest_hex(recorded->lineage->active->manifest.generation_id),
                  recorded->lineage};
  if (!generation_stamps(files, found) || *found.manifest != recorded->stamps[kSpaceManifest] ||
      *found.vectors != recorded->stamps[kSpaceVectors]) {
    return nullptr;
  }
  keep_space(space_dir, std::move(found));
  return std::move(recorded->lineage);
}

ListedSpaceRead::ListedSpaceRead(const fs::path& root, const fs::path& space_dir)
    : root_(root), space_dir_(space_dir) {
  descriptor_ = file_stamp(space_dir / "space.json");
  bool no_pointer = false;
  pointer_ = file_stamp(space_dir / "active.json", &no_pointer);
  taken_ = descriptor_ && (pointer_ || no_pointer);
}

void ListedSpaceRead::keep(const EmbeddingSpaceLineage& lineage) const {
  if (!taken_) return;
  bool no_pointer = false;
  const auto pointer = file_stamp(space_dir_ / "active.json", &no_pointer);
  if (file_stamp(space_dir_ / "space.json") != descriptor_ || pointer != pointer_ ||
      (!pointer && !no_pointer) || (lineage.active.has_value() != pointer.has_value())) {
    return;
  }
  KeptSpace space{*descriptor_, pointer_, {}, {}, {}, nullptr};
  auto copy = std::make_shared<EmbeddingSpaceLineage>(lineage);
  if (lineage.active) {
    space.generation = digest_hex(lineage.active->manifest.generation_id);
    if (!generation_stamps(SpaceFiles(space_dir_), space)) return;
    // What is kept neither holds the generation nor the memory of its rows.
    copy->active->pin.reset();
    copy->active->decoded_blocks.reset();
    // The listing file takes the records as this read found them, with the same stamps: they
    // are not read a second time for it.
    note_space_for_listing_file(root_, space_dir_, *copy,
                                {*descriptor_, *pointer_, *space.manifest, *space.vectors});
  }
  space.lineage = std::move(copy);
  keep_space(space_dir_, std::move(space));
}

}  // namespace kw::storage
