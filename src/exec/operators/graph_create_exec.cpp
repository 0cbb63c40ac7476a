/*
 * Carries out a graph CREATE over an input stream and reports what it made. from_node ties the
 * pattern's reference variables to input columns, and execute wraps run in a stream. run sends
 * each input batch through one topology builder and commits that builder after the last batch, so
 * all the batches land in a single commit. The result is either the emitted rows, with the totals
 * left in the shared counter cell, or one row of counters.
 */
#include "exec/operators/graph_create_exec.h"

#include <arrow/api.h>

#include <set>

#include "exec/operators/graph_delete_exec.h"
#include "exec/variable_columns.h"
#include "relational/functions/function_util.h"

namespace kw::exec {

namespace rel = relational;

GraphCreateExec::GraphCreateExec(rel::ExecPlanPtr input, CreatePattern pattern,
                                 NodeBindings bindings, std::filesystem::path dir, uint8_t mode,
                                 bool emit_rows, std::shared_ptr<arrow::Schema> schema)
    : input_(std::move(input)), pattern_(std::move(pattern)), bindings_(std::move(bindings)),
      dir_(std::move(dir)), mode_(mode), emit_rows_(emit_rows),
      counters_(std::make_shared<CreateCounterCell>()),
      props_(single_partition_properties(std::move(schema))) {}

std::shared_ptr<const GraphCreateExec> GraphCreateExec::from_node(const plan::GraphCreateNode& node,
                                                                  rel::ExecPlanPtr input) {
  CreatePattern pattern{node.nodes, node.edges, node.schema()->to_arrow(), node.input.schema()};
  NodeBindings bindings;
  std::set<size_t> claimed;
  for (const auto& spec : node.nodes) {
    // Other specs need no input column, so bindings_ holds references alone.
    if (!spec.is_reference) continue;
    const auto found = resolve_create_reference(*node.input.schema(), claimed, spec.var.value);
    // A reference without a matching column gets no binding and raises no error at this point.
    if (!found) continue;
    MatchedNodeBinding b;
    b.column = found->column;
    b.var = spec.var.value;
    b.node_id_column = found->node_id_column;
    b.struct_field = found->child;
    bindings[spec.var.value] = b;
  }
  auto schema = node.schema()->to_arrow();
  return std::make_shared<GraphCreateExec>(std::move(input), std::move(pattern),
                                           std::move(bindings), node.dir,
                                           static_cast<uint8_t>(node.mode), node.emit_rows, schema);
}

rel::RelResult<rel::ExecPlanPtr> GraphCreateExec::with_new_children(
    std::vector<rel::ExecPlanPtr> children) const {
  if (children.empty()) {
    return rel::rel_fail(rel::EngineError::internal("GraphCreateExec needs one child"));
  }
  // The copy shares counters_ with the original, so a caller that took counters() before the plan
  // was rewritten still sees what the copy's run writes.
  auto copy = std::make_shared<GraphCreateExec>(*this);
  copy->input_ = std::move(children[0]);
  return copy;
}

// A failure of the input is reported twice: as the original error in `input_error` and as text in
// the returned result. Failures of the create itself leave `input_error` empty, which is how
// execute tells them apart.
Result<BatchPtr> GraphCreateExec::run(const rel::TaskContextPtr& context,
                                      std::optional<rel::EngineError>& input_error) const {
  // Checked before the builder opens and the input starts, so a bad pattern fails without
  // consuming a row.
  KW_TRY(validate_create_edges(pattern_.edges));
  std::optional<PersistedNodeIndex> persisted;
  // The persisted ids are needed when some binding has no node id column. One load serves all of
  // them, hence the break: with three bindings, two lacking the column, the index is loaded once.
  for (const auto& [var, binding] : bindings_) {
    if (binding.node_id_column) continue;
    KW_ASSIGN_OR_RETURN(persisted, load_persisted_node_ids(dir_));
    break;
  }
  KW_ASSIGN_OR_RETURN(auto topology, storage::TopologyBuilder::open_now(dir_, mode_ != 0));
  CreateCounters counters;
  BatchVector emitted;
  const PersistedNodeIndex* index = persisted ? &*persisted : nullptr;
  auto stream = rel::execute_stream(input_, context);
  if (!stream) {
    input_error = stream.error();
    return fail(KwError::execution(stream.error().to_string()));
  }
  while (true) {
    auto next = (*stream)->next();
    if (!next) {
      input_error = next.error();
      return fail(KwError::execution(next.error().to_string()));
    }
    // A null batch marks the end of the input.
    if (*next == nullptr) break;
    const auto& batch = **next;
    // Evaluated once per batch, ahead of the branch, because both ways of applying the pattern
    // take the result.
    KW_ASSIGN_OR_RETURN(auto computed, evaluate_computed_properties(pattern_, batch));
    if (emit_rows_) {
      KW_ASSIGN_OR_RETURN(auto out, emit_create_rows(pattern_, topology, batch, computed,
                                                     bindings_, index, counters));
      emitted.push_back(std::move(out));
    } else {
      const CreateContext create{nullptr, nullptr, &computed, index};
      KW_TRY(apply_create_to_batch(pattern_, topology, batch, bindings_, create, counters));
    }
  }
  const uint64_t labels = count_created_labels(pattern_.nodes, counters.nodes_created);
  // An error in any batch returns before this point, so the commit is reached only when the whole
  // input has been applied.
  KW_TRY(commit_topology_mutator(topology));
  if (emit_rows_) {
    {
      // Filled after the commit has succeeded, so a failed CREATE leaves the cell as it was. The
      // values are assigned rather than added: a second run replaces the totals of the first.
      std::lock_guard lock(counters_->lock);
      counters_->nodes_created = counters.nodes_created;
      counters_->edges_created = counters.edges_created;
      counters_->properties_set = counters.properties_set;
      counters_->labels_added = labels;
    }
    return concat_or_empty(schema(), emitted);
  }
  // The values are matched to the schema by position: nodes, edges, properties, labels.
  return counts_batch(schema(), {counters.nodes_created, counters.edges_created,
                                 counters.properties_set, labels});
}

rel::RelResult<rel::StreamPtr> GraphCreateExec::execute(size_t partition,
                                                        rel::TaskContextPtr context) const {
  if (auto st = rel::check_single_partition(*this,
      partition); !st) return rel::rel_fail(st.error());
  // The stream holds its own copy of the operator, so it stays valid if the plan is released
  // first.
  return make_once_stream(
      schema(), [self = std::make_shared<GraphCreateExec>(*this),
          context]() -> rel::RelResult<BatchPtr> {
        std::optional<rel::EngineError> input_error;
        auto out = self->run(context, input_error);
        // Must be tested before `out`, which has failed as well in this case but carries just the
        // message text.
        if (input_error) return rel::rel_fail(std::move(*input_error));
        if (!out) return rel::rel_fail(engine_error(std::move(out).error()));
        return std::move(*out);
      });
}

std::string GraphCreateExec::explain_line(rel::DisplayFormat) const {
  // These are sizes of the pattern, references included, not of the result: two node specs and one
  // edge print "nodes=2, edges=1" however many rows come in.
  return "GraphCreateExec: nodes=" + std::to_string(pattern_.nodes.size()) +
         ", edges=" + std::to_string(pattern_.edges.size());
}

std::string GraphCreateExec::debug_text() const {
  return "GraphCreateExec { nodes: " + std::to_string(pattern_.nodes.size()) +
         ", edges: " + std::to_string(pattern_.edges.size()) + " }";
}

}  // namespace kw::exec
