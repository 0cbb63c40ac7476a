/*
 * Turns a held output failure into its message text by visiting the variant and picking a branch
 * at compile time by the alternative's type. Branches with fields build the text from the values
 * stored when the error was made, and the last branch hands over to the algorithm error's own
 * message.
 */
#include "algorithms/embeddings/embedding_output_error.h"

#include "algorithms/analyze/analyze_catalogue.h"
#include "storage/topology/topology_builder.h"

namespace kw::algorithms {

std::string EmbeddingOutputError::to_string() const {
  using E = EmbeddingOutputError;
  const auto n = [](uint64_t v) { return std::to_string(v); };
  // The lambda names std::string as its return type because std::visit needs one type for all
  // alternatives, while some branches return plain literals.
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, E::ZeroDimensions>) {
          return "embedding dimensions must be greater than zero";
        } else if constexpr (std::is_same_v<T, E::DimensionsTooLarge>) {
          return "embedding dimensions exceed the Arrow i32 range";
        } else if constexpr (std::is_same_v<T, E::NotEmbeddingAlgorithm>) {
          return std::string(analyze_algorithm_name(v.algorithm)) +
                 " is not an embedding algorithm";
        } else if constexpr (std::is_same_v<T, E::VersionMismatch>) {
          return std::string(analyze_algorithm_name(v.algorithm)) +
                 " does not match normalized version " + v.version;
        } else if constexpr (std::is_same_v<T, E::DimensionMismatch>) {
          // Row 3 with 64 values under a required 128 reads "embedding row 3 has dimension 64, but
          // the invocation requires 128".
          return "embedding row " + n(v.row) + " has dimension " + n(v.dimension) +
                 ", but the invocation requires " + n(v.required);
        } else if constexpr (std::is_same_v<T, E::DuplicateNode>) {
          return "embedding output contains duplicate node UUID " + storage::uuid_text(v.node);
        } else if constexpr (std::is_same_v<T, E::NonFiniteValue>) {
          return "embedding row " + n(v.row) + " contains a non-finite value at coordinate " +
                 n(v.coordinate);
        } else if constexpr (std::is_same_v<T, E::OutputTooLarge>) {
          return "embedding output size exceeds UInt64 range";
        } else if constexpr (std::is_same_v<T, E::ArrowFailure>) {
          return "embedding Arrow construction failed: " + v.message;
        } else {
          // AlgorithmError is the one alternative left here; a newly added one lands here too
          // unless it gets its own branch.
          return v.message();
        }
      },
      value);
}

}  // namespace kw::algorithms
