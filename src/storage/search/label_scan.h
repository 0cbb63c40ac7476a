// The nodes of one label from the committed node table, with the checks on node identities
// that every search channel relies on.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/catalog/parquet_reading.h"
#include "storage/records/search_storage_error.h"

namespace kw::storage {

using NodeUuidBytes = std::array<uint8_t, 16>;
// Ascending by the 16 bytes as unsigned values, once each.
using EligibleNodes = std::vector<NodeUuidBytes>;

// The byte order of two identities, compared as two big-endian words: the library's comparison
// of byte arrays calls memcmp for every pair, which dominates sorting and searching large sets.
inline bool node_uuid_before(const NodeUuidBytes& a, const NodeUuidBytes& b) {
  uint64_t a0 = 0, a1 = 0, b0 = 0, b1 = 0;
  std::memcpy(&a0, a.data(), 8);
  std::memcpy(&b0, b.data(), 8);
  if (a0 != b0) return __builtin_bswap64(a0) < __builtin_bswap64(b0);
  std::memcpy(&a1, a.data() + 8, 8);
  std::memcpy(&b1, b.data() + 8, 8);
  return __builtin_bswap64(a1) < __builtin_bswap64(b1);
}

struct LabelScanBounds {
  std::string row_resource;  // the resource named when the node rows exceed `row_bound`
  uint64_t row_bound = 0;
  // Members of the label allowed; none leaves the set unbounded during the scan.
  std::optional<uint64_t> eligible_bound;
  std::string eligible_resource = "eligible_nodes";
  // The row bound counts the label's members only, so a small label of a large graph passes.
  bool count_members_only = false;
};

// Called before each batch and before each row is counted; its error ends the scan unchanged.
using ScanCheck = std::function<SearchResult<void>()>;

// Every row takes part in the duplicate check, whatever its labels; every row counts toward the
// row bound unless the bounds count members only.
SearchResult<EligibleNodes> scan_label_nodes(const BatchList& batches, uint32_t label_id,
                                             const LabelScanBounds& bounds,
                                             const ScanCheck& check = {});

// The columns of topology/nodes.parquet under `workspace` that a label scan reads (none reads as
// an empty table); a failure is the one a read of the whole table reports.
Result<BatchList> read_label_scan_columns(const std::filesystem::path& workspace);

// Reads topology/nodes.parquet under `workspace` (none reads as an empty table) and scans it.
SearchResult<EligibleNodes> collect_label_nodes(const std::filesystem::path& workspace,
                                                uint32_t label_id, const LabelScanBounds& bounds);

class DecodedFileCache;

// The same, kept in `cache` (when given) under the identity of the node table with the label and
// the bounds: while the table is unchanged, a later scan gives back the same members unread.
SearchResult<std::shared_ptr<const EligibleNodes>> collect_label_members(
    const std::filesystem::path& workspace, uint32_t label_id, const LabelScanBounds& bounds,
    DecodedFileCache* cache);

// The 16 bytes as decimal values, "[0, 17, ..., 255]", as messages show a UUID.
std::string uuid_byte_list(const NodeUuidBytes& uuid);

}  // namespace kw::storage
