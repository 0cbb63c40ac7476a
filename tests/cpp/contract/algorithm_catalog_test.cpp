/*
 * Pins the algorithm catalogue: family sizes, name lookup, output columns and embedding defaults.
 * Lookup goes from a family and a name to an id, and the id then leads to the canonical name and
 * the output columns. The tests follow that path, so a renamed, moved or reshaped entry shows up
 * here. The expected numbers are written out by hand and have to change together with the
 * catalogue.
 */
#include "contract/algorithm_catalog.h"

#include <gtest/gtest.h>

namespace kw::algorithm_catalog_test {
namespace {

TEST(AlgorithmCatalogTest, FamiliesHaveTheirSizes) {
  EXPECT_EQ(family_algorithm_names(AlgorithmFamily::kRank).size(), 18u);
  EXPECT_EQ(family_algorithm_names(AlgorithmFamily::kCluster).size(), 18u);
  EXPECT_EQ(family_algorithm_names(AlgorithmFamily::kSimilar).size(), 5u);
  EXPECT_EQ(family_algorithm_names(AlgorithmFamily::kPaths).size(), 20u);
  EXPECT_EQ(family_algorithm_names(AlgorithmFamily::kAnalyze).size(), 33u);
  // Takes every listed name through parse_algorithm and back. The index in the id has to be the
  // position in the family's list, so reordering the names changes ids, and a listed name has to
  // come back unchanged.
  for (auto family : {AlgorithmFamily::kRank, AlgorithmFamily::kCluster, AlgorithmFamily::kSimilar,
                      AlgorithmFamily::kPaths, AlgorithmFamily::kAnalyze}) {
    const auto names = family_algorithm_names(family);
    for (size_t i = 0; i < names.size(); ++i) {
      const auto id = parse_algorithm(family, names[i]).value();
      EXPECT_EQ(id.index, i);
      EXPECT_EQ(algorithm_name(id), names[i]);
      EXPECT_FALSE(algorithm_output_columns(id).columns.empty()) << names[i];
    }
  }
}

TEST(AlgorithmCatalogTest, Lookups) {
  // An alias gives the same id as the canonical name, and the id prints the canonical one. Given
  // the round trip above, the alias cannot be in the list counted for the rank family. It is also
  // unknown to the cluster family.
  const auto alias = parse_algorithm(AlgorithmFamily::kRank, "local_clustering_coefficient").value();
  EXPECT_EQ(alias, parse_algorithm(AlgorithmFamily::kRank, "clustering_coefficient").value());
  EXPECT_EQ(algorithm_name(alias), "clustering_coefficient");
  EXPECT_FALSE(parse_algorithm(AlgorithmFamily::kCluster, "local_clustering_coefficient"));
  // Indexes start at zero, so 4 is the last of the five similarity algorithms.
  EXPECT_EQ(parse_algorithm(AlgorithmFamily::kSimilar, "cosine").value().index, 4);

  struct Bad {
    AlgorithmFamily family;
    std::string name;
    std::string message;
  };
  // Names match exactly: other letter case, a leading space, a name from another family and an
  // empty name are all refused. The message repeats the name unchanged between backticks, which
  // keeps the stray space visible.
  for (const auto& c : std::vector<Bad>{
           {AlgorithmFamily::kRank, "PageRank",
            "unknown rank algorithm `PageRank`; use a catalogued `by=` value"},
           {AlgorithmFamily::kRank, " pagerank",
            "unknown rank algorithm ` pagerank`; use a catalogued `by=` value"},
           {AlgorithmFamily::kRank, "cosine",
            "unknown rank algorithm `cosine`; use a catalogued `by=` value"},
           {AlgorithmFamily::kAnalyze, "", "unknown analyze algorithm ``; use a catalogued `by=` value"},
       }) {
    auto r = parse_algorithm(c.family, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "KW_VALIDATION");
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(AlgorithmCatalogTest, OutputShapes) {
  // Columns are looked up by id, so the name is parsed within its family first.
  const auto shape = [](AlgorithmFamily f, std::string_view name) {
    return algorithm_output_columns(parse_algorithm(f, name).value());
  };
  const auto yens = shape(AlgorithmFamily::kPaths, "yens");
  // Has to stop the test on a mismatch, because the next line indexes into the columns.
  ASSERT_EQ(yens.columns.size(), 5u);
  EXPECT_EQ(yens.columns[2], (OutputColumn{"rank", OutputColumnKind::kUnsignedCount, false}));
  EXPECT_FALSE(yens.family_flag);
  EXPECT_TRUE(shape(AlgorithmFamily::kRank, "degree").family_flag);
  EXPECT_TRUE(shape(AlgorithmFamily::kCluster, "k_means").family_flag);
  EXPECT_EQ(shape(AlgorithmFamily::kCluster, "k_means").columns[1].kind, OutputColumnKind::kSignedId);
  // Whether a column may be null is set per algorithm: the fourth column is nullable here and not
  // in min_steiner_tree below.
  EXPECT_TRUE(shape(AlgorithmFamily::kAnalyze, "max_weight_matching").columns[3].nullable);
  EXPECT_FALSE(shape(AlgorithmFamily::kPaths, "min_steiner_tree").columns[3].nullable);
  EXPECT_EQ(shape(AlgorithmFamily::kAnalyze, "hashgnn").columns[1].kind, OutputColumnKind::kVector);
  // The 16 is the size of a UUID in bytes.
  EXPECT_EQ(canonical_kind_name(OutputColumnKind::kUuidList), "list_fixed_size_binary_16");
}

TEST(AlgorithmCatalogTest, EmbeddingDefaults) {
  const auto frp = FastRpOptions::defaults();
  EXPECT_EQ(frp.dimensions, 128u);
  EXPECT_EQ(frp.iteration_weights, (std::vector<double>{0.0, 1.0, 1.0}));
  const auto sage = GraphSageOptions::defaults();
  EXPECT_EQ(sage.sample_sizes, (std::vector<uint64_t>{25, 10}));
  // One sample size belongs to each layer, so {25, 10} goes with two layers. Changing one default
  // without the other fails here.
  EXPECT_EQ(sage.layers, sage.sample_sizes.size());
  // Compared without a tolerance, so the default has to be the very same double as this literal.
  EXPECT_EQ(sage.learning_rate, 0.000002);
  EXPECT_EQ(sage.aggregator, "mean");
}

}  // namespace
}  // namespace kw::algorithm_catalog_test
