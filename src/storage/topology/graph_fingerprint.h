#pragma once

#include <filesystem>

#include "contract/error.h"
#include "contract/hashing/sha256.h"

namespace kw::storage {

// The fingerprint of the graph tables of a directory laid out as a graph workspace: the node
// table, the edge and property tables and the runtime catalog, each with its fingerprinted
// fields, schema metadata and rows in stored order ("KWGP1" payload, domain
// "knotwright/graph-projection"). Independent of the directory's location and of the files'
// physical layout.
Result<Sha256Digest> graph_projection_fingerprint(const std::filesystem::path& dir);

}  // namespace kw::storage
