/*
 * Checks the similarity kernels at three levels: neighbour-set overlap, cosine top-k over vectors,
 * and the dot-product block beneath it. Small graphs and vectors become an AlgorithmProjection
 * through projection_of; its neighbour sets, candidate lists or collected vectors then go to a
 * kernel, and the returned triples are compared with rows worked out by hand, read from data files
 * or recomputed by a plain loop. Many comparisons are exact, down to the last bit of a score, so
 * the order of floating-point operations in the expected values matters. Failure cases pin the
 * message or error kind, and the last test reaches the same kernels through the registry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <nlohmann/json.hpp>

#include "algorithms/similar/jaccard_top_k.h"
#include "algorithms/similar/knn_dot_block.h"
#include "algorithms/similar/knn_top_k.h"
#include "algorithms/framework/result_order.h"
#include "algorithms/similar/similar_implementations.h"
#include "algorithms/similar/similar_rows.h"
#include "test_data_dir.h"

namespace kw::algorithms::similar_kernels_test {
namespace {

using Edges = std::vector<std::pair<uint64_t, uint64_t>>;

// Only the low 16 bits of the position are stored, so UUIDs repeat from 65536 on. Position 258,
// for example, gives bytes 14 and 15 the values 1 and 2.
UuidBytes uuid_of(uint64_t position) {
  UuidBytes u{};
  u[0] = 0x10;
  u[14] = static_cast<uint8_t>(position >> 8);
  u[15] = static_cast<uint8_t>(position);
  return u;
}

// Directed adjacency over positions 0..n-1, entries in the given order.
AlgorithmProjection projection_of(uint64_t n, const Edges& edges,
                                  std::vector<std::vector<double>> vectors = {}) {
  // The adjacency is in compressed row form: the targets of node i are entries[offsets[i]] up to
  // but not including entries[offsets[i + 1]], so offsets ends up with n + 1 values. Edges {0,2},
  // {1,2}, {0,1} over three nodes give offsets 0, 2, 3, 3.
  AlgorithmProjection p;
  for (uint64_t i = 0; i < n; ++i) {
    p.nodes.push_back(i + 1);
    p.node_uuids.push_back(uuid_of(i));
  }
  // Bucketing by source first lets a test list its edges in any order. Repeats and self-loops are
  // kept, because several cases depend on them. An edge source must be below n, since it indexes
  // rows directly.
  std::vector<std::vector<uint64_t>> rows(n);
  for (const auto& [a, b] : edges) rows[a].push_back(b);
  p.offsets.push_back(0);
  uint64_t id = 0;
  for (uint64_t i = 0; i < n; ++i) {
    // A braced list is evaluated left to right, so the UUID uses id before id++ raises it.
    // Starting edge UUIDs at 1000 keeps them apart from node UUIDs while n is at most 1000.
    for (uint64_t t : rows[i]) p.entries.push_back({uuid_of(1000 + id), id++, t, 1.0});
    p.offsets.push_back(p.entries.size());
  }
  p.features = std::move(vectors);
  // Runs last, once the node UUIDs and the adjacency are filled in.
  p.index_uuids();
  return p;
}

// A kernel error is recorded as a test failure and turned into an empty result, so the caller can
// compare rows without handling errors. The filtered form takes its candidates from the
// projection's own edges; the other passes a null list pointer, which lets any node be a target.
std::vector<SimilarityTriple> run_jaccard(const AlgorithmProjection& p, uint64_t k,
                                          bool filtered) {
  const auto sets = build_neighbor_sets(p);
  const AlgorithmExecutionContext context;
  if (filtered) {
    auto lists = build_candidate_lists(p, "filtered node similarity");
    EXPECT_TRUE(lists);
    auto triples = jaccard_top_k(sets, &*lists, k, context);
    EXPECT_TRUE(triples) << triples.error().fmt();
    return triples ? *triples : std::vector<SimilarityTriple>{};
  }
  auto triples = jaccard_top_k(sets, nullptr, k, context);
  EXPECT_TRUE(triples) << triples.error().fmt();
  return triples ? *triples : std::vector<SimilarityTriple>{};
}

TEST(SimilarKernelsTest, JaccardRows) {
  struct Case {
    std::string name;
    uint64_t n;
    Edges edges;
    uint64_t k;
    bool filtered;
    std::vector<SimilarityTriple> expected;
  };
  // In the case with k = 2, N(0) = {1,4} and N(1) = {0,4} share one node out of three, hence 1/3,
  // while N(1), N(2) and N(3) are all {0,4} and score 1. Node 4 has no neighbours and so appears
  // in no row. In the filtered case N(0) = {0,1,2} and N(1) = {2} give 1/3, and the candidate
  // pairs 0-2 and 1-2 share nothing.
  const std::vector<Case> cases = {
      // 0 and 1 both point at 2 and 3: identical neighbourhoods score 1.0 both ways.
      {"equal neighbourhoods", 4, {{0, 2}, {0, 3}, {1, 2}, {1, 3}}, 10, false,
       {{0, 1, 1.0}, {1, 0, 1.0}}},
      {"no shared neighbour gives no row", 4, {{0, 2}, {1, 3}}, 10, false, {}},
      // Parallel edges collapse into one neighbour.
      {"parallel edges", 3, {{0, 2}, {0, 2}, {1, 2}}, 10, false, {{0, 1, 1.0}, {1, 0, 1.0}}},
      // Equal scores order by target: source 0 ties 1, 2, 3 at 0.5 and keeps 1 and 2.
      {"ties by target, k cuts", 5,
       {{0, 4}, {0, 1}, {1, 4}, {2, 4}, {3, 4}, {1, 0}, {2, 0}, {3, 0}}, 2, false,
       {{0, 1, 1.0 / 3.0}, {0, 2, 1.0 / 3.0}, {1, 2, 1.0}, {1, 3, 1.0}, {2, 1, 1.0},
        {2, 3, 1.0}, {3, 1, 1.0}, {3, 2, 1.0}}},
      // A self-loop puts the node in its own set.
      {"self-loop", 2, {{0, 0}, {1, 0}}, 10, false, {{0, 1, 1.0}, {1, 0, 1.0}}},
      // Filtered: only out-neighbours are candidates, repeats and the source itself skipped.
      {"filtered candidates", 4, {{0, 1}, {0, 1}, {0, 0}, {0, 2}, {1, 2}, {2, 3}}, 10, true,
       {{0, 1, 1.0 / 3.0}}},
      {"filtered, candidate without neighbours", 2, {{0, 1}}, 10, true, {}},
  };
  for (const auto& c : cases) {
    const auto p = projection_of(c.n, c.edges);
    // Whole vectors are compared, so the order of the rows is tested along with their contents and
    // scores.
    EXPECT_EQ(run_jaccard(p, c.k, c.filtered), c.expected) << c.name;
  }
}

TEST(SimilarKernelsTest, JaccardFailures) {
  const auto p = projection_of(2, {{0, 1}, {1, 1}});
  const auto sets = build_neighbor_sets(p);
  // One list for two nodes breaks the count rule. The other value has the right count but names
  // position 2, the first one past the valid range 0 to 1. Both must outlive the cases, which hold
  // pointers to them.
  const CandidateLists wrong_count(1);
  const CandidateLists outside = {{2}, {}};
  struct Case {
    std::string name;
    const CandidateLists* lists;
    uint64_t k;
    std::string message;
  };
  // The first case breaks two rules at once, k = 0 and the list count, and so fixes which check is
  // made first.
  const std::vector<Case> cases = {
      {"k zero comes first", &wrong_count, 0, "node similarity k must be positive"},
      {"list count", &wrong_count, 3, "candidate sets must match neighborhood count"},
      {"candidate equal to n", &outside, 3, "candidate is outside node selection"},
  };
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto result = jaccard_top_k(sets, c.lists, c.k, context);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

TEST(SimilarKernelsTest, LimitsAndCancellation) {
  // Three sources with two rows each.
  const auto p = projection_of(3, {{0, 2}, {1, 2}, {2, 2}});
  const auto sets = build_neighbor_sets(p);
  {
    AlgorithmLimits limits;
    // All three nodes have the set {2}, so the full result would be six rows. Two sources fill the
    // limit of 4 exactly, and the error reports 5, the first row past the limit, not the 6 that a
    // full run would give.
    limits.max_output_rows = 4;
    const AlgorithmExecutionContext context(limits);
    const auto result = jaccard_top_k(sets, nullptr, 10, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kOutputRowLimitExceeded);
    EXPECT_EQ(result.error().observed(), 5u);
    EXPECT_EQ(result.error().limit(), 4u);
  }
  {
    AlgorithmLimits limits;
    // With a budget of zero the very first unit of work is refused, so observed is 1.
    limits.max_iterations = 0;
    const AlgorithmExecutionContext context(limits);
    const auto result = jaccard_top_k(sets, nullptr, 10, context);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kIterationLimitExceeded);
    EXPECT_EQ(result.error().observed(), 1u);
  }
  {
    // The flag is already raised before either kernel starts. The vector kernel gets no vectors at
    // all and must still report the cancellation instead of an empty success.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    const AlgorithmExecutionContext context({}, flag);
    for (bool vectors : {false, true}) {
      const auto result =
          vectors ? knn_top_k({}, 3, false, context) : jaccard_top_k(sets, nullptr, 10, context);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind(), AlgorithmError::Kind::kCancelled);
    }
  }
}

// The filtered kernel keeps one seen-marker for the run: a candidate seen by an earlier source
// must still count for a later one.
TEST(SimilarKernelsTest, FilteredMarkerIsClearedBetweenSources) {
  // Sources 2 and 3 are each other's candidate, but N(2) = {3} and N(3) = {2} share nothing, so
  // they add no rows. If marks left by source 0 were still set, source 1 would lose both of its
  // rows.
  const auto p = projection_of(4, {{0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {3, 2}});
  const auto triples = run_jaccard(p, 10, true);
  // Source 0 and 1 both have candidates 2 and 3: N(0) = {2,3}, N(2) = {3}, N(3) = {2}.
  const std::vector<SimilarityTriple> expected = {
      {0, 2, 0.5}, {0, 3, 0.5}, {1, 2, 0.5}, {1, 3, 0.5}};
  EXPECT_EQ(triples, expected);
}

std::filesystem::path data_file(std::string_view name) {
  return kw::test_data_dir() / "algorithms/similar" / name;
}

// The parser throws on empty or malformed input, so a data file that is absent fails the test and
// doesn't pass with zero cases.
nlohmann::json read_json(const std::filesystem::path& path) {
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

TEST(SimilarKernelsTest, JaccardMatchesIgraph) {
  for (const auto& c : read_json(data_file("jaccard_igraph.json"))) {
    const uint64_t n = c["n"].get<uint64_t>();
    Edges edges;
    for (const auto& e : c["edges"]) edges.emplace_back(e[0].get<uint64_t>(), e[1].get<uint64_t>());
    const auto p = projection_of(n, edges);
    const auto sets = build_neighbor_sets(p);
    // With k = n no source can be cut short, as it has at most n - 1 other nodes to pair with.
    const auto triples = run_jaccard(p, n, false);
    // The kernel leaves out pairs that share no neighbour, so the matrix starts at 0.0 and a
    // missing row is compared as a score of zero.
    std::vector<std::vector<double>> got(n, std::vector<double>(n, 0.0));
    for (const auto& t : triples) got[t.source][t.target] = t.score;
    for (uint64_t a = 0; a < n; ++a) {
      for (uint64_t b = 0; b < n; ++b) {
        // The diagonal is skipped because a node is not paired with itself, and pairs with an
        // empty neighbour set are left out of the comparison.
        if (a == b || sets[a].empty() || sets[b].empty()) continue;
        EXPECT_EQ(got[a][b], c["jaccard"][a][b].get<double>()) << a << "," << b;
      }
    }
    // Row order: sources ascending, scores descending, ties by target.
    for (size_t i = 1; i < triples.size(); ++i) {
      const auto& x = triples[i - 1];
      const auto& y = triples[i];
      ASSERT_LE(x.source, y.source);
      if (x.source == y.source) {
        // An ordering fit for std::sort is false for two equal items, so this also catches the
        // same target listed twice in a row for one source.
        EXPECT_TRUE(similarity_precedes({x.target, x.score}, {y.target, y.score}));
      }
    }
  }
}

TEST(SimilarKernelsTest, CosineMatchesNumpy) {
  for (const auto& c : read_json(data_file("cosine_numpy.json"))) {
    std::vector<std::vector<double>> vectors = c["vectors"].get<std::vector<std::vector<double>>>();
    const uint64_t n = vectors.size();
    const auto p = projection_of(n, {}, vectors);
    const auto collected = collect_knn_vectors(p);
    ASSERT_TRUE(collected);
    for (bool keep_negative : {false, true}) {
      const AlgorithmExecutionContext context;
      const auto triples = knn_top_k(*collected, n, keep_negative, context);
      ASSERT_TRUE(triples) << triples.error().fmt();
      uint64_t expected_rows = 0;
      for (uint64_t a = 0; a < n; ++a) {
        for (uint64_t b = 0; b < n; ++b) {
          const double want = c["cosine"][a][b].get<double>();
          // A wanted cosine between 0 and 1e-12 is not counted, although the kernel keeps a score
          // of exactly zero. Vectors added to the data file should therefore avoid pairs that are
          // nearly orthogonal, or the two counts may differ.
          if (a != b && (keep_negative || want >= 1e-12)) ++expected_rows;
        }
      }
      EXPECT_EQ(triples->size(), expected_rows);
      for (size_t i = 0; i < triples->size(); ++i) {
        const auto& t = (*triples)[i];
        EXPECT_NE(t.source, t.target);
        // The stored value is matched only within a tolerance, since another library may add the
        // terms in a different order. The exact check further down uses a sum made here.
        EXPECT_NEAR(t.score, c["cosine"][t.source][t.target].get<double>(), 1e-12);
        // Blocked and vectorised, each score still has the bits of one running sum.
        const auto plain = [](const std::vector<double>& a, const std::vector<double>& b) {
          double acc = 0.0;
          for (size_t i = 0; i < a.size(); ++i) acc += a[i] * b[i];
          return acc;
        };
        const auto& a = vectors[t.source];
        const auto& b = vectors[t.target];
        // The two roots are taken separately and then multiplied. One root of the product of both
        // squared norms could round differently and break the exact comparison.
        const double exact = plain(a, b) / (std::sqrt(plain(a, a)) * std::sqrt(plain(b, b)));
        // Rounding can carry a quotient slightly past 1 or -1, so the expected value is clamped in
        // the same way as the score.
        EXPECT_EQ(t.score, std::clamp(exact, -1.0, 1.0));
        if (i > 0 && (*triples)[i - 1].source == t.source) {
          EXPECT_TRUE(similarity_precedes({(*triples)[i - 1].target, (*triples)[i - 1].score},
                                          {t.target, t.score}));
        }
      }
      // Vectors 1 and 3 are equal: they score (about) 1 and both rows are there.
      bool found = false;
      for (const auto& t : *triples) {
        if (t.source == 1 && t.target == 3) {
          EXPECT_NEAR(t.score, 1.0, 1e-15);
          found = true;
        }
        // This pair points in opposite directions, so its row can appear only in the pass that
        // keeps negative scores. That is why its presence is not required, unlike the pair 1 and
        // 3.
        if (t.source == 2 && t.target == 5) {
          EXPECT_NEAR(t.score, -1.0, 1e-15);
        }
      }
      EXPECT_TRUE(found);
    }
  }
}

TEST(SimilarKernelsTest, CosineTopKOverManyBlocksKeepsTheFullSortsRows) {
  // Enough sources for several blocks and for the per-source cut, with repeated and opposite
  // vectors so that equal scores straddle the k-th place.
  std::mt19937_64 rng(5);
  // Small whole components make each dot product exact, so orthogonal vectors give a true zero and
  // ties are frequent.
  std::uniform_int_distribution<int> component(-3, 3);
  std::vector<std::vector<double>> vectors(150, std::vector<double>(4));
  for (auto& v : vectors) {
    for (double& x : v) x = component(rng);
    // A zero vector has no direction and the kernel rejects it, so it is replaced by a unit vector
    // along the first axis.
    if (std::all_of(v.begin(), v.end(), [](double x) { return x == 0.0; })) v[0] = 1.0;
  }
  const auto p = projection_of(vectors.size(), {}, vectors);
  const auto collected = collect_knn_vectors(p);
  ASSERT_TRUE(collected);
  const auto plain = [](const std::vector<double>& a, const std::vector<double>& b) {
    double acc = 0.0;
    for (size_t i = 0; i < a.size(); ++i) acc += a[i] * b[i];
    return acc;
  };
  // Each source has 149 possible targets. The values run from a single best row through real cuts
  // to exactly all targets, and then to a k larger than the number there are.
  for (const uint64_t k : {1u, 7u, 40u, 149u, 1000u}) {
    for (const bool keep_negative : {false, true}) {
      std::vector<SimilarityTriple> expected;
      for (uint64_t i = 0; i < vectors.size(); ++i) {
        std::vector<ScoredTarget> all;
        for (uint64_t j = 0; j < vectors.size(); ++j) {
          if (j == i) continue;
          const double score = std::clamp(
              plain(vectors[i], vectors[j]) /
                  (std::sqrt(plain(vectors[i], vectors[i])) * std::sqrt(plain(vectors[j], vectors[j]))),
              -1.0, 1.0);
          if (keep_negative || score >= 0.0) all.push_back({j, score});
        }
        // The reference sorts every candidate and then cuts, using the same ordering as the
        // kernel. A kernel that keeps only some candidates as it goes must still end with the same
        // rows, including which of several tied targets survive.
        std::sort(all.begin(), all.end(), similarity_precedes);
        for (size_t r = 0; r < all.size() && r < k; ++r) {
          expected.push_back({i, all[r].target, all[r].score});
        }
      }
      const AlgorithmExecutionContext context;
      const auto triples = knn_top_k(*collected, k, keep_negative, context);
      ASSERT_TRUE(triples) << triples.error().fmt();
      EXPECT_EQ(*triples, expected) << "k " << k << ", keep negative " << keep_negative;
    }
  }
}

TEST(SimilarKernelsTest, DotBlockKeepsTheScalarSumsBits) {
  // Values where any reordering, pairing or fused multiply-add of one dot product's terms
  // changes the last bits: subnormal products, cancellation of large terms around small ones,
  // mixed signs and magnitudes, and signed zeros.
  const double tiny = std::numeric_limits<double>::denorm_min();
  // This lies below the smallest normal double, about 2.2e-308, so code that flushes subnormals to
  // zero would give different bits.
  const double sub = 3.5e-310;
  // Rows are taken from here by index up to kKnnBlockRows, so there must be at least that many
  // sources. Each has nine components, and every target must have the same length.
  const std::vector<std::vector<double>> sources = {
      {1e16, 1.0, -1e16, 0.1, 0.2, -0.30000000000000004, tiny, 1e-300, -0.0},
      {sub, -sub, 1e-160, 1e-160, -1e-160, 3.0, -3.0, 1e-17, 1.0 + 1e-15},
      {-0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0, -0.0},
  };
  std::vector<std::vector<double>> targets;
  std::mt19937_64 rng(3);
  std::uniform_int_distribution<int> exponent(-1074, 60);
  std::uniform_int_distribution<int> sign(0, 1);
  // Two full blocks and three more targets: with a block width above three, the last block is
  // partly padding.
  for (size_t j = 0; j < 2 * kKnnBlockWidth + 3; ++j) {
    std::vector<double> t(sources.front().size());
    // Gives plus or minus 1.0 or 1.3 times a power of two, from the smallest subnormal up to 2^60.
    // The draws within the expression have no fixed order, so the values may differ between
    // compilers; the wanted sums are computed from these same targets, so the check still holds.
    for (double& x : t) x = (sign(rng) ? -1.0 : 1.0) * std::ldexp(1.0 + 0.3 * sign(rng), exponent(rng));
    targets.push_back(std::move(t));
  }
  // Against the first source the running sum goes to 1e32, loses the added 1, and falls back to 0
  // at the third term. Adding the first and third terms together first would keep that 1, so a
  // changed order shows in the result.
  targets[0] = {1e16, 1.0, 1e16, 10.0, 10.0, 10.0, 0.5, 1e-10, 1.0};
  targets[1] = {0.0, -0.0, 1e-160, 1e-160, 1e-160, 1.0, 1.0, 1.0, 1.0};
  targets[2] = {sub, sub, sub, sub, sub, sub, sub, sub, sub};
  // The views point into targets, which must therefore not change or grow while they are in use.
  std::vector<std::span<const double>> views(targets.begin(), targets.end());
  const std::vector<double> packed = pack_knn_blocks(views);
  const size_t d = sources.front().size();
  const auto plain = [](const std::vector<double>& a, const std::vector<double>& b) {
    double acc = 0.0;
    for (size_t c = 0; c < a.size(); ++c) acc += a[c] * b[c];
    return acc;
  };
  const std::vector<double> zeros(d, 0.0);
  for (const KnnDotBlock form : knn_dot_block_forms()) {
    for (size_t rows = 1; rows <= kKnnBlockRows; ++rows) {
      // Entries past rows stay null, so a form has to respect the row count it is given.
      const double* pointers[kKnnBlockRows] = {};
      for (size_t r = 0; r < rows; ++r) pointers[r] = sources[r].data();
      for (size_t block = 0; block * kKnnBlockWidth < targets.size(); ++block) {
        // The fill value exposes a result that was never written, which a buffer of zeros would
        // hide for zero targets.
        std::vector<double> out(kKnnBlockRows * kKnnBlockWidth, 7.0);
        // Each packed block takes d * kKnnBlockWidth doubles, which gives the offset of the
        // block's first value.
        form(pointers, rows, d, packed.data() + block * d * kKnnBlockWidth, out.data());
        for (size_t r = 0; r < rows; ++r) {
          for (size_t b = 0; b < kKnnBlockWidth; ++b) {
            const size_t j = block * kKnnBlockWidth + b;
            // Padding targets are zero vectors.
            const double want = plain(sources[r], j < targets.size() ? targets[j] : zeros);
            // Comparing bits tells 0.0 from -0.0, which == does not. The source of negative zeros
            // against an all-positive target makes every product -0.0; a sum started at 0.0 stays
            // 0.0, while one started from the first product would end as -0.0.
            EXPECT_EQ(std::bit_cast<uint64_t>(out[r * kKnnBlockWidth + b]),
                      std::bit_cast<uint64_t>(want))
                << "rows " << rows << ", source " << r << ", target " << j;
          }
        }
      }
    }
  }
}

TEST(SimilarKernelsTest, CosineRowsAndFailures) {
  struct Case {
    std::string name;
    std::vector<std::vector<double>> vectors;
    uint64_t k;
    bool keep_negative;
    std::vector<SimilarityTriple> expected;
    std::string message;
  };
  // In the tie case source 0 scores 1 with nodes 1 and 3 and about 0.707 with node 2, so k = 2
  // keeps 1 and 3. Source 2 scores the same with all three others and keeps the two lowest
  // positions. In the overflow case 1e200 squared exceeds the double range, and a single vector
  // without any partner is enough to fail.
  const std::vector<Case> cases = {
      {"opposite vectors, cosine", {{1, 0}, {-1, 0}}, 3, true, {{0, 1, -1.0}, {1, 0, -1.0}}, ""},
      {"opposite vectors, knn", {{1, 0}, {-1, 0}}, 3, false, {}, ""},
      {"orthogonal keeps zero", {{1, 0}, {0, 2}}, 3, false, {{0, 1, 0.0}, {1, 0, 0.0}}, ""},
      // 0.9, 0.9, 0.5 with k = 2: the two equal scores, earlier target first.
      {"ties by target", {{1, 0}, {1, 0}, {1, 1}, {1, 0}}, 2, false,
       {{0, 1, 1.0}, {0, 3, 1.0}, {1, 0, 1.0}, {1, 3, 1.0}, {2, 0, 1.0 / std::sqrt(2.0)},
        {2, 1, 1.0 / std::sqrt(2.0)}, {3, 0, 1.0}, {3, 1, 1.0}}, ""},
      {"empty selection", {}, 3, false, {}, ""},
      {"k zero", {{1.0}}, 0, false, {}, "cosine k must be positive"},
      {"empty first vector", {{}, {}}, 3, false, {}, "KNN vectors must not be empty"},
      {"dimension differs", {{1, 2}, {1}}, 3, false, {}, "KNN vectors must be finite and same-dimensional"},
      {"non-finite component", {{1, std::numeric_limits<double>::quiet_NaN()}}, 3, false, {},
       "KNN vectors must be finite and same-dimensional"},
      {"zero vector", {{1, 2}, {0, 0}}, 3, false, {}, "KNN vectors must have non-zero norm"},
      {"squares overflow", {{1e200, 1e200}}, 3, false, {}, "KNN numeric state is NaN or infinite"},
  };
  for (const auto& c : cases) {
    const auto p = projection_of(c.vectors.size(), {}, c.vectors);
    const auto vectors = collect_knn_vectors(p);
    // Collecting succeeds even for vectors of unequal length, zero vectors and NaN; the kernel
    // call is what reports them.
    ASSERT_TRUE(vectors) << c.name;
    const AlgorithmExecutionContext context;
    const auto result = knn_top_k(*vectors, c.k, c.keep_negative, context);
    // An empty message marks a case that must succeed.
    if (c.message.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().fmt();
      EXPECT_EQ(*result, c.expected) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().message(), c.message) << c.name;
    }
  }
}

TEST(SimilarKernelsTest, FilteredKnn) {
  // 0 → 1 only; 2 has 0's vector exactly but no relationship, so it is never paired.
  const auto p = projection_of(3, {{0, 1}, {0, 1}, {0, 0}, {1, 2}},
                               {{1, 0}, {1, 1}, {1, 0}});
  const auto vectors = collect_knn_vectors(p);
  ASSERT_TRUE(vectors);
  auto lists = build_candidate_lists(p, "filtered KNN");
  ASSERT_TRUE(lists);
  const AlgorithmExecutionContext context;
  const auto result = filtered_knn_top_k(*vectors, *lists, 5, context);
  ASSERT_TRUE(result) << result.error().fmt();
  const double s = 1.0 / std::sqrt(2.0);
  // Written in the kernel's order, the dot product over the product of both norms, because the
  // rows are compared exactly.
  const std::vector<SimilarityTriple> expected = {{0, 1, 1.0 / (1.0 * std::sqrt(2.0))},
                                                  {1, 2, 1.0 / (std::sqrt(2.0) * 1.0)}};
  EXPECT_EQ(*result, expected);
  EXPECT_NEAR((*result)[0].score, s, 1e-15);
  struct Case {
    std::string name;
    CandidateLists lists;
    uint64_t k;
    std::string message;
  };
  // There are three vectors, so one list is too few, and position 3 is the first one outside the
  // selection.
  const std::vector<Case> cases = {
      {"k zero", {{}, {}, {}}, 0, "KNN k must be positive"},
      {"list count", {{}}, 1, "filtered KNN candidate sets must match vector count"},
      {"outside", {{3}, {}, {}}, 1, "filtered KNN candidate is outside vector selection"},
  };
  for (const auto& c : cases) {
    const auto failed = filtered_knn_top_k(*vectors, c.lists, c.k, context);
    ASSERT_FALSE(failed) << c.name;
    EXPECT_EQ(failed.error().message(), c.message) << c.name;
  }
}

TEST(SimilarKernelsTest, ImplementationsThroughRegistry) {
  const auto p = projection_of(3, {{0, 2}, {1, 2}}, {{1, 0}, {2, 0}, {0, 1}});
  AlgorithmRegistry registry;
  // The order here is not the order of the indices used below: the second CosineKnn sits at
  // position 2 but answers to index 4.
  const AlgorithmImplementationPtr objects[] = {
      std::make_shared<NodeSimilarity>(5), std::make_shared<CosineKnn>(5, false),
      std::make_shared<CosineKnn>(5, true), std::make_shared<FilteredKnn>(5),
      std::make_shared<FilteredNodeSimilarity>(5)};
  for (const auto& object : objects) ASSERT_TRUE(registry.register_implementation(object));
  struct Case {
    uint8_t index;
    size_t rows;
  };
  // node_similarity: 0 and 1 share 2; knn/cosine: 0–1 score 1, 2 is orthogonal (0 kept);
  // filtered_knn: 0→2 and 1→2 score 0; filtered_node_similarity: 2 has no neighbours.
  const Case cases[] = {{0, 2}, {1, 6}, {4, 6}, {2, 2}, {3, 0}};
  for (const auto& c : cases) {
    const AlgorithmExecutionContext context;
    const auto output = registry.execute({AlgorithmFamily::kSimilar, c.index}, p, context);
    ASSERT_TRUE(output) << int(c.index) << ": " << output.error().fmt();
    EXPECT_EQ(output->rows.size(), c.rows) << int(c.index);
    for (const auto& row : output->rows) {
      // The first two cells of a row hold the source and target UUIDs. std::get throws if a cell
      // holds another type, so this checks the column types as well as the absence of self-pairs.
      EXPECT_NE(std::get<UuidBytes>(row[0]), std::get<UuidBytes>(row[1]));
    }
  }
}

}  // namespace
}  // namespace kw::algorithms::similar_kernels_test
