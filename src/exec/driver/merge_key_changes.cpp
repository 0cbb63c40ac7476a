/*
 * Works out, before a MERGE runs, where its batch has to be cut because SET actions may alter the
 * keys later rows match on. Cell values become text by `key_part`, and a row's key is its `ends`
 * text followed by those parts in entity and name order. `actions_name_keys` inspects the action
 * lists without evaluating anything, `keys_after_actions` replays them over the working rows, and
 * `parts_for_actions` turns the result into row ranges. A value that cannot be evaluated
 * beforehand sets `unknown`, which ends the replay and puts rows into parts of their own.
 */
#include "exec/driver/merge_key_changes.h"

#include <arrow/api.h>

#include <algorithm>
#include <optional>
#include <set>
#include <variant>

#include "exec/driver/write_rows.h"
#include "rel/values/het_value.h"
#include "rel/values/value_text.h"

namespace kw::exec::driver {

// The type goes in front of the text so that equal text of different types stays apart: the
// integer 5 gives "int64=5" and the string 5 gives "string=5", both closed by \x1f. A missing
// pointer, a null scalar and a value that normalizes to null share the bare \x1e.
std::string key_part(const std::shared_ptr<arrow::Scalar>& stored) {
  if (!stored || !stored->is_valid) return "\x1e";
  const auto value = rel::normalize_het_scalar(stored);
  if (!value->is_valid) return "\x1e";
  std::string part;
  switch (value->type->id()) {
    // Both string widths share one prefix, so the same text keys alike whichever width its column
    // has; the default branch would keep them apart by type name.
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
      part = "string=" + std::string(*rel::scalar_string_value(value));
      break;
    case arrow::Type::LIST:
    case arrow::Type::LARGE_LIST:
      part = "list=" + rel::value_order_key(value);
      break;
    default:
      part = value->type->ToString() + "=" + value->ToString();
  }
  part.append("\x1f");
  return part;
}

namespace {

// Per row, the key part of one evaluated value; none when it cannot be evaluated yet.
std::optional<std::vector<std::string>> value_parts(const WriteContext& context, ir::ExprId expr,
                                                    const WorkingRows& rows) {
  auto values = evaluate_over_rows(context, expr, rows);
  if (!values) return std::nullopt;
  std::vector<std::string> parts;
  for (int64_t row = 0; row < (*values)->length(); ++row) {
    auto cell = (*values)->GetScalar(row);
    if (!cell.ok()) return std::nullopt;
    parts.push_back(key_part(rel::normalize_het_scalar(*cell)));
  }
  return parts;
}

}  // namespace

KeysAfterActions keys_after_actions(const WriteContext& context, const ir::GraphOp::Merge& merge,
                                    const std::vector<KeyedEntity>& entities,
                                    const std::vector<std::string>& ends,
                                    const std::vector<std::string>& keys,
                                    const WorkingRows& rows) {
  KeysAfterActions out;
  // Sized before any early return, because `parts_for_actions` indexes `after` by row even when
  // `unknown` is set.
  out.after.resize(keys.size());
  const auto entity_of = [&](ir::VarId var) -> int64_t {
    for (size_t i = 0; i < entities.size(); ++i) {
      // An entity without compared names has no part in the key, so actions on it are passed over.
      if (entities[i].var == var && !entities[i].names.empty()) return static_cast<int64_t>(i);
    }
    return -1;
  };
  const std::string null_part = key_part(nullptr);
  // Which list a row will run is not settled here, so both are replayed, separately and from the
  // same wanted parts; a row can therefore collect up to two changed keys.
  for (const auto* actions : {&merge.on_create, &merge.on_match}) {
    // parts[entity][name][row], as the actions leave them.
    std::vector<std::vector<std::vector<std::string>>> parts;
    for (const auto& entity : entities) parts.push_back(entity.wanted);
    bool touched = false;
    for (const auto& action : *actions) {
      if (const auto* item = std::get_if<ir::SetPropItem>(&action.value)) {
        const int64_t e = entity_of(item->target);
        if (e < 0) continue;
        const auto& names = entities[static_cast<size_t>(e)].names;
        const auto at = std::find(names.begin(), names.end(), item->prop_name);
        if (at == names.end()) continue;
        auto given = value_parts(context, item->value, rows);
        if (!given) {
          out.unknown = true;
          return out;
        }
        // Replaces the column of parts for all rows, so when two actions in a list set the same
        // property the later one stands.
        parts[static_cast<size_t>(e)][static_cast<size_t>(at - names.begin())] = std::move(*given);
        touched = true;
        continue;
      }
      const auto* map = std::get_if<ir::SetMapItem>(&action.value);
      if (map == nullptr) continue;
      const int64_t e = entity_of(map->target);
      if (e < 0) continue;
      const auto& names = entities[static_cast<size_t>(e)].names;
      auto& entity_parts = parts[static_cast<size_t>(e)];
      touched = true;
      const auto& expr = context.plan->exprs.at(map->map);
      if (const auto* literal = std::get_if<ir::IrExpr::MapLiteral>(&expr.value)) {
        // Only the entries that name a compared property are evaluated.
        for (size_t n = 0; n < names.size(); ++n) {
          std::optional<ir::ExprId> entry;
          // There is no break, so the last of several entries with the same name counts: {id: 1,
          // id: 2} gives 2.
          for (const auto& [key, value] : literal->entries) {
            if (key == names[n]) entry = value;
          }
          if (!entry) {
            // With compared name `id`, SET n = {x: 1} leaves `id` null, while SET n += {x: 1}
            // leaves the wanted part in place.
            if (map->replace) entity_parts[n].assign(keys.size(), null_part);
            continue;
          }
          auto given = value_parts(context, *entry, rows);
          if (!given) {
            out.unknown = true;
            return out;
          }
          entity_parts[n] = std::move(*given);
        }
        continue;
      }
      // A map that is not a literal has its fields known per row only, so it is evaluated whole
      // and the parts are changed row by row.
      auto maps = evaluate_over_rows(context, map->map, rows);
      if (!maps) {
        out.unknown = true;
        return out;
      }
      for (int64_t row = 0; row < (*maps)->length(); ++row) {
        auto cell = (*maps)->GetScalar(row);
        if (!cell.ok()) {
          out.unknown = true;
          return out;
        }
        std::shared_ptr<arrow::Scalar> value = *cell;
        if (rel::is_het_value_type(value->type.get())) {
          auto decoded = rel::decode_het_scalar(*value);
          if (!decoded) {
            out.unknown = true;
            return out;
          }
          value = *decoded;
        }
        // A row whose map is null keeps the parts it had so far.
        if (!value->is_valid || value->type->id() == arrow::Type::NA) continue;
        if (value->type->id() != arrow::Type::STRUCT) {
          out.unknown = true;
          return out;
        }
        const auto& fields = static_cast<const arrow::StructType&>(*value->type).fields();
        const auto& children = static_cast<const arrow::StructScalar&>(*value).value;
        for (size_t n = 0; n < names.size(); ++n) {
          bool named = false;
          for (size_t i = 0; i < std::min(fields.size(), children.size()); ++i) {
            if (fields[i]->name() != names[n]) continue;
            named = true;
            entity_parts[n][static_cast<size_t>(row)] =
                key_part(rel::normalize_het_scalar(children[i]));
          }
          // SET n += m keeps what m does not name; SET n = m takes it away.
          if (!named && map->replace) entity_parts[n][static_cast<size_t>(row)] = null_part;
        }
      }
    }
    if (!touched) continue;
    for (size_t row = 0; row < keys.size(); ++row) {
      // Must be put together in the same order as the incoming keys, or unchanged rows would
      // compare as changed and cause needless cuts.
      std::string key = ends.empty() ? std::string() : ends[row];
      for (const auto& entity_parts : parts) {
        for (const auto& name_parts : entity_parts) key += name_parts[row];
      }
      if (key != keys[row]) out.after[row].push_back(std::move(key));
    }
  }
  return out;
}

// Example: rows ask for A, B, A and the first may turn A into B. Row 1 asks for B, which is in
// `seen`, so the cut gives [0, 1) and clears the set; row 1 changes nothing, so row 2 joins it in
// [1, 3). Empty input gives the one part [0, 0).
std::vector<std::pair<int64_t, int64_t>> parts_for_actions(const std::vector<std::string>& keys,
                                                           const KeysAfterActions& changes) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::set<std::string> seen;
  int64_t begin = 0;
  for (size_t row = 0; row < keys.size(); ++row) {
    // The test against `begin` keeps a part from being empty; without it, `unknown` would cut
    // before row 0.
    if (static_cast<int64_t>(row) > begin && (changes.unknown || seen.contains(keys[row]))) {
      parts.emplace_back(begin, static_cast<int64_t>(row));
      begin = static_cast<int64_t>(row);
      seen.clear();
    }
    // A row whose actions keep its key leaves the later rows of that key matching as they would.
    if (changes.after[row].empty()) continue;
    // The row's own key goes in as well as the new ones: once its actions have run, a later row
    // asking for the old key may no longer find the entity there.
    seen.insert(keys[row]);
    for (const auto& key : changes.after[row]) seen.insert(key);
  }
  parts.emplace_back(begin, static_cast<int64_t>(keys.size()));
  return parts;
}

bool actions_name_keys(const ir::GraphOp::Merge& merge, const std::vector<KeyedEntity>& entities) {
  for (const auto* actions : {&merge.on_create, &merge.on_match}) {
    for (const auto& action : *actions) {
      ir::VarId target{};
      const std::string* name = nullptr;
      if (const auto* item = std::get_if<ir::SetPropItem>(&action.value)) {
        target = item->target;
        name = &item->prop_name;
      } else if (const auto* map = std::get_if<ir::SetMapItem>(&action.value)) {
        target = map->target;
      } else {
        continue;
      }
      for (const auto& entity : entities) {
        if (entity.var != target || entity.names.empty()) continue;
        // No name means the action sets from a map. Its entries are not looked at, so it counts
        // for an entity with compared names even if it turns out to name none of them.
        if (name == nullptr ||
            std::find(entity.names.begin(), entity.names.end(), *name) != entity.names.end()) {
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace kw::exec::driver
