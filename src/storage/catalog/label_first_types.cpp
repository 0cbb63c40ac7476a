/*
 * Turns the node table inside out, from rows holding labels to labels holding first labels.
 * `label_first_types` asks the shared cache under a key made from the file's identity; on a miss
 * it reads the two id columns, has `build` invert them, and offers the map to the cache with the
 * size from `bytes_of`.
 */
#include "storage/catalog/label_first_types.h"

#include <arrow/api.h>

#include <set>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"

namespace kw::storage {
namespace {

// A file path cannot contain a NUL, so the suffixed key never equals the path of a real file or
// its own cache entry.
FileIdentity kept_identity(FileIdentity identity) {
  identity.path.push_back('\0');
  identity.path.append("label first types");
  return identity;
}

Result<LabelFirstTypes> build(const BatchList& batches) {
  std::map<uint32_t, std::set<uint32_t>> seen;
  for (const auto& batch : batches) {
    const auto first = batch->GetColumnByName("type_id");
    const auto lists = batch->GetColumnByName("type_ids");
    // The casts below are unchecked, so the column types must be proven first.
    if (!first || first->type_id() != arrow::Type::UINT32 || !lists ||
        lists->type_id() != arrow::Type::LIST ||
        lists->type()->field(0)->type()->id() != arrow::Type::UINT32) {
      return fail(KwError::storage("graph has malformed type_ids data"));
    }
    const auto& firsts = static_cast<const arrow::UInt32Array&>(*first);
    const auto& labels = static_cast<const arrow::ListArray&>(*lists);
    // `values()` ignores any slicing of the list array, which suits the absolute positions
    // `value_offset` gives.
    const auto& ids = static_cast<const arrow::UInt32Array&>(*labels.values());
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (firsts.IsNull(row) || labels.IsNull(row)) continue;
      for (int64_t i = labels.value_offset(row); i < labels.value_offset(row + 1); ++i) {
        if (ids.IsValid(i)) seen[ids.Value(i)].insert(firsts.Value(row));
      }
    }
  }
  LabelFirstTypes out;
  // The sets have already sorted the ids and dropped repeats: rows (3, [3, 5]) and (4, [4, 5])
  // give 3 -> [3], 4 -> [4], 5 -> [3, 4].
  for (const auto& [label, types] : seen) {
    out.emplace(label, std::vector<uint32_t>(types.begin(), types.end()));
  }
  return out;
}

uint64_t bytes_of(const LabelFirstTypes& kept) {
  uint64_t bytes = 0;
  for (const auto& [label, types] : kept) bytes += 64 + types.size() * sizeof(uint32_t);
  return bytes;
}

}  // namespace

Result<std::shared_ptr<const LabelFirstTypes>> label_first_types(
    const std::filesystem::path& root) {
  const auto path = topology_nodes_path(root);
  const auto identity = regular_file_identity(path);
  auto& cache = DecodedFileCache::shared();
  // Without an identity the cache is bypassed and the file is read on each call.
  if (identity) {
    if (auto found = cache.find_derived(kept_identity(*identity))) {
      return std::static_pointer_cast<const LabelFirstTypes>(found);
    }
  }
  KW_ASSIGN_OR_RETURN(const auto batches, read_node_columns(root, {"type_id", "type_ids"}));
  KW_ASSIGN_OR_RETURN(auto built, build(batches));
  auto kept = std::make_shared<const LabelFirstTypes>(std::move(built));
  // Kept only when the file read is the one whose identity was taken before the read.
  if (identity && regular_file_identity(path) == identity) {
    cache.keep_derived(kept_identity(*identity), kept, bytes_of(*kept));
  }
  return kept;
}

}  // namespace kw::storage
