// Relationships a CREATE makes between matched nodes, handed to the builder as whole columns:
// the road of `UNWIND $rows ... MATCH (a), (b) CREATE (a)-[:R {...}]->(b)` over many rows, where
// the row road spends more on a record per relationship than on the relationship itself.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "exec/create_kernels.h"

namespace kw::exec {

// Whether a CREATE over rows whose computed properties are `computed` (one map per batch) may
// hand its relationships to the builder as whole columns: one typed relationship between two
// matched nodes whose identities and dense ids the rows carry as flat columns, no new node, and
// no name given twice.
bool creates_edge_columns(const CreatePattern& pattern, const NodeBindings& bindings,
                          std::span<const ComputedPropertyColumns> computed);

// The rows of `emit_create_rows` over all `batches` at once, for a pattern that
// `creates_edge_columns` admits: the relationships go to the builder as one columnar group whose
// ids, counters and stored values are the ones the row road gives. Nothing, and the builder
// untouched, when some row would be written otherwise by the row road (a missing endpoint, a
// row giving no property, a value the columns cannot stand for): the row road takes the rows
// then.
Result<std::optional<std::vector<BatchPtr>>> emit_created_edge_columns(
    const CreatePattern& pattern, storage::TopologyBuilder& topology,
    std::span<const BatchPtr> batches, std::span<const ComputedPropertyColumns> computed,
    const NodeBindings& bindings, CreateCounters& counters);

}  // namespace kw::exec
