/*
 * Carries one failure of the embedding output as a variant whose alternatives hold just the values
 * their message needs. Callers fill value, then read it as text or convert it to the shared error
 * type, where each alternative becomes an execution error.
 */
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "algorithms/framework/algorithm_error.h"
#include "contract/error.h"
#include "storage/properties/property_value.h"

namespace kw::algorithms {

// The failures of the embedding output checks; an algorithm error keeps its own text.
struct EmbeddingOutputError {
  struct ZeroDimensions {};
  struct DimensionsTooLarge {};
  struct NotEmbeddingAlgorithm {
    uint8_t algorithm = 0;  // analyze catalogue index
  };
  struct VersionMismatch {
    uint8_t algorithm = 0;
    std::string version;
  };
  struct DimensionMismatch {
    uint64_t row = 0;
    uint64_t dimension = 0;
    uint64_t required = 0;
  };
  struct DuplicateNode {
    storage::EntityUuid node{};
  };
  // Names the exact cell: the row and the coordinate within it.
  struct NonFiniteValue {
    uint64_t row = 0;
    uint64_t coordinate = 0;
  };
  struct OutputTooLarge {};
  struct ArrowFailure {
    std::string message;
  };
  using Value = std::variant<ZeroDimensions, DimensionsTooLarge, NotEmbeddingAlgorithm,
                             VersionMismatch, DimensionMismatch, DuplicateNode, NonFiniteValue,
                             OutputTooLarge, ArrowFailure, AlgorithmError>;
  // A default-constructed error holds ZeroDimensions, the first alternative, so set this
  // explicitly.
  Value value;

  std::string to_string() const;
  KwError to_kw_error() const { return KwError::execution(to_string()); }
};

}  // namespace kw::algorithms
