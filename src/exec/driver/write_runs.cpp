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

#include "exec/driver/held_entities.h"
#include "exec/driver/write_rows.h"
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

// Column names; none stands for every column.
using Columns = std::optional<std::set<std::string>>;

// The columns read by the clause itself, where a row must see earlier rows' writes before it
// runs, and those read only after it, which need them only once the clause is done.
struct HolderSets {
  Columns clause;
  std::set<std::string> after;
};

HolderSets holder_sets(const RunReads& reads) {
  HolderSets out{reads.clause_columns, {}};
  if (!reads.columns || !reads.clause_columns) return out;
  for (const auto& name : *reads.columns) {
    if (!reads.clause_columns->contains(name)) out.after.insert(name);
  }
  return out;
}

// The columns named in `columns`, other than the variables' own, whose values hold entities.
std::vector<int> value_holders(const WorkingRows& rows, const Columns& columns) {
  std::vector<int> out;
  const auto& fields = rows.schema->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = fields[i];
    if (field.qualifier || !holds_entities(*field.field->type())) continue;
    if (columns && !columns->contains(field.field->name())) continue;
    out.push_back(static_cast<int>(i));
  }
  return out;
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

// Per row, what a step changed for the entities the written variables hold.
using RowChanges = std::vector<std::vector<std::pair<Uuid, Cells>>>;

// The `labels` value of a node whose label ids are `ids`, in id order; none when a name is
// unknown.
std::shared_ptr<arrow::Scalar> labels_of(const arrow::Scalar& ids, const LabelName& name_of) {
  if (!ids.is_valid || ids.type->id() != arrow::Type::LIST) return nullptr;
  const auto& values = static_cast<const arrow::ListScalar&>(ids).value;
  if (values == nullptr || values->type_id() != arrow::Type::UINT32) return nullptr;
  std::vector<uint32_t> sorted;
  const auto& numbers = static_cast<const arrow::UInt32Array&>(*values);
  for (int64_t i = 0; i < numbers.length(); ++i) {
    if (!numbers.IsNull(i)) sorted.push_back(numbers.Value(i));
  }
  std::sort(sorted.begin(), sorted.end());
  arrow::StringBuilder names;
  std::set<std::string> seen;
  for (const auto id : sorted) {
    auto name = name_of(id);
    if (!name) return nullptr;
    if (!seen.insert(*name).second) continue;
    if (!names.Append(*name).ok()) return nullptr;
  }
  auto made = names.Finish();
  if (!made.ok()) return nullptr;
  return std::make_shared<arrow::ListScalar>(*made, arrow::list(arrow::utf8()));
}

using ChangeSink = std::function<void(int64_t row, const Uuid& uuid, const std::string& name,
                                      std::shared_ptr<arrow::Scalar> cell)>;

// Each cell the step changed in the columns of the written variables, variable by variable.
Status each_change(const WorkingRows& before, const WorkingRows& after,
                   const std::vector<std::string>& written, const LabelName& label_name,
                   const ChangeSink& sink) {
  KW_ASSIGN_OR_RETURN(auto old_batch, single_batch(before));
  KW_ASSIGN_OR_RETURN(auto new_batch, single_batch(after));
  const auto identities = identity_columns(after);
  for (const auto& q : written) {
    const auto identity = std::find_if(identities.begin(), identities.end(),
                                       [&](const auto& entry) { return entry.first == q; });
    if (identity == identities.end()) continue;
    const auto& ids = *new_batch->column(identity->second);
    const auto& fields = after.schema->fields();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].qualifier != q || static_cast<int>(i) == identity->second) continue;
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
        // Node values inside the rows carry their labels by name.
        if (name == "type_ids" && label_name) {
          if (auto labels = labels_of(*cell, label_name)) sink(row, *uuid, "labels", labels);
        }
        sink(row, *uuid, name, std::move(cell));
      }
    }
  }
  return ok();
}

// Per row, what the step changed for the entities the written variables hold: the last value
// each changed column took, a later target's over an earlier one's for one entity.
Result<RowChanges> changes_by_row(const WorkingRows& before, const WorkingRows& after,
                                  const std::vector<std::string>& written,
                                  const LabelName& label_name) {
  RowChanges out(static_cast<size_t>(after.row_count()));
  KW_TRY(each_change(before, after, written, label_name,
                     [&](int64_t row, const Uuid& uuid, const std::string& name, auto cell) {
                       auto& entries = out[static_cast<size_t>(row)];
                       auto entry = std::find_if(entries.begin(), entries.end(),
                                                 [&](const auto& e) { return e.first == uuid; });
                       if (entry == entries.end()) {
                         entry = entries.insert(entries.end(), {uuid, Cells{}});
                       }
                       entry->second[name] = std::move(cell);
                     }));
  return out;
}

// The rows, under every variable when `plain` and inside the values of `nested` that hold
// entities, with what `lookup` gives as changed for them.
Status refresh_rows(WorkingRows& part, const Columns& nested, bool plain,
                    const ChangeLookup& lookup) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(part));
  const int64_t length = batch->num_rows();
  auto fields = part.schema->fields();
  auto columns = batch->columns();
  bool any = false;
  for (const auto& [q, identity] : identity_columns(part)) {
    if (!plain) break;
    const auto& ids = *batch->column(identity);
    std::map<std::string, std::vector<std::shared_ptr<arrow::Scalar>>> overrides;
    for (int64_t row = 0; row < length; ++row) {
      const auto uuid = uuid_at(ids, row);
      if (!uuid) continue;
      const auto* found = lookup(row, *uuid);
      if (found == nullptr) continue;
      for (const auto& [name, cell] : *found) {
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
      // A variable that does not carry its labels or ids as columns reads them otherwise.
      if (!index && is_entity_key(name)) continue;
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
  for (const auto index : value_holders(part, nested)) {
    const auto i = static_cast<size_t>(index);
    KW_ASSIGN_OR_RETURN(auto fresh, refresh_held_entities(columns[i], lookup));
    if (fresh == columns[i]) continue;
    fields[i].field = fields[i].field->WithType(fresh->type());
    columns[i] = std::move(fresh);
    any = true;
  }
  if (!any) return ok();
  auto schema = rl::PlanSchema::make(std::move(fields));
  if (!schema) return fail(plan_error(schema.error()));
  part.schema = *schema;
  part.batches = {arrow::RecordBatch::Make(part.schema->to_arrow(), length, std::move(columns))};
  return ok();
}

// Each row's other holders of what the row itself wrote read the new values.
Status refresh_own_rows(const WorkingRows& before, WorkingRows& after,
                        const std::vector<std::string>& written, const Columns& nested,
                        const LabelName& label_name, RowChanges* kept) {
  KW_ASSIGN_OR_RETURN(auto changes, changes_by_row(before, after, written, label_name));
  KW_TRY(refresh_rows(after, nested, true, [&](int64_t row, const Uuid& uuid) -> const Cells* {
    for (const auto& [id, cells] : changes[static_cast<size_t>(row)]) {
      if (id == uuid) return &cells;
    }
    return nullptr;
  }));
  if (kept != nullptr) *kept = std::move(changes);
  return ok();
}

// The values in `nested` (and the variables' columns when `plain`), each row's with what the
// rows up to it wrote.
Status refresh_from_row_on(WorkingRows& rows, const Columns& nested, bool plain,
                           const RowChanges& changes) {
  // Per entity, its changed cells after each row that changed it, in row order.
  std::unordered_map<Uuid, std::vector<std::pair<int64_t, Cells>>, storage::UuidHasher> history;
  for (size_t row = 0; row < changes.size(); ++row) {
    for (const auto& [uuid, cells] : changes[row]) {
      auto& steps = history[uuid];
      Cells next = steps.empty() ? Cells{} : steps.back().second;
      for (const auto& [name, cell] : cells) next[name] = cell;
      steps.emplace_back(static_cast<int64_t>(row), std::move(next));
    }
  }
  return refresh_rows(rows, nested, plain, [&](int64_t row, const Uuid& uuid) -> const Cells* {
    const auto found = history.find(uuid);
    if (found == history.end()) return nullptr;
    const auto& steps = found->second;
    const auto past = std::upper_bound(steps.begin(), steps.end(), row,
                                       [](int64_t r, const auto& step) { return r < step.first; });
    return past == steps.begin() ? nullptr : &std::prev(past)->second;
  });
}

// The runs one after another, each taking what the runs before it changed.
Status apply_runs(WorkingRows& rows, const RunLayout& layout,
                  const std::vector<std::string>& written, const RunReads& reads,
                  const std::function<Status(WorkingRows&, int64_t)>& step) {
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto& starts = layout.starts;
  const auto holders = holder_sets(reads);
  RowChanges all;
  std::unordered_map<Uuid, Cells, storage::UuidHasher> changed;
  const ChangeLookup earlier = [&](int64_t, const Uuid& uuid) -> const Cells* {
    const auto found = changed.find(uuid);
    return found == changed.end() ? nullptr : &found->second;
  };
  std::vector<WorkingRows> parts;
  for (size_t k = 0; k < starts.size(); ++k) {
    const int64_t begin = starts[k];
    const int64_t end = k + 1 < starts.size() ? starts[k + 1] : batch->num_rows();
    KW_ASSIGN_OR_RETURN(auto part, row_range(rows, *batch, begin, end));
    if (k > 0) KW_TRY(refresh_rows(part, holders.clause, true, earlier));
    if (k > 0 && reads.reread) KW_TRY(reads.reread(part));
    const WorkingRows before = part;
    KW_TRY(step(part, begin));
    if (part.row_count() != static_cast<uint64_t>(end - begin)) {
      return fail(KwError::execution("a write clause changed the number of its rows"));
    }
    const bool more = k + 1 < starts.size();
    if (layout.shared || layout.stale_after) {
      RowChanges changes;
      if (layout.shared) {
        KW_TRY(refresh_own_rows(before, part, written, holders.clause, reads.label_name,
                                &changes));
      } else {
        KW_ASSIGN_OR_RETURN(changes, changes_by_row(before, part, written, reads.label_name));
      }
      for (const auto& row : changes) {
        for (const auto& [uuid, cells] : row) {
          auto& into = changed[uuid];
          for (const auto& [name, cell] : cells) into[name] = cell;
        }
      }
      if (layout.stale_after) all.insert(all.end(), changes.begin(), changes.end());
    } else if (more) {
      // No row of a run writes an entity another row of the run wrote: the order is free.
      KW_TRY(each_change(before, part, written, reads.label_name,
                         [&](int64_t, const Uuid& uuid, const std::string& name, auto cell) {
                           changed[uuid][name] = std::move(cell);
                         }));
    }
    if (!reads.transient.empty()) KW_TRY(drop_columns(part, reads.transient));
    parts.push_back(std::move(part));
  }
  KW_ASSIGN_OR_RETURN(rows, concatenate_rows(parts));
  if (layout.stale_after) KW_TRY(refresh_from_row_on(rows, Columns(holders.after), false, all));
  return ok();
}

// The written variables' qualifiers, each once, in the order the clause names them.
std::vector<std::string> written_qualifiers(const std::vector<ir::VarId>& targets) {
  std::vector<std::string> out;
  for (const auto var : targets) {
    auto q = qualifier_of(var);
    if (std::find(out.begin(), out.end(), q) == out.end()) out.push_back(std::move(q));
  }
  return out;
}

}  // namespace

Result<RunLayout> lay_out_runs(const WorkingRows& rows, const std::vector<ir::VarId>& targets,
                               const RunReads& reads) {
  RunLayout layout;
  if (targets.empty()) return layout;
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto qualifiers = written_qualifiers(targets);
  std::vector<const arrow::Array*> bound, written;
  std::vector<std::string> written_names;
  for (const auto& [q, index] : identity_columns(rows)) {
    bound.push_back(batch->column(index).get());
    if (std::find(qualifiers.begin(), qualifiers.end(), q) != qualifiers.end()) {
      written.push_back(batch->column(index).get());
      written_names.push_back(q);
    }
  }
  if (written.empty()) return layout;
  // Which written columns a set of variables names, as a mask over `written`.
  using Mask = std::vector<bool>;
  const Mask every(written.size(), true);
  const auto mask_of = [&](const std::set<uint32_t>& vars) {
    Mask mask(written.size(), false);
    for (const auto var : vars) {
      const auto q = qualifier_of(ir::VarId{var});
      for (size_t k = 0; k < written.size(); ++k) {
        if (written_names[k] == q) mask[k] = true;
      }
    }
    return mask;
  };
  const int64_t length = batch->num_rows();
  // The entities inside each row's values the clause reads, each with the writes it meets; a
  // row whose values hold entities that cannot be told meets whatever its run wrote.
  const auto sets = holder_sets(reads);
  std::vector<Mask> masks{every};
  const auto entities_inside = [&](const Columns& columns, bool& unknown) {
    std::vector<std::vector<std::pair<Uuid, size_t>>> inside;
    const auto holders = value_holders(rows, columns);
    if (holders.empty()) return inside;
    inside.resize(static_cast<size_t>(length));
    for (const auto index : holders) {
      size_t mask = 0;
      const auto only = reads.holder_targets.find(
          rows.schema->at(static_cast<size_t>(index)).field->name());
      if (only != reads.holder_targets.end()) {
        masks.push_back(mask_of(only->second));
        mask = masks.size() - 1;
      }
      const bool walked = for_each_held_entity(
          *batch->column(index), [&](int64_t row, const Uuid& uuid) {
            inside[static_cast<size_t>(row)].emplace_back(uuid, mask);
          });
      if (!walked) unknown = true;
    }
    return inside;
  };
  bool unknown = reads.unknown_entities;
  const auto inside = entities_inside(sets.clause, unknown);
  const Mask unknown_mask = reads.unknown_targets ? mask_of(*reads.unknown_targets) : every;
  // Per written column, the run in which each entity was last written through it: a row clashes
  // with its own run.
  std::vector<std::unordered_map<Uuid, size_t, storage::UuidHasher>> written_in(written.size());
  for (auto& map : written_in) map.reserve(static_cast<size_t>(length));
  bool run_wrote = false;
  std::vector<Uuid> held;
  for (int64_t row = 0; row < length; ++row) {
    const size_t run = layout.starts.size();
    const auto met = [&](const Uuid& uuid, const Mask& mask) {
      for (size_t k = 0; k < written.size(); ++k) {
        if (!mask[k]) continue;
        const auto found = written_in[k].find(uuid);
        if (found != written_in[k].end() && found->second == run) return true;
      }
      return false;
    };
    held.clear();
    bool clash = unknown && run_wrote;
    for (const auto* column : bound) {
      const auto uuid = uuid_at(*column, row);
      if (!uuid) continue;
      held.push_back(*uuid);
      clash = clash || met(*uuid, every);
    }
    if (!inside.empty()) {
      for (const auto& [uuid, mask] : inside[static_cast<size_t>(row)]) {
        held.push_back(uuid);
        clash = clash || met(uuid, masks[mask]);
      }
    }
    if (clash) {
      layout.starts.push_back(row);
      run_wrote = false;
    }
    for (size_t k = 0; k < written.size(); ++k) {
      const auto uuid = uuid_at(*written[k], row);
      if (!uuid) continue;
      written_in[k].insert_or_assign(*uuid, layout.starts.size());
      run_wrote = run_wrote || unknown_mask[k];
      // Held twice in the row (under two variables, or inside a value too): the row's other
      // holders read what it writes.
      if (!layout.shared && std::count(held.begin(), held.end(), *uuid) > 1) layout.shared = true;
    }
  }
  // Values read only after the clause that hold a written entity take the writes once the
  // clause is done (a row before the write keeps what it held); one whose entities cannot be
  // told is refreshed anyway.
  for (const auto index : value_holders(rows, Columns(sets.after))) {
    if (layout.stale_after) break;
    const bool walked = for_each_held_entity(*batch->column(index), [&](int64_t, const Uuid& uuid) {
      for (const auto& map : written_in) {
        if (map.contains(uuid)) layout.stale_after = true;
      }
    });
    if (!walked) layout.stale_after = true;
  }
  return layout;
}

Result<std::vector<int64_t>> write_run_starts(const WorkingRows& rows,
                                              const std::vector<ir::VarId>& targets,
                                              const RunReads& reads) {
  KW_ASSIGN_OR_RETURN(auto layout, lay_out_runs(rows, targets, reads));
  return layout.starts;
}

Status apply_in_runs(const WriteContext& context, WorkingRows& rows,
                     const std::vector<ir::VarId>& targets, WriteState& state,
                     const std::function<Status(WorkingRows&, int64_t)>& step,
                     const RunReads& reads) {
  if (state.deferred_sets) return step(rows, 0);
  KW_ASSIGN_OR_RETURN(const auto layout, lay_out_runs(rows, targets, reads));
  const auto written = written_qualifiers(targets);
  if (layout.starts.size() == 1) {
    if (!layout.shared && !layout.stale_after) return step(rows, 0);
    const WorkingRows before = rows;
    KW_TRY(step(rows, 0));
    const auto holders = holder_sets(reads);
    RowChanges changes;
    if (layout.shared) {
      KW_TRY(refresh_own_rows(before, rows, written, holders.clause, reads.label_name,
                              layout.stale_after ? &changes : nullptr));
    } else {
      KW_ASSIGN_OR_RETURN(changes, changes_by_row(before, rows, written, reads.label_name));
    }
    if (!layout.stale_after) return ok();
    return refresh_from_row_on(rows, Columns(holders.after), false, changes);
  }
  // Without later reads of the graph, each entity's values are staged once, from its last row.
  if (!reads.reread && !reads.step_reads_graph) state.deferred_sets.emplace();
  const bool counting = !state.counted_values;
  if (counting) state.counted_values.emplace();
  auto done = apply_runs(rows, layout, written, reads, step);
  if (done) done = stage_deferred_sets(context, rows, state);
  state.deferred_sets.reset();
  if (counting) state.counted_values.reset();
  return done;
}

Status refresh_other_holders(const WorkingRows& before, WorkingRows& rows,
                             const std::vector<ir::VarId>& targets, const RunReads& reads) {
  if (targets.empty()) return ok();
  KW_ASSIGN_OR_RETURN(auto batch, single_batch(rows));
  const auto written = written_qualifiers(targets);
  std::unordered_set<Uuid, storage::UuidHasher> wrote;
  std::vector<const arrow::Array*> others;
  for (const auto& [q, index] : identity_columns(rows)) {
    const auto& column = *batch->column(index);
    if (std::find(written.begin(), written.end(), q) == written.end()) {
      others.push_back(&column);
      continue;
    }
    for (int64_t row = 0; row < column.length(); ++row) {
      if (const auto uuid = uuid_at(column, row)) wrote.insert(*uuid);
    }
  }
  if (wrote.empty()) return ok();
  // Only when another variable or a value read later holds a written entity.
  bool held = false;
  for (const auto* column : others) {
    for (int64_t row = 0; row < column->length() && !held; ++row) {
      const auto uuid = uuid_at(*column, row);
      held = uuid && wrote.contains(*uuid);
    }
  }
  for (const auto index : value_holders(rows, reads.columns)) {
    if (held) break;
    const bool walked = for_each_held_entity(*batch->column(index), [&](int64_t, const Uuid& uuid) {
      if (wrote.contains(uuid)) held = true;
    });
    if (!walked) held = true;
  }
  if (!held) return ok();
  KW_ASSIGN_OR_RETURN(const auto changes,
                      changes_by_row(before, rows, written, reads.label_name));
  return refresh_from_row_on(rows, reads.columns, true, changes);
}

}  // namespace kw::exec::driver
