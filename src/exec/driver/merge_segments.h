// A MERGE whose actions write what its pattern matches on goes row after row: a later row with
// the same key must see what the earlier row's actions left, not the key the batch started with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/plan_items.h"

namespace kw::exec::driver {

// A pattern entity a MERGE may create, with the property names its match compares.
struct KeyedEntity {
  ir::VarId var;
  std::vector<std::string> names;
};

// Whether an ON CREATE or ON MATCH action may change a property the pattern compares: a property
// item naming one, or a map item on a created entity (its keys are known only when evaluated).
bool actions_write_keys(const std::vector<ir::MergeAction>& on_create,
                        const std::vector<ir::MergeAction>& on_match,
                        const std::vector<KeyedEntity>& entities);

// The rows cut into consecutive parts [begin, end) in which no key occurs twice.
std::vector<std::pair<int64_t, int64_t>> parts_without_repeated_keys(
    const std::vector<std::string>& keys);

}  // namespace kw::exec::driver
