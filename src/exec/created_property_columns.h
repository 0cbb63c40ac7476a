// The property columns of nodes a CREATE makes as whole columns, in the form the row road would
// store them: the same column types, values, nulls, counts and column order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "exec/operator_common.h"
#include "plan/write_nodes.h"
#include "storage/properties/property_value.h"

namespace kw::exec {

// One property of the created nodes: one chunk per input batch, in the stored form of `type`.
struct CreatedPropertyColumn {
  std::string name;
  std::vector<ArrayPtr> chunks;
  storage::PropertyColumnType type;
  uint64_t values = 0;     // the rows that give the property a value
  int64_t first_row = 0;   // the first of them, counted over all batches
};

// The literal and computed properties of one created node variable over batches of
// `batch_rows` rows, where `computed[k]` holds the computed columns of batch k in the order of
// the pattern's computed properties. Names no row gives a value are left out, and the columns
// come in the row road's table order: by the first row giving each name, then by name.
//
// Nothing when some row would be stored otherwise by the row road than these columns can say:
// a null literal, a cell that is present but stands for no value, a value that cannot be stored
// (the row road then refuses it in its own words), or a mix of more kinds than a column holds.
Result<std::optional<std::vector<CreatedPropertyColumn>>> created_property_columns(
    const plan::LiteralProperties& literals,
    std::span<const std::vector<std::pair<std::string, ArrayPtr>>* const> computed,
    std::span<const int64_t> batch_rows);

}  // namespace kw::exec
