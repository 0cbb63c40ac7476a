/*
 * Checks the text of each embedding output error and that all of them convert to execution errors.
 */
#include "algorithms/embeddings/embedding_output_error.h"

#include <gtest/gtest.h>

namespace kw::algorithms::embedding_output_error_test {
namespace {

using E = EmbeddingOutputError;

TEST(EmbeddingOutputErrorTest, Texts) {
  storage::EntityUuid node{};
  // Setting the first and last byte shows that the UUID prints in byte order, as lowercase hex
  // with leading zeros kept.
  node[0] = 0xAB;
  node[15] = 0x01;
  struct Case {
    E error;
    std::string text;
  };
  // Algorithms are given by index and printed by name: 21 reads bridges and 29 reads node2vec. A
  // wrapped AlgorithmError keeps its own text.
  const std::vector<Case> cases = {
      {{E::DimensionMismatch{3, 8, 16}},
       "embedding row 3 has dimension 8, but the invocation requires 16"},
      {{E::NotEmbeddingAlgorithm{21}}, "bridges is not an embedding algorithm"},
      {{E::VersionMismatch{29, "2"}}, "node2vec does not match normalized version 2"},
      {{E::DuplicateNode{node}},
       "embedding output contains duplicate node UUID ab000000-0000-0000-0000-000000000001"},
      {{E::NonFiniteValue{1, 4}}, "embedding row 1 contains a non-finite value at coordinate 4"},
      {{AlgorithmError::execution_failed("graph is empty")}, "graph is empty"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.to_kw_error().kind(), KwError::Kind::kExecution);
  }
}

}  // namespace
}  // namespace kw::algorithms::embedding_output_error_test
