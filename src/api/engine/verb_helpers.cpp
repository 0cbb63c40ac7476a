/*
 * Turns Arrow batches into checked C++ values for the engine's verbs and answers questions about
 * node UUIDs. A find result is accepted only after its metadata, column types, nulls, values and
 * row order have been checked in that sequence. The topology scans read the workspace's node
 * batches and yield either a hash set or a sorted key list, under the same row limit and the same
 * error messages. The sorted form postpones its row errors until duplicates have been looked for,
 * so both forms report the same first failure. Nothing is cached here: each collecting call reads
 * the topology again.
 */
#include "api/engine/verb_helpers.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_set>

#include "algorithms/projection/uuid_key_sort.h"
#include "contract/unicode_text.h"
#include "storage/catalog/topology_reads.h"

namespace kw::api {

namespace {

// Maps a double to an integer whose signed order is the order of the doubles. Positive values
// already compare correctly by their bits, but negative ones run backwards: the bits of -2.0 are a
// larger integer than those of -1.0. Flipping every bit except the sign reverses that half.
// Negative zero becomes -1 and positive zero stays 0, so the two zeros are distinct and ordered,
// unlike with the built-in comparison.
int64_t total_order_key(double value) {
  auto bits = std::bit_cast<int64_t>(value);
  if (bits < 0) bits ^= INT64_MAX;
  return bits;
}

// Counts rows over all batches together, not per batch. A topology of exactly 1,000,000 nodes
// passes, and the next row fails the scan.
constexpr uint64_t kNodeScanRowLimit = 1'000'000;

}  // namespace

// Only a selector that is exactly "*" is dropped. A longer text containing an asterisk, an empty
// text and an absent selector all come back unchanged.
std::optional<std::string> normalize_wildcard_selector(std::optional<std::string> selector) {
  if (selector && *selector == "*") return std::nullopt;
  return selector;
}

// Comparing neighbours is enough because rank order is transitive. Lists of zero or one row are in
// order. For scores 0.9, 0.5, 0.5 the first pair passes on score alone, and the second pair passes
// only if its UUIDs ascend.
bool find_rows_out_of_rank_order(const std::vector<CanonicalFindRow>& rows) {
  for (size_t i = 1; i < rows.size(); ++i) {
    const int64_t earlier = total_order_key(rows[i - 1].score);
    const int64_t later = total_order_key(rows[i].score);
    if (earlier < later) return true;
    // The strict comparison means that two neighbours with the same score and the same UUID also
    // count as out of order.
    if (earlier == later && !(rows[i - 1].node_uuid < rows[i].node_uuid)) return true;
  }
  return false;
}

Result<std::vector<CanonicalFindRow>> read_canonical_find_rows(const arrow::RecordBatch& batch) {
  const auto& metadata = batch.schema()->metadata();
  // A schema may carry no metadata at all, so the pointer is tested before the lookup. Both a
  // missing map and a missing key end up as -1.
  const int verb = metadata ? metadata->FindKey("knotwright.verb") : -1;
  if (verb < 0 || metadata->value(verb) != "find") {
    return fail(KwError::validation("rerank input must be a canonical find result"));
  }
  // The type ids are checked for each column before the static casts below, which do no checking
  // of their own.
  const auto uuids = batch.GetColumnByName("node_uuid");
  if (!uuids || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return fail(KwError::validation("canonical find node_uuid must be FixedSizeBinary(16)"));
  }
  const auto scores = batch.GetColumnByName("score");
  if (!scores || scores->type_id() != arrow::Type::DOUBLE) {
    return fail(KwError::validation("canonical find score must be Float64"));
  }
  const auto channels = batch.GetColumnByName("matched_on");
  if (!channels || channels->type_id() != arrow::Type::STRING) {
    return fail(KwError::validation("canonical find matched_on must be Utf8"));
  }
  // Nulls are refused before the loop because it reads values without looking at validity, and the
  // bytes behind a null slot mean nothing.
  if (uuids->null_count() != 0 || scores->null_count() != 0 || channels->null_count() != 0) {
    return fail(KwError::validation("canonical find identity, score, and channel cannot be null"));
  }
  const auto& uuid_values = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
  const auto& score_values = static_cast<const arrow::DoubleArray&>(*scores);
  const auto& channel_values = static_cast<const arrow::StringArray&>(*channels);
  std::vector<CanonicalFindRow> rows;
  rows.reserve(static_cast<size_t>(batch.num_rows()));
  std::unordered_set<Uuid> seen;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (uuid_values.byte_width() != 16) {
      return fail(KwError::validation("canonical find node_uuid must contain 16 bytes"));
    }
    Uuid::Bytes bytes;
    std::memcpy(bytes.data(), uuid_values.GetValue(i), 16);
    const Uuid uuid(bytes);
    const double score = score_values.Value(i);
    // The rank check at the end cannot replace this uniqueness test: one UUID listed with score
    // 0.9 and again with 0.5 is in perfect rank order. Infinities and NaN are refused here too, so
    // the rank check sees finite scores only.
    if (!std::isfinite(score) || !seen.insert(uuid).second) {
      return fail(KwError::validation("canonical find UUIDs must be unique with finite scores"));
    }
    const std::string_view token = channel_values.GetView(i);
    // The codes stored in matched_on are 0 for text, 1 for vector and 2 for both. Tokens must
    // match exactly, so "vector+text" is an error.
    uint8_t channel = 0;
    if (token == "text") {
      channel = 0;
    } else if (token == "vector") {
      channel = 1;
    } else if (token == "text+vector") {
      channel = 2;
    } else {
      return fail(KwError::validation("canonical find matched_on token is invalid"));
    }
    rows.push_back(CanonicalFindRow{uuid, score, channel});
  }
  if (find_rows_out_of_rank_order(rows)) {
    return fail(KwError::validation("canonical find rows are not in deterministic rank order"));
  }
  return rows;
}

// One bad name condemns the whole list, and an empty list is valid. Names are decoded to code
// points before the control check, so control characters that take several UTF-8 bytes are
// recognised as well.
bool has_invalid_property_name(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.empty() || name == "node_uuid" || !is_nfc(name)) return true;
    const auto decoded = decode_utf8(name);
    if (!decoded) return true;
    for (const char32_t c : *decoded) {
      if (is_control(c)) return true;
    }
  }
  return false;
}

Result<std::unordered_set<Uuid>> collect_node_uuids(const KnotWright& engine, bool filter_by_type,
                                          uint32_t type_id) {
  KW_ASSIGN_OR_RETURN(const auto batches,
                      storage::read_topology_nodes(engine.graph_workspace_path));
  // Hash sets: a selector check runs on every paths call, and ordered sets of every node cost
  // more than the search itself.
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  std::unordered_set<Uuid> seen;
  std::unordered_set<Uuid> out;
  // The reservation is capped at the scan limit, since a larger topology fails before it could
  // fill more than that.
  seen.reserve(static_cast<size_t>(std::min(rows, static_cast<int64_t>(kNodeScanRowLimit))));
  uint64_t scanned = 0;
  for (const auto& batch : batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    if (!uuids || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return fail(KwError::validation("topology has malformed node_uuid data"));
    }
    const auto types = batch->GetColumnByName("type_ids");
    // The element type of the list is checked as well as the list itself, because the child array
    // is cast to UInt32Array below.
    if (!types || types->type_id() != arrow::Type::LIST ||
        static_cast<const arrow::ListType&>(*types->type()).value_type()->id() !=
            arrow::Type::UINT32) {
      return fail(KwError::validation("topology has malformed type_ids data"));
    }
    const auto& uuid_array = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    const auto& type_lists = static_cast<const arrow::ListArray&>(*types);
    const auto& type_values = static_cast<const arrow::UInt32Array&>(*type_lists.values());
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      if (++scanned > kNodeScanRowLimit) {
        return fail(KwError::validation("node selector topology scan exceeds row limit"));
      }
      if (uuid_array.IsNull(row) || type_lists.IsNull(row)) {
        return fail(KwError::validation("topology contains null node identity data"));
      }
      if (uuid_array.byte_width() != 16) {
        return fail(KwError::validation("topology has malformed node_uuid data"));
      }
      Uuid::Bytes bytes{};
      std::memcpy(bytes.data(), uuid_array.GetValue(row), 16);
      // Duplicates are looked for among all nodes, including those the type filter leaves out, so
      // seen is filled even when only out is returned.
      if (!seen.insert(Uuid(bytes)).second) {
        return fail(KwError::validation("topology contains duplicate node UUIDs"));
      }
      // Without a filter this starts out true and the loop over the type list is skipped. With a
      // filter, a node with an empty type list never matches.
      bool carries = !filter_by_type;
      // The offsets of a list array are positions in its shared child array. With offsets 0, 2, 5,
      // row 1 owns the type values at 2, 3 and 4.
      for (int64_t k = type_lists.value_offset(row);
           !carries && k < type_lists.value_offset(row + 1); ++k) {
        carries = type_values.Value(k) == type_id;
      }
      if (filter_by_type && carries) out.insert(Uuid(bytes));
    }
  }
  // Every node carries "no type filter": the set of all nodes is the one already built.
  return filter_by_type ? out : seen;
}

// The high word comes first, so comparing keys member by member orders them as the UUID's
// big-endian words do.
SortedNodeUuids::Key SortedNodeUuids::key_of(const Uuid& uuid) {
  return Key{uuid.word(0), uuid.word(1)};
}

// Binary search relies on keys_ being ascending. The constructor takes the order on trust, so
// whoever builds the object must sort first.
bool SortedNodeUuids::contains(const Uuid& uuid) const {
  return std::binary_search(keys_.begin(), keys_.end(), key_of(uuid));
}

// The position only moves forward, so an unsorted input can miss a key that is held. An empty
// input gives true, even against an empty set.
bool SortedNodeUuids::contains_all_sorted(std::span<const Key> sorted) const {
  // Galloping from the last match: a dense run of keys costs a step each, a sparse one a search
  // over the gap.
  auto at = keys_.begin();
  const auto end = keys_.end();
  for (const Key& key : sorted) {
    size_t step = 1;
    auto low = at;
    // Suppose the keys 10, 20, up to 80 are held and 60 is wanted from the start. The probes see
    // 20 and then 40, moving low to index 1 and then 3, and stop at 80 at index 7. The search then
    // covers indexes 3 to 7 and finds 60 at index 5.
    while (end - low > static_cast<std::ptrdiff_t>(step) && low[step] < key) {
      low += step;
      step *= 2;
    }
    // The extra 1 keeps the probed element, which is not below the key, inside the half-open
    // range. Without it a key sitting exactly there would be passed over.
    const auto high = end - low > static_cast<std::ptrdiff_t>(step) ? low + step + 1 : end;
    // The match itself stays the starting point for the next key, which is what lets a repeated
    // key succeed again.
    at = std::lower_bound(low, high, key);
    if (at == end || *at != key) return false;
  }
  return true;
}

Result<SortedNodeUuids> collect_sorted_node_uuids(const KnotWright& engine, bool filter_by_type,
                                                  uint32_t type_id) {
  KW_ASSIGN_OR_RETURN(const auto batches,
                      storage::read_topology_nodes(engine.graph_workspace_path));
  // Rows are gathered (each with its row number, which says whether it carries the type) and
  // sorted before duplicates are looked for; a row's own failure (the scan limit, a null, a
  // malformed UUID) ends the gathering.
  std::vector<algorithms::UuidKeyed> seen;
  std::vector<uint8_t> carried;
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  seen.reserve(static_cast<size_t>(std::min(rows, static_cast<int64_t>(kNodeScanRowLimit))));
  if (filter_by_type) carried.reserve(seen.capacity());
  // The failure is held back, not returned at once. If rows 3 and 7 share a UUID and row 9 is
  // null, the hash-set scan reports the duplicate, and this one must do the same although it
  // notices the null first.
  std::optional<KwError> row_failure;
  uint64_t scanned = 0;
  for (const auto& batch : batches) {
    const auto uuids = batch->GetColumnByName("node_uuid");
    if (!uuids || uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      row_failure = KwError::validation("topology has malformed node_uuid data");
      break;
    }
    const auto types = batch->GetColumnByName("type_ids");
    if (!types || types->type_id() != arrow::Type::LIST ||
        static_cast<const arrow::ListType&>(*types->type()).value_type()->id() !=
            arrow::Type::UINT32) {
      row_failure = KwError::validation("topology has malformed type_ids data");
      break;
    }
    const auto& uuid_array = static_cast<const arrow::FixedSizeBinaryArray&>(*uuids);
    const auto& type_lists = static_cast<const arrow::ListArray&>(*types);
    const auto& type_values = static_cast<const arrow::UInt32Array&>(*type_lists.values());
    for (int64_t row = 0; row < batch->num_rows() && !row_failure; ++row) {
      if (++scanned > kNodeScanRowLimit) {
        row_failure = KwError::validation("node selector topology scan exceeds row limit");
      } else if (uuid_array.IsNull(row) || type_lists.IsNull(row)) {
        row_failure = KwError::validation("topology contains null node identity data");
      } else if (uuid_array.byte_width() != 16) {
        row_failure = KwError::validation("topology has malformed node_uuid data");
      }
      if (row_failure) break;
      Uuid::Bytes bytes{};
      std::memcpy(bytes.data(), uuid_array.GetValue(row), 16);
      bool carries = !filter_by_type;
      for (int64_t k = type_lists.value_offset(row);
           !carries && k < type_lists.value_offset(row + 1); ++k) {
        carries = type_values.Value(k) == type_id;
      }
      const auto key = SortedNodeUuids::key_of(Uuid(bytes));
      // The row number is the size before the push, which is also the row's index in carried. It
      // survives the sort, so the flag can still be found afterwards. The scan limit keeps it well
      // within 32 bits.
      seen.push_back({{key.hi, key.lo}, static_cast<uint32_t>(seen.size())});
      if (filter_by_type) carried.push_back(carries ? 1 : 0);
    }
    if (row_failure) break;
  }
  // Rows already in UUID order (as a bulk load stores them) are only checked.
  algorithms::sort_uuid_keyed(seen);
  // Every gathered row comes before the row that failed, so a duplicate among them is met first.
  for (size_t i = 1; i < seen.size(); ++i) {
    // After sorting, equal UUIDs are neighbours, so one pass over adjacent pairs finds every
    // duplicate.
    if (seen[i].first == seen[i - 1].first) {
      return fail(KwError::validation("topology contains duplicate node UUIDs"));
    }
  }
  if (row_failure) return fail(std::move(*row_failure));
  std::vector<SortedNodeUuids::Key> keys;
  keys.reserve(seen.size());
  // Walking the sorted rows and skipping those without the type leaves the kept keys ascending, as
  // SortedNodeUuids requires.
  for (const auto& [key, row] : seen) {
    if (!filter_by_type || carried[row]) keys.push_back({key.first, key.second});
  }
  return SortedNodeUuids(std::move(keys));
}

// Scans the whole topology for one node, so its cost grows with the graph and a malformed topology
// is reported even if the node exists. The type id 0 is ignored because the filter is off.
Result<Uuid> find_node_uuid(const KnotWright& engine, const Uuid& node_uuid) {
  KW_ASSIGN_OR_RETURN(const auto all, collect_node_uuids(engine, false, 0));
  if (!all.contains(node_uuid)) return fail(KwError::validation("node selector matched no nodes"));
  return node_uuid;
}

}  // namespace kw::api
