/*
 * Builds the paths of a workspace's node, edge and property Parquet files and reads them into
 * record batches. Edge reads take either a single file or, through `read_union_edges`, the whole
 * edge directory brought to one schema, with the relation type taken from the file name where the
 * rows lack it. Reads that take a label or relation name check that it is a plain stem before it
 * becomes part of a path, while the path builders join what they are given. The first failure ends
 * a read, so no partial result is returned.
 */
#include "storage/catalog/topology_reads.h"

#include <algorithm>
#include <system_error>

#include <arrow/api.h>

#include "storage/catalog/file_utils.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/project/recovery/legacy_node_upgrade.h"
#include "storage/catalog/quoted_literal.h"
#include "storage/project/file_io.h"
#include "storage/properties/property_files.h"
#include "storage/catalog/workspace_look.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/table_schemas.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

fs::path stem_file(const fs::path& dir, std::string_view stem) {
  // The ending is appended rather than set as an extension, so a stem with a dot keeps all of it:
  // "a.b" gives "a.b.parquet".
  return dir / (std::string(stem) + ".parquet");
}

KwError invalid_table_name(std::string_view what, std::string_view name) {
  return KwError::execution("invalid " + std::string(what) + " " + quoted_literal(name) +
                            ": must be a plain file stem");
}

// A missing file gives no batch; an existing one must read.
Result<BatchList> read_optional_table(const fs::path& root, const fs::path& relative_dir,
                                      std::string_view stem) {
  KW_TRY(check_workspace_dirs(root, relative_dir));
  const fs::path path = stem_file(root / relative_dir, stem);
  // A file decoded before as it is now needs no footer read, any other one footer read.
  KW_ASSIGN_OR_RETURN(auto batches, read_parquet_batches_if_exists(path));
  // A null result means the file is absent, which becomes an empty list here; a failed read has
  // already returned its error above.
  if (!batches) return BatchList{};
  return std::move(*batches);
}

// Adds the relation type column to a batch of a typed edge file.
Result<std::shared_ptr<arrow::RecordBatch>> with_relation_type(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::string& rel) {
  // Rows that already carry their relation type keep it, and the batch is returned as it is,
  // without the schema check below.
  if (batch->schema()->GetFieldIndex("rel_type_name") >= 0) return batch;
  arrow::StringBuilder names;
  // Both reservations must succeed before the loop, since `UnsafeAppend` checks no capacity. For
  // 1000 rows of "KNOWS" they cover 1000 slots and 5000 bytes of text.
  arrow::Status st = names.Reserve(batch->num_rows());
  if (st.ok()) st = names.ReserveData(static_cast<int64_t>(rel.size()) * batch->num_rows());
  for (int64_t i = 0; st.ok() && i < batch->num_rows(); ++i) names.UnsafeAppend(rel);
  std::shared_ptr<arrow::Array> column;
  if (st.ok()) st = names.Finish(&column);
  if (!st.ok()) return fail(KwError::execution(st.ToString()));
  std::vector<std::shared_ptr<arrow::Array>> columns = batch->columns();
  // The new column goes last, so the union schema has to hold the relation type in its last place.
  columns.push_back(column);
  const auto& schema = topology_union_edge_schema();
  // Columns are matched by position and type, not by name; the batch built below takes its field
  // names from the union schema. The count is compared first, so the loop cannot ask for a field
  // the schema lacks.
  bool fits = static_cast<int>(columns.size()) == schema->num_fields();
  for (size_t i = 0; fits && i < columns.size(); ++i) {
    fits = columns[i]->type()->Equals(*schema->field(static_cast<int>(i))->type());
  }
  // `RecordBatch::Make` does not validate its columns against the schema, so a mismatch has to be
  // stopped here.
  if (!fits) {
    return fail(KwError::execution("Invalid argument error: edge batch of schema " +
                                   batch->schema()->ToString() +
                                   " does not fit the union edge schema"));
  }
  return arrow::RecordBatch::Make(schema, batch->num_rows(), columns);
}

}  // namespace

namespace {

// `root / tail` for a relative `tail` of plain names, joined as one string: each `/=` of a
// path splits the whole path into its components again, and these paths are built on every read.
fs::path below_root(const fs::path& root, std::string_view tail) {
  // A root of "/w" or "/w/" with "topology/nodes.parquet" gives "/w/topology/nodes.parquet". Using
  // the look's own key function keeps these paths spelled as its entries are.
  return fs::path(WorkspaceLook::key(root.native(), tail));
}

}  // namespace

fs::path topology_nodes_path(const fs::path& root) {
  return below_root(root, "topology/nodes.parquet");
}
std::optional<std::vector<FileIdentity>> node_table_identities(
    const fs::path& root, const std::vector<std::string>& stems) {
  // Position matters to the caller: the node table is at 0 and `stems[i]` at i + 1, so two stems
  // give three identities. One missing table drops the whole answer, never just its entry.
  std::vector<FileIdentity> out;
  out.reserve(stems.size() + 1);
  auto nodes = regular_file_identity(topology_nodes_path(root));
  if (!nodes) return std::nullopt;
  out.push_back(std::move(*nodes));
  for (const auto& stem : stems) {
    auto table = regular_file_identity(property_file_path(root, stem));
    if (!table) return std::nullopt;
    out.push_back(std::move(*table));
  }
  return out;
}

fs::path topology_edges_dir(const fs::path& root) { return below_root(root, "topology/edges"); }
fs::path topology_edge_file(const fs::path& root, std::string_view stem) {
  std::string tail = "topology/edges/";
  tail += stem;
  tail += ".parquet";
  return below_root(root, tail);
}
const fs::path& topology_edges_relative() {
  // Built once, on the first call, and shared afterwards, so callers may hold the reference
  // instead of copying the path.
  static const fs::path relative = fs::path("topology") / "edges";
  return relative;
}

KwError invalid_relation_name(std::string_view name) {
  return invalid_table_name("relation name", name);
}

Result<BatchList> upgrade_node_batches(const BatchList& batches) {
  // Gives one batch out for each batch in, in the same order; the first batch that cannot be
  // upgraded fails the call.
  BatchList out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    KW_ASSIGN_OR_RETURN(auto upgraded, upgrade_legacy_node_batch(batch));
    out.push_back(std::move(upgraded));
  }
  return out;
}

Result<BatchList> read_topology_nodes(const fs::path& root) {
  KW_TRY(check_workspace_dirs(root, "topology"));
  KW_ASSIGN_OR_RETURN(const BatchList batches,
                      read_parquet_batches(topology_nodes_path(root), topology_node_schema()));
  return upgrade_node_batches(batches);
}

Result<bool> has_typed_edge_tables(const fs::path& root) {
  auto files = list_parquet_files(root, topology_edges_relative());
  if (!files) return fail(KwError::execution("storage error: " + files.error().message()));
  // Every listed file's name ends ".parquet" and is longer than that: its stem is the name
  // without that ending, told from the path's text without building the stem.
  return std::any_of(files->begin(), files->end(), [](const fs::path& file) {
    // The views point into the listed path, which outlives them. For
    // "/w/topology/edges/KNOWS.parquet" the name is "KNOWS.parquet", and dropping its last 8
    // characters leaves "KNOWS", which differs from the exploratory stem and makes the answer
    // true. A path without '/' also works, as `npos + 1` is 0.
    const std::string_view text = file.native();
    const std::string_view name = text.substr(text.rfind('/') + 1);
    return name.substr(0, name.size() - std::string_view(".parquet").size()) != kExploratoryStem;
  });
}

Result<BatchList> read_edge_batches(const fs::path& root, std::string_view rel, bool typed) {
  // The name for every relation type is handled before the stem check below, because it selects
  // the directory and not a file of its own.
  if (typed && rel == kAnyRelation) return read_union_edges(root);
  KW_TRY(check_workspace_dirs(root, topology_edges_relative()));
  // An untyped read ignores `rel`. With only "_exploratory.parquet" present it reads that one
  // file; with "KNOWS.parquet" beside it, the union of both, so that rows in typed tables are not
  // left out.
  if (!typed) {
    KW_ASSIGN_OR_RETURN(const bool mixed, has_typed_edge_tables(root));
    if (mixed) return read_union_edges(root);
  }
  if (typed) {
    // The name becomes part of a path in the next step, so it must be a plain stem by then.
    if (!is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
    return read_parquet_batches(topology_edge_file(root, rel), topology_edge_schema());
  }
  return read_parquet_batches(topology_edge_file(root, kExploratoryStem),
                              topology_union_edge_schema());
}

Result<BatchList> read_union_edges(const fs::path& root,
                                   const std::shared_ptr<const KeySet>& keys,
                                   const std::shared_ptr<ScanObserver>& observer) {
  auto files = list_parquet_files(root, topology_edges_relative());
  if (!files) return fail(KwError::execution("storage error: " + files.error().message()));
  // Sorting makes the order of the batches independent of the order in which the directory was
  // listed.
  std::sort(files->begin(), files->end(),
            [](const fs::path& a, const fs::path& b) { return a < b; });
  BatchList out;
  for (const fs::path& file : *files) {
    const std::string rel = file.stem().string();
    auto schema = read_parquet_schema(file);
    // Without a schema from the file itself, the typed edge schema is used for the read.
    if (schema == nullptr) schema = topology_edge_schema();
    BatchList batches;
    // Null `keys` means no filter. A set that is present but empty still takes the keyed read.
    if (keys == nullptr) {
      KW_ASSIGN_OR_RETURN(batches, read_parquet_batches(file, schema));
    } else {
      KW_ASSIGN_OR_RETURN(batches,
                          read_rows_by_keys(file, schema, "edge_id", keys, KeyKind::kEdge, observer));
    }
    for (const auto& batch : batches) {
      if (batch->num_rows() == 0) continue;
      KW_ASSIGN_OR_RETURN(auto tagged, with_relation_type(batch, rel));
      out.push_back(std::move(tagged));
    }
  }
  // Callers get at least one batch and can take the schema from it. Since empty batches are
  // skipped above, a batch without rows appears only here, alone.
  if (out.empty()) out.push_back(empty_batch(topology_union_edge_schema()));
  return out;
}

Result<BatchList> read_property_file(const fs::path& root, std::string_view label) {
  if (!is_plain_file_stem(label)) return fail(invalid_table_name("property table name", label));
  return read_optional_table(root, "properties", label);
}

fs::path property_file_path(const fs::path& root, std::string_view label) {
  return stem_file(root / "properties", label);
}

Result<BatchList> read_edge_property_file(const fs::path& root, std::string_view rel) {
  if (!is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
  return read_optional_table(root, "edge_properties", rel);
}

Result<bool> visit_edge_property_columns(const fs::path& root, std::string_view rel,
                                         const std::vector<std::string>& names,
                                         const ParquetBatchVisit& visit) {
  if (!is_plain_file_stem(rel)) return fail(invalid_relation_name(rel));
  KW_TRY(check_workspace_dirs(root, "edge_properties"));
  return visit_parquet_columns(stem_file(root / "edge_properties", rel), names, visit);
}

Result<std::vector<std::string>> list_property_tables(const fs::path& root) {
  return list_parquet_stems(root / "properties");
}

Result<std::vector<std::string>> other_node_property_tables(const fs::path& root,
                                                            std::string_view table) {
  // With tables "_untyped", "A" and "B", asking for "A" gives just "_untyped", without listing the
  // directory or checking that the file exists; asking for "_untyped" gives "A" and "B".
  if (table != kUntypedTableKey) return std::vector<std::string>{std::string(kUntypedTableKey)};
  KW_ASSIGN_OR_RETURN(std::vector<std::string> others, list_property_tables(root));
  std::erase(others, std::string(kUntypedTableKey));
  return others;
}

Result<std::vector<std::string>> list_edge_property_tables(const fs::path& root) {
  return list_parquet_stems(root / "edge_properties");
}

Result<uint64_t> max_edge_id(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(std::vector<fs::path> files,
                      list_parquet_files(root, topology_edges_relative()));
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a < b; });
  uint64_t max = 0;
  for (const fs::path& file : files) {
    KW_ASSIGN_OR_RETURN(const OpenedParquet opened, open_parquet(file));
    // The file is read with the schema it was opened with, so typed and exploratory files go
    // through the same loop.
    KW_ASSIGN_OR_RETURN(const BatchList batches, read_parquet_batches(file, opened.schema));
    for (const auto& batch : batches) {
      const auto column = batch->GetColumnByName("edge_id");
      // The type test must come before the cast below, which is unchecked.
      if (column == nullptr || column->type_id() != arrow::Type::UINT64) continue;
      const auto& ids = static_cast<const arrow::UInt64Array&>(*column);
      for (int64_t i = 0; i < ids.length(); ++i) {
        // The value behind a null slot is not meaningful and must not raise the maximum. Ids 3,
        // null and 7 in one file and 5 in another give 7.
        if (ids.IsValid(i)) max = std::max(max, ids.Value(i));
      }
    }
  }
  return max;
}

}  // namespace kw::storage
