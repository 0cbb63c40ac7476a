/*
 * A user's map is recognised by the mark on its first field alone, and the mark is removed without
 * losing whatever other metadata the field carries.
 */
#include "rel/values/map_mark.h"

#include <arrow/api.h>

namespace kw::rel {

bool is_user_map_type(const arrow::DataType& type) {
  return type.id() == arrow::Type::STRUCT && type.num_fields() > 0 &&
         is_map_key_field(*type.field(0));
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
