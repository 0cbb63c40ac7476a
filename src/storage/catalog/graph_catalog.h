#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "relational/table_provider.h"
#include "storage/properties/property_def.h"

namespace kw::storage {

// The name under which the engine registers the catalog, and of its only schema.
inline constexpr std::string_view kGraphSchemaName = "graph";

// What the catalog reads of the engine's ontology: the declared relation types and the entity
// types with their property definitions.
struct CatalogOntology {
  std::vector<std::string> relation_types;
  std::vector<std::pair<std::string, std::vector<PropertyDef>>> entity_types;
};

// The tables of one topology generation; filled once, never changed.
class GraphSchema final : public relational::SchemaProvider {
 public:
  explicit GraphSchema(std::map<std::string, relational::TableProviderPtr, std::less<>> tables)
      : tables_(std::move(tables)) {}
  // Sorted ascending, byte-wise.
  std::vector<std::string> table_names() const override;
  relational::RelResult<relational::TableProviderPtr> table(std::string_view name) const override;
  bool table_exist(std::string_view name) const override;
  std::string debug_string() const;

 private:
  std::map<std::string, relational::TableProviderPtr, std::less<>> tables_;
};

class GraphCatalog final : public relational::CatalogProvider {
 public:
  explicit GraphCatalog(std::shared_ptr<GraphSchema> schema) : schema_(std::move(schema)) {}
  std::vector<std::string> schema_names() const override;
  relational::SchemaProviderPtr schema(std::string_view name) const override;
  relational::RelResult<relational::SchemaProviderPtr> register_schema(
      std::string name, relational::SchemaProviderPtr schema) override;
  relational::RelResult<relational::SchemaProviderPtr> deregister_schema(std::string_view name,
                                                                         bool cascade) override;
  std::string debug_string() const;

 private:
  std::shared_ptr<GraphSchema> schema_;
};

// A fresh catalog per statement. Without an ontology the edge tables are those of the runtime
// catalog's relation types whose file exists; with one, its declared relation types and typed
// property tables. Never fails.
std::shared_ptr<GraphCatalog> build_graph_catalog(
    const std::filesystem::path& root, const CatalogOntology* ontology,
    std::span<const std::string_view> runtime_relation_types);

}  // namespace kw::storage
