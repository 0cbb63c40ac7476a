#include "exec/driver/merge_segments.h"

#include <algorithm>
#include <set>
#include <variant>

namespace kw::exec::driver {

bool actions_write_keys(const std::vector<ir::MergeAction>& on_create,
                        const std::vector<ir::MergeAction>& on_match,
                        const std::vector<KeyedEntity>& entities) {
  const auto keyed = [&](ir::VarId var) -> const KeyedEntity* {
    for (const auto& entity : entities) {
      if (entity.var == var && !entity.names.empty()) return &entity;
    }
    return nullptr;
  };
  for (const auto* actions : {&on_create, &on_match}) {
    for (const auto& action : *actions) {
      if (const auto* item = std::get_if<ir::SetPropItem>(&action.value)) {
        const auto* entity = keyed(item->target);
        if (entity != nullptr && std::find(entity->names.begin(), entity->names.end(),
                                           item->prop_name) != entity->names.end()) {
          return true;
        }
      } else if (const auto* map = std::get_if<ir::SetMapItem>(&action.value)) {
        if (keyed(map->target) != nullptr) return true;
      }
    }
  }
  return false;
}

std::vector<std::pair<int64_t, int64_t>> parts_without_repeated_keys(
    const std::vector<std::string>& keys) {
  std::vector<std::pair<int64_t, int64_t>> parts;
  std::set<std::string> seen;
  int64_t begin = 0;
  for (size_t row = 0; row < keys.size(); ++row) {
    if (seen.insert(keys[row]).second) continue;
    parts.emplace_back(begin, static_cast<int64_t>(row));
    begin = static_cast<int64_t>(row);
    seen = {keys[row]};
  }
  parts.emplace_back(begin, static_cast<int64_t>(keys.size()));
  return parts;
}

}  // namespace kw::exec::driver
