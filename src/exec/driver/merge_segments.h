// A MERGE whose actions change what its pattern matches on goes in parts: a later row with the
// same key must see what the earlier row's actions left, not the key the batch started with.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/plan_items.h"

namespace kw::exec::driver {

// A pattern entity a MERGE may create: the property names its match compares and, per name, the
// key part each working row asks for.
struct KeyedEntity {
  ir::VarId var;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> wanted;  // per name, per working row
};

// The rows cut into consecutive parts [begin, end) in which no key occurs twice.
std::vector<std::pair<int64_t, int64_t>> parts_without_repeated_keys(
    const std::vector<std::string>& keys);

}  // namespace kw::exec::driver
