#include "storage/embeddings/listed_space_cache.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "contract/fork_safe_mutex.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

// Far more spaces than a project may hold; past it the cache starts again.
constexpr size_t kKeptSpaces = 4096;

struct KeptSpace {
  FileIdentity descriptor;
  std::optional<FileIdentity> pointer;
  // The active generation's two files: one changed by hand since is verified again, as a read of
  // the space verifies it. (A file added beside them is met where the vectors are read.)
  std::optional<FileIdentity> manifest, vectors;
  EmbeddingSpaceLineage lineage;
};

struct Kept {
  ForkSafeMutex mutex;
  std::map<std::string, KeptSpace> spaces;
};

Kept& kept() {
  static Kept* k = new Kept();  // never destroyed: readers may run while the process exits
  return *k;
}
[[maybe_unused]] Kept& g_kept_at_load = kept();

// The entry's identity; none when it cannot be inspected, with `absent` set when it is missing.
std::optional<FileIdentity> identity_of(const fs::path& path, bool* absent = nullptr) {
  const auto st = stat_no_follow(path);
  if (absent) *absent = !st && st.error().code == ENOENT;
  if (!st) return std::nullopt;
  return file_identity(path, *st);
}

struct GenerationFiles {
  std::optional<FileIdentity> manifest, vectors;
  bool complete() const { return manifest && vectors; }
};

GenerationFiles generation_files(const fs::path& generation_dir) {
  return {identity_of(generation_dir / "manifest.json"),
          identity_of(generation_dir / "vectors.parquet")};
}

}  // namespace

std::optional<EmbeddingSpaceLineage> find_listed_space(const fs::path& space_dir) {
  const auto descriptor = identity_of(space_dir / "space.json");
  if (!descriptor) return std::nullopt;
  bool no_pointer = false;
  const auto pointer = identity_of(space_dir / "active.json", &no_pointer);
  if (!pointer && !no_pointer) return std::nullopt;
  std::optional<KeptSpace> space;
  {
    Kept& k = kept();
    const std::lock_guard lock(k.mutex);
    const auto it = k.spaces.find(space_dir.string());
    if (it == k.spaces.end() || it->second.descriptor != *descriptor ||
        it->second.pointer != pointer) {
      return std::nullopt;
    }
    space = it->second;
  }
  if (space->lineage.active) {
    const auto now = generation_files(space->lineage.active->generation_dir);
    if (now.manifest != space->manifest || now.vectors != space->vectors) {
      return std::nullopt;
    }
  }
  return std::move(space->lineage);
}

ListedSpaceRead::ListedSpaceRead(const fs::path& space_dir) : space_dir_(space_dir) {
  descriptor_ = identity_of(space_dir / "space.json");
  bool no_pointer = false;
  pointer_ = identity_of(space_dir / "active.json", &no_pointer);
  taken_ = descriptor_ && (pointer_ || no_pointer);
}

void ListedSpaceRead::keep(const EmbeddingSpaceLineage& lineage) const {
  if (!taken_) return;
  bool no_pointer = false;
  const auto pointer = identity_of(space_dir_ / "active.json", &no_pointer);
  if (identity_of(space_dir_ / "space.json") != descriptor_ || pointer != pointer_ ||
      (!pointer && !no_pointer) || (lineage.active.has_value() != pointer.has_value())) {
    return;
  }
  KeptSpace space{*descriptor_, pointer_, {}, {}, lineage};
  if (lineage.active) {
    const auto files = generation_files(lineage.active->generation_dir);
    if (!files.complete()) return;
    space.manifest = files.manifest;
    space.vectors = files.vectors;
    // What is kept neither holds the generation nor the memory of its rows.
    space.lineage.active->pin.reset();
    space.lineage.active->decoded_blocks.reset();
  }
  Kept& k = kept();
  const std::lock_guard lock(k.mutex);
  if (k.spaces.size() >= kKeptSpaces) k.spaces.clear();
  k.spaces.insert_or_assign(space_dir_.string(), std::move(space));
}

}  // namespace kw::storage
