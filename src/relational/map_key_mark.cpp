/*
 * Marks struct fields as keys of a user's map through Arrow field metadata, and reads those marks
 * back. The makers attach one of two shared constant metadata objects, the predicates look for the
 * mark's key, and the type comparison adds a walk over the marks to Arrow's own equality.
 */
#include "relational/map_key_mark.h"

#include <arrow/api.h>

#include <string>

namespace kw::relational {

namespace {

// Made as the library loads, like the engine's other shared constants: no first use waits on a
// guard a fork could leave taken.
const std::shared_ptr<const arrow::KeyValueMetadata> g_mark =
    arrow::key_value_metadata({std::string(kMapKeyMark)}, {""});
// Carries both keys, so a field that may be absent also counts as a map key in `is_map_key_field`.
const std::shared_ptr<const arrow::KeyValueMetadata> g_absent_mark = arrow::key_value_metadata(
    {std::string(kMapKeyMark), std::string(kAbsentKeyMark)}, {"", ""});

// The marks of `a` and `b` agree at every field, types already known equal in shape.
bool marks_agree(const arrow::DataType& a, const arrow::DataType& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    const auto& fa = *a.field(i);
    const auto& fb = *b.field(i);
    // Marks count only on a struct's direct fields. Fields of other nested types, such as a list's
    // item, are passed through by the recursion below to reach structs deeper down.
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
  // Equality comes first because `marks_agree` pairs fields by position. Two structs {a: int64},
  // one marked and one not, pass `Equals` but fail the walk.
  return a.Equals(b) && marks_agree(a, b);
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
  // An absent-when-null field returns here too, as it has the map key mark already, and so keeps
  // its second mark.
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

}  // namespace kw::relational
