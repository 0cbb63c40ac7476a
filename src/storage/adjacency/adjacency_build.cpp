#include "storage/adjacency/adjacency_build.h"

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <system_error>
#include <thread>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/util/thread_pool.h>
#include <parquet/arrow/schema.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include "contract/arrow_status.h"
#include "runtime/side_thread.h"
#include "contract/uuid/uuid.h"
#include "storage/adjacency/adjacency_delta.h"
#include "storage/topology/generation_counters.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"
#include "relational/parallel.h"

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

// One relation type's rows in a stretch of the exploratory file.
struct NamedRun {
  std::string name;
  uint64_t rows = 0;
};

// The rows of one edge file in file order, and for the exploratory file the runs of one type.
struct FileRows {
  std::vector<EdgeTriple> rows;
  std::vector<NamedRun> runs;
};

// The leaves of the id columns (and the relation type of the exploratory file) of `opened`.
Result<std::vector<int>> edge_leaves(const OpenedParquet& opened, bool exploratory) {
  std::vector<std::string> wanted = {"edge_id", "src_id", "dst_id"};
  if (exploratory) wanted.emplace_back("rel_type_name");
  std::vector<int> leaves;
  for (const std::string& name : wanted) {
    const int index = opened.schema->GetFieldIndex(name);
    if (index < 0) return fail(KwError::storage("adjacency build: missing column " + name));
    const auto id = opened.schema->field(index)->type()->id();
    if (name == "rel_type_name" && id != arrow::Type::STRING) {
      return fail(KwError::storage("adjacency: rel_type_name column is not Utf8"));
    }
    if (name != "rel_type_name" && id != arrow::Type::UINT64) {
      return fail(KwError::storage("adjacency: " + name + " column is not UInt64"));
    }
    leaves.push_back(
        opened.reader->manifest().schema_fields[static_cast<size_t>(index)].column_index);
  }
  return leaves;
}

// Decodes row groups [first, last) into `out.rows` from row `at`, which the groups' declared
// rows fill exactly; the runs of relation types go to `runs`.
Status decode_row_groups(OpenedParquet& opened, const std::vector<int>& leaves, bool exploratory,
                         int first, int last, uint64_t at, uint64_t end, FileRows& out,
                         std::vector<NamedRun>& runs) {
  std::vector<int> row_groups;
  for (int g = first; g < last; ++g) row_groups.push_back(g);
  std::unique_ptr<arrow::RecordBatchReader> reader;
  try {
    auto made = opened.reader->GetRecordBatchReader(row_groups, leaves);
    if (!made.ok()) return fail(from_arrow(made.status(), &KwError::storage));
    reader = std::move(*made);
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
  while (true) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st;
    try {
      st = reader->ReadNext(&batch);
    } catch (const std::exception& e) {
      st = arrow::Status::IOError(e.what());
    }
    if (!st.ok()) return fail(from_arrow(st, &KwError::storage));
    if (batch == nullptr) break;
    KW_ASSIGN_OR_RETURN(const auto* edge_ids, id_column(*batch, "edge_id"));
    KW_ASSIGN_OR_RETURN(const auto* src_ids, id_column(*batch, "src_id"));
    KW_ASSIGN_OR_RETURN(const auto* dst_ids, id_column(*batch, "dst_id"));
    const auto rows = static_cast<uint64_t>(batch->num_rows());
    if (rows > end - at) {
      return fail(KwError::storage("adjacency build: edge file holds more rows than it declares"));
    }
    EdgeTriple* into = out.rows.data() + at;
    for (uint64_t i = 0; i < rows; ++i) {
      const auto k = static_cast<int64_t>(i);
      into[i] = EdgeTriple{src_ids->Value(k), edge_ids->Value(k), dst_ids->Value(k)};
    }
    at += rows;
    if (!exploratory) continue;
    const auto* names =
        static_cast<const arrow::StringArray*>(batch->GetColumnByName("rel_type_name").get());
    if (names == nullptr) {
      return fail(KwError::storage("adjacency build: missing column rel_type_name"));
    }
    for (uint64_t i = 0; i < rows; ++i) {
      const std::string_view name = names->GetView(static_cast<int64_t>(i));
      if (runs.empty() || runs.back().name != name) runs.push_back(NamedRun{std::string(name), 0});
      ++runs.back().rows;
    }
  }
  if (at != end) {
    return fail(KwError::storage("adjacency build: edge file holds fewer rows than it declares"));
  }
  return ok();
}

// The rows of one edge file. Its row groups are decoded side by side in contiguous ranges, each
// through a reader of its own, into their places in file order: the result is the one of a
// single pass, whatever the threads.
Result<FileRows> read_file_rows(const fs::path& file, OpenedParquet& opened, bool exploratory) {
  KW_ASSIGN_OR_RETURN(const std::vector<int> leaves, edge_leaves(opened, exploratory));
  const auto metadata = opened.reader->parquet_reader()->metadata();
  const int groups = metadata->num_row_groups();
  std::vector<uint64_t> group_start(static_cast<size_t>(groups) + 1, 0);
  for (int g = 0; g < groups; ++g) {
    const int64_t rows = metadata->RowGroup(g)->num_rows();
    if (rows < 0) return fail(KwError::storage("adjacency build: negative row group length"));
    group_start[static_cast<size_t>(g) + 1] = group_start[static_cast<size_t>(g)] +
                                              static_cast<uint64_t>(rows);
  }
  FileRows out;
  // The pages of the rows are mapped on the CPU pool first: one thread having the system zero
  // each small page of ten million rows took about a tenth of a second.
  const size_t total = group_start.back();
  out.rows.reserve(total);
  relational::prepare_huge_page_room(out.rows.data(), total * sizeof(EdgeTriple));
  out.rows.resize(total);
  const size_t threads =
      static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity()));
  // A range is worth a reader of its own only with a few row groups of work.
  const size_t ranges =
      std::clamp<size_t>(static_cast<size_t>(groups) / 4, 1, threads);
  const auto range_first = [&](size_t r) {
    return static_cast<int>(static_cast<size_t>(groups) * r / ranges);
  };
  std::vector<Status> results(ranges, ok());
  std::vector<std::vector<NamedRun>> runs(ranges);
  const auto decode = [&](size_t r) {
    const int first = range_first(r);
    const int last = range_first(r + 1);
    const uint64_t at = group_start[static_cast<size_t>(first)];
    const uint64_t end = group_start[static_cast<size_t>(last)];
    if (r == 0) {
      results[r] = decode_row_groups(opened, leaves, exploratory, first, last, at, end, out,
                                     runs[r]);
      return;
    }
    auto own = open_parquet(file, false, /*in_place=*/true);
    if (!own) {
      results[r] = fail(own.error());
      return;
    }
    if (own->reader->parquet_reader()->metadata()->num_rows() != metadata->num_rows() ||
        own->reader->num_row_groups() != groups) {
      results[r] = fail(KwError::storage("adjacency build: edge file changed while read"));
      return;
    }
    auto own_leaves = edge_leaves(*own, exploratory);
    if (!own_leaves || *own_leaves != leaves) {
      results[r] = fail(KwError::storage("adjacency build: edge file changed while read"));
      return;
    }
    results[r] = decode_row_groups(*own, leaves, exploratory, first, last, at, end, out, runs[r]);
  };
  if (ranges == 1) {
    decode(0);
  } else {
    (void)relational::parallel_for(ranges, ranges, [&](size_t r) -> relational::RelStatus {
      decode(r);
      return {};
    });
  }
  // The first failing range is the failure a single pass meets first.
  for (auto& result : results) {
    if (!result) return fail(std::move(result).error());
  }
  for (auto& part : runs) {
    for (auto& run : part) {
      if (!out.runs.empty() && out.runs.back().name == run.name) {
        out.runs.back().rows += run.rows;
      } else {
        out.runs.push_back(std::move(run));
      }
    }
  }
  return out;
}

// Appends `rows` to `list`, room for a whole file's rows reserved first: reserving exactly per
// run would copy the list again and again.
void append_rows(std::vector<EdgeTriple>& list, std::span<const EdgeTriple> rows,
                 size_t file_rows) {
  if (list.capacity() < list.size() + rows.size()) {
    list.reserve(std::max(list.size() + std::max(rows.size(), file_rows), list.capacity() * 3 / 2));
  }
  list.insert(list.end(), rows.begin(), rows.end());
}

// With `split`, the rows of a relation type (of its typed file or of the exploratory file) are
// only in their type's list; `all` holds the rows of no type. The index build then holds each
// row once.
Result<TopologyEdges> read_edges(const fs::path& root, bool split) {
  KW_ASSIGN_OR_RETURN(const auto files, list_parquet_files(root, topology_edges_relative()));
  TopologyEdges edges;
  for (const fs::path& file : files) {
    const std::string stem = file.stem().string();
    if (stem.empty()) continue;
    const bool exploratory = stem == "_exploratory";
    // Read in place, as the readers of the other parts are: no part waits for the I/O pool.
    auto opened = open_parquet(file, false, /*in_place=*/true);
    if (!opened) {
      return fail(KwError::storage("adjacency build: cannot read parquet schema for " +
                                   file.string()));
    }
    KW_ASSIGN_OR_RETURN(FileRows read, read_file_rows(file, *opened, exploratory));
    const size_t file_rows = read.rows.size();
    // The lists each stretch of rows belongs to, in file order.
    struct Stretch {
      std::vector<EdgeTriple>* list = nullptr;
      bool in_all = false;
      uint64_t rows = 0;
    };
    std::vector<Stretch> stretches;
    if (!exploratory) {
      // One relation type per typed file.
      std::vector<EdgeTriple>* typed_list = nullptr;
      if (stem != kAllRelations && is_plain_file_stem(stem)) {
        typed_list = &edges.by_relation_type[stem];
      }
      stretches.push_back({typed_list, !split || typed_list == nullptr, file_rows});
    } else {
      for (const NamedRun& run : read.runs) {
        std::vector<EdgeTriple>* list = nullptr;
        if (run.name != kAllRelations && is_plain_file_stem(run.name)) {
          list = &edges.by_relation_type[run.name];
        }
        stretches.push_back({list, !split || list == nullptr, run.rows});
      }
    }
    // The whole file for one empty list: the decoded rows become the list.
    if (stretches.size() == 1) {
      Stretch& only = stretches.front();
      if (only.list != nullptr && only.list->empty() && !only.in_all) {
        *only.list = std::move(read.rows);
        continue;
      }
      if (only.list == nullptr && only.in_all && edges.all.empty()) {
        edges.all = std::move(read.rows);
        continue;
      }
    }
    uint64_t at = 0;
    for (const Stretch& stretch : stretches) {
      const std::span<const EdgeTriple> rows(read.rows.data() + at, stretch.rows);
      if (stretch.in_all) append_rows(edges.all, rows, file_rows);
      if (stretch.list != nullptr) append_rows(*stretch.list, rows, file_rows);
      at += stretch.rows;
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
  std::optional<runtime::SideThread> digesting;
  if (context.check_written && relation_type == kAllRelations &&
      direction == AdjacencyDirection::kOut) {
    const auto digest = [&context, &csr] {
      context.topology_fingerprint = adjacency_out_rows_fingerprint(csr);
    };
    try {
      digesting.emplace(runtime::SideThread(digest));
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

// Names the file of `from`'s rows in `direction` a second time, as `relation_type`'s: a hard link
// of a file written and checked from the same rows. Where the rows did not check out or the
// file system cannot link, they are written again.
Status link_csr_entry(AdjacencyBuildContext& context, const std::string& from,
                      const std::string& relation_type, AdjacencyDirection direction,
                      const CsrAdjacency& csr) {
  const fs::path source = adjacency_file_path(context.root, from, direction);
  const fs::path file = adjacency_file_path(context.root, relation_type, direction);
  if (context.issues.empty()) {
    const std::string base = file.filename().string() + ".link.";
    for (int attempt = 0; attempt < 16; ++attempt) {
      const fs::path temp =
          file.parent_path() / (base + Uuid::new_v4().to_string().substr(0, 8) + ".tmp");
      std::error_code ec;
      fs::create_hard_link(source, temp, ec);
      if (ec == std::errc::file_exists) continue;
      if (ec) break;
      fs::rename(temp, file, ec);
      if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(storage_error_from_ec(ec));
      }
      context.entries.push_back(AdjacencyManifestEntry{relation_type, direction,
                                                       context.topology_generation,
                                                       context.built_at, csr.node_count(),
                                                       csr.edge_ids.size()});
      return ok();
    }
  }
  return write_csr_entry(context, relation_type, direction, csr);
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

std::shared_ptr<TopologyDigest> TopologyDigest::ready(std::string value) {
  std::shared_ptr<TopologyDigest> out(new TopologyDigest());
  out->value_ = std::move(value);
  return out;
}

std::shared_ptr<TopologyDigest> TopologyDigest::beside(
    std::shared_ptr<const CsrAdjacency> out_rows) {
  std::shared_ptr<TopologyDigest> out(new TopologyDigest());
  // The thread is joined before the digest object goes, so it may write the value in place.
  auto take = [digest = out.get(), rows = out_rows]() mutable {
    digest->value_ = adjacency_out_rows_fingerprint(*rows);
    rows.reset();
  };
  try {
    out->taking_.emplace(std::move(take));
  } catch (const std::system_error&) {
    out->value_ = adjacency_out_rows_fingerprint(*out_rows);  // no thread to spare
  }
  return out;
}

const std::string& TopologyDigest::get() {
  // A digest that failed on its thread leaves the value empty: the index is then described by
  // reading it.
  taking_.reset();
  return value_;
}

KwError adjacency_build_cancelled() {
  return KwError::api(ApiErrorCode::kCancelled, "operation was cancelled");
}

Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(const fs::path& root,
                                                                  int64_t built_at) {
  return build_adjacency_index(root, root, built_at, {});
}

namespace {

// The highest start and end ids of `triples` (0 and 0 for none).
std::pair<uint64_t, uint64_t> highest_ends(const std::vector<EdgeTriple>& triples) {
  const size_t n = triples.size();
  const size_t chunks = std::clamp<size_t>(n / (size_t{1} << 20), 1,
      static_cast<size_t>(std::max(1, arrow::internal::GetCpuThreadPool()->GetCapacity())));
  std::vector<std::pair<uint64_t, uint64_t>> highest(chunks, {0, 0});
  (void)relational::parallel_for(chunks, chunks, [&](size_t c) -> relational::RelStatus {
    auto& [src, dst] = highest[c];
    for (size_t i = n * c / chunks; i < n * (c + 1) / chunks; ++i) {
      src = std::max(src, triples[i].src_id);
      dst = std::max(dst, triples[i].dst_id);
    }
    return {};
  });
  std::pair<uint64_t, uint64_t> out{0, 0};
  for (const auto& [src, dst] : highest) {
    out.first = std::max(out.first, src);
    out.second = std::max(out.second, dst);
  }
  return out;
}

// The rows of the manifest a build of the relation types' triples (and of the rows of no type,
// which count under "_all" alone) writes, and its files as `planned` hears them, before any row
// is built. The manifest is written first, so its length is known; a plan that cannot be made
// (none is returned) leaves the build as it was, and the manifest then written last. A plan the
// build does not meet costs only its head start: the manifest is written again, and the
// snapshot streamed ahead is not taken.
std::optional<std::vector<AdjacencyManifestEntry>> plan_index(
    const AdjacencyBuildContext& context,
    const std::map<std::string, std::vector<EdgeTriple>, std::less<>>& by_type,
    const std::vector<EdgeTriple>& untyped, const IndexPlanned& planned) {
  struct Planned {
    const std::string* type;
    uint64_t out_nodes, in_nodes, edges;
  };
  std::vector<Planned> keys;
  uint64_t all_src = 0, all_dst = 0, all_edges = untyped.size();
  if (!untyped.empty()) std::tie(all_src, all_dst) = highest_ends(untyped);
  for (const auto& [name, triples] : by_type) {
    const auto [src, dst] = highest_ends(triples);
    const uint64_t n = triples.size();
    // As `build_csr` counts them: the highest key of the direction, plus one.
    keys.push_back({&name, n == 0 ? 0 : src + 1, n == 0 ? 0 : dst + 1, n});
    if (n > 0) {
      all_src = std::max(all_src, src);
      all_dst = std::max(all_dst, dst);
    }
    all_edges += n;
  }
  const std::string all(kAllRelations);
  keys.push_back({&all, all_edges == 0 ? 0 : all_src + 1, all_edges == 0 ? 0 : all_dst + 1,
                  all_edges});
  std::vector<AdjacencyManifestEntry> entries;
  const fs::path none;
  std::vector<PlannedIndexFile> files;
  for (const Planned& key : keys) {
    const auto out_size = csr_file_size(key.out_nodes, key.edges);
    const auto in_size = csr_file_size(key.in_nodes, key.edges);
    if (!out_size || !in_size) return std::nullopt;
    entries.push_back({*key.type, AdjacencyDirection::kOut, context.topology_generation,
                       context.built_at, key.out_nodes, key.edges});
    entries.push_back({*key.type, AdjacencyDirection::kIn, context.topology_generation,
                       context.built_at, key.in_nodes, key.edges});
    files.push_back({adjacency_file_path(none, *key.type, AdjacencyDirection::kOut)
                         .generic_string(),
                     *out_size});
    files.push_back({adjacency_file_path(none, *key.type, AdjacencyDirection::kIn)
                         .generic_string(),
                     *in_size});
  }
  const fs::path manifest = adjacency_manifest_path(context.root);
  std::error_code ec;
  if (!write_adjacency_manifest(context.root, entries)) {
    fs::remove(manifest, ec);
    return std::nullopt;
  }
  const uint64_t manifest_size = fs::file_size(manifest, ec);
  if (ec) {
    fs::remove(manifest, ec);
    return std::nullopt;
  }
  files.push_back({adjacency_manifest_path(none).generic_string(), manifest_size});
  planned(std::move(files));
  return entries;
}

Result<BuiltAdjacencyIndex> build_index(const fs::path& source_root, const fs::path& target_root,
                                        int64_t built_at, const std::function<bool()>& cancelled,
                                        bool check_written, const IndexPlanned& planned) {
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
  std::shared_ptr<TopologyDigest> digest;
  // The manifest a plan wrote ahead, kept when the build gave the rows planned.
  std::optional<std::vector<AdjacencyManifestEntry>> planned_entries;
  const std::string all_key(kAllRelations);
  // One relation type holds every edge (no row is left without one): its rows are the rows of
  // every type, and the rows do not depend on the order of the triples, so each direction is
  // built once for both keys, and the files of "_all" are second names of the type's.
  if (planned) planned_entries = plan_index(context, edges.by_relation_type, edges.all, planned);
  if (edges.by_relation_type.size() == 1 && edges.all.empty()) {
    auto& [name, triples] = *edges.by_relation_type.begin();
    KW_TRY(check());
    const auto out_held =
        std::make_shared<const CsrAdjacency>(build_csr(triples, AdjacencyDirection::kOut));
    const CsrAdjacency& out_rows = *out_held;
    // The digest of "_all" and the out file are taken while the in rows are built: neither
    // changes the out rows, and the build writes nothing the other two read. The digest goes
    // on past the build, beside the index's publication, which does not read it.
    if (check_written) digest = TopologyDigest::beside(out_held);
    Status out_written = ok();
    CsrAdjacency in_rows;
    {
      std::optional<runtime::SideThread> writing;
      const auto write_out = [&] {
        try {
          out_written = write_csr_entry(context, name, AdjacencyDirection::kOut, out_rows);
        } catch (const std::exception& e) {
          out_written = fail(storage_error_from_exception(e));
        }
      };
      try {
        writing.emplace(write_out);
      } catch (const std::system_error&) {
        write_out();
      }
      in_rows = build_csr(triples, AdjacencyDirection::kIn);
    }
    KW_TRY(out_written);
    std::vector<EdgeTriple>().swap(triples);
    KW_TRY(check());
    KW_TRY(write_csr_entry(context, name, AdjacencyDirection::kIn, in_rows));
    // A link that cannot be made writes the rows again; the digest that write takes into the
    // context is of the same rows, and goes unread.
    for (const auto direction : {AdjacencyDirection::kOut, AdjacencyDirection::kIn}) {
      KW_TRY(check());
      KW_TRY(link_csr_entry(context, name, all_key, direction,
                            direction == AdjacencyDirection::kOut ? out_rows : in_rows));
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
  if (!planned_entries || *planned_entries != context.entries) {
    KW_TRY(write_adjacency_manifest(target_root, context.entries));
  }
  KW_TRY(check());
  prune_deltas(target_root, generation);
  if (!digest) digest = TopologyDigest::ready(std::move(context.topology_fingerprint));
  return BuiltAdjacencyIndex{generation, std::move(context.entries), std::move(context.issues),
                             std::move(digest)};
}

}  // namespace

Result<std::vector<AdjacencyManifestEntry>> build_adjacency_index(
    const fs::path& source_root, const fs::path& target_root, int64_t built_at,
    const std::function<bool()>& cancelled) {
  KW_ASSIGN_OR_RETURN(auto built, build_index(source_root, target_root, built_at, cancelled,
                                              /*check_written=*/false, {}));
  return std::move(built.entries);
}

Result<BuiltAdjacencyIndex> build_checked_adjacency_index(const fs::path& source_root,
                                                          const fs::path& target_root,
                                                          int64_t built_at,
                                                          const std::function<bool()>& cancelled,
                                                          const IndexPlanned& planned) {
  return build_index(source_root, target_root, built_at, cancelled, /*check_written=*/true,
                     planned);
}

}  // namespace kw::storage
