#pragma once

#include <filesystem>
#include <string_view>

#include "contract/error.h"
#include "ir/runtime_catalog.h"

namespace kw::ir {

// Place of the catalog table inside a generation's graph data.
inline constexpr std::string_view kRuntimeCatalogRelativePath = "topology/runtime_catalog.parquet";

// Reads the catalog stored under `graph_dir`. A missing file gives an empty catalog; a file
// that exists but cannot be read or decoded is a Storage error, never an empty catalog, since
// new names would then take ids that the stored topology already holds.
Result<RuntimeCatalog> read_runtime_catalog(const std::filesystem::path& graph_dir);

// Writes the catalog table under `graph_dir`, creating `topology` when missing. The file is
// replaced atomically: a failure leaves the previous file in place. The storage layer above
// knows whether `graph_dir` must survive a crash; when it need not (`durable` false), nothing
// waits for the disk.
Status write_runtime_catalog(const std::filesystem::path& graph_dir, const RuntimeCatalog& catalog,
                             bool durable = true);

}  // namespace kw::ir
