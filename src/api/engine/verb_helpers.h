// Small routines the engine's verbs and their neighbours share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <arrow/type_fwd.h>

#include "api/engine/engine.h"
#include "contract/uuid/uuid.h"

namespace kw::api {

// "*" is no selector at all.
std::optional<std::string> normalize_wildcard_selector(std::optional<std::string> selector);

struct CanonicalFindRow {
  Uuid node_uuid;
  double score = 0.0;
  uint8_t matched_on = 0;
};

// True when some consecutive pair is not in rank order: score descending (total order of
// doubles), then UUID strictly ascending.
bool find_rows_out_of_rank_order(const std::vector<CanonicalFindRow>& rows);

// The rows of a batch that must be a find result in canonical form: the verb's metadata, the
// three leading columns without nulls, unique UUIDs with finite scores, known channel tokens and
// rank order. Anything else is a validation error.
Result<std::vector<CanonicalFindRow>> read_canonical_find_rows(const arrow::RecordBatch& batch);

// Empty, not NFC, holding a control character, or exactly `node_uuid`.
bool has_invalid_property_name(const std::vector<std::string>& names);

// The node UUIDs of the workspace's topology, optionally only those carrying `type_id`.
Result<std::unordered_set<Uuid>> collect_node_uuids(const KnotWright& engine, bool filter_by_type,
                                          uint32_t type_id);
Result<Uuid> find_node_uuid(const KnotWright& engine, const Uuid& node_uuid);

// Node UUIDs held sorted, as two big-endian words each: a million of them are one allocation,
// and a sorted list of wanted UUIDs is checked against them in one merge.
class SortedNodeUuids final {
 public:
  struct Key {
    uint64_t hi = 0;
    uint64_t lo = 0;
    auto operator<=>(const Key&) const = default;
  };
  static Key key_of(const Uuid& uuid);

  explicit SortedNodeUuids(std::vector<Key> sorted) : keys_(std::move(sorted)) {}
  bool contains(const Uuid& uuid) const;
  // Whether every one of `sorted`, in ascending order (repeats allowed), is held.
  bool contains_all_sorted(std::span<const Key> sorted) const;
  size_t size() const { return keys_.size(); }

 private:
  std::vector<Key> keys_;
};

// `collect_node_uuids` held sorted, with the same checks and the same first error.
Result<SortedNodeUuids> collect_sorted_node_uuids(const KnotWright& engine, bool filter_by_type,
                                                  uint32_t type_id);

}  // namespace kw::api
