/*
 * Works out from a plan which relationship variables are bound with one named type, and writes
 * those names into a statement's rows as a column. relationships_of_one_type walks the plan and
 * returns pairs of variable and type name. name_relationship_types takes such pairs and adds a
 * column for those whose rows have none. The pairs are all that links the two steps, so the second
 * needs neither plan nor lowerer.
 */
#include "exec/driver/relationship_types.h"

#include <arrow/api.h>

#include "exec/driver/read_statement.h"
#include "exec/driver/write_rows.h"
#include "plan/edge_property_names.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

void collect_one_type(const ir::GraphPlan& plan, const rel::Lowerer& lowerer,
                      std::vector<std::pair<ir::VarId, std::string>>& out) {
  const auto named = [&](ir::VarId var, std::optional<ir::TypeId> type) {
    if (!type) return;
    const auto it = lowerer.relation_type_names.find(type->value);
    // A type id the lowerer has no name for yields no pair, so its variable is treated like an
    // untyped one.
    if (it != lowerer.relation_type_names.end()) out.emplace_back(var, it->second);
  };
  // A relationship passed on by WITH, under its name or another, keeps its type.
  const auto passed_on = [&](const std::vector<ir::ProjectItem>& items) {
    for (const auto& item : items) {
      if (!item.out_var || !plan.exprs.contains(item.expr)) continue;
      const auto* ref = plan.exprs[item.expr].get_if<ir::IrExpr::VarRef>();
      if (ref == nullptr) continue;
      // The loop goes by index because emplace_back may move the vector's storage. The break is
      // needed too: where the variable keeps its id, the pair just appended would match again and
      // the loop would never end.
      for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].first == ref->var) {
          out.emplace_back(*item.out_var, out[i].second);
          break;
        }
      }
    }
  };
  // Plan order matters: passed_on finds only the variables that earlier operators have already put
  // in `out`.
  for (const auto& op : plan.ops) {
    // OPTIONAL MATCH binds its relationships for the rows after it as MATCH does.
    if (const auto* optional = op.get_if<ir::GraphOp::Optional>()) {
      collect_one_type(*optional->child, lowerer, out);
      continue;
    }
    if (const auto* expand = op.get_if<ir::GraphOp::Expand>()) {
      // A path of several hops binds a list, not one relationship.
      if (expand->min_hops == 1 && expand->max_hops == std::optional<uint16_t>(1)) {
        named(expand->edge, expand->rel_ty);
      }
    } else if (const auto* scan = op.get_if<ir::GraphOp::TypedEdgeScan>()) {
      named(scan->var, scan->rel_ty);
    } else if (const auto* scan = op.get_if<ir::GraphOp::EdgeScan>()) {
      named(scan->var, scan->ty);
    } else if (const auto* with = op.get_if<ir::GraphOp::With>()) {
      passed_on(with->items);
    } else if (const auto* project = op.get_if<ir::GraphOp::Project>()) {
      passed_on(project->items);
    }
  }
}

}  // namespace

std::vector<std::pair<ir::VarId, std::string>> relationships_of_one_type(
    const ir::GraphPlan& plan, const rel::Lowerer& lowerer) {
  std::vector<std::pair<ir::VarId, std::string>> out;
  collect_one_type(plan, lowerer, out);
  return out;
}

Status name_relationship_types(WorkingRows& rows,
                               const std::vector<std::pair<ir::VarId, std::string>>& typed) {
  for (const auto& [var, type] : typed) {
    const auto q = qualifier_of(var);
    const auto identity = rows.schema->index_of(q, "edge_uuid");
    // A variable the rows do not carry has no edge_uuid column and is skipped.
    if (!identity || plan::edge_type_column(*rows.schema, q)) continue;
    KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
    const auto& ids = *batch->column(static_cast<int>(*identity));
    arrow::StringBuilder names;
    for (int64_t row = 0; row < batch->num_rows(); ++row) {
      const auto st = ids.IsNull(row) ? names.AppendNull() : names.Append(type);
      if (!st.ok()) return fail(KwError::execution(st.ToString()));
    }
    std::shared_ptr<arrow::Array> column;
    if (auto st = names.Finish(&column); !st.ok()) return fail(KwError::execution(st.ToString()));
    auto fields = rows.schema->fields();
    fields.push_back({q, arrow::field("rel_type_name", arrow::utf8(), true)});
    auto schema = rl::PlanSchema::make(std::move(fields));
    if (!schema) return fail(plan_error(schema.error()));
    auto columns = batch->columns();
    columns.push_back(std::move(column));
    // Schema and batch are replaced together, so the next pair sees the column just added. If a
    // later pair fails, the columns added before it stay.
    rows.schema = *schema;
    rows.batches = {arrow::RecordBatch::Make(rows.schema->to_arrow(), batch->num_rows(),
                                             std::move(columns))};
  }
  return ok();
}

}  // namespace kw::exec::driver
