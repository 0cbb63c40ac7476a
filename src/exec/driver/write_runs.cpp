// Runs of the working rows for a write clause: rows that meet an entity an earlier row of the
// clause wrote wait for that write, and read its values.

#include "exec/driver/write_runs.h"

#include <arrow/api.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "exec/driver/write_rows.h"
#include "rel/values/het_arrays.h"
#include "rel/values/het_value.h"
#include "relational/logical_plan.h"

namespace kw::exec::driver {

namespace rl = relational;

namespace {

using Uuid = storage::EntityUuid;
using Cells = std::map<std::string, std::shared_ptr<arrow::Scalar>>;

// The identity column of each variable bound in the rows, by qualifier.
std::vector<std::pair<std::string, int>> identity_columns(const WorkingRows& rows) {
  std::vector<std::pair<std::string, int>> out;
  const auto& fields = rows.schema->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    const auto& name = field.field->name();
    if (!field.qualifier || (name != "node_uuid" && name != "edge_uuid")) continue;
    const auto& type = *field.field->type();
    if (type.id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() != 16) {
      continue;
    }
    out.emplace_back(*field.qualifier, static_cast<int>(i));
  }
  return out;
}

std::optional<Uuid> uuid_at(const arrow::Array& column, int64_t row) {
  if (column.IsNull(row)) return std::nullopt;
  Uuid uuid{};
  std::copy_n(static_cast<const arrow::FixedSizeBinaryArray&>(column).GetValue(row), 16,
              uuid.begin());
  return uuid;
}

bool same_cell(const arrow::Scalar& a, const arrow::Scalar& b) {
  if (!a.is_valid || !b.is_valid) return a.is_valid == b.is_valid;
  return a.type->Equals(*b.type) && a.Equals(b);
}

Result<std::shared_ptr<arrow::Scalar>> cell_at(const arrow::Array& column, int64_t row) {
  auto cell = column.GetScalar(row);
  if (!cell.ok()) return fail(KwError::execution(cell.status().message()));
  return *cell;
}

// Rows [begin, end) of the batch as working rows of their own.
Result<WorkingRows> row_range(const WorkingRows& rows, const arrow::RecordBatch& batch,
                              int64_t begin, int64_t end) {
  std::vector<int64_t> picked;
  picked.reserve(static_cast<size_t>(end - begin));
  for (int64_t row = begin; row < end; ++row) picked.push_back(row);
  arrow::ArrayVector columns;
  for (const auto& column : batch.columns()) {
    KW_ASSIGN_OR_RETURN(auto taken, take_rows(column, picked));
    columns.push_back(std::move(taken));
  }
  return WorkingRows{rows.schema, {arrow::RecordBatch::Make(batch.schema(), end - begin,
                                                            std::move(columns))}};
}

// What the step changed in the columns of the written variables, by entity: the last value each
// changed column of an entity took.
Status remember_changes(const WorkingRows& before, const WorkingRows& after,
                        const std::set<std::string>& written,
                        std::unordered_map<Uuid, Cells, storage::UuidHasher>& changed) {
  KW_ASSIGN_OR_RETURN(auto old_batch, single_batch(before));
  KW_ASSIGN_OR_RETURN(auto new_batch, single_batch(after));
  for (const auto& [q, identity] : identity_columns(after)) {
    if (!written.contains(q)) continue;
    const auto& ids = *new_batch->column(identity);
    const auto& fields = after.schema->fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].qualifier != q || static_cast<int>(i) == identity) continue;
      const auto& name = fields[i].field->name();
      const auto& now = *new_batch->column(static_cast<int>(i));
      const auto old_index = before.schema->index_of(q, name);
      for (int64_t row = 0; row < new_batch->num_rows(); ++row) {
        const auto uuid = uuid_at(ids, row);
        if (!uuid) continue;
        KW_ASSIGN_OR_RETURN(auto cell, cell_at(now, row));
        if (old_index) {
          KW_ASSIGN_OR_RETURN(auto was, cell_at(*old_batch->column(int(*old_index)), row));
          if (same_cell(*was, *cell)) continue;
        } else if (!cell->is_valid) {
          continue;
        }
        changed[*uuid][name] = std::move(cell);
      }
    }
  }
  return ok();
}

// The run's rows with what earlier runs changed for the entities they bind.
Status take_changes(WorkingRows& part,
                    const std::unordered_map<Uuid, Cells, storage::UuidHasher>& changed) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(part));
  const int64_t length = batch->num_rows();
  auto fields = part.schema->fields();
  auto columns = batch->columns();
  bool any = false;
  for (const auto& [q, identity] : identity_columns(part)) {
    const auto& ids = *batch->column(identity);
    std::map<std::string, std::vector<std::shared_ptr<arrow::Scalar>>> overrides;
    for (int64_t row = 0; row < length; ++row) {
      const auto uuid = uuid_at(ids, row);
      if (!uuid) continue;
      const auto found = changed.find(*uuid);
      if (found == changed.end()) continue;
      for (const auto& [name, cell] : found->second) {
        auto& values = overrides[name];
        if (values.empty()) values.resize(static_cast<size_t>(length));
        values[static_cast<size_t>(row)] = cell;
      }
    }
    for (auto& [name, values] : overrides) {
      std::optional<size_t> index;
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].qualifier == q && fields[i].field->name() == name) index = i;
      }
      for (int64_t row = 0; row < length; ++row) {
        auto& value = values[static_cast<size_t>(row)];
        if (value) continue;
        if (index) {
          KW_ASSIGN_OR_RETURN(value, cell_at(*columns[*index], row));
        } else {
          value = std::make_shared<arrow::NullScalar>();
        }
      }
      auto column = column_of_values(values);
      if (!column) {
        return fail(KwError::execution("property `" + name +
                                       "` holds values that cannot be read together"));
      }
      auto field = arrow::field(name, column->type(), true);
      if (index) {
        fields[*index].field = std::move(field);
        columns[*index] = std::move(column);
      } else {
        fields.push_back({q, std::move(field)});
        columns.push_back(std::move(column));
      }
      any = true;
    }
  }
  if (!any) return ok();
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  part.schema = *schema;
  part.batches = {arrow::RecordBatch::Make(part.schema->to_arrow(), length, std::move(columns))};
  return ok();
}

// The column of `field` over every part, or none when the parts' values share no column.
Result<std::shared_ptr<arrow::Array>> joined_column(const std::vector<WorkingRows>& parts,
                                                    const arrow::RecordBatchVector& batches,
                                                    const rl::QualifiedField& field) {
  std::vector<std::shared_ptr<arrow::Array>> pieces;
  std::shared_ptr<arrow::DataType> type;
  bool one_type = true;
  for (size_t p = 0; p < parts.size(); ++p) {
    const auto index = parts[p].schema->index_of(field.qualifier, field.field->name());
    std::shared_ptr<arrow::Array> piece;
    if (index) piece = batches[p]->column(static_cast<int>(*index));
    if (piece && piece->type_id() != arrow::Type::NA) {
      if (!type) {
        type = piece->type();
      } else if (!type->Equals(*piece->type())) {
        one_type = false;
      }
    }
    pieces.push_back(std::move(piece));
  }
  if (!type) type = arrow::null();
  if (one_type) {
    arrow::ArrayVector filled;
    for (size_t p = 0; p < parts.size(); ++p) {
      auto piece = pieces[p];
      if (!piece || (piece->type_id() == arrow::Type::NA && type->id() != arrow::Type::NA)) {
        auto nulls = arrow::MakeArrayOfNull(type, batches[p]->num_rows());
        if (!nulls.ok()) return fail(KwError::execution(nulls.status().message()));
        piece = *nulls;
      }
      filled.push_back(std::move(piece));
    }
    if (filled.size() == 1) return filled.front();
    auto joined = arrow::Concatenate(filled);
    if (!joined.ok()) return fail(KwError::execution(joined.status().message()));
    return *joined;
  }
  std::vector<std::shared_ptr<arrow::Scalar>> values;
  for (size_t p = 0; p < parts.size(); ++p) {
    for (int64_t row = 0; row < batches[p]->num_rows(); ++row) {
      if (!pieces[p]) {
        values.push_back(std::make_shared<arrow::NullScalar>());
        continue;
      }
      KW_ASSIGN_OR_RETURN(auto cell, cell_at(*pieces[p], row));
      values.push_back(rel::normalize_het_scalar(std::move(cell)));
    }
  }
  auto column = column_of_values(values);
  if (!column) {
    return fail(KwError::execution("property `" + field.field->name() +
                                   "` holds values that cannot be read together"));
  }
  return column;
}

// The runs one after another, each taking what the runs before it changed.
Status apply_runs(WorkingRows& rows, const std::vector<int64_t>& starts,
                  const std::vector<ir::VarId>& targets,
                  const std::function<Status(WorkingRows&, int64_t)>& step) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  std::set<std::string> written;
  for (const auto var : targets) written.insert(qualifier_of(var));
  std::unordered_map<Uuid, Cells, storage::UuidHasher> changed;
  std::vector<WorkingRows> parts;
  for (size_t k = 0; k < starts.size(); ++k) {
    const int64_t begin = starts[k];
    const int64_t end = k + 1 < starts.size() ? starts[k + 1] : batch->num_rows();
    KW_ASSIGN_OR_RETURN(auto part, row_range(rows, *batch, begin, end));
    if (k > 0) KW_TRY(take_changes(part, changed));
    const WorkingRows before = part;
    KW_TRY(step(part, begin));
    if (part.row_count() != static_cast<uint64_t>(end - begin)) {
      return fail(KwError::execution("a write clause changed the number of its rows"));
    }
    if (k + 1 < starts.size()) KW_TRY(remember_changes(before, part, written, changed));
    parts.push_back(std::move(part));
  }
  KW_ASSIGN_OR_RETURN(rows, concatenate_rows(parts));
  return ok();
}

}  // namespace

Result<std::vector<int64_t>> write_run_starts(const WorkingRows& rows,
                                              const std::vector<ir::VarId>& targets) {
  std::vector<int64_t> starts{0};
  if (targets.empty()) return starts;
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  std::set<std::string> written_qualifiers;
  for (const auto var : targets) written_qualifiers.insert(qualifier_of(var));
  std::vector<const arrow::Array*> bound, written;
  for (const auto& [q, index] : identity_columns(rows)) {
    bound.push_back(batch->column(index).get());
    if (written_qualifiers.contains(q)) written.push_back(batch->column(index).get());
  }
  if (written.empty()) return starts;
  // The run in which each written entity was last written: a row clashes with its own run.
  std::unordered_map<Uuid, size_t, storage::UuidHasher> written_in;
  written_in.reserve(static_cast<size_t>(batch->num_rows()) * written.size());
  for (int64_t row = 0; row < batch->num_rows(); ++row) {
    const size_t run = starts.size();
    const bool clash = std::any_of(bound.begin(), bound.end(), [&](const arrow::Array* column) {
      const auto uuid = uuid_at(*column, row);
      if (!uuid) return false;
      const auto found = written_in.find(*uuid);
      return found != written_in.end() && found->second == run;
    });
    if (clash) starts.push_back(row);
    for (const auto* column : written) {
      if (const auto uuid = uuid_at(*column, row)) written_in.insert_or_assign(*uuid, starts.size());
    }
  }
  return starts;
}

Status apply_in_runs(const WriteContext& context, WorkingRows& rows,
                     const std::vector<ir::VarId>& targets, WriteState& state,
                     const std::function<Status(WorkingRows&, int64_t)>& step) {
  KW_ASSIGN_OR_RETURN(const auto starts, write_run_starts(rows, targets));
  if (starts.size() == 1 || state.deferred_sets) return step(rows, 0);
  state.deferred_sets.emplace();
  auto done = apply_runs(rows, starts, targets, step);
  if (!done) {
    state.deferred_sets.reset();
    return done;
  }
  return stage_deferred_sets(context, rows, state);
}
std::shared_ptr<arrow::Array> column_of_values(
    const std::vector<std::shared_ptr<arrow::Scalar>>& values) {
  std::shared_ptr<arrow::DataType> type;
  bool one_type = true;
  for (const auto& v : values) {
    if (!v->is_valid || v->type->id() == arrow::Type::NA) continue;
    if (!type) {
      type = v->type;
    } else if (!type->Equals(*v->type)) {
      one_type = false;
    }
  }
  if (!type) {
    auto nulls = arrow::MakeArrayOfNull(arrow::null(), static_cast<int64_t>(values.size()));
    return nulls.ok() ? *nulls : nullptr;
  }
  if (one_type) {
    auto builder = arrow::MakeBuilder(type);
    if (!builder.ok()) return nullptr;
    for (const auto& v : values) {
      const bool null = !v->is_valid || v->type->id() == arrow::Type::NA;
      if (!(null ? (*builder)->AppendNull() : (*builder)->AppendScalar(*v)).ok()) return nullptr;
    }
    auto done = (*builder)->Finish();
    return done.ok() ? *done : nullptr;
  }
  uint32_t depth = 0;
  for (const auto& v : values) {
    const auto d = rel::value_depth(v);
    if (!d) return nullptr;
    depth = std::max(depth, *d);
  }
  auto het = rel::values_to_arrow_array(values, depth);
  return het ? *het : nullptr;
}

Result<WorkingRows> concatenate_rows(const std::vector<WorkingRows>& parts) {
  if (parts.size() == 1) return parts.front();
  std::vector<rl::QualifiedField> fields;
  for (const auto& part : parts) {
    for (const auto& field : part.schema->fields()) {
      const bool known = std::any_of(fields.begin(), fields.end(), [&](const auto& f) {
        return f.qualifier == field.qualifier && f.field->name() == field.field->name();
      });
      if (!known) fields.push_back(field);
    }
  }
  arrow::RecordBatchVector batches;
  int64_t length = 0;
  for (const auto& part : parts) {
    KW_ASSIGN_OR_RETURN(auto batch, single_batch(part));
    length += batch->num_rows();
    batches.push_back(std::move(batch));
  }
  arrow::ArrayVector columns;
  for (auto& field : fields) {
    KW_ASSIGN_OR_RETURN(auto column, joined_column(parts, batches, field));
    field.field = field.field->WithType(column->type())->WithNullable(true);
    columns.push_back(std::move(column));
  }
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  WorkingRows out{*schema, {}};
  out.batches = {arrow::RecordBatch::Make(out.schema->to_arrow(), length, std::move(columns))};
  return out;
}

}  // namespace kw::exec::driver
