// The digest that ties a prepared invocation to the graph it was prepared on.
#pragma once

#include "algorithms/projection/algorithm_projection.h"
#include "contract/hashing/sha256.h"

namespace kw::algorithms {

// Depends on UUIDs, direction, weights and feature rows only: never on surrogates or on the
// order storage returned rows in.
Result<Sha256Digest> algorithm_projection_fingerprint(const AlgorithmProjection& projection);

}  // namespace kw::algorithms
