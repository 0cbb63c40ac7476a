#include "storage/adjacency/adjacency_build.h"

#include <system_error>

#include <arrow/array.h>
#include <arrow/record_batch.h>

#include "storage/adjacency/adjacency_delta.h"
#include "storage/adjacency/topology_generation.h"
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

Result<TopologyEdges> read_topology_edges(const fs::path& root) {
  KW_ASSIGN_OR_RETURN(const auto files, list_parquet_files(root, fs::path("topology") / "edges"));
  TopologyEdges edges;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    if (stem.empty()) continue;
    const bool exploratory = stem == "_exploratory";
    const auto schema = read_parquet_schema(file);
    if (schema == nullptr) {
      return fail(KwError::storage("adjacency build: cannot read parquet schema for " +
                                   file.string()));
    }
    auto batches = read_parquet_batches(file, schema);
    if (!batches) return fail(KwError::storage(batches.error().to_string()));
    // One relation type per typed file: look its list up once.
    std::vector<EdgeTriple>* typed_list = nullptr;
    if (!exploratory && stem != kAllRelations && is_plain_file_stem(stem)) {
      typed_list = &edges.by_relation_type[stem];
    }
    for (const auto& batch : *batches) {
      KW_ASSIGN_OR_RETURN(const auto* edge_ids, id_column(*batch, "edge_id"));
      KW_ASSIGN_OR_RETURN(const auto* src_ids, id_column(*batch, "src_id"));
      KW_ASSIGN_OR_RETURN(const auto* dst_ids, id_column(*batch, "dst_id"));
      const arrow::Array* names = nullptr;
      if (exploratory) {
        const auto column = batch->GetColumnByName("rel_type_name");
        if (column == nullptr) {
          return fail(KwError::storage("adjacency build: missing column rel_type_name"));
        }
        if (column->type_id() != arrow::Type::STRING) {
          return fail(KwError::storage("adjacency: rel_type_name column is not Utf8"));
        }
        names = column.get();
      }
      const int64_t rows = batch->num_rows();
      edges.all.reserve(edges.all.size() + static_cast<size_t>(rows));
      if (typed_list != nullptr) typed_list->reserve(typed_list->size() + static_cast<size_t>(rows));
      for (int64_t i = 0; i < rows; ++i) {
        const EdgeTriple triple{src_ids->Value(i), edge_ids->Value(i), dst_ids->Value(i)};
        edges.all.push_back(triple);
        if (names != nullptr) {
          const std::string_view name = static_cast<const arrow::StringArray*>(names)->GetView(i);
          if (name == kAllRelations || !is_plain_file_stem(name)) continue;
          auto it = edges.by_relation_type.find(name);
          if (it == edges.by_relation_type.end()) {
            it = edges.by_relation_type.emplace(std::string(name), std::vector<EdgeTriple>{}).first;
          }
          it->second.push_back(triple);
        } else if (typed_list != nullptr) {
          typed_list->push_back(triple);
        }
      }
    }
  }
  return edges;
}

Status write_relation_csr_pair(AdjacencyBuildContext& context, const std::string& relation_type,
                               const std::vector<EdgeTriple>& triples) {
  for (const auto direction : {AdjacencyDirection::kOut, AdjacencyDirection::kIn}) {
    const CsrAdjacency csr = build_csr(triples, direction);
    KW_TRY(write_csr_file(adjacency_file_path(context.root, relation_type, direction), csr));
    context.entries.push_back(AdjacencyManifestEntry{relation_type, direction,
                                                     context.topology_generation,
                                                     context.built_at, csr.node_count(),
                                                     csr.edge_ids.size()});
  }
  return ok();
}

Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(const fs::path& root,
                                                                  int64_t built_at) {
  KW_ASSIGN_OR_RETURN(const uint64_t generation, read_topology_generation(root));
  KW_ASSIGN_OR_RETURN(const TopologyEdges edges, read_topology_edges(root));
  std::error_code ec;
  fs::create_directories(adjacency_index_dir(root), ec);
  if (ec) return fail(storage_error_from_ec(ec));
  AdjacencyBuildContext context{root, generation, built_at, {}};
  for (const auto& [name, triples] : edges.by_relation_type) {
    KW_TRY(write_relation_csr_pair(context, name, triples));
  }
  KW_TRY(write_relation_csr_pair(context, std::string(kAllRelations), edges.all));
  KW_TRY(write_adjacency_manifest(root, context.entries));
  prune_deltas(root, generation);
  return std::move(context.entries);
}

}  // namespace kw::storage
