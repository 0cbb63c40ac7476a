// The identity of the graph an embedding ran on: the projection digest extended with the type
// labels of a heterogeneous HashGNN run.
#pragma once

#include <map>
#include <string>

#include "algorithms/projection/algorithm_projection.h"
#include "contract/hashing/sha256.h"

namespace kw::algorithms {

// Node UUID to node-type label and edge UUID to relationship-type label, ascending by UUID.
struct HashGnnTypeLabels {
  std::map<UuidBytes, std::string> nodes;
  std::map<UuidBytes, std::string> relationships;
};

Result<Sha256Digest> embedding_descriptor_projection_digest(const AlgorithmProjection& projection,
                                                            const HashGnnTypeLabels* type_labels);

}  // namespace kw::algorithms
