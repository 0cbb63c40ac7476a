#include "rel/values/map_mark.h"

#include <arrow/api.h>

namespace kw::rel {

namespace {

// Made as the library loads, like the engine's other shared constants: no first use waits on a
// guard a fork could leave taken.
const std::shared_ptr<const arrow::KeyValueMetadata> g_mark =
    arrow::key_value_metadata({std::string(kMapKeyMark)}, {""});
const std::shared_ptr<const arrow::KeyValueMetadata> g_absent_mark = arrow::key_value_metadata(
    {std::string(kMapKeyMark), std::string(relational::kAbsentKeyMark)}, {"", ""});

}  // namespace

bool is_user_map_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRUCT && type.num_fields() > 0 &&
         is_map_key_field(*type.field(0));
}

std::shared_ptr<arrow::Field> map_key_field(std::string name, std::shared_ptr<arrow::DataType> type,
                                            bool nullable) {
  return arrow::field(std::move(name), std::move(type), nullable, g_mark);
}

std::shared_ptr<arrow::Field> absent_when_null_key_field(std::string name,
                                                         std::shared_ptr<arrow::DataType> type) {
  return arrow::field(std::move(name), std::move(type), true, g_absent_mark);
}

std::shared_ptr<arrow::Field> as_map_key_field(const std::shared_ptr<arrow::Field>& field) {
  if (is_map_key_field(*field)) return field;
  if (field->metadata() == nullptr) return field->WithMetadata(g_mark);
  return field->WithMergedMetadata(g_mark);
}

std::shared_ptr<arrow::DataType> user_map_type(const arrow::FieldVector& fields) {
  arrow::FieldVector marked;
  marked.reserve(fields.size());
  for (const auto& f : fields) marked.push_back(as_map_key_field(f));
  return arrow::struct_(std::move(marked));
}

std::shared_ptr<arrow::Field> without_map_key_mark(const std::shared_ptr<arrow::Field>& field) {
  if (!is_map_key_field(*field)) return field;
  auto rest = field->metadata()->Copy();
  if (!rest->Delete(std::string(kMapKeyMark)).ok() || rest->size() == 0) {
    return field->RemoveMetadata();
  }
  return field->WithMetadata(std::move(rest));
}

}  // namespace kw::rel
