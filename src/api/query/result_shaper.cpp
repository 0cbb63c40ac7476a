/*
 * Turns engine record batches into the batches a caller sees: internal id columns are dropped,
 * stored values become readable ones, and the schema carries metadata about the query. The plan
 * gives the column names the statement itself chose; the shaper built from them and the schema can
 * then be applied to any number of batches with that layout.
 */
#include "api/query/result_shaper.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <string>

#include "api/engine/engine.h"
#include "contract/uuid/uuid.h"
#include "rel/values/user_values.h"

namespace kw::api {

std::set<std::string, std::less<>> projected_names(const ir::GraphPlan& plan) {
  std::set<std::string, std::less<>> names;
  // Searched from the end, since the last projection decides the result's columns: after `WITH n.a
  // AS x RETURN x AS y` the set is {y}. Later operators that do not project are stepped over.
  for (auto it = plan.ops.rbegin(); it != plan.ops.rend(); ++it) {
    if (const auto* project = it->get_if<ir::GraphOp::Project>()) {
      for (const auto& item : project->items) {
        if (item.alias) names.insert(*item.alias);
      }
      return names;
    }
    if (const auto* aggregate = it->get_if<ir::GraphOp::Aggregate>()) {
      for (const auto& alias : aggregate->group_aliases) {
        if (alias) names.insert(*alias);
      }
      for (const auto& agg : aggregate->aggs) names.insert(agg.alias);
      return names;
    }
    if (const auto* union_op = it->get_if<ir::GraphOp::Union>()) {
      // The first branch names the columns for the whole union.
      if (!union_op->inputs.empty()) return projected_names(union_op->inputs.front());
      return names;
    }
  }
  return names;
}

QueryResultShaper build_result_shaper(const arrow::Schema& schema, ir::OntologyMode mode,
                                      const ontology::SharedOntologyHandle& ontology,
                                      const std::set<std::string, std::less<>>& user_columns) {
  QueryResultShaper shaper;
  arrow::FieldVector fields;
  for (int i = 0; i < schema.num_fields(); ++i) {
    const auto& field = schema.field(i);
    // A column the statement itself named `node_id` is kept. With columns [node_id, name, age] and
    // no such alias, `source_indices` becomes [1, 2].
    const bool internal = (field->name() == "node_id" || field->name() == "edge_id") &&
                          !user_columns.contains(field->name());
    if (internal) continue;
    // `source_indices`, `readable` and the fields grow in step: entry k of each describes output
    // column k.
    shaper.source_indices.push_back(static_cast<size_t>(i));
    const auto readable = rel::user_value_type(field->type());
    shaper.readable.push_back(readable != field->type());
    fields.push_back(field->WithType(readable));
  }
  auto metadata = std::make_shared<arrow::KeyValueMetadata>();
  metadata->Append("knotwright.query_id", Uuid::new_v7().to_string());
  const auto v = ir::kCurrentIrVersion;
  metadata->Append("knotwright.ir_version", std::to_string(v.major) + "." +
                                                std::to_string(v.minor) + "." +
                                                std::to_string(v.patch));
  metadata->Append("knotwright.ontology_mode", std::string(ontology_mode_text(mode)));
  // Without an ontology the key is left out, not set empty.
  if (ontology) {
    metadata->Append("knotwright.ontology_version",
                     std::string(ontology->version()) + ":" + std::string(ontology->checksum()));
  }
  shaper.schema = arrow::schema(std::move(fields), std::move(metadata));
  return shaper;
}

Result<std::shared_ptr<arrow::RecordBatch>> shape_result_batch(
    const QueryResultShaper& shaper, const std::shared_ptr<arrow::RecordBatch>& batch) {
  const auto columns = static_cast<size_t>(batch->num_columns());
  for (const size_t index : shaper.source_indices) {
    // All indices are checked before any column is read, so a batch that is too narrow ends in an
    // error naming both sides. Extra columns in the batch are ignored.
    if (index >= columns) {
      std::string list = "[";
      for (size_t i = 0; i < shaper.source_indices.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(shaper.source_indices[i]);
      }
      list += "]";
      return fail(KwError::execution("Schema error: result batch has " + std::to_string(columns) +
                                     " columns but shaper requires source indices " + list));
    }
  }
  arrow::ArrayVector arrays;
  for (size_t k = 0; k < shaper.source_indices.size(); ++k) {
    auto column = batch->column(static_cast<int>(shaper.source_indices[k]));
    if (k < shaper.readable.size() && shaper.readable[k]) {
      auto readable = rel::to_user_values(column);
      if (!readable.ok()) {
        return fail(KwError::execution("could not hand out the values of column " +
                                       shaper.schema->field(static_cast<int>(k))->name()));
      }
      column = *std::move(readable);
    }
    arrays.push_back(std::move(column));
  }
  // When every column was internal, the batch comes out with no columns and no rows, whatever its
  // row count was.
  const int64_t rows = shaper.source_indices.empty() ? 0 : batch->num_rows();
  auto shaped = arrow::RecordBatch::Make(shaper.schema, rows, std::move(arrays));
  // `Make` checks nothing, so a converted column whose type or length disagrees with the schema or
  // row count is caught here.
  const auto valid = shaped->Validate();
  if (!valid.ok()) return fail(KwError::execution(valid.ToString()));
  return shaped;
}

}  // namespace kw::api
