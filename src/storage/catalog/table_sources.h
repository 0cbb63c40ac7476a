#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <arrow/type_fwd.h>

#include "relational/table_provider.h"
#include "storage/catalog/parquet_reading.h"

namespace kw::storage {

// Read-only table sources over the Parquet files of a graph workspace. A scan reads its file
// whole (afresh every time) and serves it through the engine's in-memory table, which applies
// the projection; filters and limits stay with the engine above the scan. Names that are not
// plain file stems never become paths: such a source reads no file and its scans fail.

class TopologyNodeTable final : public relational::TableProvider {
 public:
  explicit TopologyNodeTable(const std::filesystem::path& root);
  std::shared_ptr<arrow::Schema> schema() const override;
  relational::RelResult<relational::ExecPlanPtr> scan(
      const relational::SessionState& state, const std::optional<std::vector<size_t>>& projection,
      const std::vector<relational::Expr>& filters, std::optional<size_t> limit) const override;
  const std::filesystem::path& path() const { return path_; }
  std::string debug_string() const;

 private:
  std::filesystem::path path_;
};

class TypedEdgeTable final : public relational::TableProvider {
 public:
  // topology/edges/REL.parquet; the "_exploratory" table carries the union edge schema.
  static std::shared_ptr<TypedEdgeTable> make(const std::filesystem::path& root,
                                              const std::string& rel);
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  relational::RelResult<relational::ExecPlanPtr> scan(
      const relational::SessionState& state, const std::optional<std::vector<size_t>>& projection,
      const std::vector<relational::Expr>& filters, std::optional<size_t> limit) const override;
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::string debug_string() const;

 private:
  TypedEdgeTable(std::string rel, std::optional<std::filesystem::path> path,
                 std::shared_ptr<arrow::Schema> schema)
      : rel_(std::move(rel)), path_(std::move(path)), schema_(std::move(schema)) {}
  std::string rel_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<arrow::Schema> schema_;
};

// A node property table (properties/NAME.parquet).
class PropertyTable final : public relational::TableProvider {
 public:
  // The schema stored in the file, or `node_uuid_schema` when the file cannot be read.
  static std::shared_ptr<PropertyTable> open(const std::filesystem::path& root,
                                             const std::string& name);
  // A declared schema (from an ontology); scans conform the stored columns to it.
  static std::shared_ptr<PropertyTable> with_schema(const std::filesystem::path& root,
                                                    const std::string& label,
                                                    std::shared_ptr<arrow::Schema> schema);
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  relational::RelResult<relational::ExecPlanPtr> scan(
      const relational::SessionState& state, const std::optional<std::vector<size_t>>& projection,
      const std::vector<relational::Expr>& filters, std::optional<size_t> limit) const override;
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::string debug_string() const;

 private:
  PropertyTable(std::string name, std::optional<std::filesystem::path> path,
                std::shared_ptr<arrow::Schema> schema, bool declared)
      : name_(std::move(name)), path_(std::move(path)), schema_(std::move(schema)),
        declared_(declared) {}
  std::string name_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<arrow::Schema> schema_;
  bool declared_;
};

// An edge property table (edge_properties/REL.parquet).
class EdgePropertyTable final : public relational::TableProvider {
 public:
  static std::shared_ptr<EdgePropertyTable> open(const std::filesystem::path& root,
                                                 const std::string& rel);
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  relational::RelResult<relational::ExecPlanPtr> scan(
      const relational::SessionState& state, const std::optional<std::vector<size_t>>& projection,
      const std::vector<relational::Expr>& filters, std::optional<size_t> limit) const override;
  const std::optional<std::filesystem::path>& path() const { return path_; }
  std::string debug_string() const;

 private:
  EdgePropertyTable(std::string rel, std::optional<std::filesystem::path> path,
                    std::shared_ptr<arrow::Schema> schema)
      : rel_(std::move(rel)), path_(std::move(path)), schema_(std::move(schema)) {}
  std::string rel_;
  std::optional<std::filesystem::path> path_;
  std::shared_ptr<arrow::Schema> schema_;
};

// Every edge file of the workspace, each row with its relation type name.
class UnionEdgeTable final : public relational::TableProvider {
 public:
  explicit UnionEdgeTable(std::filesystem::path root) : dir_(std::move(root)) {}
  std::shared_ptr<arrow::Schema> schema() const override;
  relational::RelResult<relational::ExecPlanPtr> scan(
      const relational::SessionState& state, const std::optional<std::vector<size_t>>& projection,
      const std::vector<relational::Expr>& filters, std::optional<size_t> limit) const override;
  const std::filesystem::path& dir() const { return dir_; }
  std::string debug_string() const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kw::storage
