/*
 * Answers two lookups on property value types: whether an Arrow column type can carry a declared
 * type, and which type a spelling in a document names.
 */
#include "ontology/value_type_columns.h"

#include <arrow/type.h>

#include <cstddef>
#include <iterator>

namespace kw::ontology {

bool plain_column_holds(PropertyValueType declared, arrow::Type::type id) {
  using T = PropertyValueType;
  switch (declared) {
    case T::kUtf8:
      return id == arrow::Type::STRING || id == arrow::Type::LARGE_STRING;
    case T::kInt64:
      // UINT64 is left out because its values above the int64 maximum would not fit.
      return id == arrow::Type::INT8 || id == arrow::Type::INT16 || id == arrow::Type::INT32 ||
             id == arrow::Type::INT64 || id == arrow::Type::UINT8 || id == arrow::Type::UINT16 ||
             id == arrow::Type::UINT32;
    case T::kFloat64:
      return id == arrow::Type::FLOAT || id == arrow::Type::DOUBLE;
    case T::kBool:
      return id == arrow::Type::BOOL;
    case T::kList:
      return id == arrow::Type::LIST || id == arrow::Type::LARGE_LIST;
    case T::kDuration:
    case T::kDateTime:
    case T::kMap:
      return false;
  }
  return false;
}

std::optional<PropertyValueType> property_value_type_named(std::string_view name) {
  for (size_t i = 0; i < std::size(kPropertyValueTypeNames); ++i) {
    // The position in the table becomes the enumerator, so the names must stay in the order of the
    // enumerators, counted from zero.
    if (kPropertyValueTypeNames[i] == name) return static_cast<PropertyValueType>(i);
  }
  return std::nullopt;
}

}  // namespace kw::ontology
