#pragma once

#include <optional>
#include <string>

namespace kw::storage {

// The value types an ontology declares for a property, in their document order. The ontology
// module owns the document model; this is the part of it that the table schemas read.
enum class PropertyValueType : uint8_t {
  kUtf8,
  kInt64,
  kFloat64,
  kBool,
  kDuration,
  kDateTime,
  kList,
  kMap,
};

struct PropertyDef {
  std::string owner;
  std::string name;
  PropertyValueType type = PropertyValueType::kUtf8;
  bool nullable = true;
  bool multivalued = false;
  std::optional<std::string> default_json;
};

}  // namespace kw::storage
