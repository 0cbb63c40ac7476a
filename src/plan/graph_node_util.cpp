/*
 * Gives plan nodes shared text names, path and schema comparison, hashing, and lookups over a
 * schema's fields. Comparison and hashing come in pairs, same_path with path_hash and same_schema
 * with schema_hash. Whatever the first of a pair calls equal must get the same number from the
 * second, so change both together.
 */
#include "plan/graph_node_util.h"

#include <arrow/api.h>

namespace kw::plan {

std::string_view direction_arrow(ir::Direction direction) {
  switch (direction) {
    case ir::Direction::kOut:
      return "->";
    case ir::Direction::kIn:
      return "<-";
    case ir::Direction::kUndirected:
      return "--";
  }
  return "--";
}

std::string_view ontology_mode_name(ir::OntologyMode mode) {
  switch (mode) {
    case ir::OntologyMode::kExploratory:
      return "Exploratory";
    case ir::OntologyMode::kAdvisory:
      return "Advisory";
    case ir::OntologyMode::kStrict:
      return "Strict";
  }
  return "Exploratory";
}

std::string var_alias(ir::VarId var) { return "var_" + std::to_string(var.value); }

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return a.compare(b) == 0;
}

// Walking the path by element gives "a//b" and "a/b" the same hash. The empty last element of
// "a/b/" is skipped, so it hashes like "a/b" although same_path tells them apart; a hash may
// collide that way.
size_t path_hash(const std::filesystem::path& p) {
  size_t seed = 0;
  for (const auto& part : p) {
    if (part.empty()) continue;
    hash_add(seed, part.native());
  }
  return seed;
}

bool same_schema(const relational::SchemaPtr& a, const relational::SchemaPtr& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->equals(*b);
}

// A null schema hashes to 0, and absent metadata counts as zero entries.
size_t schema_hash(const relational::SchemaPtr& s) {
  size_t seed = 0;
  if (!s) return seed;
  hash_mix(seed, s->size());
  hash_mix(seed, s->hash());
  hash_mix(seed, s->metadata() ? static_cast<size_t>(s->metadata()->size()) : 0);
  return seed;
}

std::vector<relational::Column> all_columns(const relational::PlanSchema& schema) {
  std::vector<relational::Column> out;
  out.reserve(schema.size());
  for (size_t i = 0; i < schema.size(); ++i) out.push_back(schema.column(i));
  return out;
}

std::vector<std::shared_ptr<arrow::Field>> fields_qualified_by(const relational::PlanSchema& schema,
                                                               const std::string& alias) {
  std::vector<std::shared_ptr<arrow::Field>> out;
  for (const auto& f : schema.fields()) {
    if (f.qualifier && *f.qualifier == alias) out.push_back(f.field);
  }
  return out;
}

}  // namespace kw::plan
