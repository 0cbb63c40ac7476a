// Under an ontology a node's properties sit in the table of its first label (its `type_id`), not
// in that of every label it carries. Which first labels the nodes of a label have names the
// tables a read of that label looks in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "contract/error.h"

namespace kw::storage {

// Label id -> the sorted `type_id`s of the nodes whose `type_ids` hold it.
using LabelFirstTypes = std::map<uint32_t, std::vector<uint32_t>>;

// Read from topology/nodes.parquet (nothing when there is none), and kept beside the file's
// decoded batches for as long as the file is unchanged.
Result<std::shared_ptr<const LabelFirstTypes>> label_first_types(
    const std::filesystem::path& root);

}  // namespace kw::storage
