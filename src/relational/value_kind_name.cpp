/*
 * Maps an Arrow type to the word shown in messages, recursing through list items and asking a
 * process-wide hook about structs before settling on "Map".
 */
#include "relational/value_kind_name.h"

#include <arrow/api.h>

#include <atomic>

#include "relational/functions/function_util.h"
#include "contract/type_name.h"

namespace kw::relational {

namespace {

std::atomic<StructKindNamer> struct_kind_namer{nullptr};

// `item` is true only in the recursive call for a list's items, so a mixed column reads "values of
// mixed kinds" while a list of mixed items reads "List<Any>".
std::string kind_name(const arrow::DataType& type, bool item) {
  if (is_mixed_value_type(type)) return item ? "Any" : "values of mixed kinds";
  if (arrow::is_integer(type.id())) return "Integer";
  if (arrow::is_floating(type.id())) return "Float";
  switch (type.id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW:
      return "String";
    case arrow::Type::BOOL:
      return "Boolean";
    case arrow::Type::NA:
      return "Null";
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
    case arrow::Type::FIXED_SIZE_LIST:
      return "List<" + kind_name(*type.field(0)->type(), true) + ">";
    case arrow::Type::TIMESTAMP:
      return "DateTime";
    case arrow::Type::TIME64:
      return "LocalTime";
    case arrow::Type::STRUCT:
      // The acquire load pairs with the release store in the setter. With no namer set, or one
      // that returns none, the struct is a "Map".
      if (const StructKindNamer namer = struct_kind_namer.load(std::memory_order_acquire)) {
        if (std::optional<std::string> name = namer(type)) return *name;
      }
      return "Map";
    default:
      return type_name(type);
  }
}

}  // namespace

std::string value_kind_name(const arrow::DataType& type) { return kind_name(type, false); }

void set_struct_kind_namer(StructKindNamer namer) {
  struct_kind_namer.store(namer, std::memory_order_release);
}

}  // namespace kw::relational
