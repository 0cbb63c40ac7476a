// The runtime catalog a committed graph carries and the counts of parameterised SKIP and LIMIT
// clauses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "contract/error.h"
#include "ir/expr_arena.h"
#include "ir/runtime_catalog.h"

namespace kw::storage {

// The catalog stored under `graph_dir` in "topology/runtime_catalog.parquet". Only an absent
// file reads as an empty catalog; a file that exists but cannot be read or decoded fails, since
// new names would otherwise take ids the stored topology already uses.
Result<ir::RuntimeCatalog> load_runtime_catalog_participant(const std::filesystem::path& graph_dir);

// The count of a `SKIP $name` or `LIMIT $name` clause; `clause` is "SKIP" or "LIMIT".
Result<uint64_t> resolve_page_parameter(std::string_view clause, std::string_view name,
                                        const ir::ParameterMap& params);

}  // namespace kw::storage
