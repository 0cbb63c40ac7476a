/*
 * Reads parameters from a descriptor's map by name and exact kind, and tests a result batch
 * against the catalogued output columns. The typed readers are thin layers over two templates:
 * `lookup` keeps absence apart from an error, and `required` builds on it and turns absence into
 * an error too. The list readers then unwrap the vector from its list type. The schema check
 * stands apart from these and takes its expectations from the descriptor's verb and algorithm.
 */
#include "invocation/descriptor_parameters.h"

#include <arrow/api.h>

namespace kw::invocation {

namespace {

DescriptorError wrong_kind(std::string_view name, std::string_view kind) {
  return DescriptorError::invalid("parameter " + std::string(name) + " must be " +
                                  std::string(kind));
}

// The value under `name` when it has kind T; nullopt when absent; an error for another kind.
template <typename T>
DescriptorResult<std::optional<T>> lookup(const DescriptorParameters& p, std::string_view name,
                                          std::string_view kind) {
  const auto it = p.find(name);
  if (it == p.end()) return std::optional<T>();
  // The kind has to match exactly and nothing is converted: a u64 3 read as a double is an error.
  // `kind` serves just as the word in the message.
  if (const T* value = std::get_if<T>(&it->second)) return std::optional<T>(*value);
  return std::unexpected(wrong_kind(name, kind));
}

// Absence gets the same message as a wrong kind, so a missing `k` read as u64 reports that
// parameter k must be u64.
template <typename T>
DescriptorResult<T> required(const DescriptorParameters& p, std::string_view name,
                             std::string_view kind) {
  auto value = lookup<T>(p, name, kind);
  if (!value) return std::unexpected(std::move(value).error());
  // This tests the inner optional, not the value, so a bool parameter set to false still counts as
  // present.
  if (!*value) return std::unexpected(wrong_kind(name, kind));
  return std::move(**value);
}

// Item types are compared in full, but the length of a fixed-size list is not looked at: float32
// lists of 3 and of 128 both fit when `fixed_allowed` is set.
bool list_item_is(const arrow::DataType& type, const arrow::DataType& item, bool fixed_allowed) {
  if (type.id() == arrow::Type::LIST) {
    return static_cast<const arrow::ListType&>(type).value_type()->Equals(item);
  }
  if (fixed_allowed && type.id() == arrow::Type::FIXED_SIZE_LIST) {
    return static_cast<const arrow::FixedSizeListType&>(type).value_type()->Equals(item);
  }
  return false;
}

// Types are matched without widening: a 32-bit integer does not fit a 64-bit column, nor a large
// string a text one. Only vectors may come as fixed-size lists.
bool type_fits(OutputColumnKind kind, const arrow::DataType& type) {
  switch (kind) {
    case OutputColumnKind::kUuid:
      return type.Equals(*arrow::fixed_size_binary(16));
    case OutputColumnKind::kUuidList:
      return list_item_is(type, *arrow::fixed_size_binary(16), false);
    case OutputColumnKind::kVector:
      return list_item_is(type, *arrow::float32(), true);
    case OutputColumnKind::kText:
      return type.id() == arrow::Type::STRING;
    case OutputColumnKind::kBool:
      return type.id() == arrow::Type::BOOL;
    case OutputColumnKind::kUnsignedCount:
      return type.id() == arrow::Type::UINT64;
    case OutputColumnKind::kSignedId:
      return type.id() == arrow::Type::INT64;
    case OutputColumnKind::kReal:
      return type.id() == arrow::Type::DOUBLE;
  }
  return false;
}

}  // namespace

DescriptorResult<bool> descriptor_required_bool(const DescriptorParameters& p,
                                                std::string_view name) {
  return required<bool>(p, name, "bool");
}
DescriptorResult<uint64_t> descriptor_required_u64(const DescriptorParameters& p,
                                                   std::string_view name) {
  return required<uint64_t>(p, name, "u64");
}
DescriptorResult<std::optional<uint64_t>> descriptor_optional_u64(const DescriptorParameters& p,
                                                                  std::string_view name) {
  return lookup<uint64_t>(p, name, "u64");
}
DescriptorResult<double> descriptor_required_f64(const DescriptorParameters& p,
                                                 std::string_view name) {
  return required<double>(p, name, "f64");
}
DescriptorResult<std::string> descriptor_required_utf8(const DescriptorParameters& p,
                                                       std::string_view name) {
  return required<std::string>(p, name, "utf8");
}
DescriptorResult<std::optional<std::string>> descriptor_optional_utf8(
    const DescriptorParameters& p, std::string_view name) {
  return lookup<std::string>(p, name, "utf8");
}
DescriptorResult<std::optional<Uuid>> descriptor_optional_uuid(const DescriptorParameters& p,
                                                               std::string_view name) {
  return lookup<Uuid>(p, name, "uuid");
}
DescriptorResult<std::vector<uint64_t>> descriptor_required_u64_list(
    const DescriptorParameters& p, std::string_view name) {
  auto list = required<U64List>(p, name, "u64_list");
  if (!list) return std::unexpected(std::move(list).error());
  return std::move(list->items);
}
DescriptorResult<std::vector<double>> descriptor_required_f64_list(const DescriptorParameters& p,
                                                                   std::string_view name) {
  auto list = required<F64List>(p, name, "f64_list");
  if (!list) return std::unexpected(std::move(list).error());
  return std::move(list->items);
}
DescriptorResult<std::optional<std::vector<Uuid>>> descriptor_optional_uuid_list(
    const DescriptorParameters& p, std::string_view name) {
  auto list = lookup<UuidList>(p, name, "uuid_list");
  if (!list) return std::unexpected(std::move(list).error());
  // An absent list stays an empty optional, whereas a present list without items becomes an
  // optional holding an empty vector.
  if (!*list) return std::optional<std::vector<Uuid>>();
  return std::optional<std::vector<Uuid>>(std::move((*list)->items));
}
DescriptorResult<std::vector<std::string>> descriptor_required_utf8_list(
    const DescriptorParameters& p, std::string_view name) {
  auto list = required<Utf8List>(p, name, "utf8_list");
  if (!list) return std::unexpected(std::move(list).error());
  return std::move(list->items);
}

// `result` must not be null. It is handed back unchanged when it fits, and just its schema is
// read, so the values in the columns are not examined.
DescriptorResult<std::shared_ptr<arrow::RecordBatch>> check_result_schema(
    const InvocationDescriptor& descriptor, std::shared_ptr<arrow::RecordBatch> result) {
  const OutputShape shape = algorithm_output_columns({descriptor.verb, descriptor.algorithm});
  for (const auto& column : shape.columns) {
    const auto field = result->schema()->GetFieldByName(std::string(column.name));
    // Arrow gives null for a name that is missing and also for one that occurs twice, so a
    // duplicated catalogued column fails. Nullability has to agree both ways: a non-nullable field
    // does not satisfy a nullable column.
    if (field == nullptr || field->nullable() != column.nullable ||
        !type_fits(column.kind, *field->type())) {
      return std::unexpected(DescriptorError::schema_mismatch());
    }
  }
  return result;
}

}  // namespace kw::invocation
