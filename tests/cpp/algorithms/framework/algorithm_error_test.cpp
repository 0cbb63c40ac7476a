/*
 * Pins the exact wording of the algorithm errors and the public code each one maps to. A single
 * table pairs errors built through the AlgorithmError factories with their expected text and code,
 * and one loop sends each row through fmt() and then map_algorithm_error(). The text is compared
 * in full, so a changed word, number format or argument order shows up here.
 */
#include "algorithms/framework/algorithm_error.h"

#include <gtest/gtest.h>

namespace kw::algorithms::algorithm_error_test {
namespace {

using E = AlgorithmError;

// The table is written by hand and is not tied to the list of error kinds, so a new kind is
// covered only once it gets a row.
TEST(AlgorithmErrorTest, EveryVariantHasItsText) {
  std::array<uint8_t, 16> ordered{};
  // Sixteen different bytes show both the order and the number format of a printed terminal: byte
  // 10 must appear as 10 in decimal, and byte 0 must come first.
  for (uint8_t i = 0; i < 16; ++i) ordered[i] = i;
  struct Case {
    E error;
    std::string text;
    // The two capability errors map to KW_VALIDATION and the other rows to KW_EXECUTION,
    // cancellation and exceeded limits included.
    std::string code;
  };
  // Factories with two counts take the observed one first, even where the text turns them round:
  // too_few_terminals(1, 2, ...) reads "at least 2 distinct terminals; observed 1". The optional
  // third argument of not_converged adds the directed=False hint, so eigenvector appears with and
  // without it.
  const std::vector<Case> cases = {
      {E::capability_unavailable("similar.cosine"),
       "C++ algorithm capability is unavailable: similar.cosine", "KW_VALIDATION"},
      {E::duplicate_capability("paths.bfs"), "duplicate C++ algorithm capability: paths.bfs",
       "KW_VALIDATION"},
      {E::cancelled(), "algorithm execution cancelled", "KW_EXECUTION"},
      {E::node_limit_exceeded(10000001, 10000000),
       "algorithm node limit exceeded: observed 10000001, limit 10000000", "KW_EXECUTION"},
      {E::edge_limit_exceeded(100000001, 100000000),
       "algorithm edge limit exceeded: observed 100000001, limit 100000000", "KW_EXECUTION"},
      {E::output_row_limit_exceeded(10000001, 10000000),
       "algorithm output row limit exceeded: observed 10000001, limit 10000000", "KW_EXECUTION"},
      {E::iteration_limit_exceeded(10001, 10000),
       "algorithm iteration limit exceeded: observed 10001, limit 10000", "KW_EXECUTION"},
      {E::state_space_limit_exceeded(11, 10),
       "algorithm state-space limit exceeded: observed 11, limit 10", "KW_EXECUTION"},
      {E::state_space_counter_overflow(), "algorithm state-space counter exceeds UInt64 range",
       "KW_EXECUTION"},
      {E::invalid_option("min_steiner_tree", "terminals", "must be distinct"),
       "min_steiner_tree invalid option terminals: must be distinct", "KW_EXECUTION"},
      {E::too_few_terminals(1, 2, "min_steiner_tree"),
       "min_steiner_tree requires at least 2 distinct terminals; observed 1", "KW_EXECUTION"},
      {E::terminal_outside_graph({}),
       "Steiner terminal [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0] is outside the "
       "selected graph",
       "KW_EXECUTION"},
      {E::terminal_outside_graph(ordered),
       "Steiner terminal [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15] is outside the "
       "selected graph",
       "KW_EXECUTION"},
      {E::not_converged("eigenvector", 10000),
       "eigenvector did not converge after 10000 iterations", "KW_EXECUTION"},
      {E::not_converged("eigenvector", 10000, true),
       "eigenvector did not converge after 10000 iterations; try directed=False, which reads the "
       "graph undirected",
       "KW_EXECUTION"},
      {E::not_converged("hits_hub", 5000, true),
       "hits_hub did not converge after 5000 iterations; try directed=False, which reads the graph "
       "undirected",
       "KW_EXECUTION"},
      {E::not_converged("k_means", 300), "k_means did not converge after 300 iterations",
       "KW_EXECUTION"},
      {E::execution_failed("dijkstra requires finite non-negative edge weights"),
       "C++ algorithm execution failed: dijkstra requires finite non-negative edge weights",
       "KW_EXECUTION"},
      {E::conductance_undefined("p1"),
       "conductance is undefined for partition p1: denominator volume is zero", "KW_EXECUTION"},
      {E::modularity_undefined(), "modularity is undefined: total edge weight is zero",
       "KW_EXECUTION"},
      {E::automorphism_count_overflow(), "automorphism count exceeds UInt64 range",
       "KW_EXECUTION"},
      {E::automorphism_state_limit_exceeded(7, 6),
       "automorphism count search-state limit exceeded: observed 7 entries, limit 6",
       "KW_EXECUTION"},
      {E::euler_circuit_undefined(), "Euler circuit is undefined for the selected graph",
       "KW_EXECUTION"},
      {E::euler_path_undefined(), "Euler path is undefined for the selected graph",
       "KW_EXECUTION"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fmt(), c.text);
    const KwError mapped = map_algorithm_error(c.error);
    // Mapping must carry the text over unchanged, with no prefix added.
    EXPECT_EQ(mapped.message(), c.text);
    // Many rows share a code, so the text is printed to tell which row failed.
    EXPECT_EQ(mapped.code(), c.code) << c.text;
  }
}

}  // namespace
}  // namespace kw::algorithms::algorithm_error_test
