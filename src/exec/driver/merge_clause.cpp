// MERGE: binds each working row to the pattern as the graph holds it, creating the pattern once
// per distinct key where nothing matches, then runs the ON CREATE and ON MATCH actions.

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contract/type_name.h"
#include "exec/create_kernels.h"
#include "exec/driver/clause_reads.h"
#include "exec/driver/merge_key_changes.h"
#include "exec/driver/pending_reads.h"
#include "exec/driver/relationship_types.h"
#include "exec/driver/run_rows.h"
#include "exec/driver/write_rows.h"
#include "exec/driver/write_runs.h"
#include "rel/expr/lower_expr.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "rel/values/value_text.h"
#include "relational/logical_plan.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

// The creations of a MERGE, recorded by the MERGE as its own event rather than as CREATE's.
Status create_for_merge(const WriteContext& context, const ir::CreatePattern& pattern,
                        WorkingRows& rows, WriteState& state) {
  state.merge_creating = true;
  auto done = execute_create_clause(context, pattern, rows, state);
  state.merge_creating = false;
  return done;
}

// The property names a pattern entity requires, in name order, without repeats.
template <typename Spec>
std::vector<std::string> property_names(const Spec& spec) {
  std::vector<std::string> names;
  for (const auto& [name, value] : spec.properties) names.push_back(name);
  for (const auto& [name, expr] : spec.computed_properties) names.push_back(name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// The stored nodes a MERGE node pattern may bind: a scan of its first label with the property
// columns the pattern names.
Result<WorkingRows> scan_merge_candidates(const WriteContext& context,
                                          const plan::ResolvedNodeSpec& spec) {
  ir::GraphOp::NodeScan scan{spec.var, std::nullopt};
  if (!spec.label_ids.empty()) scan.ty = ir::TypeId{spec.label_ids.front()};
  const ir::GraphOp op = scan;
  // A matched node is read whole: every property the scan gives, besides those the pattern names.
  auto names = property_names(spec);
  for (const auto& [var, shape] : rel::collect_node_shapes(*context.lowerer, std::span(&op, 1))) {
    names.insert(names.end(), shape.begin(), shape.end());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  context.lowerer->set_node_shape(spec.var, names);
  rel::VarNames local;
  auto lowered = rel::lower_ops(*context.lowerer, std::span(&op, 1), context.plan->exprs, local);
  if (!lowered) return fail(lowered.error().to_kw_error());
  KW_ASSIGN_OR_RETURN(auto result, execute_logical(*context.session, *lowered));
  WorkingRows rows{lowered->schema(), {}};
  for (auto& batch : result.batches) {
    rows.batches.push_back(
        arrow::RecordBatch::Make(rows.schema->to_arrow(), batch->num_rows(), batch->columns()));
  }
  KW_ASSIGN_OR_RETURN(auto single, single_batch(rows));
  rows.batches = {single};
  return rows;
}

Result<WorkingRows> scan_pending_candidates(const WriteContext& context,
                                            const plan::ResolvedNodeSpec& spec, WriteState& state) {
  KW_ASSIGN_OR_RETURN(const auto reads, PendingReads::open(context, state));
  return scan_merge_candidates(reads->context(), spec);
}

// The candidates followed by the nodes a MERGE has just created, taken from the created rows
// as a new scan would give them; none when the scan lacked one of the pattern's properties (a
// new scan would add its column) or a candidate column has no like column there.
Result<std::optional<WorkingRows>> append_created_candidates(const WorkingRows& candidates,
                                                             const WorkingRows& created,
                                                             const plan::ResolvedNodeSpec& spec,
                                                             const std::vector<std::string>& names,
                                                             int64_t timestamp) {
  using Out = std::optional<WorkingRows>;
  const auto q = qualifier_of(spec.var);
  for (const auto& name : names) {
    if (!candidates.schema->index_of(q, name)) return Out{};
  }
  KW_ASSIGN_OR_RETURN(auto found, single_batch(candidates));
  KW_ASSIGN_OR_RETURN(auto made, single_batch(created));
  arrow::ArrayVector columns;
  const auto& fields = candidates.schema->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = *fields[i].field;
    std::shared_ptr<arrow::Array> tail;
    if (field.name() == "created_at" || field.name() == "updated_at") {
      if (field.type()->id() != arrow::Type::TIMESTAMP) return Out{};
      auto stamps = arrow::MakeArrayFromScalar(
          arrow::TimestampScalar(timestamp, field.type()), made->num_rows());
      if (!stamps.ok()) return fail(KwError::execution(stamps.status().ToString()));
      tail = *stamps;
    } else {
      const auto index = created.schema->index_of(fields[i].qualifier, field.name());
      if (!index) return Out{};
      tail = made->column(static_cast<int>(*index));
    }
    if (!tail->type()->Equals(*field.type())) return Out{};
    auto joined = arrow::Concatenate({found->column(static_cast<int>(i)), tail});
    if (!joined.ok()) return fail(KwError::execution(joined.status().ToString()));
    columns.push_back(*joined);
  }
  const int64_t rows = found->num_rows() + made->num_rows();
  return Out{WorkingRows{candidates.schema, {arrow::RecordBatch::Make(
                                                 candidates.schema->to_arrow(), rows, columns)}}};
}

// Per candidate row: its property key, or none when it lacks one of the pattern's labels.
Result<std::vector<std::optional<std::string>>> candidate_keys(
    const WorkingRows& candidates, const plan::ResolvedNodeSpec& spec,
    const std::vector<std::string>& names) {
  const auto q = qualifier_of(spec.var);
  const auto& batch = *candidates.batches.front();
  std::vector<std::optional<std::string>> keys(static_cast<size_t>(batch.num_rows()));
  const auto type_ids = candidates.schema->index_of(q, "type_ids");
  for (int64_t row = 0; row < batch.num_rows(); ++row) {
    if (type_ids && spec.label_ids.size() > 1) {
      const auto& lists = static_cast<const arrow::ListArray&>(*batch.column(int(*type_ids)));
      const auto& values = static_cast<const arrow::UInt32Array&>(*lists.values());
      bool all = true;
      for (const auto label : spec.label_ids) {
        bool found = false;
        for (int64_t i = lists.value_offset(row); i < lists.value_offset(row + 1); ++i) {
          found = found || values.Value(i) == label;
        }
        all = all && found;
      }
      if (!all) continue;
    }
    std::string key;
    for (const auto& name : names) {
      std::shared_ptr<arrow::Scalar> cell;
      if (const auto index = candidates.schema->index_of(q, name)) {
        auto got = batch.column(static_cast<int>(*index))->GetScalar(row);
        if (!got.ok()) return fail(KwError::execution(got.status().ToString()));
        cell = *got;
      }
      key += key_part(cell);
    }
    keys[static_cast<size_t>(row)] = std::move(key);
  }
  return keys;
}

// Per working row: the key of the values an entity of the pattern requires; a null value can
// match nothing and is refused.
Result<std::vector<std::string>> wanted_keys(const ComputedPropertyColumns& computed,
                                             ir::VarId var, const plan::LiteralProperties& props,
                                             const std::vector<std::string>& names,
                                             int64_t row_count) {
  std::map<std::string, std::shared_ptr<arrow::Scalar>> literal;
  for (const auto& [name, value] : props) literal[name] = rel::ir_literal_to_arrow(value);
  std::map<std::string, std::shared_ptr<arrow::Array>> columns;
  if (const auto it = computed.find(var.value); it != computed.end()) {
    for (const auto& [name, array] : it->second) columns[name] = array;
  }
  std::vector<std::string> keys;
  for (int64_t row = 0; row < row_count; ++row) {
    std::string key;
    for (const auto& name : names) {
      std::shared_ptr<arrow::Scalar> cell;
      if (const auto c = columns.find(name); c != columns.end()) {
        auto got = c->second->GetScalar(row);
        if (!got.ok()) return fail(KwError::execution(got.status().ToString()));
        cell = *got;
      } else if (const auto l = literal.find(name); l != literal.end()) {
        cell = l->second;
      }
      if (!cell || !cell->is_valid) {
        return fail(KwError::execution("MERGE property `" + name + "` cannot be null"));
      }
      key += key_part(cell);
    }
    keys.push_back(std::move(key));
  }
  return keys;
}

Result<std::vector<std::string>> required_keys(const CreatePattern& pattern,
                                               const plan::ResolvedNodeSpec& spec,
                                               const std::vector<std::string>& names,
                                               const arrow::RecordBatch& batch) {
  KW_ASSIGN_OR_RETURN(auto computed, evaluate_computed_properties(pattern, batch));
  return wanted_keys(computed, spec.var, spec.properties, names, batch.num_rows());
}

Result<WorkingRows> select_rows(const WorkingRows& rows, const std::vector<bool>& mask,
                                bool wanted) {
  std::vector<int64_t> picked;
  for (size_t row = 0; row < mask.size(); ++row) {
    if (mask[row] == wanted) picked.push_back(static_cast<int64_t>(row));
  }
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  arrow::ArrayVector columns;
  for (const auto& column : batch->columns()) {
    KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, picked));
    columns.push_back(std::move(taken));
  }
  return WorkingRows{rows.schema, {arrow::RecordBatch::Make(batch->schema(),
                                                            static_cast<int64_t>(picked.size()),
                                                            std::move(columns))}};
}

// One column of `first` followed by `second`: a part without the column, or with only nulls of
// no type, reads null; parts whose values differ in kind (a property that holds mixed kinds in
// the graph, written with one kind by the MERGE) join as one column of heterogeneous values.
Result<std::shared_ptr<arrow::Array>> join_column(const std::shared_ptr<arrow::Array>& first,
                                                  const std::shared_ptr<arrow::Array>& second,
                                                  int64_t first_rows, int64_t second_rows,
                                                  const std::string& name) {
  // A part without rows holds no value whose kind would count.
  const auto is_void = [](const std::shared_ptr<arrow::Array>& a) {
    return a == nullptr || a->type_id() == arrow::Type::NA || a->length() == 0;
  };
  std::shared_ptr<arrow::DataType> type;
  if (!is_void(first)) type = first->type();
  if (!is_void(second) && (type == nullptr || second->type()->Equals(*type))) {
    type = second->type();
  } else if (!is_void(second)) {
    // Values that differ only in what some lack (a property the actions gave one part's
    // entities, inside a value that holds them) stay values of one type.
    if (auto column = concatenate_conformed({first, second})) return column;
    std::vector<rel::ScalarPtr> values;
    uint32_t depth = 0;
    for (const auto* part : {&first, &second}) {
      for (int64_t row = 0; row < (*part)->length(); ++row) {
        auto cell = (*part)->GetScalar(row);
        if (!cell.ok()) return fail(KwError::execution(cell.status().message()));
        auto value = rel::normalize_het_scalar(*cell);
        const auto needed = rel::value_depth(value);
        if (!needed) {
          return fail(KwError::execution("MERGE property `" + name + "` holds " +
                                         type_name(*value->type) + " values beside " +
                                         "values of other kinds"));
        }
        depth = std::max(depth, *needed);
        values.push_back(std::move(value));
      }
    }
    auto joined = rel::values_to_arrow_array(values, depth);
    if (!joined) {
      return fail(KwError::execution("MERGE property `" + name +
                                     "` holds values that cannot be read together"));
    }
    return *joined;
  }
  if (type == nullptr) type = arrow::null();
  const auto filled = [&](const std::shared_ptr<arrow::Array>& part,
                          int64_t rows) -> Result<std::shared_ptr<arrow::Array>> {
    if (!is_void(part)) return part;
    auto nulls = arrow::MakeArrayOfNull(type, rows);
    if (!nulls.ok()) return fail(KwError::execution(nulls.status().message()));
    return *nulls;
  };
  KW_ASSIGN_OR_RETURN(auto left, filled(first, first_rows));
  KW_ASSIGN_OR_RETURN(auto right, filled(second, second_rows));
  auto both = arrow::Concatenate({left, right});
  if (!both.ok()) return fail(KwError::execution(both.status().message()));
  return *both;
}

// The rows of both parts under one schema: a column only one part has is null in the other.
Result<WorkingRows> rejoin_rows(const WorkingRows& first, const WorkingRows& second) {
  auto fields = first.schema->fields();
  for (const auto& field : second.schema->fields()) {
    if (!first.schema->index_of(field.qualifier, field.field->name())) fields.push_back(field);
  }
  KW_ASSIGN_OR_RETURN(auto left, single_batch(first));
  KW_ASSIGN_OR_RETURN(auto right, single_batch(second));
  const auto column_of = [](const WorkingRows& part, const arrow::RecordBatch& batch,
                            const rl::QualifiedField& field) -> std::shared_ptr<arrow::Array> {
    const auto index = part.schema->index_of(field.qualifier, field.field->name());
    return index ? batch.column(static_cast<int>(*index)) : nullptr;
  };
  arrow::ArrayVector joined;
  for (auto& field : fields) {
    KW_ASSIGN_OR_RETURN(auto column,
                        join_column(column_of(first, *left, field), column_of(second, *right, field),
                                    left->num_rows(), right->num_rows(), field.field->name()));
    field.field = field.field->WithType(column->type())->WithNullable(true);
    joined.push_back(std::move(column));
  }
  auto schema = rl::PlanSchema::make(fields);
  if (!schema) return fail(plan_error(schema.error()));
  const int64_t length = left->num_rows() + right->num_rows();
  WorkingRows out{*schema, {}};
  out.batches = {arrow::RecordBatch::Make(out.schema->to_arrow(), length, std::move(joined))};
  return out;
}

// A created relationship, as a read traversing it would meet it: its type and the ends it may be
// left from, where `reachable` is false for a node the MERGE creates (only created relationships
// or a scan lead to one).
struct CreatedEdge {
  uint32_t type = 0;
  bool from_reachable = true;
  bool to_reachable = true;
  bool either_way = true;
};

// Whether a graph read of the actions may meet an entity another row of the MERGE creates: a scan
// that starts anywhere may meet a new node, and an expansion over a created relationship's type
// may cross it from an end that was in the graph before. Anything else unknown counts as meeting.
bool read_may_meet_created(const ir::GraphPlan& plan, std::set<uint32_t>& bound,
                           const std::vector<CreatedEdge>& edges, bool creates_nodes) {
  for (const auto& op : plan.ops) {
    if (const auto* scan = op.get_if<ir::GraphOp::NodeScan>()) {
      if (!bound.contains(scan->var.value) && creates_nodes) return true;
      bound.insert(scan->var.value);
    } else if (const auto* expand = op.get_if<ir::GraphOp::Expand>()) {
      for (const auto& edge : edges) {
        if (expand->rel_ty && expand->rel_ty->value != edge.type) continue;
        if (expand->dir == ir::Direction::kUndirected) return true;
        const bool out = expand->dir == ir::Direction::kOut;
        if (edge.either_way && (edge.from_reachable || edge.to_reachable)) return true;
        if (out ? edge.from_reachable : edge.to_reachable) return true;
      }
      bound.insert(expand->edge.value);
      bound.insert(expand->dst.value);
    } else if (const auto* p = op.get_if<ir::GraphOp::PatternComprehension>()) {
      auto inner = bound;
      if (read_may_meet_created(*p->child, inner, edges, creates_nodes)) return true;
    } else if (const auto* l = op.get_if<ir::GraphOp::ListElementPatternComprehension>()) {
      auto inner = bound;
      inner.insert(l->loop_var.value);
      if (read_may_meet_created(*l->child, inner, edges, creates_nodes)) return true;
    } else if (const auto* o = op.get_if<ir::GraphOp::Optional>()) {
      if (read_may_meet_created(*o->child, bound, edges, creates_nodes)) return true;
    } else if (const auto* e = op.get_if<ir::GraphOp::Exists>()) {
      auto inner = bound;
      if (read_may_meet_created(*e->child, inner, edges, creates_nodes)) return true;
    } else if (const auto* u = op.get_if<ir::GraphOp::Unwind>()) {
      // An unwound node is looked up by a scan of its own variable.
      (void)u;
    } else if (!(op.get_if<ir::GraphOp::RelationshipUnique>() || op.get_if<ir::GraphOp::Filter>() ||
                 op.get_if<ir::GraphOp::Project>() || op.get_if<ir::GraphOp::Aggregate>() ||
                 op.get_if<ir::GraphOp::Sort>() || op.get_if<ir::GraphOp::Limit>() ||
                 op.get_if<ir::GraphOp::LimitParam>() || op.get_if<ir::GraphOp::LimitExpr>() ||
                 op.get_if<ir::GraphOp::Skip>() || op.get_if<ir::GraphOp::SkipParam>() ||
                 op.get_if<ir::GraphOp::SkipExpr>() || op.get_if<ir::GraphOp::With>())) {
      return true;
    }
  }
  return false;
}

std::vector<std::pair<int64_t, int64_t>> parts_at_creations(const std::vector<int64_t>& missing,
                                                            int64_t row_count);

// A read of one step from a node the rows held before the MERGE: it meets another row's created
// relationship only where it starts at that relationship's end.
struct OneStepRead {
  ir::VarId from;
  std::optional<uint32_t> type;
  ir::Direction dir = ir::Direction::kOut;
};

std::optional<OneStepRead> one_step_read(const ir::GraphOp& read, const std::set<uint32_t>& held) {
  const auto* comprehension = read.get_if<ir::GraphOp::PatternComprehension>();
  if (comprehension == nullptr) return std::nullopt;
  std::optional<OneStepRead> step;
  std::set<uint32_t> bound = held;
  for (const auto& op : comprehension->child->ops) {
    if (const auto* scan = op.get_if<ir::GraphOp::NodeScan>()) {
      if (!bound.contains(scan->var.value)) return std::nullopt;
    } else if (const auto* expand = op.get_if<ir::GraphOp::Expand>()) {
      if (step || !held.contains(expand->src.value) || expand->min_hops != 1 ||
          expand->max_hops != std::optional<uint16_t>{1}) {
        return std::nullopt;
      }
      std::optional<uint32_t> type;
      if (expand->rel_ty) type = expand->rel_ty->value;
      step = OneStepRead{expand->src, type, expand->dir};
      bound.insert(expand->edge.value);
      bound.insert(expand->dst.value);
    } else if (!(op.get_if<ir::GraphOp::Filter>() || op.get_if<ir::GraphOp::Project>())) {
      return std::nullopt;
    }
  }
  return step;
}

// The parts the MERGE's rows go in where an action read may meet what a later row creates: a
// part ends before a creation an earlier row of it may meet, so that the rows create and act as
// separate statements would. One part where nothing of the kind can happen.
std::vector<std::pair<int64_t, int64_t>> parts_before_met_creations(
    const WriteContext& context, const ir::GraphOp::Merge& merge,
    const rel::ResolvedCreateSpecs& specs, const WorkingRows& rows,
    const std::vector<int64_t>& missing, int64_t row_count) {
  const std::vector<std::pair<int64_t, int64_t>> whole{{0, row_count}};
  if (merge.on_create.empty() && merge.on_match.empty()) return whole;
  if (missing.empty() || missing.back() == 0 || row_count < 2) return whole;
  const auto reads = graph_reads_of_clause(context, position_of_merge(context, merge));
  if (reads.empty()) return whole;
  std::set<uint32_t> bound;
  for (const auto& [var, name] : *context.bindings) bound.insert(var.value);
  std::set<uint32_t> fresh;
  bool creates_nodes = false;
  for (const auto& node : specs.first) {
    bound.insert(node.var.value);
    if (!node.is_reference) {
      fresh.insert(node.var.value);
      creates_nodes = true;
    }
  }
  // The nodes the rows bind before the MERGE, each known by its identity.
  std::set<uint32_t> held;
  for (const auto& [var, name] : *context.bindings) {
    if (!fresh.contains(var.value) && rows.schema->index_of(qualifier_of(var), "node_uuid")) {
      held.insert(var.value);
    }
  }
  std::vector<CreatedEdge> edges;
  for (const auto& edge : specs.second) {
    bound.insert(edge.var.value);
    if (!edge.rel_type_id) return parts_at_creations(missing, row_count);
    edges.push_back({*edge.rel_type_id, !fresh.contains(edge.src.value),
                     !fresh.contains(edge.dst.value), edge.direction != ir::Direction::kOut});
  }
  // Per one-step read that may meet a creation: the node it starts at, and the ends of the
  // created relationships it would start at to meet them.
  std::vector<std::pair<ir::VarId, std::set<uint32_t>>> starts;
  for (const auto& read : reads) {
    ir::GraphPlan plan;
    plan.ops.push_back(read);
    auto inner = bound;
    if (!read_may_meet_created(plan, inner, edges, creates_nodes)) continue;
    const auto step = one_step_read(read, held);
    if (!step) return parts_at_creations(missing, row_count);
    std::set<uint32_t> ends;
    for (size_t i = 0; i < edges.size(); ++i) {
      const auto& edge = edges[i];
      if (step->type && *step->type != edge.type) continue;
      const bool from = edge.either_way || step->dir != ir::Direction::kIn;
      const bool to = edge.either_way || step->dir != ir::Direction::kOut;
      if (from && edge.from_reachable) ends.insert(specs.second[i].src.value);
      if (to && edge.to_reachable) ends.insert(specs.second[i].dst.value);
    }
    for (const auto end : ends) {
      if (!held.contains(end)) return parts_at_creations(missing, row_count);
    }
    if (!ends.empty()) starts.emplace_back(step->from, std::move(ends));
  }
  if (starts.empty()) return whole;
  std::map<uint32_t, std::vector<storage::EntityUuid>> uuids;
  for (const auto& [from, ends] : starts) {
    uuids.emplace(from.value, uuids_of(rows, from));
    for (const auto end : ends) uuids.emplace(end, uuids_of(rows, ir::VarId{end}));
  }
  for (const auto& [var, list] : uuids) {
    if (static_cast<int64_t>(list.size()) != row_count) {
      return parts_at_creations(missing, row_count);
    }
  }
  // A creation ends the part when an earlier row of it starts a read at one of its ends.
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::set<std::pair<size_t, storage::EntityUuid>> met;
  const std::set<int64_t> creating(missing.begin(), missing.end());
  int64_t begin = 0;
  for (int64_t row = 0; row < row_count; ++row) {
    const auto at = static_cast<size_t>(row);
    if (row > begin && creating.contains(row)) {
      bool meets = false;
      for (size_t k = 0; k < starts.size() && !meets; ++k) {
        for (const auto end : starts[k].second) meets = meets || met.contains({k, uuids[end][at]});
      }
      if (meets) {
        parts.emplace_back(begin, row);
        begin = row;
        met.clear();
      }
    }
    for (size_t k = 0; k < starts.size(); ++k) met.insert({k, uuids[starts[k].first.value][at]});
  }
  parts.emplace_back(begin, row_count);
  return parts;
}

// The parts of the rows that each start at a creating row: within a part only its first row
// creates, so no row reads what a later one creates.
std::vector<std::pair<int64_t, int64_t>> parts_at_creations(const std::vector<int64_t>& missing,
                                                            int64_t row_count) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  int64_t begin = 0;
  for (const auto row : missing) {
    if (row <= begin) continue;
    parts.emplace_back(begin, row);
    begin = row;
  }
  parts.emplace_back(begin, row_count);
  return parts;
}

// Runs `merge_part` over each part of the rows in turn, so that a part reads what the parts before
// it created and set, and joins the parts' rows back in row order.
Status merge_in_parts(const WriteContext& context, WriteState& state, WorkingRows& rows,
                      const std::vector<std::pair<int64_t, int64_t>>& parts,
                      const std::function<Status(WorkingRows&)>& merge_part) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  // Each part binds the pattern's variables anew, as the clause does over all its rows.
  const auto bindings = *context.bindings;
  // A value the actions set in several parts counts once, as over the clause's rows at once.
  const bool counting = !state.counted_values;
  if (counting) state.counted_values.emplace();
  std::vector<WorkingRows> done_parts;
  done_parts.reserve(parts.size());
  for (const auto& [begin, end] : parts) {
    WorkingRows part{rows.schema, {batch->Slice(begin, end - begin)}};
    *context.bindings = bindings;
    auto done = merge_part(part);
    if (!done) {
      if (counting) state.counted_values.reset();
      return done;
    }
    done_parts.push_back(std::move(part));
  }
  if (counting) state.counted_values.reset();
  // Joined pairwise, neighbours first: each row is copied once a level, not once a part (a part
  // a row when the actions read the entity itself).
  while (done_parts.size() > 1) {
    std::vector<WorkingRows> next;
    next.reserve((done_parts.size() + 1) / 2);
    for (size_t i = 0; i + 1 < done_parts.size(); i += 2) {
      KW_ASSIGN_OR_RETURN(auto both, rejoin_rows(done_parts[i], done_parts[i + 1]));
      next.push_back(std::move(both));
    }
    if (done_parts.size() % 2 == 1) next.push_back(std::move(done_parts.back()));
    done_parts = std::move(next);
  }
  if (!done_parts.empty()) rows = std::move(done_parts.front());
  return ok();
}

// ON CREATE applies to the rows whose node the MERGE created, ON MATCH to the others.
Status apply_merge_actions(const WriteContext& context, const ir::GraphOp::Merge& merge,
                           const std::vector<bool>& was_created, WorkingRows& rows,
                           WriteState& state) {
  const auto as_set = [](const std::vector<ir::MergeAction>& actions) {
    ir::GraphOp::Set set;
    for (const auto& action : actions) {
      if (const auto* p = std::get_if<ir::SetPropItem>(&action.value)) set.items.push_back(*p);
      if (const auto* m = std::get_if<ir::SetMapItem>(&action.value)) set.map_items.push_back(*m);
      if (const auto* l = std::get_if<ir::MergeAction::AddLabels>(&action.value)) {
        set.label_items.push_back({l->target, l->labels});
      }
    }
    return set;
  };
  const auto on_create = as_set(merge.on_create);
  const auto on_match = as_set(merge.on_match);
  std::vector<ir::VarId> targets;
  for (const auto* set : {&on_create, &on_match}) {
    for (const auto& item : set->items) targets.push_back(item.target);
    for (const auto& item : set->map_items) targets.push_back(item.target);
    for (const auto& item : set->label_items) targets.push_back(item.target);
  }
  const size_t position = position_of_merge(context, merge);
  const auto graph_reads = item_graph_reads(context, state, position);
  // An action list adds its labels before it sets its properties, whatever order it names them
  // in: the property items read the labels.
  const auto apply_actions = [&](const ir::GraphOp::Set& set, WorkingRows& part) -> Status {
    KW_TRY(apply_label_items(set.label_items, true, part, state));
    // The actions' graph reads were made before the pattern was looked up: made again, they
    // meet what it created and the labels just added.
    KW_TRY(graph_reads.reread_all(part));
    ir::GraphOp::Set properties = set;
    properties.label_items.clear();
    KW_TRY(apply_set_op(context, properties, part, state, &graph_reads));
    // The values the reads made for this part need not join another part's, whose entities may
    // hold other kinds of values.
    return drop_columns(part, merge_action_read_columns(context, position));
  };
  // The rows split by the list they take, each part through its actions, then back in order.
  const auto split = [&](WorkingRows& part, int64_t first,
                         const std::function<Status(const ir::GraphOp::Set&, WorkingRows&)>& apply)
      -> Status {
    const auto begin = was_created.begin() + first;
    const std::vector<bool> mask(begin, begin + static_cast<int64_t>(part.row_count()));
    KW_ASSIGN_OR_RETURN(auto fresh, select_rows(part, mask, true));
    KW_ASSIGN_OR_RETURN(auto found, select_rows(part, mask, false));
    if (fresh.row_count() > 0 && !merge.on_create.empty()) KW_TRY(apply(on_create, fresh));
    if (found.row_count() > 0 && !merge.on_match.empty()) KW_TRY(apply(on_match, found));
    KW_ASSIGN_OR_RETURN(auto joined, rejoin_rows(fresh, found));
    if (fresh.row_count() == 0 || found.row_count() == 0) {
      part = std::move(joined);
      return ok();
    }
    // Back in row order: the created rows came first, the matched ones after.
    std::vector<int64_t> order(mask.size());
    int64_t next_fresh = 0;
    int64_t next_found = static_cast<int64_t>(fresh.row_count());
    for (size_t row = 0; row < mask.size(); ++row) {
      order[row] = mask[row] ? next_fresh++ : next_found++;
    }
    KW_ASSIGN_OR_RETURN(auto batch, single_batch(joined));
    arrow::ArrayVector columns;
    for (const auto& column : batch->columns()) {
      KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, order));
      columns.push_back(std::move(taken));
    }
    part = WorkingRows{joined.schema, {arrow::RecordBatch::Make(batch->schema(),
                                                                batch->num_rows(),
                                                                std::move(columns))}};
    return ok();
  };
  // The rows' reads are made again for the check only where the order is not told without it.
  auto order = merge_action_order_without_rows(
                   state, was_created, static_cast<int64_t>(rows.row_count()), graph_reads,
                   !on_create.label_items.empty() || !on_match.label_items.empty())
                   .value_or(MergeActionOrder::kPasses);
  if (order == MergeActionOrder::kPasses) {
    // Pass by pass, where that answers as row by row: a row's reads no longer each wait for
    // the rows before it to be written and read again.
    WorkingRows made = rows;
    KW_TRY(graph_reads.reread_all(made));
    KW_ASSIGN_OR_RETURN(order, merge_action_order(context, state, position, on_create,
                                                  on_match, was_created, made, graph_reads));
    if (order == MergeActionOrder::kPasses) {
      rows = std::move(made);
      KW_TRY(split(rows, 0, [&](const ir::GraphOp::Set& set, WorkingRows& part) -> Status {
        // Every row's labels first, as each row's own actions give them before its properties;
        // on this road no read sees labels, so none is made again for them.
        KW_TRY(apply_label_items(set.label_items, true, part, state));
        ir::GraphOp::Set properties = set;
        properties.label_items.clear();
        KW_TRY(apply_set_clause_in_passes(context, state, position, properties, part,
                                          graph_reads));
        return drop_columns(part, merge_action_read_columns(context, position));
      }));
      return drop_columns(rows, merge_action_read_columns(context, position));
    }
  }
  // A row whose entity an earlier row created or changed reads what that row wrote.
  const auto step = [&](WorkingRows& part, int64_t first) {
    return split(part, first, apply_actions);
  };
  // A run of rows goes through the actions pass by pass: where a row would meet what a later
  // row of its run writes in an earlier pass, each row goes alone.
  KW_TRY(apply_clause_in_runs(context, state, position, rows, targets, step, false, nullptr,
                              order == MergeActionOrder::kRowByRow));
  // The values the actions read were made for them alone: kept, the values one part of the
  // rows made need not join another's where the MERGE itself goes in runs.
  return drop_columns(rows, merge_action_read_columns(context, position));
}

Status merge_node_pattern(const WriteContext& context, const ir::GraphOp::Merge& merge,
                          rel::ResolvedCreateSpecs specs, WorkingRows& rows, WriteState& state) {
  const auto unbound = specs;
  KW_TRY(bind_computed_parameters(specs, rows.schema, *context.lowerer->parameter_values));
  const auto spec = specs.first.front();
  const auto names = property_names(spec);

  KW_ASSIGN_OR_RETURN(auto working, single_batch(rows));
  rows.batches = {working};
  const CreatePattern pattern{specs.first, {}, nullptr, rows.schema};
  KW_ASSIGN_OR_RETURN(auto wanted, required_keys(pattern, spec, names, *working));
  if (wanted.size() > 1 && actions_name_keys(merge, {{spec.var, names, {}}})) {
    KeyedEntity entity{spec.var, names, {}};
    for (const auto& name : names) {
      KW_ASSIGN_OR_RETURN(auto part, required_keys(pattern, spec, {name}, *working));
      entity.wanted.push_back(std::move(part));
    }
    const auto changes = keys_after_actions(context, merge, {entity}, {}, wanted, rows);
    const auto parts = parts_for_actions(wanted, changes);
    if (parts.size() > 1) {
      return merge_in_parts(context, state, rows, parts, [&](WorkingRows& part) {
        return merge_node_pattern(context, merge, unbound, part, state);
      });
    }
  }

  // First pass: the keys nothing stored carries yet are created once each.
  UuidSet created;
  KW_ASSIGN_OR_RETURN(auto candidates, scan_pending_candidates(context, spec, state));
  KW_ASSIGN_OR_RETURN(auto keys, candidate_keys(candidates, spec, names));
  {
    std::set<std::string> known;
    for (const auto& key : keys) {
      if (key) known.insert(*key);
    }
    std::vector<int64_t> missing;
    for (size_t row = 0; row < wanted.size(); ++row) {
      if (known.insert(wanted[row]).second) missing.push_back(static_cast<int64_t>(row));
    }
    {
      const auto parts = parts_before_met_creations(context, merge, specs, rows, missing,
                                                    static_cast<int64_t>(wanted.size()));
      if (parts.size() > 1) {
        return merge_in_parts(context, state, rows, parts, [&](WorkingRows& part) {
          return merge_node_pattern(context, merge, unbound, part, state);
        });
      }
    }
    if (!missing.empty()) {
      WorkingRows subset{rows.schema, {}};
      arrow::ArrayVector columns;
      for (const auto& column : working->columns()) {
        KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, missing));
        columns.push_back(std::move(taken));
      }
      subset.batches = {arrow::RecordBatch::Make(working->schema(),
                                                 static_cast<int64_t>(missing.size()), columns)};
      ir::CreatePattern single;
      for (const auto& node : merge.pattern.nodes) single.nodes.push_back(node);
      rel::VarNames scratch = *context.bindings;
      WriteContext local = context;
      local.bindings = &scratch;
      KW_TRY(create_for_merge(local, single, subset, state));
      for (const auto& uuid : uuids_of(subset, spec.var)) {
        state.record(GraphEventKind::kMergeCreate, true, {kNodeSubject, uuid});
        created.insert(uuid);
      }
      KW_ASSIGN_OR_RETURN(auto* topology, state.statement_topology());
      const int64_t stamp = topology->timestamp();
      // The new nodes stay pending: the created rows describe them as a scan would.
      KW_ASSIGN_OR_RETURN(auto extended, append_created_candidates(candidates, subset, spec, names, stamp));
      if (extended) {
        candidates = std::move(*extended);
      } else {
        KW_ASSIGN_OR_RETURN(candidates, scan_pending_candidates(context, spec, state));
      }
      KW_ASSIGN_OR_RETURN(keys, candidate_keys(candidates, spec, names));
    }
  }

  // Second pass: every row binds the nodes carrying its key.
  std::map<std::string, std::vector<int64_t>> by_key;
  for (size_t row = 0; row < keys.size(); ++row) {
    if (keys[row]) by_key[*keys[row]].push_back(static_cast<int64_t>(row));
  }
  std::vector<int64_t> left, right;
  for (size_t row = 0; row < wanted.size(); ++row) {
    const auto found = by_key.find(wanted[row]);
    if (found == by_key.end()) continue;
    for (const auto match : found->second) {
      left.push_back(static_cast<int64_t>(row));
      right.push_back(match);
    }
  }
  auto fields = rows.schema->fields();
  arrow::ArrayVector columns;
  for (const auto& column : working->columns()) {
    KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, left));
    columns.push_back(std::move(taken));
  }
  const auto& found = *candidates.batches.front();
  for (size_t i = 0; i < candidates.schema->fields().size(); ++i) {
    fields.push_back(candidates.schema->fields()[i]);
    KW_ASSIGN_OR_RETURN(auto taken, take_rows(found.column(static_cast<int>(i)), right));
    columns.push_back(std::move(taken));
  }
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  rows.schema = *schema;
  rows.batches = {arrow::RecordBatch::Make(rows.schema->to_arrow(),
                                           static_cast<int64_t>(left.size()), std::move(columns))};
  (*context.bindings)[spec.var] = qualifier_of(spec.var);
  const auto bound = uuids_of(rows, spec.var);
  std::vector<bool> was_created;
  for (const auto& uuid : bound) {
    const bool fresh = created.erase(uuid) > 0;
    was_created.push_back(fresh);
    if (!fresh) state.record(GraphEventKind::kMergeMatchedNoop, false, {kNodeSubject, uuid});
  }
  if (merge.on_create.empty() && merge.on_match.empty()) return ok();
  return apply_merge_actions(context, merge, was_created, rows, state);
}

// An entity a MERGE pattern may create: a node not bound before the clause, or a relationship.
struct MergeEntity {
  ir::VarId var;
  bool edge = false;
  std::vector<uint32_t> label_ids;
  std::vector<std::string> names;
  std::vector<std::string> wanted;  // per working row
};

constexpr std::string_view kPositionQualifier = "__kw_merge";
constexpr std::string_view kPositionName = "row";

// The rows of a pattern match, each with the position of the working row it extends.
struct PatternMatch {
  WorkingRows rows;
  std::vector<int64_t> sources;
};

bool carries_labels(const arrow::ListArray& lists, int64_t row,
                    const std::vector<uint32_t>& labels) {
  if (lists.IsNull(row) || lists.value_type()->id() != arrow::Type::UINT32) return false;
  const auto& values = static_cast<const arrow::UInt32Array&>(*lists.values());
  return std::all_of(labels.begin(), labels.end(), [&](uint32_t label) {
    for (int64_t i = lists.value_offset(row); i < lists.value_offset(row + 1); ++i) {
      if (values.Value(i) == label) return true;
    }
    return false;
  });
}

// Whether the matched row's entity has the entity's labels and the property values its working
// row asks for.
Result<bool> entity_fits(const WorkingRows& matched, const arrow::RecordBatch& batch, int64_t row,
                         const MergeEntity& entity, int64_t source) {
  const auto q = qualifier_of(entity.var);
  if (!entity.edge && !entity.label_ids.empty()) {
    const auto index = matched.schema->index_of(q, "type_ids");
    if (!index) return false;
    const auto& column = batch.column(static_cast<int>(*index));
    if (column->type_id() != arrow::Type::LIST) return false;
    if (!carries_labels(static_cast<const arrow::ListArray&>(*column), row, entity.label_ids)) {
      return false;
    }
  }
  std::string key;
  for (const auto& name : entity.names) {
    std::shared_ptr<arrow::Scalar> cell;
    if (const auto index = matched.schema->index_of(q, name)) {
      auto got = batch.column(static_cast<int>(*index))->GetScalar(row);
      if (!got.ok()) return fail(KwError::execution(got.status().ToString()));
      cell = *got;
    }
    key += key_part(cell);
  }
  return key == entity.wanted[static_cast<size_t>(source)];
}

// Runs the pattern's match steps over the working rows and keeps the rows whose entities carry
// the labels and values their working row asks for, in working-row order.
Result<PatternMatch> match_pattern(const WriteContext& context,
                                   const std::vector<ir::GraphOp>& steps,
                                   const std::vector<MergeEntity>& entities,
                                   const WorkingRows& rows) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  arrow::Int64Builder positions;
  for (int64_t row = 0; row < batch->num_rows(); ++row) {
    if (auto st = positions.Append(row); !st.ok()) return fail(KwError::execution(st.ToString()));
  }
  std::shared_ptr<arrow::Array> position_column;
  if (auto st = positions.Finish(&position_column); !st.ok()) {
    return fail(KwError::execution(st.ToString()));
  }
  auto fields = rows.schema->fields();
  fields.push_back({std::string(kPositionQualifier),
                    arrow::field(std::string(kPositionName), arrow::int64(), false)});
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  auto columns = batch->columns();
  columns.push_back(std::move(position_column));
  WorkingRows numbered{*schema, {arrow::RecordBatch::Make((*schema)->to_arrow(), batch->num_rows(),
                                                           std::move(columns))}};

  rel::VarNames local = *context.bindings;
  WriteContext scoped = context;
  scoped.bindings = &local;
  KW_ASSIGN_OR_RETURN(auto matched, run_ops_over_rows(scoped, steps, numbered));
  KW_ASSIGN_OR_RETURN(auto found, single_batch(matched));
  const auto position_index =
      matched.schema->index_of(std::string(kPositionQualifier), std::string(kPositionName));
  if (!position_index) return fail(KwError::plan("MERGE lost the working row positions"));
  const auto& sources = static_cast<const arrow::Int64Array&>(*found->column(int(*position_index)));

  std::vector<std::pair<int64_t, int64_t>> kept;  // (working row, matched row)
  for (int64_t row = 0; row < found->num_rows(); ++row) {
    const int64_t source = sources.Value(row);
    bool fits = true;
    for (const auto& entity : entities) {
      KW_ASSIGN_OR_RETURN(const bool ok_entity, entity_fits(matched, *found, row, entity, source));
      if (!ok_entity) {
        fits = false;
        break;
      }
    }
    if (fits) kept.emplace_back(source, row);
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int64_t> picked;
  PatternMatch out;
  for (const auto& [source, row] : kept) {
    out.sources.push_back(source);
    picked.push_back(row);
  }
  std::vector<rl::QualifiedField> out_fields;
  arrow::ArrayVector out_columns;
  for (size_t i = 0; i < matched.schema->fields().size(); ++i) {
    if (i == *position_index) continue;
    out_fields.push_back(matched.schema->fields()[i]);
    KW_ASSIGN_OR_RETURN(auto taken, take_rows(found->column(static_cast<int>(i)), picked));
    out_columns.push_back(std::move(taken));
  }
  auto out_schema = rl::PlanSchema::make(std::move(out_fields));
  if (!out_schema) return fail(plan_error(out_schema.error()));
  out.rows.schema = *out_schema;
  out.rows.batches = {arrow::RecordBatch::Make(out.rows.schema->to_arrow(),
                                               static_cast<int64_t>(picked.size()),
                                               std::move(out_columns))};
  return out;
}

Result<PatternMatch> match_pending_pattern(const WriteContext& context,
                                           const std::vector<ir::GraphOp>& steps,
                                           const std::vector<MergeEntity>& entities,
                                           const WorkingRows& rows, WriteState& state) {
  KW_ASSIGN_OR_RETURN(const auto reads, PendingReads::open(context, state));
  return match_pattern(reads->context(), steps, entities, rows);
}

// The match steps of a path pattern: a scan of its first node when that is not bound, then one
// expansion per relationship, each relationship distinct from those before it.
Result<std::vector<ir::GraphOp>> pattern_match_steps(const rel::ResolvedCreateSpecs& specs,
                                                     const rl::PlanSchema& schema) {
  std::set<uint32_t> bound;
  std::vector<ir::GraphOp> steps;
  for (const auto& node : specs.first) {
    if (!node.is_reference) continue;
    bound.insert(node.var.value);
    // A node bound without its node id (unwound from a list, say) is looked up first.
    const auto q = qualifier_of(node.var);
    if (schema.index_of(q, "node_uuid") && !schema.index_of(q, "node_id")) {
      steps.emplace_back(ir::GraphOp::NodeScan{node.var, std::nullopt});
    }
  }
  const auto& first = specs.second.front();
  if (!bound.contains(first.src.value)) {
    ir::GraphOp::NodeScan scan{first.src, std::nullopt};
    for (const auto& node : specs.first) {
      if (node.var == first.src && !node.label_ids.empty()) {
        scan.ty = ir::TypeId{node.label_ids.front()};
      }
    }
    steps.emplace_back(scan);
    bound.insert(first.src.value);
  }
  std::vector<ir::VarId> prior;
  for (const auto& edge : specs.second) {
    if (!bound.contains(edge.src.value)) {
      return fail(KwError::plan("MERGE pattern must be one connected path"));
    }
    ir::GraphOp::Expand expand{edge.src, edge.var, edge.dst, ir::TypeId{*edge.rel_type_id},
                               edge.direction, 1, 1};
    steps.emplace_back(expand);
    if (!prior.empty()) steps.emplace_back(ir::GraphOp::RelationshipUnique{edge.var, prior});
    prior.push_back(edge.var);
    // A scan of a node the expansion bound adds its labels' test and its properties.
    if (bound.insert(edge.dst.value).second) {
      for (const auto& node : specs.first) {
        if (node.var != edge.dst) continue;
        ir::GraphOp::NodeScan scan{edge.dst, std::nullopt};
        if (!node.label_ids.empty()) scan.ty = ir::TypeId{node.label_ids.front()};
        steps.emplace_back(scan);
      }
    }
  }
  return steps;
}

// MERGE of a path with at least one relationship: bound nodes are used as they are; where no row
// of the graph extends a working row, the whole pattern is created once per distinct key.
Status merge_path_pattern(const WriteContext& context, const ir::GraphOp::Merge& merge,
                          rel::ResolvedCreateSpecs specs, WorkingRows& rows, WriteState& state) {
  const auto unbound = specs;
  for (const auto& edge : specs.second) {
    if (!edge.rel_type_name || !edge.rel_type_id) {
      return fail(KwError::plan("relationship MERGE requires exactly one relationship type"));
    }
  }
  KW_TRY(bind_computed_parameters(specs, rows.schema, *context.lowerer->parameter_values));
  rel::record_created_node_shapes(*context.lowerer, specs.first);
  KW_ASSIGN_OR_RETURN(auto working, single_batch(rows));
  rows.batches = {working};
  const int64_t row_count = working->num_rows();

  for (const auto& node : specs.first) {
    if (!node.is_reference) continue;
    const auto uuid_index = rows.schema->index_of(qualifier_of(node.var), "node_uuid");
    if (!uuid_index) {
      const bool source = std::any_of(specs.second.begin(), specs.second.end(),
                                      [&](const auto& edge) { return edge.src == node.var; });
      return fail(KwError::plan(source ? "MERGE source node is not bound"
                                       : "MERGE destination node is not bound"));
    }
    if (working->column(static_cast<int>(*uuid_index))->null_count() > 0) {
      return fail(KwError::execution("Cannot merge relationship using a null node"));
    }
  }

  const CreatePattern pattern{specs.first, specs.second, nullptr, rows.schema};
  KW_ASSIGN_OR_RETURN(auto computed, evaluate_computed_properties(pattern, *working));
  std::vector<MergeEntity> entities;
  for (const auto& node : specs.first) {
    if (node.is_reference) continue;
    MergeEntity entity{node.var, false, node.label_ids, property_names(node), {}};
    for (const auto& name : entity.names) context.lowerer->add_node_shape_property(node.var, name);
    KW_ASSIGN_OR_RETURN(entity.wanted, wanted_keys(computed, node.var, node.properties,
                                                   entity.names, row_count));
    entities.push_back(std::move(entity));
  }
  for (const auto& edge : specs.second) {
    MergeEntity entity{edge.var, true, {}, property_names(edge), {}};
    KW_ASSIGN_OR_RETURN(entity.wanted, wanted_keys(computed, edge.var, edge.properties,
                                                   entity.names, row_count));
    entities.push_back(std::move(entity));
  }
  KW_ASSIGN_OR_RETURN(const auto steps, pattern_match_steps(specs, *rows.schema));

  // A working row's key: the nodes it binds and the values the pattern asks for.
  std::vector<std::string> row_keys(static_cast<size_t>(row_count));
  std::vector<std::vector<storage::EntityUuid>> ends;
  for (const auto& node : specs.first) {
    if (node.is_reference) ends.push_back(uuids_of(rows, node.var));
  }
  // One relationship without direction between two bound nodes is the same pattern seen from
  // either end: rows that name the two ends the other way round create it once.
  const auto& first_edge = specs.second.front();
  const bool either_way = specs.second.size() == 1 && ends.size() == 2 &&
                          first_edge.direction == ir::Direction::kUndirected;
  for (size_t row = 0; row < row_keys.size(); ++row) {
    std::vector<storage::EntityUuid> row_ends;
    for (const auto& uuids : ends) {
      if (row < uuids.size()) row_ends.push_back(uuids[row]);
    }
    if (either_way) std::sort(row_ends.begin(), row_ends.end());
    for (const auto& uuid : row_ends) {
      row_keys[row].append(reinterpret_cast<const char*>(uuid.data()), uuid.size());
    }
  }
  const auto end_keys = row_keys;
  for (const auto& entity : entities) {
    for (size_t row = 0; row < row_keys.size(); ++row) row_keys[row] += entity.wanted[row];
  }
  std::vector<KeyedEntity> named;
  for (const auto& entity : entities) named.push_back({entity.var, entity.names, {}});
  if (row_count > 1 && actions_name_keys(merge, named)) {
    std::vector<KeyedEntity> keyed;
    for (const auto& entity : entities) {
      KeyedEntity entry{entity.var, entity.names, {}};
      for (const auto& name : entity.names) {
        const auto& props = [&]() -> const plan::LiteralProperties& {
          for (const auto& node : specs.first) {
            if (node.var == entity.var) return node.properties;
          }
          for (const auto& edge : specs.second) {
            if (edge.var == entity.var) return edge.properties;
          }
          static const plan::LiteralProperties none;
          return none;
        }();
        KW_ASSIGN_OR_RETURN(auto part, wanted_keys(computed, entity.var, props, {name}, row_count));
        entry.wanted.push_back(std::move(part));
      }
      keyed.push_back(std::move(entry));
    }
    const auto changes = keys_after_actions(context, merge, keyed, end_keys, row_keys, rows);
    const auto parts = parts_for_actions(row_keys, changes);
    if (parts.size() > 1) {
      return merge_in_parts(context, state, rows, parts, [&](WorkingRows& part) {
        return merge_path_pattern(context, merge, unbound, part, state);
      });
    }
  }

  KW_ASSIGN_OR_RETURN(auto found, match_pending_pattern(context, steps, entities, rows, state));
  UuidSet created;
  std::set<int64_t> matched(found.sources.begin(), found.sources.end());
  std::vector<int64_t> missing;
  std::set<std::string> creating;
  for (int64_t row = 0; row < row_count; ++row) {
    if (matched.contains(row)) continue;
    if (creating.insert(row_keys[static_cast<size_t>(row)]).second) missing.push_back(row);
  }
  {
    const auto parts = parts_before_met_creations(context, merge, specs, rows, missing, row_count);
    if (parts.size() > 1) {
      return merge_in_parts(context, state, rows, parts, [&](WorkingRows& part) {
        return merge_path_pattern(context, merge, unbound, part, state);
      });
    }
  }
  if (!missing.empty()) {
    arrow::ArrayVector columns;
    for (const auto& column : working->columns()) {
      KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, missing));
      columns.push_back(std::move(taken));
    }
    WorkingRows subset{rows.schema, {arrow::RecordBatch::Make(working->schema(),
                                                              static_cast<int64_t>(missing.size()),
                                                              std::move(columns))}};
    // A relationship written without direction is created from left to right.
    ir::CreatePattern creation = merge.pattern;
    for (auto& edge : creation.edges) {
      if (edge.direction == ir::Direction::kUndirected) edge.direction = ir::Direction::kOut;
    }
    rel::VarNames scratch = *context.bindings;
    WriteContext local = context;
    local.bindings = &scratch;
    KW_TRY(create_for_merge(local, creation, subset, state));
    // The relationship is what the MERGE writes; its endpoints, new or not, are what it reads.
    for (const auto& entity : entities) {
      const uint8_t kind = entity.edge ? kEdgeSubject : kNodeSubject;
      for (const auto& uuid : uuids_of(subset, entity.var)) {
        state.record(GraphEventKind::kMergeCreate, entity.edge, {kind, uuid});
        created.insert(uuid);
      }
    }
    KW_ASSIGN_OR_RETURN(found, match_pending_pattern(context, steps, entities, rows, state));
  }

  rows = std::move(found.rows);
  std::vector<std::pair<ir::VarId, std::string>> typed;
  for (const auto& edge : specs.second) typed.emplace_back(edge.var, *edge.rel_type_name);
  KW_TRY(name_relationship_types(rows, typed));
  for (const auto& entity : entities) (*context.bindings)[entity.var] = qualifier_of(entity.var);
  // A row is a creation when it is the first to bind the pattern's first relationship made here.
  const auto bound_edges = uuids_of(rows, specs.second.front().var);
  std::vector<bool> was_created;
  for (const auto& uuid : bound_edges) was_created.push_back(created.erase(uuid) > 0);
  for (const auto& node : specs.first) {
    if (!node.is_reference) continue;
    const auto uuids = uuids_of(rows, node.var);
    for (size_t row = 0; row < uuids.size() && row < was_created.size(); ++row) {
      const auto kind = was_created[row] ? GraphEventKind::kMergeCreate
                                         : GraphEventKind::kMergeMatchedNoop;
      state.record(kind, false, {kNodeSubject, uuids[row]});
    }
  }
  for (const auto& entity : entities) {
    const uint8_t kind = entity.edge ? kEdgeSubject : kNodeSubject;
    const auto uuids = uuids_of(rows, entity.var);
    for (size_t row = 0; row < uuids.size() && row < was_created.size(); ++row) {
      if (!was_created[row]) state.record(GraphEventKind::kMergeMatchedNoop, false, {kind, uuids[row]});
    }
  }
  if (merge.on_create.empty() && merge.on_match.empty()) return ok();
  return apply_merge_actions(context, merge, was_created, rows, state);
}

}  // namespace

Status execute_merge_clause(const WriteContext& context, const ir::GraphOp::Merge& merge,
                            WorkingRows& rows, WriteState& state) {
  KW_ASSIGN_OR_RETURN(auto specs, rel::resolve_create_pattern(*context.lowerer, merge.pattern,
                                                              context.plan->exprs,
                                                              *context.bindings, rows.schema));
  KW_ASSIGN_OR_RETURN(const bool renamed, rename_shadowed_scalar_columns(
                                              rows, added_column_names(specs), *context.bindings));
  if (renamed) {
    KW_ASSIGN_OR_RETURN(specs, rel::resolve_create_pattern(*context.lowerer, merge.pattern,
                                                           context.plan->exprs, *context.bindings,
                                                           rows.schema));
  }
  if (!specs.second.empty()) return merge_path_pattern(context, merge, std::move(specs), rows, state);
  if (specs.first.size() != 1 || specs.first.front().is_reference) {
    return fail(KwError::plan("MERGE of a single node needs a node not bound before the clause"));
  }
  return merge_node_pattern(context, merge, std::move(specs), rows, state);
}

}  // namespace kw::exec::driver
