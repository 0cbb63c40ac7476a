// Entities inside the working rows' values: a node value is a struct with its 16-byte
// `node_uuid`, a relationship one with its `edge_uuid`; paths, lists and maps hold them nested.

#include "exec/driver/held_entities.h"

#include <arrow/api.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "exec/driver/write_runs.h"
#include "plan/edge_property_names.h"
#include "rel/values/value_kind.h"

namespace kw::exec::driver {

namespace {

using Uuid = storage::EntityUuid;
// The row of each element of a nested array; -1 for an element no row holds.
using RowsOf = std::vector<int64_t>;

// `uuid_field` is the place of the identity field in the struct, and `edge` tells whether it names
// a relationship. With -1 the struct is no entity, and its fields are searched for entities
// instead.
struct EntityShape {
  int uuid_field = -1;
  bool edge = false;
};

// Only the entities inside a user's map are walked, whatever its keys.
EntityShape entity_shape(const arrow::DataType& type) {
  const auto identity = rel::entity_identity_field(type);
  if (!identity) return {};
  return {identity->index, identity->edge};
}

// With no `rows` the array is the column itself, so an element is its own row. Deeper down, an
// entry of -1 passes through for the callers to skip.
int64_t row_at(const RowsOf* rows, int64_t element) {
  return rows != nullptr ? (*rows)[static_cast<size_t>(element)] : element;
}

Uuid uuid_of(const arrow::FixedSizeBinaryArray& ids, int64_t element) {
  Uuid uuid{};
  std::copy_n(ids.GetValue(element), 16, uuid.begin());
  return uuid;
}

// Gives each item of the child array the top row that holds it. With list offsets 0, 2, 2, 5 and
// no outer `rows`, the items get rows 0, 0, 2, 2, 2; with outer rows 4, 4, 7 they get 4, 4, 7, 7,
// 7, which is how deeper nesting still reports the working row.
template <typename List>
RowsOf rows_of_items(const List& list, const RowsOf* rows) {
  // `values()` is the whole child array even when the list is a slice of a longer one. Items
  // outside the slice or under a null list keep -1, so they are neither met nor refreshed.
  RowsOf out(static_cast<size_t>(list.values()->length()), -1);
  for (int64_t i = 0; i < list.length(); ++i) {
    if (list.IsNull(i)) continue;
    const int64_t row = row_at(rows, i);
    for (auto j = list.value_offset(i); j < list.value_offset(i + 1); ++j) {
      out[static_cast<size_t>(j)] = row;
    }
  }
  return out;
}

// Goes down through plain structs, lists and maps and stops at an entity, whose own fields are not
// searched. False can come after `met` was already called for earlier fields, so what was met by
// then is incomplete.
bool walk(const arrow::Array& array, const RowsOf* rows, const MetEntity& met) {
  const auto& type = *array.type();
  if (!holds_entities(type)) return true;
  switch (type.id()) {
    case arrow::Type::STRUCT: {
      const auto& value = static_cast<const arrow::StructArray&>(array);
      const auto shape = entity_shape(type);
      if (shape.uuid_field < 0) {
        for (int k = 0; k < value.num_fields(); ++k) {
          if (!walk(*value.field(k), rows, met)) return false;
        }
        return true;
      }
      const auto& ids = static_cast<const arrow::FixedSizeBinaryArray&>(
          *value.field(shape.uuid_field));
      for (int64_t i = 0; i < value.length(); ++i) {
        if (value.IsNull(i) || ids.IsNull(i)) continue;
        const int64_t row = row_at(rows, i);
        if (row >= 0) met(row, uuid_of(ids, i));
      }
      return true;
    }
    case arrow::Type::LIST:
    case arrow::Type::MAP: {
      // A map array is a list array whose items are key and value structs, so one cast serves
      // both, and the entries are then walked as a plain struct.
      const auto& list = static_cast<const arrow::ListArray&>(array);
      const auto items = rows_of_items(list, rows);
      return walk(*list.values(), &items, met);
    }
    case arrow::Type::LARGE_LIST: {
      const auto& list = static_cast<const arrow::LargeListArray&>(array);
      const auto items = rows_of_items(list, rows);
      return walk(*list.values(), &items, met);
    }
    default:
      return false;
  }
}

Result<std::shared_ptr<arrow::Scalar>> cell_of(const arrow::Array& array, int64_t element) {
  auto cell = array.GetScalar(element);
  if (!cell.ok()) return fail(KwError::execution(cell.status().message()));
  return *cell;
}

// Declared ahead because `refresh` and `refresh_list` call each other. When nothing changed they
// hand back the very pointer they were given, and callers compare pointers to decide whether the
// value around it must be rebuilt.
Result<std::shared_ptr<arrow::Array>> refresh(const std::shared_ptr<arrow::Array>& array,
                                              const RowsOf* rows, const ChangeLookup& lookup);

// A struct like `value` with `children` in place of its fields (same length, same nulls).
std::shared_ptr<arrow::Array> rebuilt_struct(const arrow::StructArray& value,
                                             arrow::ArrayVector children,
                                             arrow::FieldVector fields) {
  // A child may come back with another type, for instance an entity that gained a property, so its
  // field takes the new type and keeps its name.
  for (size_t k = 0; k < children.size(); ++k) {
    fields[k] = fields[k]->WithType(children[k]->type());
  }
  auto made = arrow::StructArray::Make(children, fields, value.null_bitmap(),
                                       value.null_count(), value.offset());
  return made.ok() ? std::shared_ptr<arrow::Array>(*made) : nullptr;
}

// `child` with the elements `taken` names holding their new values, copied in stretches; none
// when a new value is of another type than the column's.
Result<std::shared_ptr<arrow::Array>> spliced(
    const std::shared_ptr<arrow::Array>& child,
    const std::vector<std::pair<int64_t, std::shared_ptr<arrow::Scalar>>>& taken) {
  const auto& type = child->type();
  // An empty pointer is no error here: it tells the caller to put the column together cell by
  // cell. Null cells fit whatever type the column has.
  for (const auto& [i, cell] : taken) {
    if (cell->is_valid && cell->type->id() != arrow::Type::NA && !cell->type->Equals(*type)) {
      return std::shared_ptr<arrow::Array>();
    }
  }
  auto made = arrow::MakeBuilder(type);
  if (!made.ok()) return fail(KwError::execution(made.status().message()));
  auto& builder = **made;
  const auto check = [](const arrow::Status& st) -> Status {
    if (!st.ok()) return fail(KwError::execution(st.message()));
    return ok();
  };
  KW_TRY(check(builder.Reserve(child->length())));
  const arrow::ArraySpan span(*child->data());
  // `taken` must go up by element without repeats. With five elements and new values at 1 and 3,
  // the loop copies 0, appends 1, copies 2 and appends 3, and the copy after it adds 4, so the
  // length stays 5.
  int64_t from = 0;
  for (const auto& [i, cell] : taken) {
    if (i > from) KW_TRY(check(builder.AppendArraySlice(span, from, i - from)));
    const bool null = !cell->is_valid || cell->type->id() == arrow::Type::NA;
    KW_TRY(check(null ? builder.AppendNull() : append_value(builder, *cell)));
    from = i + 1;
  }
  if (child->length() > from) {
    KW_TRY(check(builder.AppendArraySlice(span, from, child->length() - from)));
  }
  auto finished = builder.Finish();
  if (!finished.ok()) return fail(KwError::execution(finished.status().message()));
  return *finished;
}

// Works in two passes: the first asks `lookup` about each element that has an identity and a row,
// and gathers the changed names; the second rebuilds one child column per name. Columns no write
// touched are reused as they are.
Result<std::shared_ptr<arrow::Array>> refresh_entities(const arrow::StructArray& value,
                                                       const std::shared_ptr<arrow::Array>& self,
                                                       const EntityShape& shape,
                                                       const RowsOf* rows,
                                                       const ChangeLookup& lookup) {
  const auto& ids =
      static_cast<const arrow::FixedSizeBinaryArray&>(*value.field(shape.uuid_field));
  const int64_t length = value.length();
  // These pointers come from `lookup` and are read again in the second pass, so the cells must
  // stay alive and in place until this function returns, even while `lookup` is called for other
  // elements.
  std::vector<const ChangedCells*> found(static_cast<size_t>(length), nullptr);
  // Each changed property by the struct field that carries it.
  std::map<std::string, std::string> changed;
  for (int64_t i = 0; i < length; ++i) {
    if (value.IsNull(i) || ids.IsNull(i)) continue;
    const int64_t row = row_at(rows, i);
    if (row < 0) continue;
    const auto* cells = lookup(row, uuid_of(ids, i));
    if (cells == nullptr) continue;
    found[static_cast<size_t>(i)] = cells;
    for (const auto& [column, cell] : *cells) {
      const auto name = shape.edge ? plan::edge_property_name(column) : column;
      changed.emplace(name, column);
    }
  }
  if (changed.empty()) return self;
  arrow::ArrayVector children;
  arrow::FieldVector fields = value.type()->fields();
  for (int k = 0; k < value.num_fields(); ++k) children.push_back(value.field(k));
  for (const auto& [name, column] : changed) {
    const int at = static_cast<const arrow::StructType&>(*value.type()).GetFieldIndex(name);
    // The identity is never replaced. Other entity keys are updated where the struct already has
    // the field but not added: changed `labels` reach a value that carries `labels` and are
    // dropped for one that does not.
    if (at == shape.uuid_field || (at < 0 && is_entity_key(name))) continue;
    // The new value of each element that takes one.
    std::vector<std::pair<int64_t, std::shared_ptr<arrow::Scalar>>> taken;
    for (int64_t i = 0; i < length; ++i) {
      const auto* mine = found[static_cast<size_t>(i)];
      if (mine == nullptr) continue;
      const auto hit = mine->find(column);
      if (hit != mine->end()) taken.emplace_back(i, hit->second);
    }
    if (taken.empty()) continue;
    std::shared_ptr<arrow::Array> rebuilt;
    if (at >= 0) {
      KW_ASSIGN_OR_RETURN(rebuilt, spliced(children[static_cast<size_t>(at)], taken));
    } else {
      // A property the values lacked: null wherever no write gave it.
      const auto given = std::find_if(taken.begin(), taken.end(), [](const auto& entry) {
        return entry.second->is_valid && entry.second->type->id() != arrow::Type::NA;
      });
      // The first new value that is not null sets the type of the added column; when the writes
      // give only nulls, it is a column of null type.
      const auto type = given == taken.end() ? arrow::null() : given->second->type;
      auto nulls = arrow::MakeArrayOfNull(type, length);
      if (!nulls.ok()) return fail(KwError::execution(nulls.status().message()));
      KW_ASSIGN_OR_RETURN(rebuilt, spliced(*nulls, taken));
    }
    // The new values do not fit one type, such as text written to an integer property. The cells
    // are laid out one per element, the new one where `taken` has it, and `column_of_values` has
    // to find a column for them; if it finds none, the refresh fails.
    if (!rebuilt) {
      std::vector<std::shared_ptr<arrow::Scalar>> cells;
      cells.reserve(static_cast<size_t>(length));
      size_t next = 0;
      for (int64_t i = 0; i < length; ++i) {
        if (next < taken.size() && taken[next].first == i) {
          cells.push_back(taken[next++].second);
        } else if (at >= 0) {
          KW_ASSIGN_OR_RETURN(auto kept, cell_of(*children[static_cast<size_t>(at)], i));
          cells.push_back(std::move(kept));
        } else {
          cells.push_back(std::make_shared<arrow::NullScalar>());
        }
      }
      rebuilt = column_of_values(cells);
    }
    if (!rebuilt) {
      return fail(KwError::execution("property `" + name +
                                     "` holds values that cannot be read together"));
    }
    if (at >= 0) {
      children[static_cast<size_t>(at)] = std::move(rebuilt);
    } else {
      // Added at the end, so places looked up in the original type stay right for the properties
      // that follow. Nullable, because elements without this write hold null here.
      fields.push_back(arrow::field(name, rebuilt->type(), true));
      children.push_back(std::move(rebuilt));
    }
  }
  auto out = rebuilt_struct(value, std::move(children), std::move(fields));
  if (!out) return fail(KwError::execution("an entity value could not take its new properties"));
  return out;
}

template <typename List>
Result<std::shared_ptr<arrow::Array>> refresh_list(const List& list,
                                                   const std::shared_ptr<arrow::Array>& self,
                                                   const RowsOf* rows,
                                                   const ChangeLookup& lookup) {
  const auto items = rows_of_items(list, rows);
  KW_ASSIGN_OR_RETURN(auto values, refresh(list.values(), &items, lookup));
  if (values == list.values()) return self;
  // Copies the array's description, not its buffers: offsets, null bitmap and slice position are
  // shared with the old list. They still hold because the refreshed items keep the count and order
  // of the old ones.
  auto data = self->data()->Copy();
  data->child_data = {values->data()};
  const auto& type = static_cast<const arrow::BaseListType&>(*self->type());
  const auto item = type.value_field()->WithType(values->type());
  if (self->type_id() == arrow::Type::MAP) {
    const auto& map = static_cast<const arrow::MapType&>(*self->type());
    const auto& entry = *values->type();
    if (entry.num_fields() != 2) {
      return fail(KwError::execution("a map value could not take its entities' new properties"));
    }
    // Built anew from the two entry fields, since the type of the key or the value may have
    // changed with its entities.
    data->type = std::make_shared<arrow::MapType>(entry.field(0), entry.field(1),
                                                  map.keys_sorted());
  } else if (self->type_id() == arrow::Type::LARGE_LIST) {
    data->type = arrow::large_list(item);
  } else {
    data->type = arrow::list(item);
  }
  return arrow::MakeArray(data);
}

Result<std::shared_ptr<arrow::Array>> refresh(const std::shared_ptr<arrow::Array>& array,
                                              const RowsOf* rows, const ChangeLookup& lookup) {
  const auto& type = *array->type();
  if (!holds_entities(type)) return array;
  switch (type.id()) {
    case arrow::Type::STRUCT: {
      const auto& value = static_cast<const arrow::StructArray&>(*array);
      const auto shape = entity_shape(type);
      if (shape.uuid_field >= 0) return refresh_entities(value, array, shape, rows, lookup);
      arrow::ArrayVector children;
      bool any = false;
      for (int k = 0; k < value.num_fields(); ++k) {
        const auto child = value.field(k);
        KW_ASSIGN_OR_RETURN(auto fresh, refresh(child, rows, lookup));
        any = any || fresh != child;
        children.push_back(std::move(fresh));
      }
      if (!any) return array;
      auto out = rebuilt_struct(value, std::move(children), type.fields());
      if (!out) return fail(KwError::execution("a value could not take its entities' changes"));
      return out;
    }
    case arrow::Type::LIST:
    case arrow::Type::MAP:
      return refresh_list(static_cast<const arrow::ListArray&>(*array), array, rows, lookup);
    case arrow::Type::LARGE_LIST:
      return refresh_list(static_cast<const arrow::LargeListArray&>(*array), array, rows,
                          lookup);
    default:
      return array;
  }
}

}  // namespace

// Matches exact names from a fixed list, and whatever starts with two underscores: `src_id` and
// `__row` are keys, `age` is a property.
bool is_entity_key(std::string_view name) {
  static constexpr std::string_view kKeys[] = {
      "node_uuid", "node_id", "type_id", "type_ids", "created_at", "updated_at",
      "edge_uuid", "src_uuid", "dst_uuid", "edge_id", "src_id", "dst_id",
      "rel_type", "rel_type_name", "labels"};
  return name.starts_with("__") ||
         std::find(std::begin(kKeys), std::end(kKeys), name) != std::end(kKeys);
}

// The cast is unchecked: `column` must be a fixed-size binary array with values of 16 bytes.
std::optional<storage::EntityUuid> uuid_at(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  storage::EntityUuid uuid{};
  std::copy_n(static_cast<const arrow::FixedSizeBinaryArray&>(column).GetValue(row), 16,
              uuid.begin());
  return uuid;
}

// Decides from the type alone, without reading a row. List items and map entries appear as fields
// of their type, so the recursion reaches them; a type without fields, such as an integer, ends it
// with false.
bool holds_entities(const arrow::DataType& type) {
  if (entity_shape(type).uuid_field >= 0) return true;
  return std::any_of(type.fields().begin(), type.fields().end(),
                     [](const auto& field) { return holds_entities(*field->type()); });
}

bool for_each_held_entity(const arrow::Array& column, const MetEntity& met) {
  return walk(column, nullptr, met);
}

// The result has the column's length but perhaps another type, since an added property widens the
// entity's struct. A caller that keeps a schema must take the type from the result.
Result<std::shared_ptr<arrow::Array>> refresh_held_entities(
    const std::shared_ptr<arrow::Array>& column, const ChangeLookup& lookup) {
  return refresh(column, nullptr, lookup);
}

}  // namespace kw::exec::driver
