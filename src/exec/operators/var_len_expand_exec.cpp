/*
 * Lists the paths of a variable-length expansion, a batch per pull. On the first pull, `execute`
 * gathers the whole input and `open_var_len` joins it into one batch and sets a PathWalker on its
 * source column. Each pull then asks `next_paths` for up to a batch of paths, and `var_len_batch`
 * turns them into columns: the input row repeated per path, the destination's columns, and
 * optionally the list of relationships. The walker keeps its position between pulls, so paths come
 * in order of length, shortest first.
 */
#include "exec/operators/var_len_expand_exec.h"

#include <arrow/api.h>

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "exec/edge_property_columns.h"
#include "exec/operators/cancellation_point.h"
#include "exec/plan_bridge.h"
#include "exec/variable_columns.h"
#include "plan/expand_nodes.h"
#include "relational/functions/function_util.h"
#include "relational/parallel.h"
#include "relational/physical/operators.h"
#include "storage/catalog/keyed_reads.h"
#include "storage/catalog/topology_reads.h"
#include "storage/topology/table_schemas.h"

namespace kw::exec {
namespace {

namespace rel = relational;

KwError exec_error(std::string message) { return KwError::execution(std::move(message)); }

bool fixed16(const arrow::Array& array) {
  return array.type_id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(*array.type()).byte_width() == 16;
}

// Copies 16 bytes without looking at the type, so the caller must have tested the column with
// `fixed16`.
storage::EntityUuid uuid_of(const arrow::Array& array, int64_t row) {
  storage::EntityUuid out{};
  std::copy_n(static_cast<const arrow::FixedSizeBinaryArray&>(array).GetValue(row), 16,
              out.begin());
  return out;
}

// Indexes the edge rows by edge id. The columns are read by position: the edge, source and
// destination uuids at 0 to 2 and the id at 3. The type name is looked up by column name and may
// be absent.
Result<EdgeRecordMap> edge_records(const VarLenConfig& config, const BatchVector& batches) {
  EdgeRecordMap records;
  for (const auto& batch : batches) {
    if (batch->num_columns() <= 3 || batch->column(3)->type_id() != arrow::Type::UINT64) {
      return fail(exec_error("expected UInt64 column at index 3"));
    }
    for (int c : {0, 1, 2}) {
      if (!fixed16(*batch->column(c))) {
        return fail(exec_error("expected FixedSizeBinary(16) edge column at index " +
                               std::to_string(c)));
      }
    }
    const arrow::StringArray* names = nullptr;
    if (const auto column = batch->GetColumnByName("rel_type_name"); column != nullptr) {
      if (column->type_id() != arrow::Type::STRING) {
        return fail(exec_error("expected Utf8 column rel_type_name"));
      }
      names = static_cast<const arrow::StringArray*>(column.get());
    }
    const auto& ids = static_cast<const arrow::UInt64Array&>(*batch->column(3));
    const bool any = config.rel_type_name == storage::kAnyRelation;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      std::optional<std::string> type;
      if (names != nullptr) {
        // A null name is read as an empty one, so under kAnyRelation the record gets an empty type
        // and not a null one.
        const std::string_view name = names->IsNull(row) ? std::string_view() : names->GetView(row);
        if (!any && name != config.rel_type_name) continue;
        // The type comes from the row where there is a name column, otherwise from the config.
        // With neither a column nor a named type it stays unset and ends up as null in the output.
        type = std::string(name);
      } else if (!any) {
        type = config.rel_type_name;
      }
      // The first row for an id wins; later duplicates and rows without an id are passed over.
      if (ids.IsNull(row) || records.contains(ids.Value(row))) continue;
      records.emplace(ids.Value(row),
                      EdgeRecord{std::move(type), uuid_of(*batch->column(0), row),
                                 uuid_of(*batch->column(1), row), uuid_of(*batch->column(2), row)});
    }
  }
  return records;
}

Result<ArrayPtr> fixed_array(const std::vector<storage::EntityUuid>& values) {
  arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(16));
  for (const auto& v : values) {
    if (auto st = builder.Append(v.data()); !st.ok()) return fail(execution_error(st));
  }
  ArrayPtr out;
  if (auto st = builder.Finish(&out); !st.ok()) return fail(execution_error(st));
  return out;
}

}  // namespace

// The walk starts at min_hops and deepens from there, so shorter paths are walked through but not
// emitted.
PathWalker::PathWalker(const VarLenConfig& config, std::shared_ptr<const arrow::UInt64Array> sources,
                       AdjacencyLists adjacency)
    : direction_(config.direction), max_hops_(config.max_hops), sources_(std::move(sources)),
      adjacency_(std::move(adjacency)), depth_(config.min_hops),
      // A range whose upper bound lies below its lower one holds no hop count.
      done_(config.max_hops && *config.max_hops < config.min_hops) {}

// The set is filled only while the path is longer than kLinearTrail, so an empty set means that
// edges_ is short enough to scan.
bool PathWalker::took(uint64_t edge) const {
  if (!taken_.empty()) return taken_.contains(edge);
  return std::find(edges_.begin(), edges_.end(), edge) != edges_.end();
}

void PathWalker::push(uint64_t edge, uint64_t node) {
  edges_.push_back(edge);
  // Long paths keep their relationships in a set as well, so the trail check stays constant.
  if (edges_.size() == kLinearTrail + 1) taken_.insert(edges_.begin(), edges_.end());
  // On crossing the threshold the whole path has just been inserted; beyond it, one relationship
  // at a time keeps the set equal to edges_.
  if (edges_.size() > kLinearTrail + 1) taken_.insert(edge);
  frames_.push_back(Frame{node, 0});
}

// Undoes one `push`. For the source's frame there is no relationship to remove, as none led to it.
void PathWalker::pop() {
  frames_.pop_back();
  if (edges_.empty()) return;
  if (edges_.size() > kLinearTrail) {
    taken_.erase(edges_.back());
    // Back at kLinearTrail relationships the set must be empty, or `took` would go on consulting
    // it while later pushes leave it unfilled.
    if (edges_.size() == kLinearTrail + 1) taken_.clear();
  }
  edges_.pop_back();
}

// Appends paths to `out` until it holds `limit`, and returns whether it holds any; the caller
// clears it between calls. The search repeats with a growing depth and emits only paths of exactly
// that length. For a→b→c, one direction, source a and bounds 1..*, depth 1 gives one path, depth 2
// gives one, and depth 3 finds none, which ends the walk.
Result<bool> PathWalker::next_paths(size_t limit, std::vector<PathRecord>& out) {
  const int64_t rows = sources_->length();
  const bool both = direction_ == kDirBoth;
  while (!done_) {
    KW_TRY(cancellation_point());
    if (frames_.empty()) {
      // All sources are finished at this depth: either stop or start again from the first row, one
      // hop deeper. Stopping at UINT16_MAX keeps the length within 16 bits.
      if (row_ == rows) {
        // A depth no path reaches ends the walk: no longer path can exist.
        if (!found_ || (max_hops_ && depth_ >= *max_hops_) ||
            depth_ == UINT16_MAX) {
          done_ = true;
          break;
        }
        ++depth_;
        row_ = 0;
        found_ = false;
        continue;
      }
      const int64_t row = row_++;
      // A null source has no paths, not even one of zero hops.
      if (sources_->IsNull(row)) continue;
      frames_.push_back(Frame{sources_->Value(row), 0});
      // Remembered for the records, because row_ already points at the next source.
      current_row_ = static_cast<uint64_t>(row);
    }
    Frame& top = frames_.back();
    // At depth 0 this holds for the source itself, which is emitted with no relationships.
    if (edges_.size() == depth_) {
      found_ = true;
      out.push_back(PathRecord{current_row_, top.node, edges_});
      // Popping before the limit check leaves the stacks ready for the next call, which continues
      // with the following entry of the node before.
      pop();
      if (out.size() >= limit) return true;
      continue;
    }
    const auto list = adjacency_.list_of(top.node);
    bool pushed = false;
    while (top.next < list.size()) {
      const size_t at = top.next++;
      const auto [edge, neighbour] = list[at];
      if (took(edge)) continue;
      // A self-loop sits in its node's list twice when both directions are walked.
      if (both && neighbour == top.node &&
          std::any_of(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(at),
                      [edge](const AdjacencyEntry& e) { return e.first == edge; })) {
        // `took` does not cover this case: once the first entry has been backtracked, the second
        // would yield the same path again.
        continue;
      }
      // May reallocate frames_ and leave `top` dangling, hence the break before `top` is used
      // again.
      push(edge, neighbour);
      pushed = true;
      break;
    }
    // The list is used up, so the walk returns to the previous frame, whose `next` is already past
    // this branch.
    if (!pushed) pop();
  }
  return !out.empty();
}

// Gives a row of the node table per path, in path order. A destination missing from the table is
// an error, since leaving it out would shift later rows against the other columns.
Result<std::vector<uint32_t>> map_destination_rows(
    const std::vector<PathRecord>& paths, const std::unordered_map<uint64_t, uint32_t>& rows) {
  std::vector<uint32_t> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    const auto it = rows.find(path.destination);
    if (it == rows.end()) {
      return fail(exec_error("VarLenExpand reached unknown destination node_id " +
                             std::to_string(path.destination)));
    }
    out.push_back(it->second);
  }
  return out;
}

// Flattens the relationships of all paths into one struct array and cuts it into lists by offsets.
// A relationship on several paths is repeated, because each list needs its own entries.
Result<ArrayPtr> build_edge_list_column(const VarLenConfig& config,
                                        const std::vector<PathRecord>& paths,
                                        const EdgeRecordMap& records) {
  if (config.schema->num_fields() == 0) {
    return fail(exec_error("output schema has no edge-list column"));
  }
  // The edge list is the last output column; `var_len_batch` appends it last to match.
  const auto field = config.schema->field(config.schema->num_fields() - 1);
  if (field->type()->id() != arrow::Type::LIST) {
    return fail(exec_error("edge-list field must be a List"));
  }
  const auto item = static_cast<const arrow::ListType&>(*field->type()).value_field();
  if (item->type()->id() != arrow::Type::STRUCT) {
    return fail(exec_error("edge-list item must be a Struct"));
  }
  const auto struct_fields = item->type()->fields();
  arrow::FieldVector prop_fields;
  // The first four struct fields are the three uuids and the type, built here; those from index 4
  // on are properties, read from storage.
  for (size_t i = 4; i < struct_fields.size(); ++i) prop_fields.push_back(struct_fields[i]);

  std::vector<storage::EntityUuid> edge_uuids, src_uuids, dst_uuids;
  arrow::StringBuilder types;
  // Paths of 2, 0 and 1 relationships give offsets 0, 2, 2, 3, so a path without hops gets an
  // empty list and not a null.
  std::vector<int32_t> offsets = {0};
  for (const auto& path : paths) {
    for (const uint64_t edge : path.edges) {
      const auto it = records.find(edge);
      if (it == records.end()) {
        return fail(exec_error("VarLenExpand: no record for edge_id " + std::to_string(edge)));
      }
      edge_uuids.push_back(it->second.edge_uuid);
      src_uuids.push_back(it->second.src_uuid);
      dst_uuids.push_back(it->second.dst_uuid);
      const auto st = it->second.rel_type ? types.Append(*it->second.rel_type) : types.AppendNull();
      if (!st.ok()) return fail(execution_error(st));
    }
    offsets.push_back(static_cast<int32_t>(edge_uuids.size()));
  }
  std::vector<ArrayPtr> children;
  KW_ASSIGN_OR_RETURN(auto e, fixed_array(edge_uuids));
  KW_ASSIGN_OR_RETURN(auto s, fixed_array(src_uuids));
  KW_ASSIGN_OR_RETURN(auto d, fixed_array(dst_uuids));
  ArrayPtr t;
  if (auto st = types.Finish(&t); !st.ok()) return fail(execution_error(st));
  // Must follow the order of the struct's first four fields, as Arrow pairs children with fields
  // by position.
  children = {e, s, d, t};
  // The uuids are passed with their repeats, so that the property columns line up with the other
  // children row by row.
  KW_ASSIGN_OR_RETURN(auto props,
                      read_edge_property_columns(config.rel_type_name, config.dir, prop_fields,
                                                 edge_uuids));
  children.insert(children.end(), props.begin(), props.end());
  auto structs = arrow::StructArray::Make(children, struct_fields);
  if (!structs.ok()) return fail(execution_error(structs.status()));
  arrow::Int32Builder offset_builder;
  if (auto st = offset_builder.AppendValues(offsets); !st.ok()) return fail(execution_error(st));
  ArrayPtr offset_array;
  if (auto st = offset_builder.Finish(&offset_array); !st.ok()) return fail(execution_error(st));
  auto list = arrow::ListArray::FromArrays(field->type(), *offset_array, **structs);
  if (!list.ok()) return fail(execution_error(list.status()));
  return ArrayPtr(*list);
}

// For an input without batches the walker stays null, which `execute` takes as no paths. Batches
// without rows still get a walker, which finds nothing.
Result<VarLenWalk> open_var_len(const VarLenConfig& config, const BatchVector& input) {
  VarLenWalk walk;
  if (input.empty()) return walk;
  // One joined batch lets a path name its source by a single row number.
  KW_ASSIGN_OR_RETURN(walk.batch, concat_or_empty(input[0]->schema(), input));
  const auto& batch = walk.batch;
  // Checked before the column is fetched, because Arrow's positional access does not reject an
  // index out of range for us.
  if (config.source_column >= static_cast<size_t>(batch->num_columns())) {
    return fail(exec_error("VarLenExpand source column index " +
                           std::to_string(config.source_column) + " out of range (" +
                           std::to_string(batch->num_columns()) + " input columns)"));
  }
  const auto& source = batch->column(static_cast<int>(config.source_column));
  if (source->type_id() != arrow::Type::UINT64) {
    return fail(exec_error("expected UInt64 column at index " +
                           std::to_string(config.source_column)));
  }
  KW_ASSIGN_OR_RETURN(auto adjacency,
                      open_adjacency(*config.adjacency, config.rel_type_name, config.direction));
  // The walker shares ownership of the source array, while walk.batch stays behind for repeating
  // the input's columns.
  walk.walker = std::make_unique<PathWalker>(
      config, std::static_pointer_cast<arrow::UInt64Array>(source), std::move(adjacency));
  return walk;
}

// Builds the output in schema order: input columns, destination columns, edge list. All of them
// have one row per path, in path order.
Result<BatchPtr> var_len_batch(const VarLenConfig& config, const arrow::RecordBatch& batch,
                               const std::vector<PathRecord>& paths) {
  std::vector<uint32_t> source_rows;
  source_rows.reserve(paths.size());
  for (const auto& p : paths) {
    KW_ASSIGN_OR_RETURN(auto row, row_index_u32(p.row));
    source_rows.push_back(row);
  }
  KW_ASSIGN_OR_RETURN(auto source_take, u32_array(source_rows));
  KW_ASSIGN_OR_RETURN(auto columns, take_columns(batch, source_take));
  // Null means that the whole node table row is wanted; an empty list means that no destination
  // column is.
  const auto* names = config.node_columns ? &*config.node_columns : nullptr;
  // The node table is left alone when nothing beyond node_id is asked for, which saves a storage
  // read per batch.
  const bool read_nodes =
      names == nullptr || std::any_of(names->begin(), names->end(),
                                      [](const std::string& n) { return n != "node_id"; });
  if (read_nodes) {
    auto node_keys = std::make_shared<storage::KeySet>();
    // A destination shared by several paths is looked up once, as the keys form a set.
    for (const auto& p : paths) node_keys->insert(p.destination);
    auto node_batches = storage::read_nodes_by_ids(config.dir, node_keys);
    if (!node_batches) return fail(node_batches.error());
    if (node_batches->empty()) return concat_or_empty(config.schema, {});
    KW_ASSIGN_OR_RETURN(auto nodes, concat_or_empty((*node_batches)[0]->schema(), *node_batches));
    if (nodes->num_columns() <= 1 || nodes->column(1)->type_id() != arrow::Type::UINT64) {
      return fail(exec_error("expected UInt64 column at index 1"));
    }
    const auto& node_ids = static_cast<const arrow::UInt64Array&>(*nodes->column(1));
    std::unordered_map<uint64_t, uint32_t> node_rows;
    for (int64_t i = 0; i < node_ids.length(); ++i) {
      if (node_ids.IsNull(i)) continue;
      KW_ASSIGN_OR_RETURN(auto row, row_index_u32(static_cast<uint64_t>(i)));
      node_rows[node_ids.Value(i)] = row;
    }
    // Repeats the rows that were read once: destinations 7, 9, 7 with 7 in row 0 and 9 in row 1
    // give the indexes 0, 1, 0.
    KW_ASSIGN_OR_RETURN(auto node_idx, map_destination_rows(paths, node_rows));
    KW_ASSIGN_OR_RETURN(auto node_take, u32_array(node_idx));
    if (names == nullptr) {
      KW_ASSIGN_OR_RETURN(auto node_columns, take_columns(*nodes, node_take));
      columns.insert(columns.end(), node_columns.begin(), node_columns.end());
    } else {
      // Columns are picked by name but appended in the order of `names`, which follows the output
      // schema.
      for (const auto& name : *names) {
        const auto column = nodes->GetColumnByName(name);
        if (column == nullptr) return fail(exec_error("VarLenExpand: no node column " + name));
        KW_ASSIGN_OR_RETURN(auto taken, as_execution(rel::take(column, node_take)));
        columns.push_back(std::move(taken));
      }
    }
  } else if (!names->empty()) {
    // Only the destination's id is asked for: the paths hold it.
    arrow::UInt64Builder ids;
    auto st = ids.Reserve(static_cast<int64_t>(paths.size()));
    for (const auto& p : paths) ids.UnsafeAppend(p.destination);
    ArrayPtr out;
    if (st.ok()) st = ids.Finish(&out);
    if (!st.ok()) return fail(execution_error(st));
    columns.push_back(std::move(out));
  }
  if (config.rels) {
    auto edge_keys = std::make_shared<storage::KeySet>();
    // A relationship shared by several paths is requested once and repeated later, when the lists
    // are built.
    for (const auto& p : paths) edge_keys->insert(p.edges.begin(), p.edges.end());
    auto edge_batches = storage::read_edges_by_ids(config.dir, config.rel_type_name,
                                                   config.mode != 0, edge_keys);
    if (!edge_batches) return fail(edge_batches.error());
    KW_ASSIGN_OR_RETURN(auto records, edge_records(config, *edge_batches));
    KW_ASSIGN_OR_RETURN(auto rels, build_edge_list_column(config, paths, records));
    columns.push_back(std::move(rels));
  }
  return make_batch(config.schema, static_cast<int64_t>(paths.size()), std::move(columns));
}

// config_ must be declared ahead of props_, which reads the schema from the member because the
// parameter has been moved from.
VarLenExpandExec::VarLenExpandExec(rel::ExecPlanPtr input, VarLenConfig config)
    : input_(std::move(input)), config_(std::move(config)),
      props_(single_partition_properties(config_.schema)) {}

// Translates the logical node into a VarLenConfig, resolving variables to column positions and
// names once, so that execution no longer needs the node.
std::shared_ptr<const VarLenExpandExec> VarLenExpandExec::from_node(
    const plan::VarLenExpandNode& node, rel::ExecPlanPtr input, AdjacencyProviderPtr adjacency) {
  VarLenConfig config;
  config.rel_type_name = node.rel_type_name;
  config.dir = node.dir;
  config.mode = static_cast<uint8_t>(node.mode);
  config.direction = direction_byte(node.direction);
  config.schema = node.schema()->to_arrow();
  config.adjacency = std::move(adjacency);
  // A source column that is not found falls to position 0; `open_var_len` still checks the type of
  // whatever column stands there.
  config.source_column =
      node.input.schema()->index_of(var_qualifier(node.src_var.value), "node_id").value_or(0);
  config.min_hops = node.min_hops;
  config.max_hops = node.max_hops;
  config.rels = node.emits_rels;
  std::vector<std::string> names;
  const auto& out = *node.schema();
  const auto dst_alias = var_qualifier(node.dst_var.value);
  // The expansion's output begins with the input's columns, so the search starts after them; an
  // input column with the destination's qualifier is not picked up.
  for (size_t i = node.input.schema()->size(); i < out.size(); ++i) {
    if (out.at(i).qualifier == dst_alias) names.push_back(out.field_name(i));
  }
  // Only the destination columns the node produces are read when it narrows the node table.
  if (!node.emits_rels ||
      names.size() != static_cast<size_t>(storage::topology_node_schema()->num_fields())) {
    config.node_columns = std::move(names);
  }
  return std::make_shared<VarLenExpandExec>(std::move(input), std::move(config));
}

rel::RelResult<rel::ExecPlanPtr> VarLenExpandExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("VarLenExpandExec needs one child"));
  }
  // The copy can keep its properties as they are, since they were built from the output schema
  // alone and not from the child.
  auto copy = std::make_shared<VarLenExpandExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

// Nothing is read here: the work starts with the first pull on the returned stream. Errors from
// the walk and from storage are converted to engine errors on the way out.
rel::RelResult<rel::StreamPtr> VarLenExpandExec::execute(size_t partition,
                                                         rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  // Paths come out a batch at a time as the consumer pulls, so a LIMIT above ends the walk and a
  // huge result never sits in memory whole.
  struct State {
    bool opened = false;
    bool emitted = false;
    VarLenWalk walk;
    std::vector<PathRecord> paths;
    rel::MemoryReservation held;  // the input rows, kept while the walk runs
  };
  // Shared because the walk holds a unique_ptr, which would make a closure that owned it directly
  // impossible to copy.
  auto state = std::make_shared<State>();
  auto next = [input = input_, config = config_, context,
               state]() -> rel::RelResult<BatchPtr> {
    if (!state->opened) {
      state->opened = true;
      state->held = context->reserve_memory();
      auto batches = collect_input_batches(input, context, state->held);
      if (!batches) return rel::rel_fail(batches.error());
      auto walk = open_var_len(config, *batches);
      if (!walk) return rel::rel_fail(engine_error(std::move(walk).error()));
      state->walk = std::move(*walk);
    }
    auto& walk = state->walk;
    // At least one path per pull, even if the batch size is 0. The limit counts paths, not
    // relationships, so long paths make larger batches.
    const size_t limit = std::max<size_t>(1, context->batch_size());
    state->paths.clear();
    // Null when the input had no batches; `paths` then stays empty and the branch below finishes
    // the stream.
    if (walk.walker != nullptr) {
      if (auto walked = walk.walker->next_paths(limit, state->paths); !walked) {
        return rel::rel_fail(engine_error(std::move(walked).error()));
      }
    }
    // An expansion without any path yields one empty batch that carries the schema, then a null
    // batch as the end of the stream. After a batch with rows the null follows directly.
    if (state->paths.empty()) {
      if (state->emitted) return BatchPtr();
      state->emitted = true;
      auto empty = concat_or_empty(config.schema, {});
      if (!empty) return rel::rel_fail(engine_error(std::move(empty).error()));
      return std::move(*empty);
    }
    state->emitted = true;
    auto out = var_len_batch(config, *walk.batch, state->paths);
    if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
    return std::move(*out);
  };
  return rel::StreamPtr(std::make_unique<rel::FnStream>(config_.schema, std::move(next)));
}

// Shows the cache status at the time of the call, so the same plan may print differently before
// and after its adjacency is loaded.
std::string VarLenExpandExec::explain_line(rel::DisplayFormat) const {
  return "VarLenExpandExec: rel=" + config_.rel_type_name + ", hops=" +
         std::to_string(config_.min_hops) + ".." +
         (config_.max_hops ? std::to_string(*config_.max_hops) : std::string("*")) +
         ", adjacency=" +
         std::string(cache_status_word(
             config_.adjacency->cache_status(config_.rel_type_name, config_.direction)));
}

std::string VarLenExpandExec::debug_text() const {
  return "VarLenExpandExec { rel: " + config_.rel_type_name + ", hops: " +
         std::to_string(config_.min_hops) + ".." +
         (config_.max_hops ? "Some(" + std::to_string(*config_.max_hops) + ")"
                           : std::string("None")) +
         ", dir: " + std::string(direction_debug(config_.direction)) + " }";
}

}  // namespace kw::exec
