/*
 * Turns input rows into one output row per relationship found in the adjacency list of the row's
 * source id, after testing destination labels and relationships that must differ. ExpandExec keeps
 * the plan settings, and execute copies them into an ExpandStream that pulls child batches and
 * calls emit_expand_batch with a cursor marking how far into which list it has come. The stream
 * works one demand-sized step at a time, or cuts a batch into chunks expanded by several tasks.
 * Both ways share one ExpandTables holding the adjacency and the indexed edge and node tables,
 * which must be filled before tasks run, because filling writes to it.
 */
#include "exec/operators/expand_exec.h"

#include <arrow/api.h>
#include <arrow/util/byte_size.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <unordered_map>

#include <sys/stat.h>

#include "exec/adjacency/adjacency_node_mask.h"
#include "exec/demand/demand_statistics.h"
#include "exec/edge_property_columns.h"
#include "exec/operators/cancellation_point.h"
#include "exec/plan_bridge.h"
#include "exec/variable_columns.h"
#include "plan/expand_nodes.h"
#include "relational/functions/function_util.h"
#include "relational/physical/operators.h"
#include "relational/parallel.h"
#include "storage/catalog/decoded_file_cache.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/file_stem.h"

namespace kw::exec {
namespace {

// The adjacency names edges written under either table layout: those written while no
// ontology typed the tables sit in the exploratory table, later ones in the type's own table
// (and the reverse after an ontology is cleared). The lookup by edge id reads both.
Status append_other_layout_edges(const ExpandConfig& config, storage::BatchList& batches) {
  // The list must hold at least one batch: the first batch's schema decides which columns are
  // asked of the other layout.
  const bool typed = config.mode != 0;
  // The exploratory read already takes in the typed tables (`read_edge_batches`).
  if (!typed) return {};
  // Any relation, and names that are not plain file stems, keep just the batches already read.
  if (config.rel_type_name == storage::kAnyRelation ||
      !storage::is_plain_file_stem(config.rel_type_name)) {
    return {};
  }
  const std::string other_stem =
      typed ? std::string(storage::kExploratoryStem) : std::string(config.rel_type_name);
  if (!typed && other_stem == storage::kExploratoryStem) return {};
  const auto other = storage::topology_edge_file(config.dir, other_stem);
  struct stat info {};
  // A missing file for the other layout means there are no rows to add; it is not an error.
  if (::stat(other.c_str(), &info) != 0) return {};
  std::vector<std::string> names;
  // The same columns are requested in the same order, so the rows of both layouts can later be
  // joined into one batch under the first batch's schema.
  for (const auto& f : batches.front()->schema()->fields()) {
    if (f->name() != "rel_type_name") names.push_back(f->name());
  }
  auto more = storage::read_edge_columns(config.dir, config.rel_type_name, !typed, names);
  if (!more) return fail(more.error());
  if (batches.front()->schema()->GetFieldIndex("rel_type_name") >= 0) {
    // Whole exploratory batches carry the type column the typed file lacks.
    storage::BatchList trimmed;
    // The caller's list is replaced only after every batch was trimmed, so a failure leaves it
    // whole.
    for (const auto& b : batches) {
      auto kept = b->RemoveColumn(b->schema()->GetFieldIndex("rel_type_name"));
      if (!kept.ok()) return fail(KwError::execution(kept.status().message()));
      trimmed.push_back(*kept);
    }
    batches = std::move(trimmed);
  }
  for (auto& b : *more) batches.push_back(std::move(b));
  return {};
}

namespace rel = relational;

// One output row before its columns are gathered: the input row it repeats, the relationship's
// dense id and the neighbour's node id, the last two copied from the adjacency entry.
struct ExpandRecord {
  uint64_t row;
  uint64_t edge;
  uint64_t node;
};

std::string optional_text(const std::optional<uint64_t>& v, const char* none) {
  return v ? std::to_string(*v) : std::string(none);
}

// The pointer is borrowed from the batch and is valid only while that batch lives. The type is
// checked first because the cast itself would not notice a wrong one.
Result<const arrow::UInt64Array*> u64_at(const arrow::RecordBatch& batch, int index) {
  if (batch.num_columns() <= index || batch.column(index)->type_id() != arrow::Type::UINT64) {
    return fail(KwError::execution("expected UInt64 column at index " + std::to_string(index)));
  }
  return static_cast<const arrow::UInt64Array*>(batch.column(index).get());
}

// Reads the tables the expansion of any batch needs, so that tasks running at once only read
// them; false when one of them is missing.
Result<bool> prepare_expand_tables(const ExpandConfig& config, ExpandTables& tables);
// Null without an error means there is nothing to read: the read permit was refused or the node
// table gave no batches. The pointer leads into `tables`, so it stays good only while they do.
Result<const IndexedRows*> rows_for(const ExpandConfig& config, bool edges, ExpandTables& tables);

// The fewest list entries one task of a parallel stream expands.
constexpr uint64_t kLeastTaskEntries = 512;

// Runs in one of three modes. It starts parallel or serial as the constructor decides, falls from
// parallel to serial for good when a table is missing, and passes on another plan's rows when the
// attached keys repeat. A null batch marks the end.
class ExpandStream final : public rel::RecordBatchStream {
 public:
  ExpandStream(rel::StreamPtr child, ExpandConfig config, std::optional<size_t> fetch,
               uint64_t demand, uint64_t batch_size, size_t threads,
               std::optional<AttachedColumns> attached, rel::TaskContextPtr context)
      : child_(std::move(child)), config_(std::move(config)), demand_(demand),
        batch_size_(std::max<uint64_t>(batch_size, 1)), attached_(std::move(attached)),
        context_(std::move(context)) {
    if (fetch) remaining_ = *fetch;
    // A limit or a demand guard reads rows as they are asked for; property columns are read
    // per batch from files. Everything else expands chunks of source rows at once.
    parallel_ = threads > 1 && !fetch && config_.cancel == nullptr &&
                config_.edge_prop_count == 0;
    threads_ = threads;
  }

  std::shared_ptr<arrow::Schema> schema() const override { return config_.schema; }

  // The attached plan is read at the first pull, not when the stream is built, and before any
  // expansion, since its outcome decides whether this stream expands at all.
  rel::RelResult<BatchPtr> next() override {
    if (attached_) {
      auto st = attach();
      if (!st) {
        done_ = true;
        return rel::rel_fail(st.error());
      }
    }
    // Tested before the other modes: once the join answers, no row of the expansion itself may be
    // mixed in.
    if (join_ != nullptr) return join_->next();
    if (parallel_) return next_parallel();
    return next_serial();
  }

  // The operator above may pull many batches before it answers (a filter that keeps few rows).
  std::optional<rel::RelResult<BatchPtr>> cancelled() {
    // Checked on each turn of the pull loops, so a long run of batches that yield no rows can
    // still be stopped. Unlike a cancelled demand guard, this ends in an error.
    if (auto st = cancellation_check(); !st) {
      done_ = true;
      return rel::rel_fail(engine_error(std::move(st).error()));
    }
    return std::nullopt;
  }

 private:
  // Reads the attached plan and matches its keys to the node table once; with a repeated key
  // the stream answers with the join's own rows.
  rel::RelStatus attach() {
    // Moving the value out and resetting the member makes this run once, even if a later step here
    // fails.
    AttachedColumns attached = std::move(*attached_);
    attached_.reset();
    KW_ASSIGN_OR_RETURN(auto stream, rel::execute_stream(attached.plan, context_));
    // The attached rows are held for the whole expansion.
    attached_held_ = context_->reserve_memory();
    KW_ASSIGN_OR_RETURN(auto batches, rel::drain(*stream, attached_held_));
    KW_ASSIGN_OR_RETURN(tables_.attached, rel::concat_batches(attached.plan->schema(), batches));
    auto nodes = rows_for(config_, false, tables_);
    if (!nodes) return rel::rel_fail(engine_error(std::move(nodes).error()));
    // With no node table there is nothing to match the keys against, so the match stays unset.
    if (*nodes == nullptr) return {};
    const auto uuids = (*nodes)->batch->GetColumnByName("node_uuid");
    // The node table may have been read in chosen columns only, so node_uuid has to be among them
    // for the keys to be matched.
    if (uuids == nullptr || attached.key >= static_cast<size_t>(tables_.attached->num_columns())) {
      return rel::rel_fail(rel::EngineError::internal("Expand: attached columns have no key"));
    }
    // The match gives, for each node row, the number of the attached row with that key, or -1. It
    // holds no value when a key occurs twice, since one slot per node cannot stand for two rows.
    KW_ASSIGN_OR_RETURN(auto rows, rel::shared_unique_key_match(
                                       *tables_.attached->column(static_cast<int>(attached.key)),
                                       *uuids));
    if (!*rows) {
      // A repeated key would multiply rows, which the one-to-one gather cannot do, so the prepared
      // join runs instead and next() hands out its batches.
      KW_ASSIGN_OR_RETURN(join_, attached.join->execute(0, context_));
      return {};
    }
    // tables_ owns the match, and attached_rows is a bare pointer into it for quick lookups, so
    // the two must be set together.
    tables_.attached_match = std::move(rows);
    tables_.attached_rows = &**tables_.attached_match;
    return {};
  }

  // Output batches in input order, each at most a batch long; chunks of the current input
  // batch are expanded a window at a time, so at most a window's rows are held.
  rel::RelResult<BatchPtr> next_parallel() {
    // Each turn hands out a finished batch, fetches and cuts a new input batch, or expands the
    // next window. Finished batches go first, so done_ is looked at only when none is waiting.
    while (true) {
      if (auto stop = cancelled()) return std::move(*stop);
      if (!ready_.empty()) {
        BatchPtr out = std::move(ready_.front());
        ready_.pop_front();
        return out;
      }
      if (done_) return BatchPtr();
      if (current_ == nullptr || next_chunk_ >= chunks_) {
        auto batch = child_->next();
        if (!batch) {
          done_ = true;
          return batch;
        }
        if (*batch == nullptr) {
          done_ = true;
          child_.reset();
          return BatchPtr();
        }
        record_demand(config_.ordinal, static_cast<uint64_t>((*batch)->num_rows()));
        current_ = std::move(*batch);
        next_chunk_ = 0;
        chunks_ = 0;
        if (current_->num_rows() == 0) continue;
        // emit_expand_batch would otherwise load missing tables itself and write to tables_ from
        // several tasks at once. Loading them here leaves the tasks with reads only.
        auto ready = prepare_expand_tables(config_, tables_);
        if (!ready) {
          done_ = true;
          return rel::rel_fail(engine_error(std::move(ready).error()));
        }
        if (!*ready) {
          // A table is missing: the serial path answers as it always has.
          parallel_ = false;
          // No chunk of this batch has been expanded yet and ready_ is empty, so starting it over
          // serially neither repeats nor loses a row.
          cursor_ = ExpandCursor{};
          return next_serial();
        }
        cuts_ = list_cuts(*current_);
        chunks_ = cuts_.size() - 1;
      }
      // At most two chunks per thread are expanded before their rows are handed out. With 4
      // threads and 20 chunks the windows are 8, 8 and 4.
      const size_t window = std::min(chunks_ - next_chunk_, 2 * threads_);
      std::vector<BatchPtr> outs(window);
      const size_t first = next_chunk_;
      // Each task writes only its own slot of `outs`, and the slots are read in order afterwards,
      // so the output order does not depend on which task finishes first.
      const auto st = rel::parallel_for(window, threads_, [&](size_t k) -> rel::RelStatus {
        const auto& [row, position] = cuts_[first + k];
        const auto& [stop_row, stop_position] = cuts_[first + k + 1];
        ExpandCursor cursor{row, position, stop_row, stop_position};
        // No row limit is needed: the cursor's stop position ends the task.
        auto out = emit_expand_batch(config_, *current_, cursor, UINT64_MAX, &tables_);
        if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
        outs[k] = std::move(*out);
        return {};
      });
      if (!st) {
        done_ = true;
        return rel::rel_fail(st.error());
      }
      next_chunk_ += window;
      for (auto& out : outs) {
        // A chunk whose entries were all rejected has zero rows and adds nothing. Slice shortens
        // the last piece to the rows that are left.
        for (int64_t at = 0; at < out->num_rows(); at += static_cast<int64_t>(batch_size_)) {
          ready_.push_back(out->Slice(at, static_cast<int64_t>(batch_size_)));
        }
      }
    }
  }

  // Where the tasks of a parallel expansion of `batch` start, as (row, list position), ending
  // with the batch's end: each task takes about as many list entries as the others and at most
  // a batch's worth, so what a window of tasks holds is bounded whatever the degrees.
  std::vector<std::pair<uint64_t, uint64_t>> list_cuts(const arrow::RecordBatch& batch) const {
    // Cuts are placed by list entries, not by input rows, so one source with a huge list is split
    // over several tasks instead of holding up a single one.
    const auto rows = static_cast<uint64_t>(batch.num_rows());
    std::vector<std::pair<uint64_t, uint64_t>> cuts{{0, 0}};
    if (config_.source_column >= static_cast<size_t>(batch.num_columns())) {
      // The expansion reports the fault.
      cuts.emplace_back(rows, 0);
      return cuts;
    }
    const auto sources = u64_at(batch, static_cast<int>(config_.source_column));
    if (!sources) {
      // One chunk over the whole batch is enough, as emit_expand_batch makes the same column check
      // and returns its error.
      cuts.emplace_back(rows, 0);
      return cuts;
    }
    // Running totals: before[r] is the number of list entries ahead of row r. Lists of 3, 0 and 5
    // entries give 0, 3, 3, 8.
    std::vector<uint64_t> before(rows + 1, 0);
    for (uint64_t r = 0; r < rows; ++r) {
      const auto row = static_cast<int64_t>(r);
      // This counts entries, including those a label or distinctness test drops later, so it
      // measures the work and is an upper bound on the rows.
      const uint64_t n =
          (*sources)->IsNull(row) ? 0 : tables_.adjacency.list_of((*sources)->Value(row)).size();
      before[r + 1] = before[r] + n;
    }
    const uint64_t entries = before.back();
    // For 10000 entries, 4 threads and a batch size of 8192 this is 2500, so four tasks. For 600
    // entries the floor of 512 applies and gives two tasks, of 512 and 88 entries.
    const uint64_t per_task =
        std::min(batch_size_, std::max(entries / threads_, kLeastTaskEntries));
    for (uint64_t at = per_task; at < entries; at += per_task) {
      // Finds the last row whose total does not exceed `at`. With totals 0, 3, 3, 8, entry 4 is
      // row 2 at position 1, and entry 3 is row 2 at position 0, which steps over the empty row 1.
      const auto row = static_cast<uint64_t>(
          std::upper_bound(before.begin(), before.end(), at) - before.begin() - 1);
      cuts.emplace_back(row, at - before[row]);
    }
    // The closing cut lies just past the last row. With no entries at all it leaves one chunk that
    // covers every row.
    cuts.emplace_back(rows, 0);
    return cuts;
  }

  // Expands one input batch in steps of at most `limit` rows, with cursor_ carrying the place
  // between calls, so a reader that stops early has not paid for the whole batch.
  rel::RelResult<BatchPtr> next_serial() {
    while (!done_) {
      if (auto stop = cancelled()) return std::move(*stop);
      if (remaining_ && *remaining_ == 0) break;
      // A cancelled guard ends the stream like an exhausted input, with a null batch and no error.
      if (config_.cancel != nullptr && config_.cancel->is_cancelled()) break;
      if (current_ == nullptr) {
        auto batch = child_->next();
        if (!batch) {
          done_ = true;
          return batch;
        }
        if (*batch == nullptr) break;
        record_demand(config_.ordinal, static_cast<uint64_t>((*batch)->num_rows()));
        current_ = std::move(*batch);
        cursor_ = ExpandCursor{};
        continue;
      }
      // A fetch caps the step at the rows still owed, so the stream never hands out more than
      // asked for.
      const uint64_t limit = remaining_ ? std::min(*remaining_, demand_) : demand_;
      auto out = emit_expand_batch(config_, *current_, cursor_, limit, &tables_);
      if (!out) {
        done_ = true;
        return rel::rel_fail(engine_error(std::move(out).error()));
      }
      // The batch is dropped only when the cursor has passed its last row; until then the next
      // call goes on inside the same batch, possibly in the middle of a list.
      if (cursor_.row >= static_cast<uint64_t>(current_->num_rows())) current_.reset();
      const auto n = static_cast<uint64_t>((*out)->num_rows());
      if (remaining_) {
        *remaining_ -= std::min(*remaining_, n);
      } else if (n > 0) {
        // Steps double up to the batch size: starting at 100 with a batch size of 1000 they are
        // 100, 200, 400, 800, 1000. The first test keeps the doubling from overflowing. Under a
        // fetch the step does not grow.
        demand_ = demand_ >= (uint64_t{1} << 63) || 2 * demand_ > batch_size_ ? batch_size_
                                                                              : 2 * demand_;
      }
      // A step without rows is not handed out; the loop goes on to the next step or batch.
      if (n > 0) return std::move(*out);
    }
    done_ = true;
    child_.reset();
    return BatchPtr();
  }

  rel::StreamPtr child_;
  ExpandConfig config_;
  // Rows still owed under a fetch; unset when there is no limit.
  std::optional<uint64_t> remaining_;
  // The most rows the next serial step may produce; the parallel mode does not use it.
  uint64_t demand_;
  uint64_t batch_size_;
  BatchPtr current_;
  ExpandCursor cursor_;
  // Filled on first use and kept for all batches of the stream, so files are read and indexed
  // once.
  ExpandTables tables_;
  bool done_ = false;
  bool parallel_ = false;
  size_t threads_ = 1;
  // Chunk k of the current batch runs from cuts_[k] up to, but not including, cuts_[k + 1], so
  // there is one more cut than there are chunks.
  std::vector<std::pair<uint64_t, uint64_t>> cuts_;
  size_t chunks_ = 0;
  size_t next_chunk_ = 0;
  // Finished batches in input order, waiting to be pulled; a new window starts only when this is
  // empty.
  std::deque<BatchPtr> ready_;
  std::optional<AttachedColumns> attached_;
  rel::TaskContextPtr context_;
  // Accounts for the attached rows' memory. As a member it lives as long as the stream, which is
  // as long as tables_ holds those rows.
  rel::MemoryReservation attached_held_;
  // Set only when an attached key repeats; from then on it supplies all output.
  rel::StreamPtr join_;
};

}  // namespace

// Finds the row of an id by binary search: straight in the id column when it is ascending,
// otherwise in the sorted (id, row) pairs. An unknown id gives none, which callers must tell apart
// from row 0.
std::optional<uint64_t> IndexedRows::search(uint64_t id) const {
  if (ids == nullptr) return std::nullopt;
  const auto n = static_cast<uint64_t>(ids->length());
  if (ascending) {
    const uint64_t* values = ids->raw_values();
    const uint64_t* found = std::lower_bound(values, values + n, id);
    if (found == values + n || *found != id) return std::nullopt;
    return static_cast<uint64_t>(found - values);
  }
  // Only ids are compared, so the 0 in the probe has no meaning. index_rows left one pair per id,
  // so the first hit is the only one.
  const auto found = std::lower_bound(
      sorted.begin(), sorted.end(), std::pair<uint64_t, uint32_t>{id, 0},
      [](const auto& x, const auto& y) { return x.first < y.first; });
  if (found == sorted.end() || found->first != id) return std::nullopt;
  return found->second;
}

// Joins the batches into one and picks the cheapest lookup the ids allow: position for dense ids,
// binary search for ascending ones, sorted pairs for the rest. An empty list is an error because
// there is no schema to build from.
Result<IndexedRows> index_rows(const std::vector<BatchPtr>& batches, int id_column) {
  if (batches.empty()) return fail(KwError::execution("Expand: table read returned no batches"));
  IndexedRows out;
  KW_ASSIGN_OR_RETURN(out.batch, concat_or_empty(batches[0]->schema(), batches));
  // `ids` points into out.batch, so the batch must be set first and must travel with every copy of
  // the index.
  KW_ASSIGN_OR_RETURN(out.ids, u64_at(*out.batch, id_column));
  const auto& ids = *out.ids;
  const int64_t n = ids.length();
  // Null slots hold no meaningful value, so a column with nulls goes straight to the sorted pairs.
  // Ids 1, 2, 3 are dense, with id v at row v - 1; 2, 5, 9 are only ascending; 5, 2 and 4, 4 are
  // neither.
  if (ids.null_count() == 0) {
    out.dense = true;
    out.ascending = true;
    for (int64_t i = 0; i < n && (out.dense || out.ascending); ++i) {
      const uint64_t v = ids.Value(i);
      out.dense = out.dense && v == static_cast<uint64_t>(i) + 1;
      out.ascending = out.ascending && (i == 0 || ids.Value(i - 1) < v);
    }
    if (out.dense || out.ascending) return out;
  }
  // The pairs store row numbers in 32 bits; a larger table would wrap and point at wrong rows.
  if (n > static_cast<int64_t>(UINT32_MAX)) {
    return fail(KwError::execution("row index " + std::to_string(n) + " exceeds u32"));
  }
  out.sorted.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    // Rows with a null id are left out and can never be looked up.
    if (ids.IsValid(i)) out.sorted.emplace_back(ids.Value(i), static_cast<uint32_t>(i));
  }
  // The last row of an id wins, as a map filled in row order would keep it.
  std::stable_sort(out.sorted.begin(), out.sorted.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  // Ids 7, 3, 7 sort to (3,1), (7,0), (7,2), and the later pair replaces the earlier one, leaving
  // (3,1), (7,2). The sort has to be stable, because the comparison ignores the row number.
  std::vector<std::pair<uint64_t, uint32_t>> unique;
  unique.reserve(out.sorted.size());
  for (const auto& entry : out.sorted) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back() = entry;
    } else {
      unique.push_back(entry);
    }
  }
  out.sorted = std::move(unique);
  return out;
}

namespace {

// The edge or node table the expansion reads, whole (through the decoded-file cache) and only
// in the columns it produces, read once per stream: the rows stay in `tables` and the answer
// points at them (null when there is nothing to read), so later batches copy no index.
Result<const IndexedRows*> read_rows(const ExpandConfig& config, bool edges,
                                     ExpandTables& tables);

// The node table's index and label mask built by an earlier query, kept beside the decoded
// file under the file's identity, so a query does not rebuild them while the file is unchanged.
struct KeptNodeRows {
  IndexedRows rows;
  // One byte per node row, nonzero when the row passes the label test; it is computed only when
  // the expansion has destination labels.
  std::vector<uint8_t> dst_ok;
  bool dst_all = false;
};

// Builds the cache key from the node file's identity plus everything the kept result depends on.
// Without a key, nothing is looked up or kept.
std::optional<storage::FileIdentity> node_rows_identity(const ExpandConfig& config) {
  // A guarded read asks for its permit each time, so it always reads.
  if (!config.columns || config.cancel != nullptr) return std::nullopt;
  auto identity = storage::regular_file_identity(storage::topology_nodes_path(config.dir));
  if (!identity) return std::nullopt;
  std::vector<std::string> names = config.columns->node;
  // Sorting lets two queries that want the same columns in a different order share one entry.
  std::sort(names.begin(), names.end());
  identity->path += std::string(1, '\0') + "expand node rows";
  for (const auto& name : names) identity->path += std::string(1, '\0') + name;
  // The mask depends on the labels, so they belong in the key. Columns name and node_uuid with
  // labels 4 and 7 add the parts "expand node rows", "name", "node_uuid" and "labels 4 7", each
  // after a zero byte so that neighbouring names cannot run together.
  identity->path += std::string(1, '\0') + "labels";
  for (const uint32_t label : config.dst_labels) identity->path += " " + std::to_string(label);
  return identity;
}

uint64_t node_rows_bytes(const KeptNodeRows& kept) {
  // sizeof does not evaluate its operand, so naming element 0 is fine even when `sorted` is empty.
  uint64_t bytes = kept.dst_ok.size() + kept.rows.sorted.size() * sizeof(kept.rows.sorted[0]);
  if (kept.rows.batch != nullptr) {
    bytes += static_cast<uint64_t>(arrow::util::TotalBufferSize(*kept.rows.batch));
  }
  return bytes;
}

Result<const IndexedRows*> rows_for(const ExpandConfig& config, bool edges,
                                    ExpandTables& tables) {
  // Only node rows go through the shared cache. Edge rows, and node rows this stream already
  // holds, are answered by read_rows.
  if (edges || tables.nodes.has_value()) return read_rows(config, edges, tables);
  auto& cache = storage::DecodedFileCache::shared();
  const auto before = node_rows_identity(config);
  if (before) {
    if (auto found = cache.find_derived(*before)) {
      const auto& kept = *static_cast<const KeptNodeRows*>(found.get());
      // The stream takes its own copy of the index and mask, so it does not depend on the cache
      // keeping the entry. The batch itself is shared, not copied.
      tables.nodes = kept.rows;
      tables.dst_ok = kept.dst_ok;
      tables.dst_all = kept.dst_all;
      return &*tables.nodes;
    }
  }
  KW_ASSIGN_OR_RETURN(const IndexedRows* rows, read_rows(config, edges, tables));
  // The identity is taken again after the read. If the file changed in between, the rows may
  // belong to either state, so they serve this stream but are not kept under the old key.
  if (rows != nullptr && before && node_rows_identity(config) == before) {
    auto kept =
        std::make_shared<KeptNodeRows>(KeptNodeRows{*rows, tables.dst_ok, tables.dst_all});
    // Measured before the call because the same call moves `kept` away.
    const uint64_t bytes = node_rows_bytes(*kept);
    cache.keep_derived(*before, std::move(kept), bytes);
  }
  return rows;
}

Result<const IndexedRows*> read_rows(const ExpandConfig& config, bool edges,
                                     ExpandTables& tables) {
  // A reference to the slot in `tables`: filling it below is what makes later calls return at
  // once. A null answer leaves it empty, so the next call tries again.
  std::optional<IndexedRows>& kept = edges ? tables.edges : tables.nodes;
  if (kept.has_value()) return &*kept;
  std::optional<ReadPermit> permit;
  // The permit is held until this function returns, so it covers both the read and the indexing.
  if (config.cancel != nullptr) {
    permit = config.cancel->try_acquire();
    if (!permit) return nullptr;
  }
  const std::string id_name = edges ? "edge_id" : "node_id";
  Result<storage::BatchList> batches;
  if (!config.columns) {
    batches = edges ? storage::read_edge_batches(config.dir, config.rel_type_name,
                                                 config.mode != 0)
                    : storage::read_topology_nodes(config.dir);
  } else {
    // The id is needed to index the rows, and edge_uuid is checked whenever edge rows are used, so
    // both are read even if the output lacks them. take_named later picks only the wanted columns.
    std::vector<std::string> names = {id_name};
    if (edges) names.push_back("edge_uuid");
    auto wanted = edges ? config.columns->edge : config.columns->node;
    // The label mask is computed from type_ids, which the output may not ask for.
    if (!edges && !config.dst_labels.empty()) wanted.push_back("type_ids");
    for (const auto& name : wanted) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    batches = edges ? storage::read_edge_columns(config.dir, config.rel_type_name,
                                                 config.mode != 0, names)
                    : storage::read_node_columns(config.dir, names);
  }
  if (!batches) return fail(batches.error());
  if (edges && !batches->empty()) {
    KW_TRY(append_other_layout_edges(config, *batches));
  }
  // Missing edges are an error, while missing nodes are reported as null, which callers turn into
  // an empty result.
  if (batches->empty()) {
    if (edges) return fail(KwError::execution("Expand: edge scan returned no batches"));
    return nullptr;
  }
  const int id_column = (*batches)[0]->schema()->GetFieldIndex(id_name);
  if (id_column < 0) {
    return fail(KwError::execution("Expand: stored table has no column " + id_name));
  }
  KW_ASSIGN_OR_RETURN(kept, index_rows(*batches, id_column));
  // The mask follows the row order of the indexed batch. When every node passes, dst_all lets the
  // expansion skip the test for each entry.
  if (!edges && !config.dst_labels.empty()) {
    KW_ASSIGN_OR_RETURN(tables.dst_ok, label_mask(*kept->batch, config.dst_labels));
    tables.dst_all = std::all_of(tables.dst_ok.begin(), tables.dst_ok.end(),
                                 [](uint8_t ok) { return ok != 0; });
  }
  return &*kept;
}

// The named columns of the batch, every column when `names` is none.
Result<std::vector<ArrayPtr>> take_named(const arrow::RecordBatch& batch,
                                         const std::vector<std::string>* names,
                                         const ArrayPtr& indices) {
  // Without names the stored order is kept; with names the columns come out in the order of the
  // names, which must be the order of the output schema.
  if (names == nullptr) return take_columns(batch, indices);
  std::vector<ArrayPtr> out;
  out.reserve(names->size());
  for (const auto& name : *names) {
    const auto column = batch.GetColumnByName(name);
    if (column == nullptr) {
      return fail(KwError::execution("Expand: stored table has no column " + name));
    }
    KW_ASSIGN_OR_RETURN(auto taken, as_execution(rel::take(column, indices)));
    out.push_back(std::move(taken));
  }
  return out;
}

// The width is checked here because callers copy and compare exactly 16 bytes from each value.
Result<const arrow::FixedSizeBinaryArray*> edge_uuid_column(const arrow::RecordBatch& batch) {
  const auto column = batch.GetColumnByName("edge_uuid");
  if (column == nullptr || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
    return fail(KwError::execution("Expand: edge_uuid column is not FixedSizeBinary(16)"));
  }
  return static_cast<const arrow::FixedSizeBinaryArray*>(column.get());
}

// The attached row of a node row, -1 for none.
int64_t attached_row(const ExpandTables& tables, uint32_t row) {
  // Node rows beyond the end of the match, and all rows when there is no match, count as having no
  // attached row.
  const auto* rows = tables.attached_rows;
  return rows != nullptr && row < rows->size() ? (*rows)[row] : -1;
}

// The attached columns of the rows whose destinations are these node rows.
Result<std::vector<ArrayPtr>> attached_columns(const ExpandTables& tables,
                                               const std::vector<uint32_t>& node_rows) {
  // Every destination matched (the common case): a plain gather, no validity to test per row.
  std::vector<uint32_t> plain;
  // Stops at the first destination without an attached row. Matches 4, -1, 2 leave one entry for
  // three rows, so the sizes differ and the nullable path below builds 4, null, 2.
  plain.reserve(node_rows.size());
  for (const uint32_t row : node_rows) {
    const int64_t at = attached_row(tables, row);
    if (at < 0 || at > static_cast<int64_t>(UINT32_MAX)) break;
    plain.push_back(static_cast<uint32_t>(at));
  }
  if (plain.size() == node_rows.size()) {
    KW_ASSIGN_OR_RETURN(auto indices, u32_array(plain));
    return take_columns(*tables.attached, indices);
  }
  arrow::Int64Builder builder;
  auto st = builder.Reserve(static_cast<int64_t>(node_rows.size()));
  for (const uint32_t row : node_rows) {
    const int64_t at = attached_row(tables, row);
    if (at < 0) {
      builder.UnsafeAppendNull();
    } else {
      builder.UnsafeAppend(at);
    }
  }
  ArrayPtr indices;
  if (st.ok()) st = builder.Finish(&indices);
  if (!st.ok()) return fail(execution_error(st));
  return take_columns(*tables.attached, indices);
}

struct TableNeeds {
  bool edges = false;
  bool nodes = false;
};

// Decides which stored tables the output and the tests need. prepare_expand_tables and
// emit_expand_batch must both use this answer: a table needed there but not prepared would be
// loaded by several tasks at once. An expansion that outputs only edge_id and node_id, with no
// labels, properties or identity comparison, reads neither table.
TableNeeds table_needs(const ExpandConfig& config) {
  const auto* edge_names = config.columns ? &config.columns->edge : nullptr;
  const auto* node_names = config.columns ? &config.columns->node : nullptr;
  TableNeeds out;
  // The relationship's dense id is the adjacency's own: only other columns read the table.
  out.edges = edge_names == nullptr || config.edge_prop_count > 0 ||
              std::any_of(edge_names->begin(), edge_names->end(),
                          [](const std::string& name) { return name != "edge_id"; }) ||
              (!config.distinct_columns.empty() && !config.distinct_by_id);
  out.nodes = node_names == nullptr || !config.dst_labels.empty() ||
              std::any_of(node_names->begin(), node_names->end(),
                          [](const std::string& name) { return name != "node_id"; });
  return out;
}

// False means a needed table came back null, in which case the stream falls back to serial
// expansion; real read failures come back as errors.
Result<bool> prepare_expand_tables(const ExpandConfig& config, ExpandTables& tables) {
  if (tables.adjacency.empty()) {
    KW_ASSIGN_OR_RETURN(tables.adjacency,
                        open_adjacency(*config.adjacency, config.rel_type_name, config.direction));
  }
  const TableNeeds needs = table_needs(config);
  if (needs.edges) {
    KW_ASSIGN_OR_RETURN(const IndexedRows* edges, rows_for(config, true, tables));
    if (edges == nullptr) return false;
  }
  if (needs.nodes) {
    KW_ASSIGN_OR_RETURN(const IndexedRows* nodes, rows_for(config, false, tables));
    if (nodes == nullptr) return false;
  }
  return true;
}

// The records' destinations, or with `edges` their relationships.
Result<ArrayPtr> u64_values(const std::vector<ExpandRecord>& records, bool edges = false) {
  // Serves expansions that want only dense ids, which the records already carry, so no table is
  // gathered from.
  arrow::UInt64Builder builder;
  auto st = builder.Reserve(static_cast<int64_t>(records.size()));
  for (const auto& r : records) builder.UnsafeAppend(edges ? r.edge : r.node);
  ArrayPtr out;
  if (st.ok()) st = builder.Finish(&out);
  if (!st.ok()) return fail(execution_error(st));
  return out;
}

}  // namespace

// Makes the node index, with its cache and its null answer, available to callers outside the
// unnamed namespace.
Result<const IndexedRows*> expand_node_rows(const ExpandConfig& config, ExpandTables& tables) {
  return rows_for(config, false, tables);
}

// Collects up to `limit` accepted entries as records, then gathers their columns. The cursor is
// left at the first entry not yet examined, so passing the same input and cursor again goes on
// from there. An empty batch may mean that all examined entries were rejected, not that the input
// is used up.
Result<BatchPtr> emit_expand_batch(const ExpandConfig& config, const arrow::RecordBatch& input,
                                   ExpandCursor& cursor, uint64_t limit, ExpandTables* tables) {
  const auto empty = [&]() -> Result<BatchPtr> {
    return as_execution(rel::concat_batches(config.schema, {}));
  };
  if (limit == 0 || input.num_rows() == 0) return empty();
  ExpandTables own_tables;  // a caller without a stream reads the tables for this batch only
  ExpandTables& read_tables = tables != nullptr ? *tables : own_tables;
  if (config.source_column >= static_cast<size_t>(input.num_columns())) {
    return fail(KwError::execution("Expand source column index " +
                                   std::to_string(config.source_column) + " out of range (" +
                                   std::to_string(input.num_columns()) + " input columns)"));
  }
  KW_ASSIGN_OR_RETURN(const auto* sources,
                      u64_at(input, static_cast<int>(config.source_column)));
  if (read_tables.adjacency.empty()) {
    KW_ASSIGN_OR_RETURN(read_tables.adjacency,
                        open_adjacency(*config.adjacency, config.rel_type_name, config.direction));
  }
  const auto& adjacency = read_tables.adjacency;
  // Destination labels and distinct relationships are tested before a row is counted, so the
  // tables they read come first.
  const IndexedRows* label_nodes = nullptr;
  const IndexedRows* uuid_edges = nullptr;
  const arrow::FixedSizeBinaryArray* edge_uuid_values = nullptr;
  // The other relationships of the pattern, by identity or by dense id.
  std::vector<const arrow::FixedSizeBinaryArray*> distinct;
  std::vector<const arrow::UInt64Array*> distinct_ids;
  if (!config.dst_labels.empty()) {
    KW_ASSIGN_OR_RETURN(label_nodes, rows_for(config, false, read_tables));
    if (!label_nodes) return empty();
  }
  // A column index outside the input yields type NA and a null pointer and so ends in the error
  // below instead of reading past the columns.
  for (const size_t column : config.distinct_columns) {
    const auto type = column < static_cast<size_t>(input.num_columns())
                          ? input.column(static_cast<int>(column))->type_id()
                          : arrow::Type::NA;
    const auto* values = column < static_cast<size_t>(input.num_columns())
                             ? input.column(static_cast<int>(column)).get()
                             : nullptr;
    // The column's type decides how it is compared: integers against the adjacency's relationship
    // id, fixed-size values against the relationship's edge_uuid.
    if (type == arrow::Type::UINT64) {
      distinct_ids.push_back(static_cast<const arrow::UInt64Array*>(values));
    } else if (type == arrow::Type::FIXED_SIZE_BINARY) {
      distinct.push_back(static_cast<const arrow::FixedSizeBinaryArray*>(values));
    } else {
      return fail(KwError::execution("Expand: no relationship column to differ from"));
    }
  }
  if (!distinct.empty()) {
    // The adjacency carries only dense ids, so comparing by identity needs the edge table to turn
    // each id into its edge_uuid.
    KW_ASSIGN_OR_RETURN(uuid_edges, rows_for(config, true, read_tables));
    if (!uuid_edges) return empty();
    KW_ASSIGN_OR_RETURN(edge_uuid_values, edge_uuid_column(*uuid_edges->batch));
  }
  // Whether the step may produce the row; an unknown id is kept for the error further down.
  const bool test_labels = label_nodes != nullptr && !read_tables.dst_all;
  const auto admits = [&](int64_t row, uint64_t edge, uint64_t neighbour) {
    if (test_labels) {
      const auto n = label_nodes->row_of(neighbour);
      if (n && read_tables.dst_ok[static_cast<size_t>(*n)] == 0) return false;
    }
    // A null earlier relationship rules nothing out: there is nothing to differ from.
    for (const auto* other : distinct_ids) {
      if (other->IsValid(row) && other->Value(row) == edge) return false;
    }
    if (uuid_edges != nullptr) {
      const auto e = uuid_edges->row_of(edge);
      if (e && edge_uuid_values->IsValid(static_cast<int64_t>(*e))) {
        const uint8_t* own = edge_uuid_values->GetValue(static_cast<int64_t>(*e));
        for (const auto* other : distinct) {
          if (other->IsValid(row) && std::memcmp(other->GetValue(row), own, 16) == 0) return false;
        }
      }
    }
    return true;
  };
  // Without any test the loop skips the call for each entry.
  const bool filtered = test_labels || uuid_edges != nullptr || !distinct_ids.empty();
  std::vector<ExpandRecord> records;
  const auto rows = static_cast<uint64_t>(input.num_rows());
  const auto next_row = [&] {
    ++cursor.row;
    cursor.position = 0;
  };
  // The stop is exclusive. With stop row 2 and position 3, entries 0 to 2 of row 2 are still
  // taken; with stop row 3 and position 0, row 2 is the last one read.
  const auto before_stop = [&] {
    return cursor.row < cursor.stop_row ||
           (cursor.row == cursor.stop_row && cursor.position < cursor.stop_position);
  };
  const bool both = config.direction == kDirBoth;
  while (cursor.row < rows && records.size() < limit && before_stop()) {
    const auto row = static_cast<int64_t>(cursor.row);
    if (sources->IsNull(row)) {
      next_row();
      continue;
    }
    const uint64_t source = sources->Value(row);
    const auto list = adjacency.list_of(source);
    if (list.empty()) {
      next_row();
      continue;
    }
    // Only the row the stop falls in is cut short; earlier rows are read to the end of their
    // lists.
    const uint64_t end = cursor.row == cursor.stop_row
                             ? std::min<uint64_t>(list.size(), cursor.stop_position)
                             : list.size();
    while (cursor.position < end && records.size() < limit) {
      // The position moves on before the tests, so a rejected entry is not seen again when the
      // next call resumes here.
      const uint64_t at = cursor.position++;
      const auto [edge, neighbour] = list[at];
      // In both directions a self-loop is listed twice and taken once: no other relationship
      // is in one list twice.
      if (both && neighbour == source &&
          std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(at),
                      [edge](const AdjacencyEntry& e) { return e.first == edge; })) {
        // The search above begins at the head of the list, not at this task's first entry, so a
        // loop listed at positions 1 and 4 is still taken once when a cut or a limit falls between
        // them.
        continue;
      }
      if (filtered && !admits(row, edge, neighbour)) continue;
      records.push_back({cursor.row, edge, neighbour});
    }
    // A fully read list moves on to the next row. Otherwise either the stop was reached inside the
    // list, which ends the work here, or the limit was, and the cursor stays in place for the next
    // call.
    if (cursor.position >= list.size()) {
      next_row();
    } else if (cursor.position >= end) {
      break;
    }
  }
  if (records.empty()) return empty();

  const auto* edge_names = config.columns ? &config.columns->edge : nullptr;
  const auto* node_names = config.columns ? &config.columns->node : nullptr;
  const TableNeeds needs = table_needs(config);
  const bool need_edges = needs.edges;
  const bool need_nodes = needs.nodes;

  // An input row is repeated once per record: records of rows 0, 0, 2 give indices 0, 0, 2. From
  // here on columns are appended in schema order: input, relationship, its properties,
  // destination, attached.
  std::vector<uint32_t> input_idx;
  input_idx.reserve(records.size());
  for (const auto& r : records) {
    KW_ASSIGN_OR_RETURN(auto in_row, row_index_u32(r.row));
    input_idx.push_back(in_row);
  }
  KW_ASSIGN_OR_RETURN(auto in_take, u32_array(input_idx));
  KW_ASSIGN_OR_RETURN(auto columns, take_columns(input, in_take));

  if (need_edges) {
    KW_ASSIGN_OR_RETURN(const IndexedRows* edges, rows_for(config, true, read_tables));
    if (!edges) return empty();
    const auto& batch = *edges->batch;
    KW_ASSIGN_OR_RETURN(const auto* uuid_values, edge_uuid_column(batch));
    const auto& edge_uuids = *uuid_values;
    std::vector<uint32_t> edge_idx;
    std::vector<storage::EntityUuid> uuids;
    edge_idx.reserve(records.size());
    if (config.edge_prop_count > 0) uuids.reserve(records.size());
    for (const auto& r : records) {
      // An adjacency entry without a stored relationship is an error, not a dropped row, since
      // dropping it would silently change the result.
      const auto e = edges->row_of(r.edge);
      if (!e) {
        return fail(KwError::execution("Expand: adjacency entry references unknown edge_id " +
                                       std::to_string(r.edge)));
      }
      if (edge_uuids.IsNull(static_cast<int64_t>(*e))) {
        return fail(KwError::execution("Expand: edge_id " + std::to_string(r.edge) +
                                       " has a null edge_uuid"));
      }
      KW_ASSIGN_OR_RETURN(auto e_row, row_index_u32(*e));
      edge_idx.push_back(e_row);
      // Properties are looked up by identity, so the uuids are collected in record order, repeats
      // included, to line up with the other columns.
      if (config.edge_prop_count > 0) {
        storage::EntityUuid uuid{};
        std::copy_n(edge_uuids.GetValue(static_cast<int64_t>(*e)), 16, uuid.begin());
        uuids.push_back(uuid);
      }
    }
    KW_ASSIGN_OR_RETURN(auto edge_take, u32_array(edge_idx));
    KW_ASSIGN_OR_RETURN(auto edge_columns, take_named(batch, edge_names, edge_take));
    columns.insert(columns.end(), edge_columns.begin(), edge_columns.end());
    if (config.edge_prop_count > 0) {
      arrow::FieldVector prop_fields;
      // The property fields follow the columns gathered so far: with 3 input and 2 relationship
      // columns, two properties are schema fields 5 and 6.
      const size_t first = columns.size();
      for (size_t i = 0; i < config.edge_prop_count; ++i) {
        if (first + i >= static_cast<size_t>(config.schema->num_fields())) break;
        prop_fields.push_back(config.schema->field(static_cast<int>(first + i)));
      }
      KW_ASSIGN_OR_RETURN(auto props, read_edge_property_columns(config.rel_type_name,
                                                                 config.dir, prop_fields, uuids));
      columns.insert(columns.end(), props.begin(), props.end());
    }
  } else {
    // Only dense relationship ids are asked for: the adjacency holds them.
    for (size_t i = 0; i < edge_names->size(); ++i) {
      KW_ASSIGN_OR_RETURN(auto ids, u64_values(records, true));
      columns.push_back(std::move(ids));
    }
  }

  if (need_nodes) {
    KW_ASSIGN_OR_RETURN(const IndexedRows* nodes, rows_for(config, false, read_tables));
    if (!nodes) return empty();
    std::vector<uint32_t> node_idx;
    node_idx.reserve(records.size());
    // Unknown destinations passed the label test on purpose and are reported here, where the error
    // can name the id.
    for (const auto& r : records) {
      const auto n = nodes->row_of(r.node);
      if (!n) {
        return fail(KwError::execution("Expand reached unknown destination node_id " +
                                       std::to_string(r.node)));
      }
      KW_ASSIGN_OR_RETURN(auto n_row, row_index_u32(*n));
      node_idx.push_back(n_row);
    }
    KW_ASSIGN_OR_RETURN(auto node_take, u32_array(node_idx));
    KW_ASSIGN_OR_RETURN(auto node_columns, take_named(*nodes->batch, node_names, node_take));
    columns.insert(columns.end(), node_columns.begin(), node_columns.end());
    // The attached rows are found through the same node row numbers, so they line up with the
    // destination columns just added.
    if (read_tables.attached != nullptr) {
      KW_ASSIGN_OR_RETURN(auto attached, attached_columns(read_tables, node_idx));
      columns.insert(columns.end(), attached.begin(), attached.end());
    }
  } else if (!node_names->empty()) {
    // Only the destination's id is read above: the adjacency holds it.
    KW_ASSIGN_OR_RETURN(auto ids, u64_values(records));
    columns.push_back(std::move(ids));
  }
  // Columns are paired with the schema's fields by position, so the appending order above has to
  // match the schema.
  return make_batch(config.schema, static_cast<int64_t>(records.size()), std::move(columns));
}

ExpandExec::ExpandExec(rel::ExecPlanPtr input, ExpandConfig config)
    : input_(std::move(input)), config_(std::move(config)),
      props_(single_partition_properties(config_.schema)) {}

// Translates a logical expand node into a configuration, resolving variable names to column
// positions once so that the stream works with indices.
std::shared_ptr<const ExpandExec> ExpandExec::from_node(const plan::ExpandNode& node,
                                                        rel::ExecPlanPtr input,
                                                        AdjacencyProviderPtr adjacency,
                                                        uint32_t ordinal) {
  ExpandConfig config;
  config.ordinal = ordinal;
  config.rel_type_name = node.rel_type_name;
  config.dir = node.dir;
  config.mode = static_cast<uint8_t>(node.mode);
  config.direction = direction_byte(node.direction);
  config.schema = node.schema()->to_arrow();
  config.adjacency = std::move(adjacency);
  const auto& input_schema = *node.input.schema();
  config.source_column =
      input_schema.index_of(var_qualifier(node.src_var.value), "node_id").value_or(0);
  config.input_width = input_schema.size();
  config.edge_prop_count = node.edge_prop_count;
  const auto& out_schema = *node.schema();
  const auto edge_alias = var_qualifier(node.edge_var.value);
  const auto dst_alias = var_qualifier(node.dst_var.value);
  ExpandColumns columns;
  // Output columns past the input's width are the ones this step adds; the qualifier tells whether
  // they belong to the relationship or the destination.
  for (size_t i = input_schema.size(); i < out_schema.size(); ++i) {
    const auto& q = out_schema.at(i).qualifier;
    if (q == edge_alias) columns.edge.push_back(out_schema.field_name(i));
    if (q == dst_alias) columns.node.push_back(out_schema.field_name(i));
  }
  // Properties are the last of the relationship's columns and do not come from the edge table, so
  // their names are cut off. With edge_id, edge_uuid, since, weight and a property count of 2,
  // edge_id and edge_uuid remain. The min keeps the size from going below zero.
  const size_t props = std::min<size_t>(columns.edge.size(), node.edge_prop_count);
  columns.edge.resize(columns.edge.size() - props);
  config.columns = std::move(columns);
  config.dst_labels = node.dst_labels;
  // Stays true only while every column to differ from is an edge_id; a single other column means
  // identities are compared, so table_needs must ask for the edge table.
  config.distinct_by_id = true;
  for (const auto& column : node.distinct_from) {
    // A column that cannot be resolved is stored as kNoColumn and not reported here.
    config.distinct_columns.push_back(
        input_schema.maybe_index_of_column(column).value_or(kNoColumn));
    if (column.name != "edge_id") config.distinct_by_id = false;
  }
  return std::make_shared<ExpandExec>(std::move(input), std::move(config));
}

rel::RelResult<rel::ExecPlanPtr> ExpandExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("ExpandExec needs one child"));
  }
  auto copy = std::make_shared<ExpandExec>(*this);
  copy->input_ = std::move(children[0]);
  // The second child is the attached plan; it is taken only when this node has attached columns
  // and is otherwise ignored.
  if (copy->attached_ && children.size() > 1) copy->attached_->plan = std::move(children[1]);
  return copy;
}

std::shared_ptr<const ExpandExec> ExpandExec::with_attached(
    AttachedColumns attached, std::shared_ptr<arrow::Schema> schema) const {
  auto copy = std::make_shared<ExpandExec>(*this);
  copy->attached_ = std::move(attached);
  // The wider schema goes into both the configuration, which shapes the batches, and the
  // properties, which describe them to the plan, so that the two agree.
  copy->config_.schema = schema;
  copy->props_ = single_partition_properties(std::move(schema));
  return copy;
}

rel::ExecPlanPtr ExpandExec::with_fetch(std::optional<size_t> limit) const {
  auto copy = std::make_shared<ExpandExec>(*this);
  // A limit also makes the stream serial, so that it expands only as far as rows are asked for.
  copy->fetch_ = limit;
  return copy;
}

std::shared_ptr<const ExpandExec> ExpandExec::with_demand(uint64_t batch_size,
                                                          std::shared_ptr<DemandCell> cell) const {
  auto copy = std::make_shared<ExpandExec>(*this);
  copy->demand_batch_ = batch_size;
  // A cell makes the stream serial, makes table reads ask for a permit and bypasses the kept node
  // rows.
  copy->config_.cancel = std::move(cell);
  return copy;
}

// The stream receives copies of the settings, so it does not depend on this node staying alive.
// The child is started first, and its failure is returned before any stream is built.
rel::RelResult<rel::StreamPtr> ExpandExec::execute(size_t partition,
                                                   rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  auto child = rel::execute_stream(input_, context);
  if (!child) return rel::rel_fail(child.error());
  const uint64_t batch_size = context->batch_size();
  // A demand above the context's batch size is replaced by that size: 64 stays 64 under a batch
  // size of 8192, while 10000 becomes 8192.
  const uint64_t demand =
      demand_batch_ && *demand_batch_ <= batch_size ? *demand_batch_ : batch_size;
  return std::make_unique<ExpandStream>(std::move(*child), config_, fetch_, demand, batch_size,
                                        context->threads(), attached_, context);
}

// The adjacency's cache status is asked for when the line is written, so the same plan can print
// differently before and after a run.
std::string ExpandExec::explain_line(rel::DisplayFormat) const {
  return "ExpandExec: rel=" + config_.rel_type_name +
         ", dir=" + std::string(direction_arrow(config_.direction)) + ", adjacency=" +
         std::string(cache_status_word(
             config_.adjacency->cache_status(config_.rel_type_name, config_.direction))) +
         ", fetch=" + optional_text(fetch_ ? std::optional<uint64_t>(*fetch_) : std::nullopt,
             "all") +
         ", demand_batch=" + optional_text(demand_batch_, "all") +
         ", cancel=" + (config_.cancel != nullptr ? "guarded" : "none");
}

std::string ExpandExec::debug_text() const {
  const auto some = [](const auto& v) {
    return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
  };
  return "ExpandExec { rel: " + config_.rel_type_name +
         ", dir: " + std::string(direction_debug(config_.direction)) + ", fetch: " + some(fetch_) +
         ", demand_batch: " + some(demand_batch_) + " }";
}

}  // namespace kw::exec
