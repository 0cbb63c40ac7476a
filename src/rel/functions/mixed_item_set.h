// `x IN list` for a constant list of several kinds (or of floats), read once into one set per
// kind, so that each row asks its own kind's set instead of comparing with every item.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

namespace kw::rel {

class MixedItemSet;

// The set of a list's items, kept while the list lives; none when an item is of a kind the sets
// do not hold (the row-by-row comparison then answers).
std::shared_ptr<const MixedItemSet> mixed_item_set_of(const std::shared_ptr<arrow::Array>& items);

// Appends `x IN list` for each of the `n` rows of `x` to `out` (reserved for them) and gives
// true, or gives false and appends nothing when `x` is of a kind the sets do not answer for.
bool probe_mixed_items(const arrow::Array& x, const MixedItemSet& set, int64_t n,
                       arrow::BooleanBuilder& out);

}  // namespace kw::rel
