#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <optional>
#include <span>

#include "rel/expr/lower_expr.h"
#include "rel/expr/temporal_lowering.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/values/het_arrays.h"
#include "rel/values/list_values.h"
#include "rel/values/map_mark.h"
#include "rel/values/map_values.h"
#include "rel/values/scalar_values.h"

namespace kw::rel {
namespace {

template <typename T, typename Build>
std::shared_ptr<arrow::Scalar> one_row_struct(const T& value, Build build) {
  const std::optional<T> row = value;
  auto array = build(std::span<const std::optional<T>>(&row, 1));
  if (!array) return std::make_shared<arrow::NullScalar>();
  auto scalar = (*array)->GetScalar(0);
  if (!scalar.ok()) return std::make_shared<arrow::NullScalar>();
  return *scalar;
}

// Items no one list value holds (a map keyed like a temporal value beside other maps, a node
// beside a number) keep each its own type as one variant, as the same list written in a
// statement does.
std::shared_ptr<arrow::Scalar> variant_list(const arrow::ScalarVector& items) {
  std::vector<std::shared_ptr<arrow::DataType>> types;
  std::vector<int8_t> tags;
  for (const auto& s : items) {
    size_t tag = 0;
    while (tag < types.size() && !types[tag]->Equals(*s->type)) ++tag;
    if (tag == types.size()) types.push_back(s->type);
    if (types.size() > 127) return nullptr;
    tags.push_back(static_cast<int8_t>(tag));
  }
  const auto list_type = het_variant_list_type(types);
  const auto& item_type = static_cast<const arrow::ListType&>(*list_type).value_type();
  arrow::ArrayVector parts;
  for (size_t k = 0; k < items.size(); ++k) {
    arrow::ScalarVector fields{std::make_shared<arrow::Int8Scalar>(tags[k])};
    for (size_t i = 0; i < types.size(); ++i) {
      fields.push_back(i == static_cast<size_t>(tags[k]) ? items[k]
                                                         : arrow::MakeNullScalar(types[i]));
    }
    auto row = std::make_shared<arrow::StructScalar>(std::move(fields), item_type);
    row->is_valid = !scalar_is_null(*items[k]);
    auto one = arrow::MakeArrayFromScalar(*row, 1);
    if (!one.ok()) return nullptr;
    parts.push_back(std::move(*one));
  }
  if (parts.empty()) return nullptr;
  auto joined = arrow::Concatenate(parts);
  if (!joined.ok()) return nullptr;
  return std::make_shared<arrow::ListScalar>(*joined, list_type);
}

// The Arrow type of a plain scalar kind, or null for a kind a row of maps is not built from.
std::shared_ptr<arrow::DataType> plain_kind_type(const ir::LiteralValue::Variant& value) {
  using L = ir::LiteralValue;
  if (std::holds_alternative<L::Null>(value)) return arrow::null();
  if (std::holds_alternative<L::Bool>(value)) return arrow::boolean();
  if (std::holds_alternative<L::Int>(value)) return arrow::int64();
  if (std::holds_alternative<L::Float>(value)) return arrow::float64();
  if (std::holds_alternative<L::Str>(value)) return arrow::utf8();
  return nullptr;
}

arrow::Status append_plain(arrow::ArrayBuilder& builder, const ir::LiteralValue::Variant& value) {
  using L = ir::LiteralValue;
  if (const auto* b = std::get_if<L::Bool>(&value)) {
    return static_cast<arrow::BooleanBuilder&>(builder).Append(b->value);
  }
  if (const auto* i = std::get_if<L::Int>(&value)) {
    return static_cast<arrow::Int64Builder&>(builder).Append(i->value);
  }
  if (const auto* f = std::get_if<L::Float>(&value)) {
    return static_cast<arrow::DoubleBuilder&>(builder).Append(f->value);
  }
  if (const auto* s = std::get_if<L::Str>(&value)) {
    return static_cast<arrow::StringBuilder&>(builder).Append(s->value.str());
  }
  return builder.AppendNull();
}

// Rows of maps of plain values (the batch a program sends) built column by column, to the value
// the item-by-item road gives them: one struct of every key in the order first met, a key's kind
// that of its values, a key a row lacks null there (marked so). Null when the rows are not such maps or one
// key holds values of two kinds.
std::shared_ptr<arrow::Scalar> map_rows(const ir::LiteralValue::List& list) {
  using L = ir::LiteralValue;
  std::vector<std::string> keys;
  std::vector<std::shared_ptr<arrow::DataType>> types;
  std::map<std::string, size_t, std::less<>> index;
  std::vector<size_t> held;  // maps holding the key
  std::vector<bool> held_null;  // a map holds null under the key
  size_t maps = 0;
  bool any_map = false;
  for (const auto& item : list.items) {
    if (std::holds_alternative<L::Null>(item.value)) continue;
    const auto* map = std::get_if<L::Map>(&item.value);
    if (map == nullptr) return nullptr;
    any_map = true;
    ++maps;
    for (size_t k = 0; k < map->entries.size(); ++k) {
      const auto& [key, value] = map->entries[k];
      auto type = plain_kind_type(value.value);
      if (!type) return nullptr;
      // Rows of one program mostly hold their keys in one order: the k-th key is tried first.
      size_t at = k < keys.size() && keys[k] == key ? k : keys.size();
      if (at == keys.size()) {
        const auto found = index.find(key);
        if (found != index.end()) at = found->second;
      }
      if (at == keys.size()) {
        keys.push_back(key);
        types.push_back(type);
        held.push_back(0);
        held_null.push_back(false);
        index.emplace(key, at);
      }
      ++held[at];
      if (type->id() == arrow::Type::NA) held_null[at] = true;
      if (types[at]->id() == arrow::Type::NA) {
        types[at] = type;
      } else if (type->id() != arrow::Type::NA && !type->Equals(*types[at])) {
        return nullptr;
      }
    }
  }
  if (!any_map) return nullptr;
  arrow::FieldVector fields;
  std::vector<std::shared_ptr<arrow::ArrayBuilder>> builders;
  // The keys in byte order, as a map written out holds them.
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::ranges::sort(order, {}, [&](size_t i) -> const std::string& { return keys[i]; });
  for (const size_t i : order) {
    // A key some maps lack: its null means absent, as the item-by-item road reads it. Where a
    // map also holds null under it, one struct cannot keep the two apart: the item-by-item road
    // keeps each map's own keys.
    const bool lacked = held[i] < maps;
    if (lacked && held_null[i]) return nullptr;
    fields.push_back(lacked ? absent_when_null_key_field(keys[i], types[i])
                            : map_key_field(keys[i], types[i]));
    std::unique_ptr<arrow::ArrayBuilder> builder;
    if (!arrow::MakeBuilder(arrow::default_memory_pool(), types[i], &builder).ok()) return nullptr;
    if (!builder->Reserve(static_cast<int64_t>(list.items.size())).ok()) return nullptr;
    builders.push_back(std::move(builder));
  }
  // Marked as a user's map, whatever its keys, as the item-by-item road marks it.
  const auto struct_type = arrow::struct_(fields);
  arrow::StructBuilder rows(struct_type, arrow::default_memory_pool(), builders);
  std::vector<const L::Variant*> cells(keys.size());
  for (const auto& item : list.items) {
    const auto* map = std::get_if<L::Map>(&item.value);
    if (map == nullptr) {
      if (!rows.AppendNull().ok()) return nullptr;
      continue;
    }
    std::fill(cells.begin(), cells.end(), nullptr);
    for (size_t k = 0; k < map->entries.size(); ++k) {
      const auto& [key, value] = map->entries[k];
      const size_t at = k < keys.size() && keys[k] == key ? k : index.at(key);
      cells[at] = &value.value;
    }
    if (!rows.Append().ok()) return nullptr;
    for (size_t k = 0; k < order.size(); ++k) {
      auto& builder = *builders[k];
      const L::Variant* cell = cells[order[k]];
      const arrow::Status st = cell != nullptr ? append_plain(builder, *cell) : builder.AppendNull();
      if (!st.ok()) return nullptr;
    }
  }
  auto array = rows.Finish();
  if (!array.ok()) return nullptr;
  return std::make_shared<arrow::ListScalar>(*array);
}

// A list passed answers as the same list written: one fold decides both.
std::shared_ptr<arrow::Scalar> list_literal(const ir::LiteralValue::List& list) {
  if (auto rows = map_rows(list)) return rows;
  arrow::ScalarVector items;
  items.reserve(list.items.size());
  for (const auto& item : list.items) items.push_back(ir_literal_to_arrow(item));
  if (auto folded = fold_list_values(items)) return folded;
  if (auto variants = variant_list(items)) return variants;
  return std::make_shared<arrow::NullScalar>();
}

std::shared_ptr<arrow::Scalar> map_literal(const ir::LiteralValue::Map& map) {
  std::vector<MapEntry> entries;
  entries.reserve(map.entries.size());
  for (const auto& [key, value] : map.entries) {
    entries.emplace_back(key, ir_literal_to_arrow(value));
  }
  auto made = struct_scalar_from_entries(entries);
  if (!made) return std::make_shared<arrow::NullScalar>();
  return made;
}

}  // namespace

namespace {

// The bytes of a text value, held by the value itself rather than copied.
class SharedTextBuffer final : public arrow::Buffer {
 public:
  explicit SharedTextBuffer(std::shared_ptr<const std::string> text)
      : arrow::Buffer(reinterpret_cast<const uint8_t*>(text->data()),
                      static_cast<int64_t>(text->size())),
        text_(std::move(text)) {}

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace

std::shared_ptr<arrow::Scalar> ir_literal_to_arrow(const ir::LiteralValue& value) {
  using L = ir::LiteralValue;
  return std::visit(
      [](const auto& v) -> std::shared_ptr<arrow::Scalar> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, L::Null>) {
          return std::make_shared<arrow::NullScalar>();
        } else if constexpr (std::is_same_v<T, L::Bool>) {
          return std::make_shared<arrow::BooleanScalar>(v.value);
        } else if constexpr (std::is_same_v<T, L::Int>) {
          return std::make_shared<arrow::Int64Scalar>(v.value);
        } else if constexpr (std::is_same_v<T, L::Float>) {
          return std::make_shared<arrow::DoubleScalar>(v.value);
        } else if constexpr (std::is_same_v<T, L::Str>) {
          return std::make_shared<arrow::StringScalar>(
              std::make_shared<SharedTextBuffer>(v.value.shared()));
        } else if constexpr (std::is_same_v<T, L::Uuid>) {
          auto buf = arrow::Buffer::FromString(std::string(v.bytes.begin(), v.bytes.end()));
          return std::make_shared<arrow::FixedSizeBinaryScalar>(std::move(buf),
                                                                arrow::fixed_size_binary(16));
        } else if constexpr (std::is_same_v<T, L::Duration>) {
          return one_row_struct(Duration{v.months, v.days, v.seconds, v.nanos},
                                build_duration_struct_array);
        } else if constexpr (std::is_same_v<T, L::DateTime>) {
          return std::make_shared<arrow::TimestampScalar>(
              v.micros, arrow::timestamp(arrow::TimeUnit::MICRO, "UTC"));
        } else if constexpr (std::is_same_v<T, L::Date>) {
          return one_row_struct(v.days, build_date_struct_array);
        } else if constexpr (std::is_same_v<T, L::LocalDateTime>) {
          return local_datetime_scalar(v.days, v.nanos);
        } else if constexpr (std::is_same_v<T, L::Time>) {
          return std::make_shared<arrow::Time64Scalar>(v.nanos,
                                                       arrow::time64(arrow::TimeUnit::NANO));
        } else if constexpr (std::is_same_v<T, L::ZonedTime>) {
          return one_row_struct(TimeValue{v.nanos, v.offset}, build_time_struct_array);
        } else if constexpr (std::is_same_v<T, L::ZonedDateTime>) {
          return datetime_scalar(DateTimeValue{v.days, v.nanos, v.offset, v.zone});
        } else if constexpr (std::is_same_v<T, L::List>) {
          return list_literal(v);
        } else if constexpr (std::is_same_v<T, L::Rows>) {
          return std::make_shared<arrow::ListScalar>(v.rows);
        } else {
          return map_literal(v);
        }
      },
      value.value);
}

}  // namespace kw::rel
