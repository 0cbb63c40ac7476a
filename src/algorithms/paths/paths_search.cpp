/*
 * Keeps search paths as trees of shared prefixes and turns finished paths into output rows or
 * Arrow columns. A path is an index into the store: root starts one, extend adds a node pointing
 * back at its parent, and the comparing and writing methods follow those links from the last node
 * to the first. path_record_rows converts records one by one, while reached_path_columns counts
 * first, then writes each row's last cell, then fills the prefixes by rising length. Both hold the
 * whole output to kMaxPathCells node UUIDs.
 */
#include "algorithms/paths/paths_search.h"

#include <arrow/api.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "algorithms/framework/position_ranges.h"

namespace kw::algorithms {

// The caller keeps the total and passes it in again for the next path, so the limit covers an
// output and not a single path. The total is raised before the test and stays raised on failure;
// reaching the limit exactly is still allowed.
AlgoStatus charge_path_cells(uint64_t& cells, uint64_t count) {
  cells += count;
  if (cells > kMaxPathCells) {
    // Appended piece by piece: g++ 12 warns falsely of bounds on the one-expression form.
    std::string text = "path rows exceed ";
    text.append(std::to_string(kMaxPathCells)).append(" node UUIDs");
    return std::unexpected(AlgorithmError::execution_failed(std::move(text)));
  }
  return {};
}

AlgoStatus begin_algorithm_run(const AlgorithmExecutionContext& context) {
  return context.checkpoint();
}

uint32_t PathStore::root(uint64_t position) {
  nodes_.push_back({position, kNone, 1});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// The given path is left as it was and can be extended again, so paths with a common start share
// its nodes. A parent is stored before its children and therefore has the smaller index.
uint32_t PathStore::extend(uint32_t path, uint64_t position) {
  nodes_.push_back({position, path, nodes_[path].length + 1});
  return static_cast<uint32_t>(nodes_.size() - 1);
}

// Costs one step per node of the path, from the end back to the root. Passing kNone gives false.
bool PathStore::contains(uint32_t path, uint64_t position) const {
  for (uint32_t at = path; at != kNone; at = nodes_[at].parent) {
    if (nodes_[at].position == position) return true;
  }
  return false;
}

// Links run backwards, so the stored length sizes the result and it is filled from the end: for 3,
// 5, 7 the 7 goes to out[2], then 5 to out[1] and 3 to out[0]. The path must not be kNone, as its
// length is read first.
std::vector<uint64_t> PathStore::materialize(uint32_t path) const {
  std::vector<uint64_t> out(nodes_[path].length);
  size_t i = out.size();
  for (uint32_t at = path; at != kNone; at = nodes_[at].parent) out[--i] = nodes_[at].position;
  return out;
}

// The caller provides room for as many cells as the path is long, and uuids must cover all its
// positions; neither is checked.
void PathStore::write_uuids(uint32_t path, const std::vector<UuidBytes>& uuids,
                            UuidBytes* out) const {
  size_t i = nodes_[path].length;
  for (uint32_t at = path; at != kNone; at = nodes_[at].parent) {
    out[--i] = uuids[nodes_[at].position];
  }
}

// Orders paths by their positions from the start, and a path before its own extensions. The longer
// one is first cut back to the length of the shorter, so that both can be walked in step. With 1,
// 4, 2 against 1, 3, 2, 9 the second is cut to 1, 3, 2 and the 4 against 3 makes the first
// greater.
std::strong_ordering PathStore::compare(uint32_t a, uint32_t b) const {
  const uint32_t la = nodes_[a].length;
  const uint32_t lb = nodes_[b].length;
  uint32_t x = a;
  uint32_t y = b;
  while (nodes_[x].length > lb) x = nodes_[x].parent;
  while (nodes_[y].length > la) y = nodes_[y].parent;
  return settle(x, y, std::strong_ordering::equal, la, lb);
}

// Expects x and y at equal depth, so that they meet in a shared node or reach kNone together. la
// and lb are the full lengths before any cutting. The result passed in stands for a difference
// already found nearer the end.
std::strong_ordering PathStore::settle(uint32_t x, uint32_t y, std::strong_ordering result,
                                       uint32_t la, uint32_t lb) const {
  // Equal indices mean the same stored prefix, so nothing before that point can differ and the
  // walk may stop early.
  while (x != y) {
    const auto c = nodes_[x].position <=> nodes_[y].position;
    // Overwriting is intended: the walk goes towards the start, so the last difference written is
    // the first one in reading order, which decides.
    if (c != 0) result = c;
    x = nodes_[x].parent;
    y = nodes_[y].parent;
  }
  if (result != 0) return result;
  return la <=> lb;
}

// Gives what compare would give for base extended by position, without adding that path to the
// store. A search can thus drop a losing candidate before it costs a node.
std::strong_ordering PathStore::compare_extension(uint32_t base, uint64_t position,
                                                  uint32_t other) const {
  const uint32_t la = nodes_[base].length + 1;
  const uint32_t lb = nodes_[other].length;
  uint32_t y = other;
  while (nodes_[y].length > la) y = nodes_[y].parent;
  std::strong_ordering result = std::strong_ordering::equal;
  uint32_t x = base;
  // If the other path reaches the extension's length, position meets its last remaining node and
  // both then step back to the length of base. Otherwise position lies past the common part and
  // counts only through la: base 1, 4 with position 2 against 1, 4 is greater by 3 to 2.
  if (nodes_[y].length == la) {
    result = position <=> nodes_[y].position;
    y = nodes_[y].parent;
  } else {
    while (nodes_[x].length > nodes_[y].length) x = nodes_[x].parent;
  }
  return settle(x, y, result, la, lb);
}

// Breaks ties between paths that visit the same nodes by different hops. Labels are indexed by
// path index, the label of a path belonging to its last node, so hop_labels needs an entry for
// roots too: two separate roots are compared like other nodes.
std::strong_ordering PathStore::compare_hops(uint32_t a, uint32_t b,
                                            const std::vector<uint64_t>& hop_labels) const {
  if (const auto c = compare(a, b); c != 0) return c;
  // Equal sequences are of equal length: the label difference nearest the start decides.
  std::strong_ordering result = std::strong_ordering::equal;
  for (uint32_t x = a, y = b; x != y; x = nodes_[x].parent, y = nodes_[y].parent) {
    if (const auto c = hop_labels[x] <=> hop_labels[y]; c != 0) result = c;
  }
  return result;
}

// Guards against a projection that holds fewer UUIDs than nodes.
AlgoResult<UuidBytes> uuid_of_path_node(const AlgorithmProjection& projection, uint64_t position) {
  if (position >= projection.node_uuids.size()) {
    return std::unexpected(AlgorithmError::execution_failed("path node has no UUID identity"));
  }
  return projection.node_uuids[position];
}

AlgoResult<std::vector<UuidBytes>> path_uuids(const AlgorithmProjection& projection,
                                              const std::vector<uint64_t>& path,
                                              uint64_t& cells) {
  // Charged before the reserve, so a path over the limit fails without its memory being taken.
  if (auto st = charge_path_cells(cells, path.size()); !st) return std::unexpected(std::move(st).error());
  std::vector<UuidBytes> out;
  out.reserve(path.size());
  for (const uint64_t p : path) {
    auto uuid = uuid_of_path_node(projection, p);
    if (!uuid) return std::unexpected(std::move(uuid).error());
    out.push_back(*uuid);
  }
  return out;
}

AlgoResult<AlgorithmOutput> path_record_rows(const AlgorithmProjection& projection,
                                             AlgorithmId id,
                                             const std::vector<PathRecord>& records) {
  AlgorithmOutput output = empty_output(id);
  output.rows.reserve(records.size());
  // One total for all records: many short paths can exceed the limit together.
  uint64_t cells = 0;
  for (const auto& record : records) {
    auto source = uuid_of_path_node(projection, record.source);
    if (!source) return std::unexpected(std::move(source).error());
    auto target = uuid_of_path_node(projection, record.target);
    if (!target) return std::unexpected(std::move(target).error());
    auto path = path_uuids(projection, record.path, cells);
    if (!path) return std::unexpected(std::move(path).error());
    output.rows.push_back({AlgorithmValue(*source), AlgorithmValue(*target),
                           AlgorithmValue(record.cost), AlgorithmValue(std::move(*path))});
  }
  return output;
}

// Expects path_of[p] to be a path ending in p, or kNone if p was not reached, and cost_of to run
// parallel to it. Rows come out in ascending position, with the same four columns that
// path_record_rows fills.
AlgoResult<AlgorithmOutput> reached_path_columns(const AlgorithmProjection& projection,
                                                 AlgorithmId id, const PathStore& store,
                                                 uint64_t source,
                                                 const std::vector<uint32_t>& path_of,
                                                 const std::vector<double>& cost_of,
                                                 const AlgorithmExecutionContext& context) {
  const uint64_t n = path_of.size();
  // Missing UUIDs do not fail by themselves: the row form reports an error only if the source or a
  // node on a reached path lacks one.
  if (projection.node_uuids.size() < projection.nodes.size()) {
    // A node without a UUID: the rows fail where the row form fails.
    std::vector<PathRecord> records;
    for (uint64_t p = 0; p < n; ++p) {
      if (path_of[p] != PathStore::kNone) {
        records.push_back({store.materialize(path_of[p]), source, p, cost_of[p]});
      }
    }
    return path_record_rows(projection, id, records);
  }
  // The rows of a small projection are written on this thread: handing a few milliseconds of
  // copies to a pool that other work keeps busy costs more than the copies.
  constexpr uint64_t kPoolFromPositions = uint64_t{1} << 18;
  // The choice rests on n and not on count, so all passes of one call run the same way. The bodies
  // must not depend on the order of the ranges, since the pool may run them at once.
  const auto over_ranges = [&](uint64_t count, uint64_t range,
                               const std::function<AlgoStatus(uint64_t, uint64_t)>& body)
      -> AlgoStatus {
    if (n >= kPoolFromPositions) return for_position_ranges(context, count, range, body);
    for (uint64_t begin = 0; begin < count; begin += range) {
      KW_TRY(body(begin, std::min(count, begin + range)));
    }
    return AlgoStatus{};
  };
  // Rounds up so that a partial last range counts: with ranges of 4, 10 positions would make 3.
  // For n = 0 there are no ranges and the sums keep their single zero.
  const uint64_t ranges = (n + kPositionRange - 1) / kPositionRange;
  std::vector<uint64_t> rows_before(ranges + 1, 0);
  std::vector<uint64_t> cells_before(ranges + 1, 0);
  KW_TRY(over_ranges(n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    uint64_t rows = 0;
    uint64_t cells = 0;
    for (uint64_t p = begin; p < end; ++p) {
      if (path_of[p] == PathStore::kNone) continue;
      ++rows;
      cells += store.length(path_of[p]);
    }
    // Each range writes a slot of its own, so no lock is needed. The slot is one further on, which
    // lets the sums below turn it into a start.
    rows_before[begin / kPositionRange + 1] = rows;
    cells_before[begin / kPositionRange + 1] = cells;
    return AlgoStatus{};
  }));
  // Turns counts into starts: ranges with 3, 0 and 2 rows give 0, 3, 3, 5, so the third range
  // begins at row 3 and the last entry is the total.
  for (uint64_t r = 0; r < ranges; ++r) {
    rows_before[r + 1] += rows_before[r];
    cells_before[r + 1] += cells_before[r];
  }
  const uint64_t rows = rows_before[ranges];
  const uint64_t cells = cells_before[ranges];
  // Tested before the buffers are allocated and before cells is narrowed to 32 bits. Charging the
  // total to a fresh counter is sure to fail here and yields the same message as the row form.
  if (cells > kMaxPathCells) {
    uint64_t counted = 0;
    return std::unexpected(charge_path_cells(counted, cells).error());
  }
  // The memory comes uninitialised, so the passes below must write all cells of all five buffers.
  const auto allocate = [](uint64_t bytes) -> AlgoResult<std::shared_ptr<arrow::Buffer>> {
    auto buffer = arrow::AllocateBuffer(static_cast<int64_t>(bytes));
    if (!buffer.ok()) {
      return std::unexpected(
          AlgorithmError::execution_failed("path rows allocation exceeds available memory"));
    }
    return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
  };
  KW_ASSIGN_OR_RETURN(auto sources, allocate(rows * sizeof(UuidBytes)));
  KW_ASSIGN_OR_RETURN(auto targets, allocate(rows * sizeof(UuidBytes)));
  KW_ASSIGN_OR_RETURN(auto costs, allocate(rows * sizeof(double)));
  // A list array needs one offset more than it has rows, the last one closing the final list.
  KW_ASSIGN_OR_RETURN(auto offsets, allocate((rows + 1) * sizeof(int32_t)));
  KW_ASSIGN_OR_RETURN(auto values, allocate(cells * sizeof(UuidBytes)));
  auto* source_cells = reinterpret_cast<UuidBytes*>(sources->mutable_data());
  auto* target_cells = reinterpret_cast<UuidBytes*>(targets->mutable_data());
  auto* cost_cells = reinterpret_cast<double*>(costs->mutable_data());
  auto* offset_cells = reinterpret_cast<int32_t*>(offsets->mutable_data());
  auto* value_cells = reinterpret_cast<UuidBytes*>(values->mutable_data());
  const UuidBytes source_uuid = projection.node_uuids[source];
  // The ranges write just the starts of their own rows, so the closing offset is set here. It also
  // serves an output with no rows.
  offset_cells[rows] = static_cast<int32_t>(cells);
  // Where each reached position's cells start (cells fit 32 bits: they are bounded above), and
  // how many rows each path length has. Each row's last cell is its own node.
  const std::unique_ptr<uint32_t[]> cell_at(new uint32_t[n]);
  std::vector<uint64_t> of_length;
  // One tally per range keeps threads from sharing counters; they are added up after the pass.
  std::vector<std::vector<uint64_t>> range_lengths(ranges);
  KW_TRY(over_ranges(n, kPositionRange, [&](uint64_t begin, uint64_t end) {
    // Starting from the sums, the ranges fill separate stretches of the buffers and can run side
    // by side.
    uint64_t row = rows_before[begin / kPositionRange];
    uint64_t cell = cells_before[begin / kPositionRange];
    std::vector<uint64_t>& lengths = range_lengths[begin / kPositionRange];
    for (uint64_t p = begin; p < end; ++p) {
      const uint32_t path = path_of[p];
      if (path == PathStore::kNone) continue;
      const uint32_t length = store.length(path);
      source_cells[row] = source_uuid;
      target_cells[row] = projection.node_uuids[p];
      cost_cells[row] = cost_of[p];
      offset_cells[row] = static_cast<int32_t>(cell);
      cell_at[p] = static_cast<uint32_t>(cell);
      // A path of length 3 starting at cell 7 puts its own node in cell 9, leaving 7 and 8 for the
      // prefix pass; the next row starts at 10. Paths of length 1 are complete after this.
      value_cells[cell + length - 1] = projection.node_uuids[p];
      if (lengths.size() <= length) lengths.resize(length + 1, 0);
      ++lengths[length];
      cell += length;
      ++row;
    }
    return AlgoStatus{};
  }));
  for (const auto& lengths : range_lengths) {
    if (of_length.size() < lengths.size()) of_length.resize(lengths.size(), 0);
    for (size_t l = 0; l < lengths.size(); ++l) of_length[l] += lengths[l];
  }
  range_lengths = {};
  // The reached positions by path length, ascending positions within a length.
  std::vector<uint64_t> length_start(of_length.size() + 1, 0);
  // The starts of a counting sort: tallies 0, 1, 2, 1 for lengths 0 to 3 give 0, 0, 1, 3, 4, so
  // the positions with paths of length 2 occupy entries 1 and 2 of by_length.
  for (size_t l = 0; l < of_length.size(); ++l) {
    length_start[l + 1] = length_start[l] + of_length[l];
  }
  const std::unique_ptr<uint64_t[]> by_length(new uint64_t[rows]);
  {
    // The lengths from the row offsets, read in order, rather than from the scattered paths.
    std::vector<uint64_t> next(length_start.begin(), length_start.end() - 1);
    uint64_t row = 0;
    for (uint64_t p = 0; p < n; ++p) {
      if (path_of[p] == PathStore::kNone) continue;
      // Relies on the closing offset for the last row.
      const auto length = static_cast<size_t>(offset_cells[row + 1] - offset_cells[row]);
      by_length[next[length]++] = p;
      ++row;
    }
  }
  // A path is its prefix and its last node. Where the prefix is the path a row of the prefix's
  // last node holds, its cells are that row's, written one length before: a copy of contiguous
  // cells instead of a walk up the prefix that reads two scattered places a node.
  // A length's rows go to the pool only when there are many, in one range a thread: copies are
  // quick, and a hand-over per length costs more than it saves on few rows.
  constexpr uint64_t kLengthRange = uint64_t{1} << 16;
  const uint64_t threads = std::max<uint64_t>(1, context.threads());
  // Lengths must rise and a length must be finished before the next begins, because a row copies
  // cells from a row one shorter. Rows of the same length do not read each other, so their order
  // is free.
  for (size_t length = 2; length < of_length.size(); ++length) {
    const uint64_t* level = by_length.get() + length_start[length];
    const uint64_t count = of_length[length];
    // For 300000 rows, 4 threads give ranges of 75000; 8 threads would give 37500, so the floor of
    // 65536 applies.
    const uint64_t range = std::max(kLengthRange, (count + threads - 1) / threads);
    KW_TRY(over_ranges(count, range, [&](uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) {
        // The rows ahead are scattered over the paths: theirs are fetched meanwhile.
        if (i + 8 < end) store.prefetch(path_of[level[i + 8]]);
        const uint64_t p = level[i];
        // Never kNone here, since paths of this pass have at least two nodes.
        const uint32_t prefix = store.parent(path_of[p]);
        const uint64_t before = store.last(prefix);
        UuidBytes* out = value_cells + cell_at[p];
        // The node before may have ended up with another path than the one this path was extended
        // from. Its row then spells a different route, and the cells must come from the store.
        if (path_of[before] == prefix) {
          // Copies one cell less than the path's length, because the last cell was written in the
          // earlier pass; write_uuids below stops at the same place, as the prefix is one node
          // shorter.
          std::memcpy(out, value_cells + cell_at[before], (length - 1) * sizeof(UuidBytes));
        } else {
          store.write_uuids(prefix, projection.node_uuids, out);
        }
      }
      return AlgoStatus{};
    }));
  }
  const auto length = static_cast<int64_t>(rows);
  // The width must equal sizeof(UuidBytes), by which the buffers were sized and written.
  const auto uuid_type = arrow::fixed_size_binary(16);
  auto path_values = std::make_shared<arrow::FixedSizeBinaryArray>(
      uuid_type, static_cast<int64_t>(cells), std::move(values));
  AlgorithmOutput output = empty_output(id);
  output.columns = {
      std::make_shared<arrow::FixedSizeBinaryArray>(uuid_type, length, std::move(sources)),
      std::make_shared<arrow::FixedSizeBinaryArray>(uuid_type, length, std::move(targets)),
      std::make_shared<arrow::DoubleArray>(length, std::move(costs)),
      std::make_shared<arrow::ListArray>(column_arrow_type(OutputColumnKind::kUuidList), length,
                                         std::move(offsets), std::move(path_values))};
  return output;
}

// Name and role serve only the message, as in "dijkstra source UUID is not in the selected graph".
// Position 0 is a valid result, so the test is for presence.
AlgoResult<uint64_t> resolve_endpoint(const AlgorithmProjection& projection, std::string_view name,
                                      std::string_view role, const UuidBytes& uuid) {
  if (auto p = projection.position_of_uuid(uuid)) return *p;
  return std::unexpected(AlgorithmError::execution_failed(
      std::string(name) + " " + std::string(role) + " UUID is not in the selected graph"));
}

// Exactly max_output_rows rows are still allowed.
AlgoStatus output_row_check(uint64_t rows, const AlgorithmExecutionContext& context) {
  if (rows > context.limits().max_output_rows) {
    return std::unexpected(
        AlgorithmError::output_row_limit_exceeded(rows, context.limits().max_output_rows));
  }
  return {};
}

}  // namespace kw::algorithms
