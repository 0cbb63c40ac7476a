// Nodes and relationships held inside the values of the working rows (a path, a list or a map of
// them) rather than bound as a variable's columns: where they are, and their properties brought
// up to date after a write.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::exec::driver {

// Changed property cells of one entity, by the column a variable bound to it carries them in.
using ChangedCells = std::map<std::string, std::shared_ptr<arrow::Scalar>>;
// What changed for `uuid` as the row `row` is to read it; none when nothing did.
using ChangeLookup =
    std::function<const ChangedCells*(int64_t row, const storage::EntityUuid& uuid)>;
using MetEntity = std::function<void(int64_t row, const storage::EntityUuid& uuid)>;

// A field of an entity value, or a column of a bound variable, that is no property: a write
// through one holder never makes it appear in another.
bool is_entity_key(std::string_view name);

// The identity at `row` of a column of node or relationship identities; none where it is null.
std::optional<storage::EntityUuid> uuid_at(const arrow::Array& column, int64_t row);

// Whether values of this type may hold a node or a relationship.
bool holds_entities(const arrow::DataType& type);

// Calls `met` with each entity inside the column's values and the row that holds it. False when
// the column's type nests them in a way this cannot walk: the caller cannot know its entities.
bool for_each_held_entity(const arrow::Array& column, const MetEntity& met);

// The column with every entity inside its values reading the cells `lookup` gives for it; the
// same column when none changed.
Result<std::shared_ptr<arrow::Array>> refresh_held_entities(
    const std::shared_ptr<arrow::Array>& column, const ChangeLookup& lookup);

}  // namespace kw::exec::driver
