// A search stops reading a block at a stage's end once none of its rows can reach the heap's
// worst score. These tests hold it to the definition: the chains carried in pieces keep their
// bits, the rest norms bound every row, and no stopped block ever hides a hit or a failure.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "storage/vectors/cosine_search.h"
#include "storage/vectors/vector_blocks.h"
#include "storage/vectors/vector_test_rows.h"

namespace kw::storage::staged_scoring_test {
namespace {

using vector_testing::node;
using vector_testing::random_vectors;

template <typename Body>
void on_every_path(Body body) {
  for (const VectorSimd path : {VectorSimd::kAvx512, VectorSimd::kAvx2, VectorSimd::kScalar}) {
    if (path > vector_simd_supported()) continue;
    set_vector_simd(path);
    body(static_cast<int>(path));
  }
  set_vector_simd(VectorSimd::kAvx512);
}

VectorBlocks blocks_of(const std::vector<std::vector<float>>& vectors) {
  const size_t d = vectors.empty() ? 1 : vectors[0].size();
  std::vector<float> flat;
  for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
  VectorBlocks blocks = sized_vector_blocks(vectors.size(), d);
  for (size_t i = 0; i < vectors.size(); ++i) {
    blocks.uuids[i] = Uuid(node(static_cast<uint16_t>(i + 1)));
  }
  place_vector_rows(blocks, 0, flat.data(), vectors.size());
  finish_vector_blocks(blocks);
  return blocks;
}

EligibleNodes every_row(const VectorBlocks& blocks) {
  EligibleNodes out;
  for (const Uuid& u : blocks.uuids) out.push_back(u.bytes());
  return out;
}

std::string failure(const SearchResult<std::vector<VectorHit>>& r) {
  return r ? "" : r.error().to_string();
}

// The hits by the definition: every eligible row's chain, norm and score, sorted.
std::vector<VectorHit> definition(const std::vector<std::vector<float>>& vectors,
                                  const std::vector<float>& query, uint64_t limit) {
  const std::vector<double> wide(query.begin(), query.end());
  const double query_norm = scalar_fma_dot(wide, query);
  std::vector<VectorHit> hits;
  for (size_t i = 0; i < vectors.size(); ++i) {
    const std::vector<double> row(vectors[i].begin(), vectors[i].end());
    VectorHit hit;
    hit.node_uuid = node(static_cast<uint16_t>(i + 1));
    hit.score = cosine_score(scalar_fma_dot(wide, vectors[i]), scalar_fma_dot(row, vectors[i]),
                             query_norm);
    hits.push_back(hit);
  }
  sort_search_hits(std::span<VectorHit>(hits));
  if (hits.size() > limit) hits.resize(limit);
  return hits;
}

TEST(StagedScoringTest, ChainsCarriedInPiecesKeepTheirBits) {
  const size_t d = 100;
  const auto vectors = random_vectors(13 * 8 + 5, d, 41);
  const auto query = random_vectors(1, d, 42)[0];
  const std::vector<double> wide(query.begin(), query.end());
  const VectorBlocks blocks = blocks_of(vectors);
  // Blocks out of order and apart, the last (partial) one among them, in runs of every length.
  const std::vector<size_t> ids = {13, 0, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 10, 1};
  on_every_path([&](int path) {
    for (const std::vector<size_t>& cuts :
         {std::vector<size_t>{0, d}, {0, 1, d}, {0, 12, 25, 50, 75, d}, {0, 17, 18, 99, d}}) {
      std::vector<double> sums(blocks.block_count() * kVectorBlockRows, 0.0);
      for (size_t c = 0; c + 1 < cuts.size(); ++c) {
        carry_vector_blocks(blocks, wide, ids, 0, cuts[c], cuts[c + 1], sums.data());
      }
      for (size_t i = 0; i < vectors.size(); ++i) {
        ASSERT_EQ(std::bit_cast<uint64_t>(sums[i]),
                  std::bit_cast<uint64_t>(scalar_fma_dot(wide, vectors[i])))
            << "row " << i << ", path " << path << ", " << cuts.size() - 1 << " pieces";
      }
    }
  });
}

// Against sums in long double: every lane of every block, at values from tiny to huge, with a
// partial last block, and an infinite value that makes every earlier stage's bound infinite.
TEST(StagedScoringTest, RestNormsBoundEveryRowPastEachStage) {
  for (const size_t d : {1u, 7u, 64u, 385u}) {
    SCOPED_TRACE(d);
    auto vectors = random_vectors(21, d, static_cast<uint32_t>(d));
    std::mt19937 gen(3);
    for (auto& v : vectors) {
      const float scale = std::ldexp(1.0f, static_cast<int>(gen() % 200) - 100);
      for (float& x : v) x *= scale;
    }
    vectors[9][d - 1] = std::numeric_limits<float>::infinity();
    on_every_path([&](int path) {
      const VectorBlocks blocks = blocks_of(vectors);
      ASSERT_EQ(blocks.rest_norms.size(), blocks.block_count() * kVectorStages);
      for (size_t i = 0; i < vectors.size(); ++i) {
        for (size_t s = 0; s < kVectorStages; ++s) {
          long double sum = 0;
          for (size_t k = vector_stage_end(d, s); k < d; ++k) {
            sum += static_cast<long double>(vectors[i][k]) * vectors[i][k];
          }
          const float bound = blocks.rest_norms[i / kVectorBlockRows * kVectorStages + s];
          if (i / kVectorBlockRows == 9 / kVectorBlockRows) {
            EXPECT_TRUE(std::isinf(bound)) << "row " << i << ", stage " << s;
            continue;
          }
          EXPECT_TRUE(std::isfinite(bound));
          EXPECT_GE(static_cast<long double>(bound), std::sqrt(sum))
              << "row " << i << ", stage " << s << ", path " << path;
        }
      }
    });
  }
}

// Rows close to the query come first, so the bar is high early; the rows that win lie late and
// hold all their likeness in the last quarter of the dimensions, which the stages read last.
TEST(StagedScoringTest, StoppedBlocksNeverHideAHit) {
  const size_t n = 6000;
  const size_t d = 128;
  std::mt19937 gen(5);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> query(d);
  for (size_t i = 0; i < d; ++i) query[i] = noise(gen) * (i < d * 3 / 4 ? 0.05f : 1.0f);
  auto vectors = random_vectors(n, d, 9);
  for (size_t i = 0; i < 40; ++i) {
    for (size_t k = 0; k < d; ++k) vectors[i][k] = query[k] + 0.2f * noise(gen);
  }
  std::vector<float> late(d, 0.0f);
  for (size_t k = d * 3 / 4; k < d; ++k) late[k] = query[k];
  // Ties among the late rows, in one block and across the threads' halves.
  for (const size_t i : {3001u, 3004u, 5998u}) vectors[i] = late;
  for (const size_t i : {4500u, 4501u}) {
    vectors[i] = late;
    vectors[i][d - 1] *= 1.01f;
  }
  const EligibleNodes eligible = [&] {
    EligibleNodes out;
    for (size_t i = 0; i < n; ++i) out.push_back(node(static_cast<uint16_t>(i + 1)));
    return out;
  }();
  const auto expected = definition(vectors, query, 60);
  // The fixture is what it means to be: the late rows lead, the early ones follow.
  const std::vector<NodeUuidBytes> leading = {node(3002), node(3005), node(5999), node(4501),
                                              node(4502)};
  for (size_t i = 0; i < leading.size(); ++i) ASSERT_EQ(expected[i].node_uuid, leading[i]) << i;
  ASSERT_GT(expected[44].score, 0.8);
  ASSERT_LT(expected[45].score, 0.5);
  const VectorBlocks blocks = blocks_of(vectors);
  const VectorWorkRunner first_takes_all = [](std::function<void()> work) {
    work();
    return std::function<void()>([] {});
  };
  on_every_path([&](int path) {
    for (const bool beside : {false, true}) {
      for (const uint64_t limit : {uint64_t{1}, uint64_t{5}, uint64_t{60}}) {
        const auto hits = cosine_vector_search(blocks, query, eligible, limit, {},
                                               beside ? first_takes_all : VectorWorkRunner{});
        ASSERT_TRUE(hits) << failure(hits);
        ASSERT_EQ(hits->size(), limit);
        for (size_t i = 0; i < limit; ++i) {
          ASSERT_EQ((*hits)[i].node_uuid, expected[i].node_uuid)
              << "hit " << i << ", limit " << limit << ", path " << path;
          ASSERT_EQ(std::bit_cast<uint64_t>((*hits)[i].score),
                    std::bit_cast<uint64_t>(expected[i].score));
        }
      }
    }
  });
}

// Clustered rows, as embeddings of like texts are, and queries near a cluster's centre, so that
// the bar rises fast and most blocks stop early: the hits are the definition's at any width.
TEST(StagedScoringTest, ClusteredRowsGiveTheDefinitionsHits) {
  for (const size_t d : {64u, 100u, 384u}) {
    std::mt19937 gen(static_cast<uint32_t>(d));
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const auto centres = random_vectors(12, d, static_cast<uint32_t>(d) + 1);
    std::vector<std::vector<float>> vectors(5000, std::vector<float>(d));
    for (auto& v : vectors) {
      const auto& centre = centres[gen() % centres.size()];
      const float spread = 0.05f + 0.1f * static_cast<float>(gen() % 4);
      for (size_t k = 0; k < d; ++k) v[k] = centre[k] + spread * noise(gen);
    }
    const VectorBlocks blocks = blocks_of(vectors);
    const EligibleNodes eligible = every_row(blocks);
    for (size_t c = 0; c < 3; ++c) {
      std::vector<float> query = centres[c];
      for (float& x : query) x += 0.02f * noise(gen);
      const auto expected = definition(vectors, query, 100);
      on_every_path([&](int path) {
        for (const uint64_t limit : {uint64_t{1}, uint64_t{10}, uint64_t{100}}) {
          const auto hits = cosine_vector_search(blocks, query, eligible, limit, {});
          ASSERT_TRUE(hits) << failure(hits);
          ASSERT_EQ(hits->size(), limit);
          for (size_t i = 0; i < limit; ++i) {
            ASSERT_EQ((*hits)[i].node_uuid, expected[i].node_uuid)
                << d << " dimensions, query " << c << ", limit " << limit << ", hit " << i
                << ", path " << path;
            ASSERT_EQ(std::bit_cast<uint64_t>((*hits)[i].score),
                      std::bit_cast<uint64_t>(expected[i].score));
          }
        }
      });
    }
  }
}

// Behind a high bar, a row of zeros and a row whose last value is infinite would score nothing
// worth reading on: their blocks are read to the end all the same, and they fail the search.
TEST(StagedScoringTest, FailuresBehindAHighBarAreStillMet) {
  const size_t n = 6000;
  const size_t d = 96;
  const auto query = random_vectors(1, d, 77)[0];
  struct Case {
    const char* name;
    size_t row;
    float last;
    std::string message;
  };
  const Case cases[] = {
      {"zeros", 4000, 0.0f, "corrupt primary vector data at <memory>: stored vector has zero norm"},
      {"infinite last value", 4000, std::numeric_limits<float>::infinity(),
       "corrupt primary vector data at <memory>: cosine accumulation exceeds supported range"},
  };
  for (const auto& c : cases) {
    auto vectors = random_vectors(n, d, 13);
    for (size_t i = 0; i < 30; ++i) vectors[i] = query;
    if (c.last == 0.0f) {
      vectors[c.row].assign(d, 0.0f);
    } else {
      vectors[c.row].assign(d, 1e-3f);
      vectors[c.row][d - 1] = c.last;
    }
    const VectorBlocks blocks = blocks_of(vectors);
    on_every_path([&](int path) {
      EXPECT_EQ(failure(cosine_vector_search(blocks, query, every_row(blocks), 10, {})),
                c.message)
          << c.name << ", path " << path;
    });
  }
}

}  // namespace
}  // namespace kw::storage::staged_scoring_test
