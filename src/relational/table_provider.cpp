/*
 * Supplies the default behaviour of tables, schemas and catalogs, and versions of them held in
 * memory. The base classes refuse writes and registration with an error, so a provider overrides
 * what it supports. MemTable checks its batches against the declared schema once, when it is made,
 * and scan then builds a MemoryExec over them. The memory schema and catalog providers are name
 * lookups in which a missing entry is a null result rather than an error, which callers such as
 * SessionState::resolve_table must test for.
 */
#include "relational/table_provider.h"

#include <arrow/api.h>
#include <arrow/util/key_value_metadata.h>

#include "relational/physical/operators.h"

namespace kw::relational {

std::string_view table_type_name(TableType type) {
  switch (type) {
    case TableType::kBase:
      return "Base";
    case TableType::kView:
      return "View";
    case TableType::kTemporary:
      return "Temporary";
  }
  // Reached when the value is none of the named enumerators, which a cast can produce.
  return "Base";
}

// Answers one entry per filter, in the order given; a table that can apply filters itself
// overrides this.
std::vector<FilterPushDown> TableProvider::supports_filters_pushdown(
    const std::vector<Expr>& filters) const {
  return std::vector<FilterPushDown>(filters.size(), FilterPushDown::kUnsupported);
}

RelResult<ExecPlanPtr> TableProvider::insert_into(const SessionState&, ExecPlanPtr) const {
  return rel_fail(EngineError::not_implemented("Insert into not implemented for this table"));
}

// The message takes its kind from the virtual table_type, so a view reports "DELETE not supported
// for View table".
RelResult<ExecPlanPtr> TableProvider::delete_from(const SessionState&, const std::vector<Expr>&) const {
  return rel_fail(EngineError::not_implemented("DELETE not supported for " +
                                               std::string(table_type_name(table_type())) + " table"));
}

RelResult<ExecPlanPtr> TableProvider::update(const SessionState&) const {
  return rel_fail(EngineError::not_implemented("UPDATE not supported for " +
                                               std::string(table_type_name(table_type())) + " table"));
}

RelResult<ExecPlanPtr> TableProvider::truncate(const SessionState&) const {
  return rel_fail(EngineError::not_implemented("TRUNCATE not supported for " +
                                               std::string(table_type_name(table_type())) + " table"));
}

std::optional<TableType> SchemaProvider::table_type(std::string_view name) const {
  auto t = table(name);
  // A failed lookup and a missing table both come back as nullopt, so the caller cannot tell them
  // apart here.
  if (!t || !*t) return std::nullopt;
  return (*t)->table_type();
}

RelResult<TableProviderPtr> SchemaProvider::register_table(std::string, TableProviderPtr) {
  return rel_fail(EngineError::execution("schema provider does not support registering tables"));
}

RelResult<TableProviderPtr> SchemaProvider::deregister_table(std::string_view) {
  return rel_fail(EngineError::execution("schema provider does not support deregistering tables"));
}

RelResult<SchemaProviderPtr> CatalogProvider::register_schema(std::string, SchemaProviderPtr) {
  return rel_fail(EngineError::not_implemented("Registering new schemas is not supported"));
}

RelResult<SchemaProviderPtr> CatalogProvider::deregister_schema(std::string_view, bool) {
  return rel_fail(EngineError::not_implemented("Deregistering new schemas is not supported"));
}

namespace {

// The source type contains the batch type: equal, or the same nesting with nullable children
// wherever the batch's children are nullable.
bool type_contains(const arrow::DataType& source, const arrow::DataType& batch) {
  if (source.Equals(batch)) return true;
  if (source.id() != batch.id() || source.num_fields() != batch.num_fields()) return false;
  // Types of the same id without children that were not equal differ in a parameter, such as the
  // unit of a timestamp, and that is no match.
  if (source.num_fields() == 0) return false;
  for (int i = 0; i < source.num_fields(); ++i) {
    const auto& s = *source.field(i);
    const auto& b = *batch.field(i);
    if (s.name() != b.name()) return false;
    // Nullability may loosen but not tighten: a batch whose list items are non-null fits a source
    // with nullable items, and the reverse fails since a null could appear where the schema rules
    // it out.
    if (!s.nullable() && b.nullable()) return false;
    if (!type_contains(*s.type(), *b.type())) return false;
  }
  return true;
}

// The batch comes first here, the other way round from type_contains and schema_contains. What the
// batch carries must be in the source with the same value, while the source may carry more: {a: 1}
// fits within {a: 1, b: 2}.
bool metadata_contained(const std::shared_ptr<const arrow::KeyValueMetadata>& batch,
                        const std::shared_ptr<const arrow::KeyValueMetadata>& source) {
  if (!batch) return true;
  for (int64_t i = 0; i < batch->size(); ++i) {
    // Inside the loop, so batch metadata that exists but is empty still passes against a source
    // without metadata.
    if (!source) return false;
    const int idx = source->FindKey(batch->key(i));
    if (idx < 0 || source->value(idx) != batch->value(i)) return false;
  }
  return true;
}

// Fields are matched by position, so the same columns in another order do not match.
bool schema_contains(const arrow::Schema& source, const arrow::Schema& batch) {
  if (source.num_fields() != batch.num_fields()) return false;
  for (int i = 0; i < source.num_fields(); ++i) {
    const auto& s = *source.field(i);
    const auto& b = *batch.field(i);
    if (s.name() != b.name()) return false;
    if (!s.nullable() && b.nullable()) return false;
    if (!type_contains(*s.type(), *b.type())) return false;
    if (!metadata_contained(b.metadata(), s.metadata())) return false;
  }
  return metadata_contained(batch.metadata(), source.metadata());
}

}  // namespace

// Every batch of every partition is checked before the table exists, so one that does not fit
// fails the whole call. No partitions, or empty ones, pass.
RelResult<std::shared_ptr<MemTable>> MemTable::make(
    std::shared_ptr<arrow::Schema> schema,
    std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> partitions) {
  for (const auto& p : partitions) {
    for (const auto& b : p) {
      if (!schema_contains(*schema, *b->schema())) {
        return rel_fail(EngineError::plan("Mismatch between schema and batches"));
      }
    }
  }
  return std::shared_ptr<MemTable>(new MemTable(std::move(schema), std::move(partitions)));
}

// The filters are ignored, so the caller has to apply them itself; the limit is handed on to
// MemoryExec.
RelResult<ExecPlanPtr> MemTable::scan(const SessionState&,
                                      const std::optional<std::vector<size_t>>& projection,
                                      const std::vector<Expr>&, std::optional<size_t> limit) const {
  if (projection) {
    for (size_t i : *projection) {
      // Checked here so that a bad index becomes a plan error: with three fields, indices 0 to 2
      // pass and 3 fails. Repeated indices and their order are left as given.
      if (i >= static_cast<size_t>(schema_->num_fields())) {
        return rel_fail(EngineError::plan("projection index " + std::to_string(i) + " out of range"));
      }
    }
  }
  return std::make_shared<MemoryExec>(schema_, partitions_, projection, limit);
}

std::vector<std::string> MemorySchemaProvider::table_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : tables_) out.push_back(k);
  return out;
}

RelResult<TableProviderPtr> MemorySchemaProvider::table(std::string_view name) const {
  const auto it = tables_.find(name);
  return it == tables_.end() ? nullptr : it->second;
}

bool MemorySchemaProvider::table_exist(std::string_view name) const { return tables_.contains(name); }

RelResult<TableProviderPtr> MemorySchemaProvider::register_table(std::string name,
                                                                 TableProviderPtr table) {
  // An existing table is kept and the call fails, unlike register_schema below, which replaces.
  // Checking first also means that name has not been moved from when the message is built.
  if (tables_.contains(name)) {
    return rel_fail(EngineError::execution("The table " + name + " already exists"));
  }
  tables_.emplace(std::move(name), std::move(table));
  // The null says that no earlier table was replaced.
  return TableProviderPtr();
}

RelResult<TableProviderPtr> MemorySchemaProvider::deregister_table(std::string_view name) {
  const auto it = tables_.find(name);
  if (it == tables_.end()) return TableProviderPtr();
  // The handle is copied before the erase, which destroys the map's own and invalidates the
  // iterator. The table lives on for those who still hold it.
  auto out = it->second;
  tables_.erase(it);
  return out;
}

std::vector<std::string> MemoryCatalogProvider::schema_names() const {
  std::vector<std::string> out;
  for (const auto& [k, v] : schemas_) out.push_back(k);
  return out;
}

SchemaProviderPtr MemoryCatalogProvider::schema(std::string_view name) const {
  const auto it = schemas_.find(name);
  return it == schemas_.end() ? nullptr : it->second;
}

RelResult<SchemaProviderPtr> MemoryCatalogProvider::register_schema(std::string name,
                                                                    SchemaProviderPtr schema) {
  // The lookup creates an empty slot for a new name, so null is returned unless a schema was
  // replaced.
  auto& slot = schemas_[std::move(name)];
  auto old = slot;
  slot = std::move(schema);
  return old;
}

// The flag is ignored, so a schema is removed even if it still has tables. An unknown name
// succeeds with null.
RelResult<SchemaProviderPtr> MemoryCatalogProvider::deregister_schema(std::string_view name, bool) {
  const auto it = schemas_.find(name);
  if (it == schemas_.end()) return SchemaProviderPtr();
  auto out = it->second;
  schemas_.erase(it);
  return out;
}

}  // namespace kw::relational
