// Feature rows of a vector property for knn and vector clustering.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/projection/algorithm_projection.h"

namespace kw::algorithms {

// One numeric list per projection node, read from the property's list column of every table;
// replaces the projection's feature rows only when every node's vector is valid.
Status build_vector_projection(AlgorithmProjection& projection,
                               const std::filesystem::path& workspace,
                               const std::vector<std::string>& tables, std::string_view property);

}  // namespace kw::algorithms
