#include "storage/adjacency/adjacency_build.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "storage/adjacency/adjacency_delta.h"
#include "storage/topology/generation_counters.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/topology/file_stem.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

Result<const arrow::UInt64Array*> id_column(const arrow::RecordBatch& batch,
                                            const std::string& name) {
  const auto column = batch.GetColumnByName(name);
  if (column == nullptr) return fail(KwError::storage("adjacency build: missing column " + name));
  if (column->type_id() != arrow::Type::UINT64) {
    return fail(KwError::storage("adjacency: " + name + " column is not UInt64"));
  }
  return static_cast<const arrow::UInt64Array*>(column.get());
}

}  // namespace

namespace {

// With `split`, the rows of a relation type (of its typed file or of the exploratory file) are
// only in their type's list; `all` holds the rows of no type. The index build then holds each
// row once.
Result<TopologyEdges> read_edges(const fs::path& root, bool split) {
  KW_ASSIGN_OR_RETURN(const auto files, list_parquet_files(root, fs::path("topology") / "edges"));
  TopologyEdges edges;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    if (stem.empty()) continue;
    const bool exploratory = stem == "_exploratory";
    auto opened = open_parquet(file);
    if (!opened) {
      return fail(KwError::storage("adjacency build: cannot read parquet schema for " +
                                   file.string()));
    }
    // Only the id columns (and the relation type of the exploratory file) are decoded.
    std::vector<std::string> wanted = {"edge_id", "src_id", "dst_id"};
    if (exploratory) wanted.emplace_back("rel_type_name");
    std::vector<int> leaves;
    for (const std::string& name : wanted) {
      const int index = opened->schema->GetFieldIndex(name);
      if (index < 0) return fail(KwError::storage("adjacency build: missing column " + name));
      const auto id = opened->schema->field(index)->type()->id();
      if (name == "rel_type_name" && id != arrow::Type::STRING) {
        return fail(KwError::storage("adjacency: rel_type_name column is not Utf8"));
      }
      if (name != "rel_type_name" && id != arrow::Type::UINT64) {
        return fail(KwError::storage("adjacency: " + name + " column is not UInt64"));
      }
      leaves.push_back(opened->reader->manifest().schema_fields[static_cast<size_t>(index)].column_index);
    }
    std::vector<int> row_groups(static_cast<size_t>(opened->reader->num_row_groups()));
    for (size_t g = 0; g < row_groups.size(); ++g) row_groups[g] = static_cast<int>(g);
    std::unique_ptr<arrow::RecordBatchReader> reader;
    try {
      auto made = opened->reader->GetRecordBatchReader(row_groups, leaves);
      if (!made.ok()) return fail(KwError::storage(made.status().ToString()));
      reader = std::move(*made);
    } catch (const std::exception& e) {
      return fail(KwError::storage(e.what()));
    }
    // One relation type per typed file: look its list up once.
    std::vector<EdgeTriple>* typed_list = nullptr;
    if (!exploratory && stem != kAllRelations && is_plain_file_stem(stem)) {
      typed_list = &edges.by_relation_type[stem];
    }
    const bool in_all = !split || typed_list == nullptr;
    // Reserve per file, growing geometrically: exact reservations would copy the list again
    // for every file.
    const auto file_rows =
        static_cast<size_t>(opened->reader->parquet_reader()->metadata()->num_rows());
    const auto grow = [file_rows](std::vector<EdgeTriple>& list) {
      if (list.capacity() < list.size() + file_rows) {
        list.reserve(std::max(list.size() + file_rows, list.capacity() * 3 / 2));
      }
    };
    if (in_all) grow(edges.all);
    if (typed_list != nullptr) grow(*typed_list);
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      arrow::Status st;
      try {
        st = reader->ReadNext(&batch);
      } catch (const std::exception& e) {
        st = arrow::Status::IOError(e.what());
      }
      if (!st.ok()) return fail(KwError::storage(st.ToString()));
      if (batch == nullptr) break;
      KW_ASSIGN_OR_RETURN(const auto* edge_ids, id_column(*batch, "edge_id"));
      KW_ASSIGN_OR_RETURN(const auto* src_ids, id_column(*batch, "src_id"));
      KW_ASSIGN_OR_RETURN(const auto* dst_ids, id_column(*batch, "dst_id"));
      const arrow::StringArray* names = nullptr;
      if (exploratory) {
        names = static_cast<const arrow::StringArray*>(batch->GetColumnByName("rel_type_name").get());
        if (names == nullptr) {
          return fail(KwError::storage("adjacency build: missing column rel_type_name"));
        }
      }
      const int64_t rows = batch->num_rows();
      // Rows of one type come in runs: the list of the run's type is looked up once.
      std::string_view run_name;
      std::vector<EdgeTriple>* run_list = nullptr;
      bool in_run = false;
      for (int64_t i = 0; i < rows; ++i) {
        const EdgeTriple triple{src_ids->Value(i), edge_ids->Value(i), dst_ids->Value(i)};
        if (in_all && names == nullptr) edges.all.push_back(triple);
        if (names != nullptr) {
          const std::string_view name = names->GetView(i);
          if (!in_run || name != run_name) {
            in_run = true;
            run_name = name;
            run_list = nullptr;
            if (name != kAllRelations && is_plain_file_stem(name)) {
              auto it = edges.by_relation_type.find(name);
              if (it == edges.by_relation_type.end()) {
                it = edges.by_relation_type.emplace(std::string(name), std::vector<EdgeTriple>{})
                         .first;
                // The first type met is room for the file's rows: often the only one, and a
                // list grown row by row would be copied again and again. Pages it leaves
                // untouched cost no memory.
                if (edges.by_relation_type.size() == 1) it->second.reserve(file_rows);
              }
              run_list = &it->second;
            }
          }
          if (run_list != nullptr) run_list->push_back(triple);
          if (!split || run_list == nullptr) edges.all.push_back(triple);
        } else if (typed_list != nullptr) {
          typed_list->push_back(triple);
        }
      }
    }
  }
  return edges;
}

}  // namespace

Result<TopologyEdges> read_topology_edges(const fs::path& root) {
  return read_edges(root, false);
}

namespace {

// Writes one CSR file and records its manifest row; see `AdjacencyBuildContext` for the check.
Status write_csr_entry(AdjacencyBuildContext& context, const std::string& relation_type,
                       AdjacencyDirection direction, const CsrAdjacency& csr) {
  const fs::path file = adjacency_file_path(context.root, relation_type, direction);
  // The digest is taken beside the write and the read-back, which do not change the rows.
  std::optional<std::jthread> digesting;
  if (context.check_written && relation_type == kAllRelations &&
      direction == AdjacencyDirection::kOut) {
    const auto digest = [&context, &csr] {
      context.topology_fingerprint = adjacency_out_rows_fingerprint(csr);
    };
    try {
      digesting.emplace(digest);
    } catch (const std::system_error&) {
      digest();  // no thread to spare
    }
  }
  KW_TRY(write_csr_file(file, csr));
  context.entries.push_back(AdjacencyManifestEntry{relation_type, direction,
                                                   context.topology_generation, context.built_at,
                                                   csr.node_count(), csr.edge_ids.size()});
  if (!context.check_written || csr_file_holds(file, csr)) return ok();
  // Not proven by the buffers: read back as a reader of the index would.
  const auto stored = read_csr_file(file);
  if (!stored) {
    context.issues.push_back(AdjacencyValidationIssue::unreadable_csr(
        relation_type, direction, stored.error().to_string()));
  } else if (!(*stored == csr)) {
    context.issues.push_back(AdjacencyValidationIssue::mismatch(relation_type, direction));
  }
  return ok();
}

}  // namespace

Status write_relation_csr_pair(AdjacencyBuildContext& context, const std::string& relation_type,
                               const std::vector<EdgeTriple>& triples) {
  for (const auto direction : {AdjacencyDirection::kOut, AdjacencyDirection::kIn}) {
    if (context.cancelled && context.cancelled()) return fail(adjacency_build_cancelled());
    KW_TRY(write_csr_entry(context, relation_type, direction, build_csr(triples, direction)));
  }
  return ok();
}

KwError adjacency_build_cancelled() {
  return KwError::api(ApiErrorCode::kCancelled, "operation was cancelled");
}

Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(const fs::path& root,
                                                                  int64_t built_at) {
  return build_adjacency_index(root, root, built_at, {});
}

namespace {

Result<BuiltAdjacencyIndex> build_index(const fs::path& source_root, const fs::path& target_root,
                                        int64_t built_at, const std::function<bool()>& cancelled,
                                        bool check_written) {
  const auto check = [&]() -> Status {
    if (cancelled && cancelled()) return fail(adjacency_build_cancelled());
    return ok();
  };
  KW_TRY(check());
  KW_ASSIGN_OR_RETURN(const uint64_t generation, read_topology_generation(source_root));
  KW_ASSIGN_OR_RETURN(TopologyEdges edges, read_edges(source_root, true));
  std::error_code ec;
  fs::create_directories(adjacency_index_dir(target_root), ec);
  if (ec) return fail(storage_error_from_ec(ec));
  AdjacencyBuildContext context{target_root, generation, built_at, {}, cancelled, check_written,
                                {}, {}};
  const std::string all_key(kAllRelations);
  // One relation type holds every edge (no row is left without one): its rows are the rows of
  // every type, and the rows do not depend on the order of the triples, so each direction is
  // built once for both keys.
  if (edges.by_relation_type.size() == 1 && edges.all.empty()) {
    const auto& [name, triples] = *edges.by_relation_type.begin();
    std::vector<CsrAdjacency> built;
    for (const auto direction : {AdjacencyDirection::kOut, AdjacencyDirection::kIn}) {
      KW_TRY(check());
      built.push_back(build_csr(triples, direction));
      KW_TRY(write_csr_entry(context, name, direction, built.back()));
    }
    std::vector<EdgeTriple>().swap(edges.by_relation_type.begin()->second);
    for (const auto direction : {AdjacencyDirection::kOut, AdjacencyDirection::kIn}) {
      KW_TRY(check());
      CsrAdjacency& csr = built[direction == AdjacencyDirection::kOut ? 0 : 1];
      KW_TRY(write_csr_entry(context, all_key, direction, csr));
      csr = CsrAdjacency{};
    }
  } else {
    for (const auto& [name, triples] : edges.by_relation_type) {
      KW_TRY(write_relation_csr_pair(context, name, triples));
    }
    for (auto& [name, triples] : edges.by_relation_type) {
      edges.all.insert(edges.all.end(), triples.begin(), triples.end());
      std::vector<EdgeTriple>().swap(triples);
    }
    KW_TRY(write_relation_csr_pair(context, all_key, edges.all));
  }
  KW_TRY(check());
  KW_TRY(write_adjacency_manifest(target_root, context.entries));
  KW_TRY(check());
  prune_deltas(target_root, generation);
  return BuiltAdjacencyIndex{generation, std::move(context.entries),
                             std::move(context.topology_fingerprint), std::move(context.issues)};
}

}  // namespace

Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(
    const fs::path& source_root, const fs::path& target_root, int64_t built_at,
    const std::function<bool()>& cancelled) {
  KW_ASSIGN_OR_RETURN(auto built, build_index(source_root, target_root, built_at, cancelled,
                                              /*check_written=*/false));
  return std::move(built.entries);
}

Result<BuiltAdjacencyIndex> build_checked_adjacency_index(const fs::path& source_root,
                                                          const fs::path& target_root,
                                                          int64_t built_at,
                                                          const std::function<bool()>& cancelled) {
  return build_index(source_root, target_root, built_at, cancelled, /*check_written=*/true);
}

}  // namespace kw::storage
