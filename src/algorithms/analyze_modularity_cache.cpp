/*
 * Answers a request for a node property's partition column from a copy held by the adjacency
 * state, or reads the column and leaves a copy there. Each lookup through that state first stamps
 * the property files, then accepts the held copy only if its weak pointer still leads to the
 * caller's projection and the stamps match. Failing to stamp the files turns off both reuse and
 * keeping, while the read itself still goes ahead.
 */
#include "algorithms/analyze_partition_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "exec/adjacency_stamp.h"
#include "exec/adjacency_state.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/property_files.h"

namespace kw::algorithms {

namespace {

// The projection is held weakly, so a kept column does not keep it alive. The weak pointer also
// settles address reuse: the key holds only the address, and a new projection placed there gets
// the same key but fails the lock comparison.
struct KeptPartition {
  std::weak_ptr<const AlgorithmProjection> projection;
  std::vector<exec::FileStamp> files;
  std::shared_ptr<const PartitionColumn> column;
};

int64_t nanoseconds(const timespec& t) {
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<int64_t>(t.tv_nsec);
}

// The node property files as they are now; none when one cannot be inspected (then nothing is
// reused). Taken before the read, so a file replaced during it is seen as changed next time.
std::optional<std::vector<exec::FileStamp>> property_file_stamps(
    const std::filesystem::path& workspace) {
  const auto tables = storage::list_property_tables(workspace);
  if (!tables) return std::nullopt;
  std::vector<exec::FileStamp> files;
  files.reserve(tables->size());
  for (const auto& table : *tables) {
    const auto path = storage::node_property_table_path(workspace, table);
    if (!path) return std::nullopt;
    struct stat st {};
    exec::FileStamp file;
    file.relative = table;
    // A missing file still gets an entry, with only its name set here, so a file that appears
    // later changes the list. lstat stamps a symbolic link itself, not its target.
    if (::lstat(path->c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
    } else {
      file.device = static_cast<uint64_t>(st.st_dev);
      file.inode = static_cast<uint64_t>(st.st_ino);
      file.mode = static_cast<uint32_t>(st.st_mode);
      file.size = static_cast<uint64_t>(st.st_size);
      file.modified_ns = nanoseconds(st.st_mtim);
      file.changed_ns = nanoseconds(st.st_ctim);
    }
    files.push_back(std::move(file));
  }
  return files;
}

std::string kept_key(const AlgorithmProjection* projection, std::string_view property) {
  char address[32];
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(projection));
  return "analyze partition column\x1f" + std::string(address) + "\x1f" + std::string(property);
}

}  // namespace

Result<std::shared_ptr<const PartitionColumn>> kept_partition_column(
    const exec::AdjacencyProvider& adjacency, const std::filesystem::path& workspace,
    const std::shared_ptr<const AlgorithmProjection>& projection, std::string_view property) {
  const auto* state = dynamic_cast<const exec::AdjacencyState*>(&adjacency);
  if (state == nullptr || state->root() != workspace) {
    KW_ASSIGN_OR_RETURN(auto column, read_partition_column(*projection, workspace, property));
    return std::make_shared<const PartitionColumn>(std::move(column));
  }
  // The epoch is taken before the stamps and the read, so the entry is filed under the state that
  // preceded them.
  const uint64_t epoch = state->epoch();
  const auto files = property_file_stamps(workspace);
  const std::string key = kept_key(projection.get(), property);
  if (files) {
    if (const auto held = std::static_pointer_cast<const KeptPartition>(state->derived(key));
        held != nullptr && held->projection.lock() == projection && held->files == *files) {
      return held->column;
    }
  }
  KW_ASSIGN_OR_RETURN(auto read, read_partition_column(*projection, workspace, property));
  auto column = std::make_shared<const PartitionColumn>(std::move(read));
  if (files) {
    auto kept = std::make_shared<KeptPartition>();
    kept->projection = projection;
    kept->files = *files;
    kept->column = column;
    state->keep_derived(key, std::move(kept), epoch);
  }
  return column;
}

}  // namespace kw::algorithms
