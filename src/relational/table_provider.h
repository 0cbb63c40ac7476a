#pragma once

#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "relational/error.h"
#include "relational/physical/execution_plan.h"
#include "relational/expr.h"

namespace kw::relational {

class SessionState;

enum class TableType : uint8_t { kBase, kView, kTemporary };
// "Base", "View", "Temporary".
std::string_view table_type_name(TableType type);

enum class FilterPushDown : uint8_t { kUnsupported, kInexact, kExact };

// The arguments of a scan in one record.
struct ScanArgs {
  std::optional<std::vector<size_t>> projection;
  std::vector<Expr> filters;
  std::optional<size_t> limit;
};

// A table the engine can scan.
class TableProvider {
 public:
  virtual ~TableProvider() = default;

  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  virtual TableType table_type() const { return TableType::kBase; }
  // Every filter is unsupported by default, so the engine keeps it above the scan.
  virtual std::vector<FilterPushDown> supports_filters_pushdown(
      const std::vector<Expr>& filters) const;
  // `projection` selects columns by position; `limit` is a hint the source may honour.
  virtual RelResult<ExecPlanPtr> scan(const SessionState& state,
                                      const std::optional<std::vector<size_t>>& projection,
                                      const std::vector<Expr>& filters,
                                      std::optional<size_t> limit) const = 0;
  // Forwards to `scan` with the same projection, filters and limit.
  virtual RelResult<ExecPlanPtr> scan_with_args(const SessionState& state, const ScanArgs& args) const {
    return scan(state, args.projection, args.filters, args.limit);
  }
  virtual RelResult<ExecPlanPtr> insert_into(const SessionState& state, ExecPlanPtr input) const;
  virtual RelResult<ExecPlanPtr> delete_from(const SessionState& state,
                                             const std::vector<Expr>& filters) const;
  virtual RelResult<ExecPlanPtr> update(const SessionState& state) const;
  virtual RelResult<ExecPlanPtr> truncate(const SessionState& state) const;
};
using TableProviderPtr = std::shared_ptr<const TableProvider>;

class SchemaProvider {
 public:
  virtual ~SchemaProvider() = default;
  virtual std::optional<std::string> owner_name() const { return std::nullopt; }
  virtual std::vector<std::string> table_names() const = 0;
  virtual RelResult<TableProviderPtr> table(std::string_view name) const = 0;  // null: absent
  virtual bool table_exist(std::string_view name) const = 0;
  virtual std::optional<TableType> table_type(std::string_view name) const;
  virtual RelResult<TableProviderPtr> register_table(std::string name, TableProviderPtr table);
  virtual RelResult<TableProviderPtr> deregister_table(std::string_view name);
};
using SchemaProviderPtr = std::shared_ptr<SchemaProvider>;

class CatalogProvider {
 public:
  virtual ~CatalogProvider() = default;
  virtual std::vector<std::string> schema_names() const = 0;
  virtual SchemaProviderPtr schema(std::string_view name) const = 0;  // null: absent
  virtual RelResult<SchemaProviderPtr> register_schema(std::string name, SchemaProviderPtr schema);
  virtual RelResult<SchemaProviderPtr> deregister_schema(std::string_view name, bool cascade);
};
using CatalogProviderPtr = std::shared_ptr<CatalogProvider>;

// Registered batches in partitions. Scans hand the batches out without copying.
class MemTable final : public TableProvider {
 public:
  // Each batch's schema must be contained in `schema` (same names in order, each type equal,
  // nullable where the batch is, batch metadata present in the schema); otherwise the plan
  // error "Mismatch between schema and batches".
  static RelResult<std::shared_ptr<MemTable>> make(
      std::shared_ptr<arrow::Schema> schema,
      std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions);

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  RelResult<ExecPlanPtr> scan(const SessionState& state,
                              const std::optional<std::vector<size_t>>& projection,
                              const std::vector<Expr>& filters,
                              std::optional<size_t> limit) const override;
  const std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>& partitions() const {
    return partitions_;
  }

 private:
  MemTable(std::shared_ptr<arrow::Schema> schema,
           std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions)
      : schema_(std::move(schema)), partitions_(std::move(partitions)) {}

  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions_;
};

// A schema of tables in memory, and a catalog of such schemas.
class MemorySchemaProvider final : public SchemaProvider {
 public:
  std::vector<std::string> table_names() const override;
  RelResult<TableProviderPtr> table(std::string_view name) const override;
  bool table_exist(std::string_view name) const override;
  RelResult<TableProviderPtr> register_table(std::string name, TableProviderPtr table) override;
  RelResult<TableProviderPtr> deregister_table(std::string_view name) override;

 private:
  std::map<std::string, TableProviderPtr, std::less<>> tables_;
};

class MemoryCatalogProvider final : public CatalogProvider {
 public:
  std::vector<std::string> schema_names() const override;
  SchemaProviderPtr schema(std::string_view name) const override;
  RelResult<SchemaProviderPtr> register_schema(std::string name, SchemaProviderPtr schema) override;
  RelResult<SchemaProviderPtr> deregister_schema(std::string_view name, bool cascade) override;

 private:
  std::map<std::string, SchemaProviderPtr, std::less<>> schemas_;
};

}  // namespace kw::relational
