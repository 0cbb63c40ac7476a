/*
 * Keeps edges added after an adjacency index was built in one Parquet file per topology
 * generation, and merges them into a CSR in memory. Writing and reading meet in a four-column
 * layout whose order both sides rely on by position. To bring an index from its base generation up
 * to a later one, the chain of deltas between them is loaded first and then overlaid on the CSR of
 * one relation type and direction. Once an index covers a generation, pruning deletes the delta
 * files up to and including it.
 */
#include "storage/adjacency/adjacency_delta.h"

#include <sys/stat.h>

#include <charconv>
#include <system_error>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <parquet/arrow/reader.h>

#include "contract/arrow_status.h"
#include "storage/adjacency/adjacency_files.h"
#include "storage/adjacency/adjacency_schemas.h"
#include "storage/catalog/file_utils.h"
#include "storage/catalog/parquet_file_write.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/topology/file_stem.h"
#include "storage/topology/staged_files.h"

namespace kw::storage {

namespace fs = std::filesystem;

namespace {

fs::path deltas_dir(const fs::path& root) { return adjacency_index_dir(root) / "deltas"; }

// An optional "+", then decimal digits only, without overflow.
std::optional<uint64_t> parse_generation(std::string_view text) {
  // `std::from_chars` does not accept a leading plus sign, so it is taken off here; a second one
  // fails the digit check below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches values beyond 64 bits, which pass the digit check but make `from_chars` report out of
  // range.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

fs::path delta_path(const fs::path& root, uint64_t generation) {
  return deltas_dir(root) / (std::to_string(generation) + ".parquet");
}

Status write_delta(const fs::path& root, uint64_t generation, const std::vector<DeltaRow>& rows) {
  std::error_code ec;
  fs::create_directories(deltas_dir(root), ec);
  if (ec) return fail(storage_error_from_ec(ec));
  arrow::StringBuilder names;
  arrow::UInt64Builder edges;
  arrow::UInt64Builder srcs;
  arrow::UInt64Builder dsts;
  const auto append = [&]() -> arrow::Status {
    for (const auto& row : rows) {
      ARROW_RETURN_NOT_OK(names.Append(row.rel_type_name));
      ARROW_RETURN_NOT_OK(edges.Append(row.edge_id));
      ARROW_RETURN_NOT_OK(srcs.Append(row.src_id));
      ARROW_RETURN_NOT_OK(dsts.Append(row.dst_id));
    }
    return arrow::Status::OK();
  };
  arrow::Status st = append();
  std::vector<std::shared_ptr<arrow::Array>> columns(4);
  // Same order as the columns that `read_delta` picks by index; edge, source and destination share
  // one type, so swapping them would go unnoticed by a type check.
  arrow::ArrayBuilder* builders[] = {&names, &edges, &srcs, &dsts};
  // Stops at the first failure, and does not start if an append failed, so `st` keeps the earliest
  // error.
  for (size_t i = 0; st.ok() && i < 4; ++i) st = builders[i]->Finish(&columns[i]);
  if (!st.ok()) return fail(from_arrow(st, &KwError::storage));
  auto batch = arrow::RecordBatch::Make(adjacency_delta_schema(),
                                        static_cast<int64_t>(rows.size()), columns);
  StagedWrites staged;
  KW_TRY(stage_table_file(staged, delta_path(root, generation), adjacency_delta_schema(),
                          std::span(&batch, 1)));
  return commit_staged_files(std::move(staged));
}

void remove_delta(const fs::path& root, uint64_t generation) {
  // Best effort: the caller is not told whether the file was there or could be removed.
  std::error_code ignored;
  fs::remove(delta_path(root, generation), ignored);
}

Result<AdjacencyDelta> read_delta(const fs::path& root, uint64_t generation) {
  const fs::path path = delta_path(root, generation);
  KW_ASSIGN_OR_RETURN(OpenedParquet opened, open_parquet(path));
  AdjacencyDelta delta;
  delta.generation = generation;
  try {
    auto reader = opened.reader->GetRecordBatchReader();
    if (!reader.ok()) return fail(from_arrow(reader.status(), &KwError::storage));
    while (true) {
      std::shared_ptr<arrow::RecordBatch> batch;
      const arrow::Status st = (*reader)->ReadNext(&batch);
      if (!st.ok()) return fail(from_arrow(st, &KwError::storage));
      if (batch == nullptr) break;
      // Must come before the casts below, which are unchecked and would misread columns of another
      // type or order.
      if (!same_fields(*batch->schema(), *adjacency_delta_schema())) {
        return fail(KwError::storage("adjacency delta " + path.string() + " has unexpected schema"));
      }
      const auto& names = static_cast<const arrow::StringArray&>(*batch->column(0));
      const auto& edges = static_cast<const arrow::UInt64Array&>(*batch->column(1));
      const auto& srcs = static_cast<const arrow::UInt64Array&>(*batch->column(2));
      const auto& dsts = static_cast<const arrow::UInt64Array&>(*batch->column(3));
      for (int64_t i = 0; i < batch->num_rows(); ++i) {
        // The name is copied because `GetView` points into the batch, which is released on the
        // next turn of the loop.
        delta.rows.push_back(
            DeltaRow{std::string(names.GetView(i)), edges.Value(i), srcs.Value(i), dsts.Value(i)});
      }
    }
  } catch (const std::exception& e) {
    return fail(storage_error_from_exception(e));
  }
  return delta;
}

// Returns the deltas in ascending order, for base 5 and target 7 those of 6 and 7. The chain is
// all or nothing: a missing or unreadable generation, or a span above `kMaxDeltaChain`, gives
// `nullopt`, since a gap would silently lose edges. An empty chain instead means there is nothing
// to overlay.
std::optional<std::vector<AdjacencyDelta>> load_deltas(const fs::path& root, uint64_t base,
                                                       uint64_t target) {
  std::vector<AdjacencyDelta> chain;
  // Also keeps the unsigned subtraction below from wrapping round.
  if (target <= base) return chain;
  if (target - base > kMaxDeltaChain) return std::nullopt;
  for (uint64_t g = base + 1; g <= target; ++g) {
    struct stat info{};
    if (::stat(delta_path(root, g).c_str(), &info) != 0) return std::nullopt;
    auto delta = read_delta(root, g);
    if (!delta) return std::nullopt;
    chain.push_back(std::move(*delta));
  }
  return chain;
}

// Unpacks the CSR into triples, appends the matching delta rows and builds a new CSR; `csr` itself
// is left unchanged. `direction` must be the one `csr` was built with, as it decides which end of
// an edge the row number stands for.
CsrAdjacency overlay_deltas(const CsrAdjacency& csr, std::string_view relation_type,
                            AdjacencyDirection direction,
                            const std::vector<AdjacencyDelta>& deltas) {
  const bool out = direction == AdjacencyDirection::kOut;
  std::vector<EdgeTriple> triples;
  triples.reserve(csr.edge_ids.size());
  for (uint64_t r = 0; r < csr.node_count(); ++r) {
    for (uint64_t k = csr.offsets[r]; k < csr.offsets[r + 1]; ++k) {
      // Row r is the source in an out CSR and the destination in an in CSR. With r = 2 and
      // neighbor 9, out gives the edge 2 to 9 and in gives 9 to 2.
      triples.push_back(out ? EdgeTriple{r, csr.edge_ids[k], csr.neighbor_ids[k]}
                            : EdgeTriple{csr.neighbor_ids[k], csr.edge_ids[k], r});
    }
  }
  const bool all = relation_type == kAllRelations;
  for (const auto& delta : deltas) {
    for (const auto& row : delta.rows) {
      // The `_all` index takes every row. A single relation takes only its own, and under the same
      // name rule as `by_relation_type`, so an edge whose type is not a plain file stem shows up
      // in `_all` alone.
      const bool belongs = all || (row.rel_type_name == relation_type &&
                                   row.rel_type_name != kAllRelations &&
                                   is_plain_file_stem(row.rel_type_name));
      if (belongs) triples.push_back(EdgeTriple{row.src_id, row.edge_id, row.dst_id});
    }
  }
  return build_csr(triples, direction);
}

void prune_deltas(const fs::path& root, uint64_t generation) {
  std::error_code ec;
  fs::directory_iterator it(deltas_dir(root), ec);
  if (ec) return;
  // Paths are gathered first and removed after the walk, because whether a directory iterator
  // notices entries deleted during it is unspecified.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (name.extension() != ".parquet") continue;
    const auto g = parse_generation(name.stem().string());
    // With generation 12, `12.parquet` goes and `13.parquet` stays; names that are not numbers are
    // left alone. The path found is kept rather than rebuilt from the number, as `007.parquet`
    // also parses to 7.
    if (g && *g <= generation) doomed.push_back(it->path());
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
}

}  // namespace kw::storage
