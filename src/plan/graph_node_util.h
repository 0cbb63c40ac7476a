#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ir/ids.h"
#include "ir/plan_items.h"
#include "relational/logical_plan.h"

namespace kw::plan {

// "->", "<-" or "--".
std::string_view direction_arrow(ir::Direction direction);
// "Exploratory", "Advisory" or "Strict".
std::string_view ontology_mode_name(ir::OntologyMode mode);

// "var_<n>": the relation alias of a bound variable.
std::string var_alias(ir::VarId var);

inline void hash_mix(size_t& seed, size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}
template <typename T>
void hash_add(size_t& seed, const T& value) {
  hash_mix(seed, std::hash<T>()(value));
}
template <typename T>
void hash_add_optional(size_t& seed, const std::optional<T>& value) {
  hash_mix(seed, value.has_value());
  if (value) hash_add(seed, *value);
}

// Paths compare element by element, so "a//b" and "a/b" name the same directory.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
size_t path_hash(const std::filesystem::path& p);

bool same_schema(const relational::SchemaPtr& a, const relational::SchemaPtr& b);
size_t schema_hash(const relational::SchemaPtr& s);

// Every field of the schema under its own qualifier, as a column.
std::vector<relational::Column> all_columns(const relational::PlanSchema& schema);

// The fields of the schema whose qualifier is exactly `alias`, in order.
std::vector<std::shared_ptr<arrow::Field>> fields_qualified_by(const relational::PlanSchema& schema,
                                                               const std::string& alias);

}  // namespace kw::plan
