// A MERGE whose actions change what its pattern matches on goes in parts: a later row must see
// what the earlier rows' actions left, not the keys the batch started with.
#pragma once

#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "exec/driver/write_driver.h"
#include "ir/graph_op.h"

namespace kw::exec::driver {

// One value's part of a MERGE key; a stored value of a property that holds values of mixed kinds
// keys as the plain value it carries, so a MERGE finds it as it finds the same value in a plain
// column.
std::string key_part(const std::shared_ptr<arrow::Scalar>& stored);

// A pattern entity a MERGE may create: the property names its match compares and, per name, the
// key part each working row asks for.
struct KeyedEntity {
  ir::VarId var;
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> wanted;  // per name, per working row
};

// The keys the rows' ON CREATE and ON MATCH actions may leave their entities with, where those
// differ from the keys the rows asked for: per row, the key (the row's part of `ends` followed by
// every entity's parts, as the rows' keys are made) after each action list. `unknown` when a value
// cannot be told before the clause (it reads the entity itself).
struct KeysAfterActions {
  bool unknown = false;
  std::vector<std::vector<std::string>> after;
};

KeysAfterActions keys_after_actions(const WriteContext& context, const ir::GraphOp::Merge& merge,
                                    const std::vector<KeyedEntity>& entities,
                                    const std::vector<std::string>& ends,
                                    const std::vector<std::string>& keys,
                                    const WorkingRows& rows);

// The rows cut into consecutive parts such that no row asks for a key that an earlier row of its
// part may leave behind, or one that an earlier row asked for and may change; every row a part of
// its own when that cannot be told.
std::vector<std::pair<int64_t, int64_t>> parts_for_actions(const std::vector<std::string>& keys,
                                                           const KeysAfterActions& changes);

// Whether an action names an entity the pattern may create by a property its match compares, or
// sets such an entity from a map: only then can a row's actions change a later row's match.
bool actions_name_keys(const ir::GraphOp::Merge& merge, const std::vector<KeyedEntity>& entities);

}  // namespace kw::exec::driver
