/*
 * Assembles the read-only table listing that the query engine sees: build_graph_catalog fills one
 * name-to-table map, hands it to a GraphSchema, and wraps that in a GraphCatalog that answers for
 * a single schema name. Look-ups go from catalog to schema to map without changing anything, and
 * requests to add or remove schemas are refused. Which edge and property tables are listed depends
 * on whether an ontology is given, while the node table and the exploratory edge table are always
 * there.
 */
#include "storage/catalog/graph_catalog.h"

#include <sys/stat.h>

#include "storage/catalog/quoted_literal.h"
#include "storage/catalog/table_sources.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {

namespace fs = std::filesystem;
using relational::EngineError;

namespace {

constexpr std::string_view kEdgePrefix = "edges_";
constexpr std::string_view kPropertyPrefix = "properties_";

// An empty list gives "[]"; otherwise each name passes through quoted_literal and the results are
// joined with a comma and a space.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_literal(names[i]);
  }
  return out + "]";
}

}  // namespace

std::vector<std::string> GraphSchema::table_names() const {
  std::vector<std::string> names;
  names.reserve(tables_.size());
  for (const auto& [name, table] : tables_) names.push_back(name);  // map order: byte-wise
  return names;
}

// An unknown name is a successful result holding a null provider, not an error, so a caller has to
// test the pointer as well.
relational::RelResult<relational::TableProviderPtr> GraphSchema::table(std::string_view name) const {
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

bool GraphSchema::table_exist(std::string_view name) const { return tables_.contains(name); }

std::string GraphSchema::debug_string() const {
  return "GraphSchema { table_names: " + quoted_list(table_names()) + " }";
}

std::vector<std::string> GraphCatalog::schema_names() const {
  return {std::string(kGraphSchemaName)};
}

relational::SchemaProviderPtr GraphCatalog::schema(std::string_view name) const {
  return name == kGraphSchemaName ? schema_ : nullptr;
}

relational::RelResult<relational::SchemaProviderPtr> GraphCatalog::register_schema(
    std::string, relational::SchemaProviderPtr) {
  return relational::rel_fail(
      EngineError::not_implemented("Registering new schemas is not supported"));
}

relational::RelResult<relational::SchemaProviderPtr> GraphCatalog::deregister_schema(
    std::string_view, bool) {
  return relational::rel_fail(
      EngineError::not_implemented("Deregistering new schemas is not supported"));
}

std::string GraphCatalog::debug_string() const {
  return "GraphCatalog { schema_names: " + quoted_list(schema_names()) + " }";
}

std::shared_ptr<GraphCatalog> build_graph_catalog(
    const fs::path& root, const CatalogOntology* ontology,
    std::span<const std::string_view> runtime_relation_types) {
  std::map<std::string, relational::TableProviderPtr, std::less<>> tables;
  const auto add = [&tables](std::string name, relational::TableProviderPtr table) {
    // Adding a name twice replaces the earlier table, so a relation type listed twice leaves one
    // entry.
    tables.insert_or_assign(std::move(name), std::move(table));
  };
  add("topology_nodes", std::make_shared<TopologyNodeTable>(root));
  if (ontology != nullptr) {
    for (const auto& rel : ontology->relation_types) {
      add(std::string(kEdgePrefix) + rel, TypedEdgeTable::make(root, rel));
    }
  } else {
    add(std::string(kEdgePrefix) + std::string(kExploratoryStem),
        TypedEdgeTable::make(root, std::string(kExploratoryStem)));
    for (const std::string_view rel : runtime_relation_types) {
      // The name becomes part of a file path below, so one that is not a plain stem is dropped
      // before the path is built.
      if (!is_plain_file_stem(rel)) continue;
      const fs::path file = topology_edge_file(root, rel);
      struct stat info{};
      // Any stat failure, not just a missing file, leaves the type out quietly.
      if (::stat(file.c_str(), &info) != 0) continue;
      add(std::string(kEdgePrefix) + std::string(rel), TypedEdgeTable::make(root, std::string(rel)));
    }
  }
  const std::string exploratory = std::string(kEdgePrefix) + std::string(kExploratoryStem);
  // An ontology need not declare the exploratory relation; testing first keeps the table if the
  // loop above already made it.
  if (!tables.contains(exploratory)) {
    add(exploratory, TypedEdgeTable::make(root, std::string(kExploratoryStem)));
  }
  if (ontology != nullptr) {
    for (const auto& [label, properties] : ontology->entity_types) {
      add(std::string(kPropertyPrefix) + label,
          PropertyTable::with_schema(root, label, property_table_schema(label, properties)));
    }
  } else {
    add(std::string(kPropertyPrefix) + "_untyped", PropertyTable::open(root, "_untyped"));
  }
  return std::make_shared<GraphCatalog>(std::make_shared<GraphSchema>(std::move(tables)));
}

}  // namespace kw::storage
