/*
 * Turns a column of node identities into the columns of a node value: its label names, then one
 * column per property. `path_node_hydration_settings` fixes the directory, table order and output
 * fields while lowering; at run time `read_node_tables` loads the topology and property tables and
 * `hydrate_from` looks each identity up in them. `hydrate_path_nodes` reads afresh on each call,
 * while the function from `kept_path_node_hydrator` shares one read among the batches of a run.
 * The planned fields are checked against what the files hold at run time, so a property whose kind
 * changed in between is an error.
 */
#include "rel/expr/path_hydration.h"

#include <arrow/api.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "rel/expr/builtin_calls.h"
#include "rel/values/mixed_values.h"
#include "relational/functions/function_util.h"
#include "relational/memory_budget.h"
#include "storage/catalog/parquet_reading.h"
#include "storage/catalog/topology_reads.h"
#include "storage/properties/node_property_order.h"
#include "storage/project/file_io.h"
#include "storage/properties/property_files.h"

namespace kw::rel {

using relational::EngineError;
using relational::RelResult;
using relational::rel_fail;

namespace {

struct UuidHash {
  size_t operator()(const NodeUuid& u) const noexcept {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(u.data()), u.size()));
  }
};

// Copies the bytes without testing for null, so callers that must ignore null slots test first.
// The array must be 16 bytes wide, which `path_node_uuid_column` and `check_node_uuids` establish.
NodeUuid uuid_at(const arrow::FixedSizeBinaryArray& a, int64_t i) {
  NodeUuid u{};
  std::memcpy(u.data(), a.GetValue(i), 16);
  return u;
}

// The nodes a read keeps; none keeps every node.
using NodeSet = std::unordered_set<NodeUuid, UuidHash>;

bool kept_node(const NodeSet* only, const NodeUuid& uuid) {
  return only == nullptr || only->contains(uuid);
}

EngineError arrow_error_to_execution_error(const arrow::Status& st) {
  return EngineError::execution(st.ToString());
}

// Every settings list starts with these two fields, so properties begin at index 2; `hydrate_from`
// relies on that position.
const arrow::FieldVector& label_list_field() {
  static const arrow::FieldVector kFields = {
      arrow::field("node_uuid", arrow::fixed_size_binary(16), false),
      arrow::field("labels", arrow::list(arrow::field("item", arrow::utf8(), true)), true)};
  return kFields;
}

// The label ids of every topology row, from `type_ids` when the batch carries it.
RelResult<std::unordered_map<NodeUuid, std::set<uint32_t>, UuidHash>> node_type_ids(
    const std::filesystem::path& dir, const NodeSet* only) {
  auto batches = storage::read_topology_nodes(dir);
  if (!batches) return rel_fail(EngineError::execution(batches.error().message()));
  std::unordered_map<NodeUuid, std::set<uint32_t>, UuidHash> out;
  for (const auto& batch : *batches) {
    KW_ASSIGN_OR_RETURN(auto uuids, path_node_uuid_column(*batch));
    const auto lists = batch->GetColumnByName("type_ids");
    const auto single = batch->GetColumnByName("type_id");
    // The item type is checked as well as the list type, because the items are cast to UInt32
    // below. A `type_ids` column of another type falls back to `type_id`, and a batch with neither
    // usable fails even if it has no rows.
    const bool use_lists = lists && lists->type_id() == arrow::Type::LIST &&
                           lists->type()->field(0)->type()->id() == arrow::Type::UINT32;
    if (!use_lists && (!single || single->type_id() != arrow::Type::UINT32)) {
      return rel_fail(EngineError::execution("reading nodes: no UInt32 type_id column"));
    }
    for (int64_t r = 0; r < batch->num_rows(); ++r) {
      if (uuids->IsNull(r)) continue;
      const auto uuid = uuid_at(*uuids, r);
      if (!kept_node(only, uuid)) continue;
      auto& ids = out[uuid];
      if (use_lists) {
        // The list's items read in place: a slice per row cost more than the row's ids.
        const auto& l = static_cast<const arrow::ListArray&>(*lists);
        if (l.IsNull(r)) continue;
        const auto& values = static_cast<const arrow::UInt32Array&>(*l.values());
        // With offsets 0, 2, 5, row 1 covers items 2 to 4. The offsets count from the start of the
        // unsliced `values()`, so they stay right for a sliced list array too.
        for (int64_t i = l.value_offset(r); i < l.value_offset(r + 1); ++i) {
          if (values.IsValid(i)) ids.insert(values.Value(i));
        }
      } else if (single->IsValid(r)) {
        ids.insert(static_cast<const arrow::UInt32Array&>(*single).Value(r));
      }
    }
  }
  return out;
}

// Gives one list per identity, in input order. Names follow ascending label id because the ids
// come from an ordered set. A node not in `type_ids` gets an empty list, not a null, and an id
// without a name is left out.
RelResult<std::shared_ptr<arrow::Array>> labels_column(
    const PathNodeHydration& settings,
    const std::unordered_map<NodeUuid, std::set<uint32_t>, UuidHash>& type_ids,
    const std::vector<NodeUuid>& uuids) {
  arrow::ListBuilder builder(arrow::default_memory_pool(),
                             std::make_shared<arrow::StringBuilder>());
  auto& names = static_cast<arrow::StringBuilder&>(*builder.value_builder());
  for (const auto& u : uuids) {
    arrow::Status st = builder.Append();
    const auto it = type_ids.find(u);
    if (it != type_ids.end()) {
      for (const uint32_t id : it->second) {
        // The binary search needs `labels_by_type` in ascending order of id.
        const auto entry = std::ranges::lower_bound(
            settings.labels_by_type, id, {}, [](const auto& e) { return e.first; });
        // The search stops at the first id not below the one sought, so looking for 4 among 2 and
        // 5 lands on 5; the equality test rejects that. Testing `st` keeps an earlier failure from
        // being overwritten by a later success.
        if (entry != settings.labels_by_type.end() && entry->first == id && st.ok()) {
          st = names.Append(entry->second);
        }
      }
    }
    if (!st.ok()) return rel_fail(arrow_error_to_execution_error(st));
  }
  std::shared_ptr<arrow::Array> out;
  const arrow::Status st = builder.Finish(&out);
  if (!st.ok()) return rel_fail(arrow_error_to_execution_error(st));
  return out;
}

// What hydration reads of the node tables: every node's label ids, and each property table
// with the row of every node in it.
struct NodeTables {
  std::unordered_map<NodeUuid, std::set<uint32_t>, UuidHash> type_ids;
  std::vector<std::shared_ptr<arrow::RecordBatch>> tables;
  std::vector<std::unordered_map<NodeUuid, uint32_t, UuidHash>> rows;
};

// `only` narrows the maps of ids and rows; the property tables themselves are loaded whole either
// way.
RelResult<std::shared_ptr<const NodeTables>> read_node_tables(const PathNodeHydration& settings,
                                                              const NodeSet* only = nullptr) {
  auto out = std::make_shared<NodeTables>();
  KW_ASSIGN_OR_RETURN(out->type_ids, node_type_ids(settings.dir, only));
  // The property tables in the order of the settings.
  for (const auto& stem : settings.prop_stems) {
    auto batches = storage::read_property_file(settings.dir, stem);
    if (!batches) return rel_fail(EngineError::execution(batches.error().message()));
    // A table without batches has no schema to join on, so it is skipped, and `tables` may be
    // shorter than `prop_stems`. The rest are joined into one batch each, so that a single row
    // number finds a node.
    if (batches->empty()) continue;
    KW_ASSIGN_OR_RETURN(auto table,
                        relational::concat_batches((*batches)[0]->schema(), *batches));
    out->tables.push_back(std::move(table));
  }
  // A node may hold a row in more than one table (one written before an ontology typed the
  // tables, one after): each table gives its own row, and each value its first holder.
  for (const auto& table : out->tables) {
    KW_ASSIGN_OR_RETURN(auto column, path_node_uuid_column(*table));
    auto& rows = out->rows.emplace_back();
    for (int64_t r = 0; r < column->length(); ++r) {
      if (column->IsNull(r)) continue;
      // Row numbers are kept as 32 bits to save space in the maps and to serve as take indices:
      // row 4294967295 still fits, and the next is refused instead of wrapping to 0.
      if (r > std::numeric_limits<uint32_t>::max()) {
        return rel_fail(
            EngineError::execution("property row " + std::to_string(r) + " exceeds u32"));
      }
      const auto uuid = uuid_at(*column, r);
      // `try_emplace` leaves an existing entry alone, so the first row of a node wins when a table
      // holds it twice.
      if (kept_node(only, uuid)) rows.try_emplace(uuid, static_cast<uint32_t>(r));
    }
  }
  return std::shared_ptr<const NodeTables>(std::move(out));
}

// Must run before `hydrate_from` or any other cast of the input column, since those casts check
// nothing.
relational::RelStatus check_node_uuids(const std::shared_ptr<arrow::Array>& node_uuids) {
  if (!node_uuids || node_uuids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*node_uuids->type()).byte_width() != 16) {
    return rel_fail(
        EngineError::execution("reading nodes: no FixedSizeBinary(16) node_uuid column"));
  }
  return {};
}

// The result leaves out `node_uuid`, which the caller already has: `out[0]` holds the labels and
// `out[i]` belongs to `settings.fields[i + 1]`. Each array has one slot per input identity,
// repeats included.
RelResult<arrow::ArrayVector> hydrate_from(const PathNodeHydration& settings,
                                           const NodeTables& node_tables,
                                           const std::shared_ptr<arrow::Array>& node_uuids) {
  const auto& uuid_array = static_cast<const arrow::FixedSizeBinaryArray&>(*node_uuids);
  std::vector<NodeUuid> uuids;
  uuids.reserve(static_cast<size_t>(uuid_array.length()));
  for (int64_t i = 0; i < uuid_array.length(); ++i) uuids.push_back(uuid_at(uuid_array, i));
  arrow::ArrayVector out;
  KW_ASSIGN_OR_RETURN(auto labels, labels_column(settings, node_tables.type_ids, uuids));
  out.push_back(std::move(labels));
  const auto& tables = node_tables.tables;
  // One index array per table, shared by all its properties. With identities a, b, c and rows {a:
  // 4, c: 0} it is [4, null, 0], and taking by a null index yields a null value.
  std::vector<std::shared_ptr<arrow::Array>> indices;
  for (const auto& rows : node_tables.rows) {
    arrow::UInt32Builder b;
    for (const auto& u : uuids) {
      const auto it = rows.find(u);
      const arrow::Status st = it != rows.end() ? b.Append(it->second) : b.AppendNull();
      if (!st.ok()) return rel_fail(arrow_error_to_execution_error(st));
    }
    std::shared_ptr<arrow::Array> a;
    const arrow::Status st = b.Finish(&a);
    if (!st.ok()) return rel_fail(arrow_error_to_execution_error(st));
    indices.push_back(std::move(a));
  }
  const auto n = static_cast<int64_t>(uuids.size());
  for (size_t f = 2; f < settings.fields.size(); ++f) {
    const auto& field = settings.fields[f];
    // A table without this property leaves a null pointer in its place, so `sources` stays aligned
    // with `tables` and `indices`.
    std::vector<std::shared_ptr<arrow::Array>> sources(tables.size());
    std::vector<std::shared_ptr<arrow::DataType>> types;
    for (size_t t = 0; t < tables.size(); ++t) {
      sources[t] = tables[t]->GetColumnByName(field->name());
      if (sources[t]) types.push_back(sources[t]->type());
    }
    // The shape is worked out again from the types just read, so that the comparison with the
    // planned field below can notice a change since the settings were made.
    const MixedShape shape = mixed_shape(types);
    // Stands as the result when no table has the property, giving a null for every node.
    auto current = arrow::MakeArrayOfNull(field->type(), n);
    if (!current.ok()) return rel_fail(arrow_error_to_execution_error(current.status()));
    std::shared_ptr<arrow::Array> column = *current;
    bool first = true;
    // A node's value comes from the first table that holds one for it.
    for (size_t t = 0; t < tables.size(); ++t) {
      if (!sources[t]) continue;
      KW_ASSIGN_OR_RETURN(auto taken, relational::take(sources[t], indices[t]));
      if (!taken->type()->Equals(*shape.type)) {
        // Tables that hold the property with different types must be brought to the one shared
        // type before their values can be merged.
        KW_ASSIGN_OR_RETURN(taken, to_mixed_type(shape, taken));
      }
      if (!taken->type()->Equals(*field->type())) {
        return rel_fail(EngineError::execution("reading nodes: property `" + field->name() +
                                               "` changed its kind while the statement ran"));
      }
      if (first) {
        column = std::move(taken);
        first = false;
        continue;
      }
      // Fills only the gaps: [1, null, null] merged with [9, 2, null] gives [1, 2, null]. Table
      // order therefore decides which value wins, and a null in an earlier table does not hide a
      // value in a later one.
      KW_ASSIGN_OR_RETURN(auto held, relational::call_arrow("is_valid", {arrow::Datum(column)}));
      KW_ASSIGN_OR_RETURN(auto merged,
                          relational::call_arrow("if_else", {held, arrow::Datum(column),
                                                             arrow::Datum(taken)}));
      column = merged.make_array();
    }
    out.push_back(std::move(column));
  }
  return out;
}

}  // namespace

// Callers may use the result as 16-byte values without further checks. It shares the batch's
// array, and its slots may still be null.
RelResult<std::shared_ptr<arrow::FixedSizeBinaryArray>> path_node_uuid_column(
    const arrow::RecordBatch& batch) {
  const auto column = batch.GetColumnByName("node_uuid");
  if (!column || column->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
      static_cast<const arrow::FixedSizeBinaryType&>(*column->type()).byte_width() != 16) {
    return rel_fail(
        EngineError::execution("reading nodes: no FixedSizeBinary(16) node_uuid column"));
  }
  return std::static_pointer_cast<arrow::FixedSizeBinaryArray>(column);
}

LowerResult<std::optional<PathNodeHydration>> path_node_hydration_settings(const LowerContext& ctx) {
  // Having no topology directory is not an error: the empty optional tells the caller that there
  // is nothing to hydrate from.
  if (!ctx.topology_dir) return std::optional<PathNodeHydration>();
  PathNodeHydration settings;
  settings.dir = *ctx.topology_dir;
  auto stems = storage::list_property_tables(settings.dir);
  if (!stems) return lower_fail(LowerError::carried(stems.error()));
  // In the order a node scan reads the tables: a value written under an ontology wins over one
  // written before it.
  settings.prop_stems = storage::node_property_read_order(std::move(*stems));
  settings.fields = label_list_field();
  std::vector<std::string> names;
  std::map<std::string, std::vector<std::shared_ptr<arrow::DataType>>, std::less<>> kinds;
  for (const auto& stem : settings.prop_stems) {
    const auto path = settings.dir / "properties" / (stem + ".parquet");
    auto opened = storage::open_parquet(path);
    if (!opened) continue;
    for (const auto& f : opened->schema->fields()) {
      // Both names are already in the fixed fields at the front, and a second field of the same
      // name would make lookup by name ambiguous.
      if (f->name() == "node_uuid" || f->name() == "labels") continue;
      auto& types = kinds[f->name()];
      // `names` keeps the order of first sight, which the sorted map would lose. Tables with
      // (name, age) and then (city, age) give name, age, city, with two types gathered for age.
      if (types.empty()) names.push_back(f->name());
      types.push_back(f->type());
    }
  }
  // Labels that hold a property with different kinds meet in one column of mixed kinds, as in a
  // node scan.
  for (const auto& name : names) {
    settings.fields.push_back(arrow::field(name, mixed_shape(kinds.at(name)).type, true));
  }
  // Copied in the order `label_names` is walked; `labels_column` searches this list by id and
  // needs it ascending.
  for (const auto& [id, name] : ctx.label_names) settings.labels_by_type.emplace_back(id, name);
  return std::optional<PathNodeHydration>(std::move(settings));
}

// Keeps nothing between calls, so every call pays for reading all node tables, however few
// identities it gets.
RelResult<arrow::ArrayVector> hydrate_path_nodes(const PathNodeHydration& settings,
                                                 const std::shared_ptr<arrow::Array>& node_uuids) {
  KW_TRY(check_node_uuids(node_uuids));
  KW_ASSIGN_OR_RETURN(const auto tables, read_node_tables(settings));
  return hydrate_from(settings, *tables, node_uuids);
}

// Looks at every expression in the arena, so a call counts however deeply it is nested. Names are
// compared in lower case: `startNode` and `STARTNODE` both match.
bool reads_nodes_by_identity(const ir::ExprArena& arena) {
  return std::ranges::any_of(arena.nodes(), [&](const ir::IrExpr& e) {
    const auto* call = e.get_if<ir::IrExpr::FunctionCall>();
    if (call == nullptr) return false;
    const std::string name = ascii_lower(call->name);
    return name == "startnode" || name == "endnode" || name == "nodes" || name == "_path_nodes";
  });
}

// Copies of the returned function share one `Kept`, which has only weak pointers; the run's budget
// is the lasting owner of the tables. `Kept::lock` guards the choice of slot and `RunTables::lock`
// guards its contents, and the two are never held together.
PathNodeHydrator kept_path_node_hydrator() {
  // What one run of the statement read. The run's budget holds it, so a plan the statement
  // cache keeps holds no node tables between runs.
  struct RunTables {
    std::mutex lock;
    std::vector<storage::FileIdentity> identities;
    std::shared_ptr<const NodeTables> tables;
    bool reading = false;
  };
  struct Kept {
    std::mutex lock;
    std::weak_ptr<relational::MemoryBudget> run;
    std::weak_ptr<RunTables> tables;
  };
  auto kept = std::make_shared<Kept>();
  return [kept](const PathNodeHydration& settings,
                const std::shared_ptr<arrow::Array>& node_uuids) -> RelResult<arrow::ArrayVector> {
    KW_TRY(check_node_uuids(node_uuids));
    const auto run = relational::MemoryBudgetScope::current();
    // Outside a run nothing could let go of what was kept: each batch reads for itself.
    if (run == nullptr) return hydrate_path_nodes(settings, node_uuids);
    std::shared_ptr<RunTables> slot;
    {
      const std::lock_guard guard(kept->lock);
      slot = kept->tables.lock();
      // A new run gets a slot of its own. Comparing through the weak pointer matters: a budget
      // that has gone locks to null, so a later one at the same address is not taken for it.
      if (slot == nullptr || kept->run.lock() != run) {
        slot = std::make_shared<RunTables>();
        // Without this the slot would die with the last batch using it, as `kept->tables` is only
        // a weak pointer.
        run->hold(slot);
        kept->run = run;
        kept->tables = slot;
      }
    }
    // Taken before any reading, so that it can be compared both with what the slot was read from
    // and with the files after a new read. Without identities, nothing kept is reused and nothing
    // new is kept.
    const auto before = storage::node_table_identities(settings.dir, settings.prop_stems);
    std::shared_ptr<const NodeTables> tables;
    if (before) {
      const std::lock_guard guard(slot->lock);
      if (slot->tables && slot->identities == *before) tables = slot->tables;
    }
    if (tables == nullptr) {
      // Read outside the lock: a task of the compute pool never waits on another's read, which
      // may need that pool. One batch reads every node for the batches after it; those beside
      // it meanwhile keep only their own nodes, far less to gather than every node.
      bool leads = false;
      {
        const std::lock_guard guard(slot->lock);
        // The first batch finds `reading` false, leads and sets it; a batch arriving before it
        // ends finds true and reads for itself. Test and set share one lock, so two batches cannot
        // both lead.
        leads = !slot->reading;
        slot->reading = true;
      }
      if (!leads) {
        const auto& uuids = static_cast<const arrow::FixedSizeBinaryArray&>(*node_uuids);
        NodeSet wanted;
        wanted.reserve(static_cast<size_t>(uuids.length()));
        for (int64_t i = 0; i < uuids.length(); ++i) {
          // Null identities name no node, so they are not gathered.
          if (uuids.IsValid(i)) wanted.insert(uuid_at(uuids, i));
        }
        KW_ASSIGN_OR_RETURN(const auto own, read_node_tables(settings, &wanted));
        return hydrate_from(settings, *own, node_uuids);
      }
      auto read = read_node_tables(settings);
      // Equal identities before and after show that no table was replaced during the read.
      // Otherwise the result still serves this batch but is not kept for others.
      const bool unchanged =
          read && before &&
          storage::node_table_identities(settings.dir, settings.prop_stems) == before;
      {
        const std::lock_guard guard(slot->lock);
        // Cleared before a failed read returns below; if it stayed set, no later batch of the run
        // could lead and fill the slot.
        slot->reading = false;
        if (unchanged) {
          slot->identities = *before;
          // Copies the pointer, so the slot and this batch share one set of tables; `*read` is
          // moved from only afterwards.
          slot->tables = *read;
        }
      }
      if (!read) return rel_fail(std::move(read).error());
      tables = std::move(*read);
    }
    return hydrate_from(settings, *tables, node_uuids);
  };
}

}  // namespace kw::rel
