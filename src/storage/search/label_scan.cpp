#include "storage/search/label_scan.h"

#include <arrow/array.h>
#include <arrow/memory_pool.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/topology_reads.h"
#include "storage/embeddings/large_buffer_pool.h"
#include "storage/project/file_io.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {
namespace {

using E = SearchStorageError;

std::unexpected<SearchStorageError> snapshot_fail(std::string reason) {
  return search_fail(E::source_snapshot(std::move(reason)));
}

// Sorts `uuids` unless they are in strictly ascending order already, as node tables are as a
// rule; answers whether two are equal.
bool sort_finding_duplicate(std::vector<NodeUuidBytes>& uuids) {
  const auto not_ascending = [](const NodeUuidBytes& a, const NodeUuidBytes& b) {
    return !node_uuid_before(a, b);
  };
  if (std::adjacent_find(uuids.begin(), uuids.end(), not_ascending) == uuids.end()) return false;
  // Sorted in place, compared as pairs of big-endian words, which the sort inlines: a sorted copy
  // would be a second list of every node beside the first.
  const auto word = [](const uint8_t* p) {
    uint64_t w = 0;
    std::memcpy(&w, p, 8);
    return __builtin_bswap64(w);
  };
  std::sort(uuids.begin(), uuids.end(), [&word](const NodeUuidBytes& a, const NodeUuidBytes& b) {
    const uint64_t ha = word(a.data());
    const uint64_t hb = word(b.data());
    return ha < hb || (ha == hb && word(a.data() + 8) < word(b.data() + 8));
  });
  return std::adjacent_find(uuids.begin(), uuids.end()) != uuids.end();
}

// The buffers of the columns a scan reads: each goes back to the system the moment it is
// dropped, where the system allocator's arenas would keep the column-sized ones. Never
// destroyed: a read still finishing when a scan fails may free into it later.
arrow::MemoryPool* scan_column_pool() {
  static LargeBufferPool* const pool =
      std::make_unique<LargeBufferPool>(0, arrow::system_memory_pool(),
                                        LargeBufferPool::Blocks::kMapped,
                                        LargeBufferPool::Holder::kProcess)
          .release();
  return pool;
}
[[maybe_unused]] arrow::MemoryPool* const g_scan_column_pool_at_load = scan_column_pool();

}  // namespace

SearchResult<EligibleNodes> scan_label_nodes(const BatchList& batches, uint32_t label_id,
                                             const LabelScanBounds& bounds,
                                             const ScanCheck& check) {
  uint64_t rows = 0;
  // Every identity in row order; duplicates are looked for by sorting them once the scan ends,
  // far cheaper than a hash set of every row. A scan that stops early first asks whether a
  // duplicate came before, as a row-by-row check would have stopped there.
  std::vector<NodeUuidBytes> seen;
  // While every row so far is a member, the members are `seen` itself and are not copied; the
  // first row that is not one starts the copy.
  EligibleNodes eligible;
  bool all_members = true;
  int64_t total_rows = 0;
  for (const auto& batch : batches) total_rows += batch->num_rows();
  seen.reserve(static_cast<size_t>(std::max<int64_t>(total_rows, 0)));
  const auto has_duplicate = [&seen] {
    std::vector<NodeUuidBytes> sorted = seen;
    return sort_finding_duplicate(sorted);
  };
  const auto stop = [&](SearchStorageError error) -> SearchResult<EligibleNodes> {
    if (has_duplicate()) return snapshot_fail("topology contains duplicate node UUIDs");
    return search_fail(std::move(error));
  };
  const auto stop_snapshot = [&](std::string reason) {
    return stop(E::source_snapshot(std::move(reason)));
  };
  for (const auto& batch : batches) {
    if (check) {
      if (auto ok = check(); !ok) return stop(ok.error());
    }
    const auto uuid_column = batch->GetColumnByName("node_uuid");
    if (uuid_column == nullptr || uuid_column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return stop_snapshot("topology node_uuid is not FixedSizeBinary(16)");
    }
    const auto labels_column = batch->GetColumnByName("type_ids");
    if (labels_column == nullptr || labels_column->type_id() != arrow::Type::LIST) {
      return stop_snapshot("topology type_ids is not List<UInt32>");
    }
    const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*uuid_column);
    const auto& labels = static_cast<const arrow::ListArray&>(*labels_column);
    const auto& values = labels.values();
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (check) {
        if (auto ok = check(); !ok) return stop(ok.error());
      }
      if (!bounds.count_members_only) {
        if (rows != std::numeric_limits<uint64_t>::max()) ++rows;
        if (rows > bounds.row_bound) {
          return stop(E::resource_exhausted(bounds.row_resource, bounds.row_bound));
        }
      }
      if (uuids.IsNull(row) || labels.IsNull(row)) {
        return stop_snapshot("topology contains null node identity data");
      }
      if (uuids.byte_width() != 16) return stop_snapshot("topology node_uuid is not 16 bytes");
      NodeUuidBytes uuid;
      std::memcpy(uuid.data(), uuids.GetValue(row), 16);
      seen.push_back(uuid);
      if (values->type_id() != arrow::Type::UINT32) {
        return stop_snapshot("topology type_ids child is not UInt32");
      }
      const auto& ids = static_cast<const arrow::UInt32Array&>(*values);
      bool member = false;
      for (int64_t i = labels.value_offset(row); i < labels.value_offset(row + 1); ++i) {
        if (ids.IsNull(i)) return stop_snapshot("topology type_ids contains null labels");
        member = member || ids.Value(i) == label_id;
      }
      if (!member) {
        if (all_members) {
          all_members = false;
          eligible.assign(seen.begin(), seen.end() - 1);
        }
        continue;
      }
      // The members before this row.
      const size_t members = all_members ? seen.size() - 1 : eligible.size();
      if (bounds.count_members_only && members >= bounds.row_bound) {
        return stop(E::resource_exhausted(bounds.row_resource, bounds.row_bound));
      }
      if (!all_members) eligible.push_back(uuid);
      if (bounds.eligible_bound && members + 1 > *bounds.eligible_bound) {
        return stop(E::resource_exhausted(bounds.eligible_resource, *bounds.eligible_bound));
      }
    }
  }
  if (sort_finding_duplicate(seen)) return snapshot_fail("topology contains duplicate node UUIDs");
  // Each member once, as the duplicate check above proved; sorted for lookups. When every node
  // is a member, the sorted identities are the members.
  if (all_members) return seen;
  sort_finding_duplicate(eligible);
  return eligible;
}

Result<BatchList> read_label_scan_columns(const std::filesystem::path& workspace) {
  KW_TRY(check_workspace_dirs(workspace, "topology"));
  // Not kept: what a scan keeps is the members it derives.
  auto read = read_parquet_columns_unkept(topology_nodes_path(workspace), topology_node_schema(),
                                          {"node_uuid", "type_ids"}, scan_column_pool());
  if (read && *read) return std::move(**read);
  // A table of the older layout, without type_ids, is read whole to be upgraded; so is one whose
  // read fails, so that the failure is the one the whole read reports.
  return read_topology_nodes(workspace);
}

SearchResult<EligibleNodes> collect_label_nodes(const std::filesystem::path& workspace,
                                                uint32_t label_id, const LabelScanBounds& bounds) {
  auto batches = read_label_scan_columns(workspace);
  if (!batches) return snapshot_fail(batches.error().message());
  return scan_label_nodes(*batches, label_id, bounds);
}

SearchResult<std::shared_ptr<const EligibleNodes>> collect_label_members(
    const std::filesystem::path& workspace, uint32_t label_id, const LabelScanBounds& bounds,
    DecodedFileCache* cache) {
  const auto path = topology_nodes_path(workspace);
  const auto identity = [&]() -> std::optional<FileIdentity> {
    auto found = regular_file_identity(path);
    if (!found) return std::nullopt;
    found->path = "\x01kw-label-members\x01" + std::to_string(label_id) + '\x01' +
                  bounds.row_resource + '\x01' + std::to_string(bounds.row_bound) + '\x01' +
                  (bounds.eligible_bound ? std::to_string(*bounds.eligible_bound) : "-") +
                  '\x01' + bounds.eligible_resource + (bounds.count_members_only ? "\x01m" : "") +
                  '\x01' + found->path;
    return found;
  };
  std::optional<FileIdentity> before;
  if (cache != nullptr) {
    before = identity();
    if (before) {
      if (auto kept = cache->find_derived(*before)) {
        return std::static_pointer_cast<const EligibleNodes>(kept);
      }
    }
  }
  auto members = collect_label_nodes(workspace, label_id, bounds);
  if (!members) return std::unexpected(members.error());
  auto shared = std::make_shared<const EligibleNodes>(std::move(*members));
  // Kept only when the table read is the one inspected before the read.
  if (before && identity() == before) {
    cache->keep_derived(*before, shared, shared->size() * sizeof(NodeUuidBytes) + 64);
  }
  return shared;
}

std::string uuid_byte_list(const NodeUuidBytes& uuid) {
  std::string out = "[";
  for (size_t i = 0; i < uuid.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(uuid[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace kw::storage
