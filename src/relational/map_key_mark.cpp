#include "relational/map_key_mark.h"

#include <arrow/api.h>

#include <string>

namespace kw::relational {

namespace {

// The marks of `a` and `b` agree at every field, types already known equal in shape.
bool marks_agree(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& fa = *a.field(i);
    const auto& fb = *b.field(i);
    if (a.id() == arrow::Type::STRUCT && (is_map_key_field(fa) != is_map_key_field(fb) ||
                                          is_absent_when_null_field(fa) !=
                                              is_absent_when_null_field(fb))) {
      return false;
    }
    if (!marks_agree(*fa.type(), *fb.type())) return false;
  }
  return true;
}

}  // namespace

bool is_map_key_field(const arrow::Field& field) {
  const auto& m = field.metadata();
  return m != nullptr && m->FindKey(std::string(kMapKeyMark)) >= 0;
}

bool is_absent_when_null_field(const arrow::Field& field) {
  const auto& m = field.metadata();
  return m != nullptr && m->FindKey(std::string(kAbsentKeyMark)) >= 0;
}

bool same_marked_type(const arrow::DataType& a, const arrow::DataType& b) {
  return a.Equals(b) && marks_agree(a, b);
}

}  // namespace kw::relational
