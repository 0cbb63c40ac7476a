/*
 * Turns the Parquet files of a graph workspace into scans of the engine's in-memory table. Node
 * and node property scans first try to decode just the projected columns, fall back to reading the
 * whole file, and wrap the result in a scan that records the file's identity when it held still
 * during the read. Edge, edge property and union scans read whole and return the plain in-memory
 * scan. Read failures travel as a `Result` into one helper, which turns them into engine errors,
 * so a source can be built over a bad name or file and fail when it is scanned.
 */
#include "storage/catalog/table_sources.h"

#include <arrow/api.h>

#include <algorithm>

#include "relational/session.h"
#include "storage/catalog/declared_columns.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_io.h"
#include "storage/catalog/quoted_literal.h"
#include "storage/catalog/table_scan_exec.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {

namespace fs = std::filesystem;
using relational::EngineError;
using relational::ExecPlanPtr;
using relational::RelResult;

namespace {

// The name check comes before the join, so a name that is not a plain stem yields no path at all.
// A table keeps that empty path and reports the name when scanned.
std::optional<fs::path> stem_path(const fs::path& dir, const std::string& name) {
  if (!is_plain_file_stem(name)) return std::nullopt;
  return dir / (name + ".parquet");
}

// Hands the batches to the engine's in-memory table, which checks them against the source's
// schema ("Mismatch between schema and batches") and serves the projection.
RelResult<ExecPlanPtr> scan_batches(const Result<BatchList>& read,
                                    const std::shared_ptr<arrow::Schema>& schema,
                                    const relational::SessionState& state,
                                    const std::optional<std::vector<size_t>>& projection,
                                    const std::vector<relational::Expr>& filters,
                                    std::optional<size_t> limit) {
  // Reads are handed over with their errors still inside, so storage failures from these tables
  // reach the engine in one form, as external errors.
  if (!read) return relational::rel_fail(EngineError::external(read.error()));
  auto table = relational::MemTable::make(schema, {*read});
  if (!table) return relational::rel_fail(table.error());
  return (*table)->scan(state, projection, filters, limit);
}

// The same, served through a scan that names the file it read, when the file kept one identity
// across the read.
RelResult<ExecPlanPtr> scan_file_batches(ScannedTable table, const fs::path& path,
                                         const std::optional<FileIdentity>& before,
                                         const Result<BatchList>& read,
                                         const std::shared_ptr<arrow::Schema>& schema,
                                         const relational::SessionState& state,
                                         const std::optional<std::vector<size_t>>& projection,
                                         const std::vector<relational::Expr>& filters,
                                         std::optional<size_t> limit) {
  KW_ASSIGN_OR_RETURN(ExecPlanPtr scan,
                      scan_batches(read, schema, state, projection, filters, limit));
  auto memory = std::dynamic_pointer_cast<const relational::MemoryExec>(scan);
  // With a limit the scan may hold fewer rows than the file, so it goes back without the wrapper,
  // and no identity or batches are offered for it.
  if (memory == nullptr || limit) return scan;
  std::optional<FileIdentity> identity;
  // `before` was taken ahead of the read and is compared with the identity now. If the file was
  // replaced in between, or had no identity to begin with, the scan still works but carries none.
  if (before && regular_file_identity(path) == before) identity = before;
  // A scan exists only if `read` held batches, so the dereference is valid here. The batches keep
  // the table's full column order, which is why the projection is passed on unchanged.
  return ExecPlanPtr(std::make_shared<TableFileScanExec>(table, std::move(identity),
                                                         std::move(memory), *read, projection));
}

// The projected columns of a table file (with `extra`, those of them the table has) decoded
// without the others, and served through a scan remapped onto them: the scan's schema, rows and
// plan line are those of the whole file's. None when the whole file is read instead: no
// projection or one of every column, a file that cannot be looked at or changes meanwhile, a
// stored schema that would not pass as the table's, or a read that fails, so that every failure
// is the one the whole read reports.
std::optional<ExecPlanPtr> scan_projected_columns(
    ScannedTable table, const fs::path& path, const std::shared_ptr<arrow::Schema>& schema,
    const std::vector<std::string>& extra, const relational::SessionState& state,
    const std::optional<std::vector<size_t>>& projection,
    const std::vector<relational::Expr>& filters, std::optional<size_t> limit) {
  if (!projection) return std::nullopt;
  const auto width = static_cast<size_t>(schema->num_fields());
  std::vector<bool> wanted(width, false);
  for (const size_t i : *projection) {
    // An index beyond the schema is left to the whole read, so the engine's own projection
    // handling deals with it.
    if (i >= width) return std::nullopt;
    wanted[i] = true;
  }
  for (const auto& name : extra) {
    // `GetFieldIndex` gives -1 for a name that is absent or occurs more than once; such an extra
    // is skipped.
    if (const int i = schema->GetFieldIndex(name); i >= 0) wanted[static_cast<size_t>(i)] = true;
  }
  std::vector<size_t> columns;
  std::vector<std::string> names;
  arrow::FieldVector fields;
  // Walking the schema in order makes `columns` ascending and free of duplicates, whatever the
  // order or repeats in the projection. The binary search further down relies on that.
  for (size_t i = 0; i < width; ++i) {
    if (!wanted[i]) continue;
    columns.push_back(i);
    names.push_back(schema->field(static_cast<int>(i))->name());
    fields.push_back(schema->field(static_cast<int>(i)));
  }
  if (columns.size() == width) return std::nullopt;
  // Taken before the schema and the columns are read, so that the comparison after them covers
  // both reads.
  const auto before = regular_file_identity(path);
  if (!before) return std::nullopt;
  const auto stored = read_parquet_schema(path);
  if (stored == nullptr) return std::nullopt;
  auto read = read_parquet_columns(path, schema, names);
  // One batch is required because the result is served, and later indexed by row position, as a
  // single batch. A changed identity means the schema and the columns may come from different
  // files, so the narrow result is dropped.
  if (!read || !*read || (*read)->size() != 1 || regular_file_identity(path) != before) {
    return std::nullopt;
  }
  const std::shared_ptr<arrow::RecordBatch> batch = (**read)[0];
  // The whole read's batch has every stored column under the metadata this read's batch has:
  // it passes as the table's exactly when an empty batch of that schema does.
  const auto whole = empty_batch(arrow::schema(stored->fields(), batch->schema()->metadata()));
  // Just the schema matters to this check, so an empty batch is enough and no unprojected column
  // has to be decoded. Without it, a mismatch in a column nobody asked for would pass here but
  // fail in the whole read.
  if (!relational::MemTable::make(schema, {{whole}})) return std::nullopt;
  auto memory_table =
      relational::MemTable::make(arrow::schema(std::move(fields), schema->metadata()), {{batch}});
  if (!memory_table) return std::nullopt;
  // Projection indices count the table's columns and must be turned into positions in the narrower
  // batch. Example: projection {3, 1} plus an extra column 4 gives `columns` {1, 3, 4}; 3 is found
  // at position 1 and 1 at position 0, so `remapped` is {1, 0}. The extra column is in the batch
  // but not in the output.
  std::vector<size_t> remapped;
  remapped.reserve(projection->size());
  for (const size_t i : *projection) {
    remapped.push_back(static_cast<size_t>(
        std::lower_bound(columns.begin(), columns.end(), i) - columns.begin()));
  }
  auto scan = (*memory_table)->scan(state, remapped, filters, limit);
  if (!scan) return std::nullopt;
  auto memory = std::dynamic_pointer_cast<const relational::MemoryExec>(*scan);
  if (memory == nullptr || limit) return *scan;
  // `before` can be used directly, since it was already matched after the read. The projection
  // stored is the remapped one, because it must index this batch and not the table's schema.
  return ExecPlanPtr(std::make_shared<TableFileScanExec>(table, before, std::move(memory),
                                                         BatchList{batch}, std::move(remapped)));
}

KwError unreadable_name(std::string_view what, const std::string& name) {
  return KwError::execution("invalid " + std::string(what) + " " + quoted_literal(name) +
                            ": must be a plain file stem");
}

std::string path_debug(const std::optional<fs::path>& path) {
  return path ? "Some(" + quoted_literal(path->string()) + ")" : "None";
}

}  // namespace

TopologyNodeTable::TopologyNodeTable(const fs::path& root) : path_(topology_nodes_path(root)) {}

std::shared_ptr<arrow::Schema> TopologyNodeTable::schema() const { return topology_node_schema(); }

RelResult<ExecPlanPtr> TopologyNodeTable::scan(const relational::SessionState& state,
                                               const std::optional<std::vector<size_t>>& projection,
                                               const std::vector<relational::Expr>& filters,
                                               std::optional<size_t> limit) const {
  // A count over an expansion from these rows builds its label mask from the ids and labels of
  // the rows the scan read.
  const auto node_id = static_cast<size_t>(schema()->GetFieldIndex("node_id"));
  // Without a projection the whole file is read and the labels come along anyway, so the extra
  // column matters only when `node_id` is named in one.
  const bool ids = projection && std::find(projection->begin(), projection->end(), node_id) !=
                                     projection->end();
  const std::vector<std::string> extra =
      ids ? std::vector<std::string>{"type_ids"} : std::vector<std::string>{};
  if (auto selective = scan_projected_columns(ScannedTable::kNodes, path_, schema(), extra, state,
                                              projection, filters, limit)) {
    return std::move(*selective);
  }
  const auto before = regular_file_identity(path_);
  // The lambda is called at once so that a failing step returns into `read` rather than out of
  // `scan`. The upgrade runs on whole reads alone; the narrow read is taken only when the stored
  // schema already passes as the table's.
  const auto read = [&]() -> Result<BatchList> {
    KW_ASSIGN_OR_RETURN(const BatchList batches,
                        read_parquet_batches(path_, topology_node_schema()));
    return upgrade_node_batches(batches);
  }();
  return scan_file_batches(ScannedTable::kNodes, path_, before, read, schema(), state, projection,
                           filters, limit);
}

std::string TopologyNodeTable::debug_string() const {
  return "TopologyNodeTable { path: " + quoted_literal(path_.string()) + " }";
}

std::shared_ptr<TypedEdgeTable> TypedEdgeTable::make(const fs::path& root, const std::string& rel) {
  // The schema follows from the relation name and not from the file, so making the table reads
  // nothing.
  auto schema = rel == kExploratoryStem ? topology_union_edge_schema() : topology_edge_schema();
  return std::shared_ptr<TypedEdgeTable>(
      new TypedEdgeTable(rel, stem_path(topology_edges_dir(root), rel), std::move(schema)));
}

RelResult<ExecPlanPtr> TypedEdgeTable::scan(const relational::SessionState& state,
                                            const std::optional<std::vector<size_t>>& projection,
                                            const std::vector<relational::Expr>& filters,
                                            std::optional<size_t> limit) const {
  // Three parents up from root/topology/edges/REL.parquet is the root, from which the directories
  // are checked before the file is opened. An invalid relation name ends here, before `path_` is
  // dereferenced.
  const auto read = [&]() -> Result<BatchList> {
    if (!path_) return fail(invalid_relation_name(rel_));
    // The file's own directory is checked when it opens; "topology" above it is checked here.
    KW_TRY(check_workspace_dirs(path_->parent_path().parent_path().parent_path(),
                                topology_edges_relative()));
    return read_parquet_batches(*path_, schema_);
  }();
  // `ScannedTable` has no value for edge files, so they are served without an identity.
  return scan_batches(read, schema_, state, projection, filters, limit);
}

std::string TypedEdgeTable::debug_string() const {
  return "TypedEdgeTable { path: " + path_debug(path_) + " }";
}

std::shared_ptr<PropertyTable> PropertyTable::open(const fs::path& root, const std::string& name) {
  // The stored schema is read once, here, and kept. Later scans read the file against this schema
  // even if the file has been rewritten since.
  auto path = stem_path(root / "properties", name);
  std::shared_ptr<arrow::Schema> schema = path ? read_parquet_schema(*path) : nullptr;
  // Reached both for a name without a path and for a file whose schema cannot be read; the table
  // then still has a schema to plan with.
  if (schema == nullptr) schema = node_uuid_schema();
  return std::shared_ptr<PropertyTable>(
      new PropertyTable(name, std::move(path), std::move(schema), false));
}

std::shared_ptr<PropertyTable> PropertyTable::with_schema(const fs::path& root,
                                                          const std::string& label,
                                                          std::shared_ptr<arrow::Schema> schema) {
  // The final `true` marks the schema as declared, which makes scans skip the narrow read and
  // conform each batch. The file is not touched here.
  return std::shared_ptr<PropertyTable>(
      new PropertyTable(label, stem_path(root / "properties", label), std::move(schema), true));
}

RelResult<ExecPlanPtr> PropertyTable::scan(const relational::SessionState& state,
                                           const std::optional<std::vector<size_t>>& projection,
                                           const std::vector<relational::Expr>& filters,
                                           std::optional<size_t> limit) const {
  if (!path_) {
    // Returns before any use of `*path_`. Going through `scan_batches` gives the bad name the same
    // external error form as a failed read.
    return scan_batches(fail(unreadable_name("property table name", name_)), schema_, state,
                        projection, filters, limit);
  }
  // Declared columns are conformed (and checked) whole.
  if (!declared_) {
    // An empty extra list: property scans decode exactly the projected columns.
    if (auto selective = scan_projected_columns(ScannedTable::kNodeProperties, *path_, schema_, {},
                                                state, projection, filters, limit)) {
      return std::move(*selective);
    }
  }
  const auto before = regular_file_identity(*path_);
  const auto read = [&]() -> Result<BatchList> {
    KW_ASSIGN_OR_RETURN(BatchList batches, read_parquet_batches(*path_, schema_));
    if (declared_) {
      for (auto& batch : batches) {
        // Each batch is replaced by its conformed version, and the first one that fails ends the
        // read with its error.
        KW_ASSIGN_OR_RETURN(batch, conform_to_declared(batch, schema_));
      }
    }
    return batches;
  }();
  return scan_file_batches(ScannedTable::kNodeProperties, *path_, before, read, schema_, state,
                           projection, filters, limit);
}

std::string PropertyTable::debug_string() const {
  return "PropertyTable { path: " + path_debug(path_) + ", schema: " + schema_->ToString() + " }";
}

std::shared_ptr<EdgePropertyTable> EdgePropertyTable::open(const fs::path& root,
                                                           const std::string& rel) {
  auto path = stem_path(root / "edge_properties", rel);
  std::shared_ptr<arrow::Schema> schema = path ? read_parquet_schema(*path) : nullptr;
  if (schema == nullptr) schema = edge_uuid_schema();
  return std::shared_ptr<EdgePropertyTable>(
      new EdgePropertyTable(rel, std::move(path), std::move(schema)));
}

RelResult<ExecPlanPtr> EdgePropertyTable::scan(const relational::SessionState& state,
                                               const std::optional<std::vector<size_t>>& projection,
                                               const std::vector<relational::Expr>& filters,
                                               std::optional<size_t> limit) const {
  // The path is tested first, so a bad relation name becomes a failed read without opening a file.
  // Naming `Result<BatchList>` gives both branches one type.
  const Result<BatchList> read = path_ ? read_parquet_batches(*path_, schema_)
                                       : Result<BatchList>(fail(invalid_relation_name(rel_)));
  return scan_batches(read, schema_, state, projection, filters, limit);
}

std::string EdgePropertyTable::debug_string() const {
  return "EdgePropertyTable { path: " + path_debug(path_) + ", schema: " + schema_->ToString() +
         " }";
}

std::shared_ptr<arrow::Schema> UnionEdgeTable::schema() const {
  return topology_union_edge_schema();
}

RelResult<ExecPlanPtr> UnionEdgeTable::scan(const relational::SessionState& state,
                                            const std::optional<std::vector<size_t>>& projection,
                                            const std::vector<relational::Expr>& filters,
                                            std::optional<size_t> limit) const {
  // The directory is read anew on each scan, and any error in that read fails the scan as a whole.
  return scan_batches(read_union_edges(dir_), schema(), state, projection, filters, limit);
}

std::string UnionEdgeTable::debug_string() const {
  return "UnionEdgeTable { dir: " + quoted_literal(dir_.string()) + " }";
}

}  // namespace kw::storage
