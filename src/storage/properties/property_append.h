#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/error.h"
#include "storage/properties/property_table.h"

namespace kw::storage {

// The identities of a property table's rows in ascending order, each once.
using SortedIdentities = std::vector<EntityUuid>;

// That a table's `rows` identities ascend strictly in row order up to `last`, none of them null.
struct AscendingIdentities {
  int64_t rows = 0;
  EntityUuid last{};
  bool operator==(const AscendingIdentities&) const = default;
};

// What a write learnt of a property table's identities for the next one: their sorted copy, or
// only that they ascend (then a later append checks only its own rows).
struct KnownIdentities {
  std::shared_ptr<const SortedIdentities> sorted = nullptr;
  std::optional<AscendingIdentities> ascending = std::nullopt;
  bool empty() const { return sorted == nullptr && !ascending; }
};

// A property table grown by rows of new entities, described without copying the stored rows:
// the whole table's schema, per column the stored column it continues (or -1 for a column the
// stored rows lack, null over them), the new rows' cells, and every identity of the grown table
// where they were gathered, or where stored and new identities ascend one after the other, only
// that they do.
struct PropertyAppend {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<int> stored_column;
  std::vector<std::shared_ptr<arrow::Array>> tail;
  int64_t stored_rows = 0;
  std::shared_ptr<const SortedIdentities> identities;
  std::optional<AscendingIdentities> ascending = std::nullopt;
};

// How laying `new_rows` over the stored rows of a property table grows it, without decoding the
// stored rows; none when it cannot be done that way (a stored entity is written again, an
// identity repeats among the stored or the new rows, or a stored column holds a type whose kind
// would have to be derived anew), and the caller then decodes the table. `known`, when given,
// is what a cache holds of the stored rows' identities, so they are not gathered and sorted, or
// checked for ascending, again. `edge` chooses the edge table's identity column and metadata.
Result<std::optional<PropertyAppend>> plan_property_append(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows, KnownIdentities known = {});

// The same for new entities already laid out as a table (`fresh`, as the build of their rows
// gives it, identity column first).
Result<std::optional<PropertyAppend>> plan_property_append(
    bool edge, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    const PropertyTableColumns& fresh, KnownIdentities known = {});

// The whole grown table: the stored columns followed by the new rows.
Result<PropertyTableColumns> appended_table(
    const PropertyAppend& append, std::span<const std::shared_ptr<arrow::RecordBatch>> stored);

// The same as batches: each stored batch under the grown table's schema (its columns taken as
// they are, nulls for the columns it lacks), then the new rows; nothing of the stored rows is
// copied.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> appended_batches(
    const PropertyAppend& append, std::span<const std::shared_ptr<arrow::RecordBatch>> stored);

// The grown table at once. Where it is built, it equals the decoded route cell for cell, column
// order and types included.
Result<std::optional<PropertyTableColumns>> append_new_property_rows(
    bool edge, std::string_view key, std::span<const std::shared_ptr<arrow::RecordBatch>> stored,
    std::span<const PropertyRow> new_rows);

}  // namespace kw::storage
