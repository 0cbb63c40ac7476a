/*
 * Answers whether a node id exists and carries a set of labels, from a mask built out of the node
 * table. node_label_mask looks in the shared decoded file cache under a key made of the file's
 * identity and the labels, and on a miss build_mask turns the rows into bits or a sorted id list.
 * label_mask judges the rows of one batch and also checks the type of `type_ids`, which build_mask
 * relies on. A finished mask is shared as const, so readers need no lock.
 */
#include "exec/adjacency/adjacency_node_mask.h"

#include <arrow/api.h>

#include <algorithm>
#include <bit>
#include <string>

#include "exec/adjacency/adjacency_csr.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"

namespace kw::exec {
namespace {

// Id 70 is bit 6 of word 1. There is no bounds check here: callers compare the id with `limit`
// first.
bool bit(const std::vector<uint64_t>& bits, uint64_t at) {
  return ((bits[at >> 6] >> (at & 63)) & 1) != 0;
}

// Clears as well as sets, so that a later row of the same id can take back what an earlier one
// wrote.
void set_bit(std::vector<uint64_t>& bits, uint64_t at, bool value) {
  const uint64_t mask = uint64_t{1} << (at & 63);
  bits[at >> 6] = value ? bits[at >> 6] | mask : bits[at >> 6] & ~mask;
}

// One row with a non-null id. The rows are gathered in table order, which the rule that the later
// row wins depends on.
struct NodeRow {
  uint64_t id;
  bool carries;
};

Result<NodeLabelMask> build_mask(const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                                 const std::vector<uint32_t>& labels) {
  NodeLabelMask mask;
  // No batches leaves `table` false; batches without a usable id return further down with `table`
  // true and no ids held.
  if (batches.empty()) return mask;
  mask.table = true;
  std::vector<NodeRow> rows;
  bool every_row_listed = true;
  for (const auto& batch : batches) {
    const auto ids = batch->GetColumnByName("node_id");
    if (ids == nullptr || ids->type_id() != arrow::Type::UINT64) {
      return fail(KwError::execution("Expand: stored table has no column node_id"));
    }
    KW_ASSIGN_OR_RETURN(const auto carries, label_mask(*batch, labels));
    const auto& id_values = static_cast<const arrow::UInt64Array&>(*ids);
    // The unchecked use of `type_ids` holds because label_mask has already failed if the column is
    // missing. A null id or a null list means that a row count no longer equals an id count.
    every_row_listed = every_row_listed && id_values.null_count() == 0 &&
                       batch->GetColumnByName("type_ids")->null_count() == 0;
    for (int64_t i = 0; i < id_values.length(); ++i) {
      if (id_values.IsNull(i)) continue;
      rows.push_back({id_values.Value(i), carries[static_cast<size_t>(i)] != 0});
    }
  }
  if (rows.empty()) return mask;
  uint64_t largest = 0;
  for (const auto& r : rows) largest = std::max(largest, r.id);
  if (dense_enough(largest, rows.size())) {
    mask.dense = true;
    mask.limit = largest + 1;
    // Rounds up to whole words: a largest id of 70 gives limit 71 and (71 + 63) / 64 = 2 words.
    const size_t words = static_cast<size_t>((mask.limit + 63) / 64);
    mask.present.assign(words, 0);
    mask.labelled.assign(words, 0);
    for (const auto& r : rows) {
      set_bit(mask.present, r.id, true);
      set_bit(mask.labelled, r.id, r.carries);
    }
  } else {
    // The last row of an id wins.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const NodeRow& a, const NodeRow& b) { return a.id < b.id; });
    // Equal ids are now neighbours in table order, so overwriting the last entry leaves the value
    // of the latest row.
    for (const auto& r : rows) {
      if (!mask.ids.empty() && mask.ids.back() == r.id) {
        mask.carries_at.back() = r.carries ? 1 : 0;
      } else {
        mask.ids.push_back(r.id);
        mask.carries_at.push_back(r.carries ? 1 : 0);
      }
    }
  }
  uint64_t least = UINT64_MAX;
  // Counts distinct ids, where `rows` may hold one id several times.
  uint64_t held = 0;
  bool all = true;
  for (const auto& r : rows) least = std::min(least, r.id);
  if (mask.dense) {
    for (size_t w = 0; w < mask.present.size(); ++w) {
      held += static_cast<uint64_t>(std::popcount(mask.present[w]));
      // A labelled bit is set only together with its present bit, so equal words mean that every
      // id held in them carries the labels.
      all = all && mask.present[w] == mask.labelled[w];
    }
  } else {
    held = mask.ids.size();
    all = std::all_of(mask.carries_at.begin(), mask.carries_at.end(),
                      [](uint8_t c) { return c != 0; });
  }
  mask.first = least;
  mask.last = largest;
  // Distinct ids 3, 4, 5 give held 3 = 5 - 3 + 1, a range without gaps; 3, 5 give 2 against 3. If
  // the range spans all 64-bit values the sum wraps to 0, which `held` never is here.
  mask.whole_range = all && held == largest - least + 1;
  mask.one_row_per_id = every_row_listed && held == rows.size();
  mask.carrying = all ? held : 0;
  // Only one of the two forms is filled, so the loop over the other adds nothing.
  if (!all) {
    for (const uint64_t word : mask.labelled) {
      mask.carrying += static_cast<uint64_t>(std::popcount(word));
    }
    for (const uint8_t c : mask.carries_at) mask.carrying += c;
  }
  return mask;
}

}  // namespace

// A row passes when each wanted label is somewhere in its list: for labels 1, 2 the list [2, 1]
// gives 1 and [1, 3] gives 0. Without labels every row with a non-null list passes; a null list
// gives 0 even then.
Result<std::vector<uint8_t>> label_mask(const arrow::RecordBatch& nodes,
                                        const std::vector<uint32_t>& labels) {
  const auto column = nodes.GetColumnByName("type_ids");
  // The casts below are unchecked, so both the list type and its element type must be settled
  // here.
  if (column == nullptr || column->type_id() != arrow::Type::LIST ||
      static_cast<const arrow::ListType&>(*column->type()).value_type()->id() !=
          arrow::Type::UINT32) {
    return fail(KwError::execution("Expand: type_ids column is not a list of UInt32"));
  }
  const auto& lists = static_cast<const arrow::ListArray&>(*column);
  const auto& values = static_cast<const arrow::UInt32Array&>(*lists.values());
  std::vector<uint8_t> out(static_cast<size_t>(lists.length()), 0);
  for (int64_t i = 0; i < lists.length(); ++i) {
    if (lists.IsNull(i)) continue;
    // The offsets index the whole child array, so they also hold for a sliced batch.
    const int64_t begin = lists.value_offset(i);
    const int64_t end = begin + lists.value_length(i);
    bool all = true;
    for (const uint32_t label : labels) {
      bool found = false;
      for (int64_t k = begin; k < end && !found; ++k) {
        // Validity comes first, as the value stored under a null means nothing.
        found = values.IsValid(k) && values.Value(k) == label;
      }
      all = all && found;
    }
    out[static_cast<size_t>(i)] = all ? 1 : 0;
  }
  return out;
}

bool NodeLabelMask::has(uint64_t id) const {
  if (dense) return id < limit && bit(present, id);
  return std::binary_search(ids.begin(), ids.end(), id);
}

// The position found in `ids` is also the position in `carries_at`, so the two must stay equally
// long and in the same order.
bool NodeLabelMask::carries(uint64_t id) const {
  if (dense) return id < limit && bit(labelled, id);
  const auto at = std::lower_bound(ids.begin(), ids.end(), id);
  return at != ids.end() && *at == id && carries_at[static_cast<size_t>(at - ids.begin())] != 0;
}

// The size charged to the cache: array contents, without the struct itself.
uint64_t NodeLabelMask::bytes() const {
  return (present.size() + labelled.size() + ids.size()) * sizeof(uint64_t) + carries_at.size();
}

namespace {

// Masks are kept beside the node file they were read from, one per set of labels.
storage::FileIdentity mask_identity(storage::FileIdentity identity,
                                    const std::vector<uint32_t>& labels) {
  // A file path cannot contain a NUL, so the key never meets that of a real file. Labels 3, 7
  // append " 3 7"; the space keeps 1, 2 apart from 12, and the same labels in another order make
  // another key.
  identity.path.push_back('\0');
  identity.path.append("node label mask");
  for (const uint32_t label : labels) {
    identity.path.push_back(' ');
    identity.path.append(std::to_string(label));
  }
  return identity;
}

NodeLabelMaskPtr found_mask(const storage::FileIdentity& key) {
  // The cast back from an untyped pointer is right because kept_mask stores nothing but masks
  // under these keys. A miss stays null.
  return std::static_pointer_cast<const NodeLabelMask>(
      storage::DecodedFileCache::shared().find_derived(key));
}

// Returns the mask it built, so the caller's copy does not depend on how long the cache keeps it.
NodeLabelMaskPtr kept_mask(const storage::FileIdentity& key, NodeLabelMask built) {
  auto mask = std::make_shared<const NodeLabelMask>(std::move(built));
  storage::DecodedFileCache::shared().keep_derived(key, mask, mask->bytes());
  return mask;
}

}  // namespace

Result<NodeLabelMaskPtr> node_label_mask(const std::filesystem::path& root,
                                         const std::vector<uint32_t>& labels) {
  const auto path = storage::topology_nodes_path(root);
  const auto identity = storage::regular_file_identity(path);
  if (identity) {
    if (auto found = found_mask(mask_identity(*identity, labels))) return found;
  }
  auto batches = storage::read_node_columns(root, {"node_id", "type_ids"});
  if (!batches) return fail(batches.error());
  KW_ASSIGN_OR_RETURN(auto built, build_mask(*batches, labels));
  // Kept only when the file read is the file whose identity was taken before the read.
  if (identity && storage::regular_file_identity(path) == identity) {
    return kept_mask(mask_identity(*identity, labels), std::move(built));
  }
  // Without a stable identity the mask serves this caller alone, since a later reader could take
  // it for the contents of another file.
  return std::make_shared<const NodeLabelMask>(std::move(built));
}

Result<NodeLabelMaskPtr> node_label_mask(
    const storage::FileIdentity& identity,
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& nodes,
    const std::vector<uint32_t>& labels) {
  // The file is not looked at again here: the caller answers for `nodes` being the rows of
  // `identity`.
  const auto key = mask_identity(identity, labels);
  if (auto found = found_mask(key)) return found;
  KW_ASSIGN_OR_RETURN(auto built, build_mask(nodes, labels));
  return kept_mask(key, std::move(built));
}

}  // namespace kw::exec
