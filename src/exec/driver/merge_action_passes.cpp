// Whether a MERGE's actions may go pass by pass over all their rows and still answer as they do
// row by row, each row's actions after every earlier row's.

#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec/driver/clause_reads.h"
#include "exec/driver/held_entities.h"
#include "exec/driver/write_rows.h"

namespace kw::exec::driver {

namespace {

using Uuid = storage::EntityUuid;

// What a row's item may see of an entity it meets: every property, or those a graph read sees.
constexpr size_t kEveryProperty = static_cast<size_t>(-1);

struct Write {
  int64_t row = 0;
  size_t pass = 0;
  // The property written; none for a map item or a label item.
  const std::optional<std::string>* prop = nullptr;
  bool labels = false;
};

bool is_identity(const arrow::Field& field) {
  if (field.name() != "node_uuid" && field.name() != "edge_uuid") return false;
  const auto& type = *field.type();
  return type.id() == arrow::Type::FIXED_SIZE_BINARY &&
         static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width() == 16;
}

}  // namespace

std::optional<MergeActionOrder> merge_action_order_without_rows(
    const WriteState& state, const std::vector<bool>& was_created, int64_t length,
    const ItemGraphReads& graph_reads, bool writes_labels) {
  // Sets staged once for a clause's runs leave nothing for a row's reads to meet: in runs.
  if (graph_reads.reads.empty() || state.deferred_sets) return MergeActionOrder::kRuns;
  // Where what the rows meet cannot be told, each row goes alone.
  if (graph_reads.all_together || static_cast<int64_t>(was_created.size()) != length) {
    return MergeActionOrder::kRowByRow;
  }
  // A read that looks nodes up by their labels meets, once another row's labels are given, nodes
  // its footprint does not hold.
  if (writes_labels && std::any_of(graph_reads.reads.begin(), graph_reads.reads.end(),
                                   [](const auto& read) { return read.labels; })) {
    return MergeActionOrder::kRowByRow;
  }
  return std::nullopt;
}

Result<MergeActionOrder> merge_action_order(const WriteContext& context, WriteState& state,
                                                size_t position, const ir::GraphOp::Set& on_create,
                                                const ir::GraphOp::Set& on_match,
                                                const std::vector<bool>& was_created,
                                                const WorkingRows& rows,
                                                const ItemGraphReads& graph_reads) {
  const auto length = static_cast<int64_t>(rows.row_count());
  const bool writes_labels = !on_create.label_items.empty() || !on_match.label_items.empty();
  if (const auto known = merge_action_order_without_rows(state, was_created, length,
                                                         graph_reads, writes_labels)) {
    return *known;
  }
  const SetItemPlaces lists[2] = {set_item_places(context, on_create, rows, graph_reads),
                                  set_item_places(context, on_match, rows, graph_reads)};
  const ir::GraphOp::Set* sets[2] = {&on_create, &on_match};
  // A list's labels go in a pass of their own before its property items.
  const size_t label_passes[2] = {on_create.label_items.empty() ? size_t{0} : size_t{1},
                                  on_match.label_items.empty() ? size_t{0} : size_t{1}};
  KW_ASSIGN_OR_RETURN(const auto footprints,
                      graph_read_footprints(context, state, position, rows));
  if (!footprints) return MergeActionOrder::kRowByRow;
  KW_ASSIGN_OR_RETURN(const auto batch, single_batch(rows));

  // The graph reads' own columns are told by their footprints; every other column holding
  // entities (bound, or inside a value) is met whole by every item of its row.
  std::set<std::string> read_columns;
  for (const auto& read : graph_reads.reads) {
    const auto bound = context.bindings->find(ir::VarId{read.output});
    if (bound != context.bindings->end()) read_columns.insert(bound->second);
  }
  std::vector<const arrow::Array*> identities;
  std::vector<std::vector<Uuid>> held(static_cast<size_t>(length));
  const auto& fields = rows.schema->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& field = *fields[i].field;
    const auto& column = *batch->column(static_cast<int>(i));
    if (fields[i].qualifier && is_identity(field)) {
      identities.push_back(&column);
      continue;
    }
    if (fields[i].qualifier || read_columns.contains(field.name()) ||
        !holds_entities(*field.type())) {
      continue;
    }
    const bool walked = for_each_held_entity(column, [&](int64_t row, const Uuid& uuid) {
      held[static_cast<size_t>(row)].push_back(uuid);
    });
    if (!walked) return MergeActionOrder::kRowByRow;
  }
  const auto target_of = [&](ir::VarId var, int64_t row) -> std::optional<Uuid> {
    const auto q = qualifier_of(var);
    for (const auto* name : {"node_uuid", "edge_uuid"}) {
      if (const auto index = rows.schema->index_of(q, name)) {
        return uuid_at(*batch->column(static_cast<int>(*index)), row);
      }
    }
    return std::nullopt;
  };

  // Each list's passes in one order: ON CREATE's first.
  const auto list_index = [&](int64_t row) {
    return was_created[static_cast<size_t>(row)] ? size_t{0} : size_t{1};
  };
  // The first pass of the row's list; its property items start after its labels.
  const auto offset = [&](int64_t row) {
    return list_index(row) == 0 ? size_t{0} : label_passes[0] + lists[0].passes;
  };
  const auto& list_of = [&](int64_t row) -> const SetItemPlaces& {
    return lists[list_index(row)];
  };
  const auto item_base = [&](int64_t row) { return offset(row) + label_passes[list_index(row)]; };
  std::unordered_map<Uuid, std::vector<Write>, storage::UuidHasher> writes;
  for (int64_t row = 0; row < length; ++row) {
    for (const auto& item : sets[list_index(row)]->label_items) {
      const auto target = target_of(item.target, row);
      if (target) writes[*target].push_back({row, offset(row), nullptr, true});
    }
    for (const auto& item : list_of(row).items) {
      const auto target = target_of(item.target, row);
      if (target) writes[*target].push_back({row, item_base(row) + item.pass, &item.prop});
    }
  }
  // A matched row's own values for its entities were made when the pattern was looked up, before
  // any ON CREATE ran: one meeting what an earlier row's ON CREATE wrote must go after it.
  if (!lists[0].items.empty() || !on_create.label_items.empty()) {
    std::unordered_map<Uuid, int64_t, storage::UuidHasher> created_writes;
    for (int64_t row = 0; row < length; ++row) {
      if (!was_created[static_cast<size_t>(row)]) continue;
      for (const auto& item : lists[0].items) {
        if (const auto target = target_of(item.target, row)) created_writes.emplace(*target, row);
      }
      for (const auto& item : on_create.label_items) {
        if (const auto target = target_of(item.target, row)) created_writes.emplace(*target, row);
      }
    }
    const auto written_before = [&](const Uuid& uuid, int64_t row) {
      const auto found = created_writes.find(uuid);
      return found != created_writes.end() && found->second < row;
    };
    for (int64_t row = 0; row < length && !created_writes.empty(); ++row) {
      if (was_created[static_cast<size_t>(row)]) continue;
      for (const auto* column : identities) {
        const auto uuid = uuid_at(*column, row);
        if (uuid && written_before(*uuid, row)) return MergeActionOrder::kRowByRow;
      }
      for (const auto& uuid : held[static_cast<size_t>(row)]) {
        if (written_before(uuid, row)) return MergeActionOrder::kRowByRow;
      }
    }
  }
  const auto sees = [&](size_t read, const std::optional<std::string>& prop) {
    if (read == kEveryProperty) return true;
    const auto& r = graph_reads.reads[read];
    if (!prop) return r.every_property || !r.properties.empty();
    return r.every_property || r.properties.contains(*prop);
  };
  // Past this many comparisons the rows go one by one, which needs none.
  int64_t budget = 64 * length + 100'000;
  // Whether the row's item at `pass` would see, pass by pass, a write it would not see row by
  // row, or miss one it would see.
  const auto turned = [&](int64_t row, size_t pass, const Uuid& uuid, size_t read,
                          const std::optional<std::string>* only) {
    const auto found = writes.find(uuid);
    if (found == writes.end()) return false;
    for (const auto& write : found->second) {
      if (--budget < 0) return true;
      if (write.row == row) continue;
      const bool crossed = (write.row > row && write.pass < pass) ||
                           (write.row < row && write.pass > pass);
      if (!crossed) continue;
      // Labels are seen by any read that sees the node's labels, and by the row's own items
      // through its node.
      if (write.labels) {
        if (only != nullptr || read == kEveryProperty || graph_reads.reads[read].labels) {
          return true;
        }
        continue;
      }
      if (only != nullptr) {
        // Two writes of one property: the later row's must land last.
        if (!*only || !*write.prop || **only == **write.prop) return true;
        continue;
      }
      if (sees(read, *write.prop)) return true;
    }
    return false;
  };
  const auto crossed = [&] { return MergeActionOrder::kRowByRow; };
  std::vector<bool> taken(graph_reads.reads.size());
  for (int64_t row = 0; row < length; ++row) {
    const size_t base = item_base(row);
    const auto& met = (*footprints)[static_cast<size_t>(row)];
    for (const auto& item : list_of(row).items) {
      const size_t pass = base + item.pass;
      if (const auto target = target_of(item.target, row)) {
        if (turned(row, pass, *target, kEveryProperty, &item.prop)) return crossed();
      }
      for (const auto* column : identities) {
        const auto uuid = uuid_at(*column, row);
        if (uuid && turned(row, pass, *uuid, kEveryProperty, nullptr)) return crossed();
      }
      for (const auto& uuid : held[static_cast<size_t>(row)]) {
        if (turned(row, pass, uuid, kEveryProperty, nullptr)) return crossed();
      }
      // The reads the item takes, and those their values come from.
      std::fill(taken.begin(), taken.end(), false);
      for (const size_t i : item.taken) taken[i] = true;
      for (size_t j = taken.size(); j-- > 0;) {
        if (!taken[j]) continue;
        for (const size_t i : graph_reads.reads[j].needs) taken[i] = true;
      }
      for (const auto& [uuid, read] : met) {
        if (taken[read] && turned(row, pass, uuid, read, nullptr)) return crossed();
      }
    }
  }
  return MergeActionOrder::kPasses;
}

}  // namespace kw::exec::driver
