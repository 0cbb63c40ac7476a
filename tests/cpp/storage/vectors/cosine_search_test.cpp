/*
 * Checks that cosine vector search gives the same hits, bit for bit, whichever instruction path or
 * thread scores the rows. Expected results are either written out or worked out one row at a time
 * with scalar_fma_dot and cosine_score, then compared with what the block layout and the split
 * search return. Random rows come from fixed seeds, so a failure repeats. The instruction path is
 * shared state, so tests change it only through on_every_path, which selects the widest again
 * afterwards. Further tests cover the order of the input checks, which bad row is reported, and
 * reuse of cached blocks.
 */
#include "storage/vectors/cosine_search.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "storage/catalog/decoded_file_cache.h"
#include "storage/search/search_manifest.h"
#include "storage/temp_dir.h"
#include "storage/vectors/vector_test_rows.h"

namespace kw::storage::cosine_search_test {
namespace {

using vector_testing::all_of;
using vector_testing::node;
using vector_testing::random_vectors;
using vector_testing::rows_of;

const char* path_name(VectorSimd path) {
  switch (path) {
    case VectorSimd::kScalar:
      return "scalar";
    case VectorSimd::kAvx2:
      return "avx2";
    case VectorSimd::kAvx512:
      return "avx512";
  }
  return "?";
}

// Runs a test body on every path this processor has, widest first, and leaves the widest on.
template <typename Body>
void on_every_path(Body body) {
  // The order matters to callers that collect results: the first entry comes from the widest path
  // this processor has, and scalar is last.
  for (const VectorSimd path : {VectorSimd::kAvx512, VectorSimd::kAvx2, VectorSimd::kScalar}) {
    // Relies on the enumerators rising from scalar to AVX-512, so that a greater value means a
    // path the processor lacks.
    if (path > vector_simd_supported()) continue;
    set_vector_simd(path);
    body(path_name(path));
  }
  // A failed ASSERT inside the body returns from the body alone, so the remaining paths still run
  // and this line is still reached. An exception would skip it and leave a narrower path on for
  // later tests.
  set_vector_simd(VectorSimd::kAvx512);
}

// Success becomes the empty string, so a table of expected messages can use "" for a search that
// must succeed.
std::string failure(const SearchResult<std::vector<VectorHit>>& r) {
  return r ? "" : r.error().to_string();
}

// Expected scores come from an exact-rational model of the chain: every fma rounded once from
// the exact value, the product, square root and division each rounded once.
TEST(CosineSearchTest, ScoresMatchTheExactModel) {
  struct Case {
    const char* name;
    std::vector<float> query;
    std::vector<float> row;
    double score;
  };
  // Hexadecimal floats state the exact bits, with no decimal rounding in between. The rows cover
  // signed zeros, subnormals and values near the top of the float range, where a chain kept in
  // float would underflow or overflow but one in double does not.
  const Case cases[] = {
      {"same direction", {1, 0}, {1, 0}, 1.0},
      {"opposite", {1, 0}, {-1, 0}, -1.0},
      {"orthogonal", {1, 0}, {0, 1}, 0.0},
      {"negative zeros", {-0.0f, 1}, {5, -0.0f}, 0.0},
      {"subnormal beside one", {0x1p-149f, 1}, {1, 0x1.5p-145f}, 0x1.6p-145},
      {"subnormals only", {0x1p-149f, 0x1p-149f}, {0x1.4p-147f, 0x1p-149f}, 0x1.aa027f059dce1p-1},
      {"huge", {0x1.c363ccp+127f, 0x1.c363ccp+127f}, {0x1.c363ccp+127f, -0x1.2ced32p+126f},
       0x1.c9f25cf7d3a6dp-2},
      {"mixed scales",
       {0x1.c363ccp+127f, 0x1.4484cp-100f, 0x1p-1f},
       {0x1.b38fb8p-127f, 0x1p+1f, -0x1.c363ccp+127f},
       -0x1.225fd1338232ep-129},
      {"thirds", {0x1.99999ap-4f, 0x1.99999ap-3f, 0x1.333334p-2f},
       {0x1.333334p-2f, 0x1.99999ap-3f, 0x1.99999ap-4f}, 0x1.6db6db0539785p-1},
      // Rounding gives 0x1.0000000000001p+0 before the clamp.
      {"clamped", {0x1.2d6a02p-5f, 0x1.a20e88p-1f, -0x1.2788c4p-2f},
       {0x1.5b7a3ap-4f, 0x1.e1f228p+0f, -0x1.54b2f2p-1f}, 1.0},
  };
  on_every_path([&](const char* path) {
    for (const auto& c : cases) {
      const auto hits = cosine_vector_search(rows_of({c.row}), c.query, all_of(1), 1, {});
      ASSERT_TRUE(hits) << c.name << ": " << failure(hits);
      ASSERT_EQ(hits->size(), 1u) << c.name;
      // Comparing bits is stricter than comparing values: -0.0 equals 0.0 as a double but fails
      // here, so the "negative zeros" case also demands a positive zero.
      EXPECT_EQ(std::bit_cast<uint64_t>(hits->front().score), std::bit_cast<uint64_t>(c.score))
          << c.name << " " << path << ": " << std::hexfloat << hits->front().score;
    }
  });
  // The last two arguments are squared norms. With both at 1.0 the quotient is one step above 1,
  // and the clamp must bring it back to exactly 1.0.
  EXPECT_EQ(std::bit_cast<uint64_t>(cosine_score(0x1.0000000000001p+0, 1.0, 1.0)),
            std::bit_cast<uint64_t>(1.0));
  // A NaN has to come through the clamp as NaN. Were it turned into a bound, a broken sum would
  // pass for a real score.
  EXPECT_TRUE(std::isnan(cosine_score(std::nan(""), 1.0, 1.0)));
}

// Row counts that reach runs of eight, four and single blocks and a partial last block, and
// widths with and without a last odd dimension.
TEST(CosineSearchTest, SimdScoresEqualScalarFmaBitForBit) {
  // With the scalar path alone, the comparison between paths further down would have nothing to
  // compare.
  if (!vector_simd_available()) GTEST_SKIP() << "no AVX2 and FMA on this processor";
  // With eight rows to a block, 107 rows make 14 blocks, the last holding three rows. Scoring from
  // block 0 covers 14 blocks (8 + 4 + 2 singles), and from block 1 it covers 13 (8 + 4 + 1).
  for (const size_t n : {1u, 7u, 8u, 9u, 33u, 13u * 8 + 3}) {
    for (const size_t d : {1u, 2u, 3u, 384u, 4096u}) {
      // Widths stay below 10007, so no two shapes share a seed.
      const auto vectors = random_vectors(n, d, static_cast<uint32_t>(n * 10007 + d));
      const auto query = random_vectors(1, d, static_cast<uint32_t>(d))[0];
      std::vector<double> wide(query.begin(), query.end());
      const VectorSnapshotRows rows = rows_of(vectors);
      // The layout consumes the rows it is given, and the originals are still needed for the
      // search below.
      VectorSnapshotRows copy = rows;
      const VectorBlocks blocks = block_vector_rows(std::move(copy), d);
      std::vector<std::vector<VectorHit>> results;
      on_every_path([&](const char* path) {
        // From every first block, so that runs start anywhere and end at the tail.
        for (const size_t first : {size_t{0}, size_t{1}}) {
          // Up to eight rows fill one block, so there is no second block to start from.
          if (first >= blocks.block_count()) continue;
          // Sized in whole blocks, since scores are written for the unused lanes of a partial last
          // block too.
          std::vector<double> dots(blocks.block_count() * kVectorBlockRows);
          score_vector_blocks(blocks, wide, first, blocks.block_count(), dots.data());
          // Stops at n rather than at the block's end, because the lanes past the last row stand
          // for no row.
          for (size_t i = first * kVectorBlockRows; i < n; ++i) {
            const double scalar = scalar_fma_dot(wide, vectors[i]);
            // Output is counted from the first block scored, not from block 0: when starting at
            // block 1, row 8 is found at dots[0].
            ASSERT_EQ(std::bit_cast<uint64_t>(dots[i - first * kVectorBlockRows]),
                      std::bit_cast<uint64_t>(scalar))
                << n << " rows x " << d << ", row " << i << ", " << path << " from " << first;
          }
        }
        // A limit of n keeps all the rows, so the comparison below covers the whole order and not
        // just its head.
        auto hits = cosine_vector_search(rows, query, all_of(n), n, {});
        ASSERT_TRUE(hits) << failure(hits);
        results.push_back(std::move(*hits));
      });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(blocks.row(i), vectors[i]);
      // Entry 0 is the widest path, and the narrower ones are held to it. Equal UUIDs at equal
      // positions show that ties are broken alike as well.
      for (size_t p = 1; p < results.size(); ++p) {
        ASSERT_EQ(results[0].size(), results[p].size());
        for (size_t i = 0; i < results[0].size(); ++i) {
          EXPECT_EQ(results[0][i].node_uuid, results[p][i].node_uuid);
          EXPECT_EQ(std::bit_cast<uint64_t>(results[0][i].score),
                    std::bit_cast<uint64_t>(results[p][i].score));
        }
      }
    }
  }
}

// Enough rows for the layout to be made on two threads, with a partial last block.
TEST(CosineSearchTest, LayoutOfManyRowsKeepsEveryRowAndNorm) {
  // 32773 rows make 4097 blocks, the last with five rows.
  const size_t n = 4096 * 8 + 5;
  const auto vectors = random_vectors(n, 2, 17);
  VectorSnapshotRows rows;
  for (size_t i = 0; i < n; ++i) {
    std::array<uint8_t, 16> id{};
    // The row number is written high byte first, so UUIDs are distinct and rise with the row: row
    // 258 gets 1 in byte 13 and 2 in byte 14.
    id[12] = static_cast<uint8_t>(i >> 16);
    id[13] = static_cast<uint8_t>(i >> 8);
    id[14] = static_cast<uint8_t>(i);
    rows.uuids.push_back(Uuid(id));
    rows.values.insert(rows.values.end(), vectors[i].begin(), vectors[i].end());
    rows.updated_at.push_back(0);
  }
  const VectorBlocks blocks = block_vector_rows(std::move(rows), 2);
  ASSERT_EQ(blocks.size(), n);
  for (size_t i = 0; i < n; ++i) {
    ASSERT_EQ(blocks.row(i), vectors[i]) << i;
    const std::vector<double> wide(vectors[i].begin(), vectors[i].end());
    // The stored norm is the squared one, the row's chain with itself and no square root taken. It
    // must match the scalar chain to the last bit, because scores are derived from it.
    ASSERT_EQ(std::bit_cast<uint64_t>(blocks.norms[i]),
              std::bit_cast<uint64_t>(scalar_fma_dot(wide, vectors[i])))
        << i;
  }
}

// Rows placed in pieces that start and end inside blocks, as side-by-side decoders place them,
// and gathered back in other pieces: whole blocks move eight rows at a time, the rest row by row,
// and either way every row comes back as it went in, at widths with and without a part of eight
// dimensions.
TEST(CosineSearchTest, PlacedRowsGatherBackInAnyPieces) {
  for (const size_t d : {1, 7, 8, 11, 384}) {
    SCOPED_TRACE(d);
    // 61 rows are seven full blocks and one of five rows.
    const size_t n = 61;
    const auto vectors = random_vectors(n, d, 5);
    std::vector<float> flat;
    for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
    on_every_path([&](const char*) {
      // Made afresh for each path, so rows placed by a wider path cannot cover for a narrower one
      // that places them wrongly.
      VectorBlocks blocks = sized_vector_blocks(n, d);
      // The pieces join without gap or overlap. Rows 3 to 23 finish block 0 and then fill two
      // whole blocks; 24 to 39 are two whole blocks; row 40 stands alone; 41 to 60 take the rest
      // of block 5, all of block 6 and the five rows of the last.
      for (const auto& [first, count] : {std::pair<size_t, size_t>{0, 3}, {3, 21}, {24, 16},
                                        {40, 1}, {41, 20}}) {
        place_vector_rows(blocks, first, flat.data() + first * d, count);
      }
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(blocks.row(i), vectors[i]) << i;
      std::vector<float> back(n * d);
      // Cut at other rows than the placing was. The piece from 21 takes three rows of block 2 and
      // then two whole blocks, so a mistake made alike in placing and gathering does not cancel
      // out at the same borders.
      for (const auto& [first, count] : {std::pair<size_t, size_t>{0, 8}, {8, 13}, {21, 19},
                                        {40, 21}}) {
        gather_vector_rows(blocks, first, count, back.data() + first * d);
      }
      EXPECT_EQ(back, flat);
    });
  }
}

// Many cases break more than one rule, and the message shows which check came first. The first
// case has an empty query, a row of three values and a limit of 0, and only the query is reported.
TEST(CosineSearchTest, ChecksRunInOrder) {
  const float kNan = std::numeric_limits<float>::quiet_NaN();
  // Bounds are set low enough for tiny inputs to pass them, such as three rows against a bound of
  // two stored vectors.
  const VectorLimits small{.vector_dimensions = 4, .stored_vectors = 2, .vector_cells = 100,
                           .eligible_nodes = 1, .search_results = 5};
  struct Case {
    const char* name;
    VectorSnapshotRows rows;
    std::vector<float> query;
    EligibleNodes eligible;
    uint64_t limit;
    std::string message;
  };
  // Bad rows are reported even when nothing is eligible and the limit is 0, so the stored data is
  // checked before the eligible set and the limit. The last two cases show that an empty eligible
  // set or an empty store is a success, not an error.
  const Case cases[] = {
      {"empty query before a bad row", rows_of({{1, 2, 3}}), {}, {}, 0,
       "invalid search vector: dimension must be greater than zero"},
      {"long query", rows_of({}), {1, 1, 1, 1, 1}, {}, 1,
       "search resource limit exceeded for vector_dimensions: limit 4"},
      {"NaN query", rows_of({}), {kNan, 1}, {}, 1,
       "invalid search vector: values must be finite Float32"},
      {"zero query", rows_of({}), {0, -0.0f}, {}, 1,
       "invalid search vector: norm must be non-zero"},
      {"rows of another length, not eligible", rows_of({{1, 0, 0}}), {1, 0}, {}, 0,
       "corrupt primary vector data at <memory>: row 0 dimension 3 does not match 2"},
      {"too many rows", rows_of({{1}, {1}, {1}}), {1}, {}, 0,
       "search resource limit exceeded for stored_vectors: limit 2"},
      {"eligible over its bound", rows_of({{1}}), {1}, all_of(2), 0,
       "search resource limit exceeded for eligible_nodes: limit 1"},
      {"zero limit with nothing eligible", rows_of({{1}}), {1}, {}, 0,
       "invalid search limit: must be greater than zero"},
      {"limit over the bound", rows_of({{1}}), {1}, {}, 6,
       "search resource limit exceeded for search_results: limit 5"},
      {"nothing eligible", rows_of({{1}}), {1}, {}, 5, ""},
      {"no rows", rows_of({}), {1}, all_of(1), 5, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(cosine_vector_search(c.rows, c.query, c.eligible, c.limit, small)),
              c.message)
        << c.name;
  }
}

// Against the query (1, 0), rows 1 to 6 score about 0.707, 1, 0, 1, 1 and -1.
TEST(CosineSearchTest, KeepsTheBestLimitBestFirstTiesByUuid) {
  // Rows 1..6: 2 and 5 tie at the top, 4 is eligible-less, 6 points away.
  const auto rows = rows_of({{1, 1}, {1, 0}, {0, 1}, {1, 0}, {1, 0}, {-1, 0}});
  // Row 4 scores as high as rows 2 and 5, so it would show up among the first three if eligibility
  // were ignored.
  const EligibleNodes eligible = {node(1), node(2), node(3), node(5), node(6)};
  on_every_path([&](const char* path) {
    struct Case {
      uint64_t limit;
      std::vector<uint16_t> ids;
    };
    // Limit 1 cuts through the tie and must keep row 2, the lower UUID. Limit 10 exceeds the five
    // eligible rows and returns just those, the one with a negative score included.
    for (const Case& c : {Case{1, {2}}, Case{2, {2, 5}}, Case{3, {2, 5, 1}},
                          Case{10, {2, 5, 1, 3, 6}}}) {
      const auto hits = cosine_vector_search(rows, std::vector<float>{1, 0}, eligible, c.limit, {});
      ASSERT_TRUE(hits) << failure(hits);
      std::vector<uint16_t> ids;
      // These ids are below 256, so the last byte of the UUID holds the whole id.
      for (const auto& h : *hits) ids.push_back(h.node_uuid[15]);
      EXPECT_EQ(ids, c.ids) << "limit " << c.limit << " " << path;
    }
  });
}

// Enough rows for the work to be split over two workers: the result is the full order's head.
TEST(CosineSearchTest, SplitSelectionEqualsTheFullOrder) {
  const size_t n = 6000;
  const auto vectors = random_vectors(n, 3, 11);
  const auto rows = rows_of(vectors);
  // A few exact ties across both halves.
  auto tied = rows;
  // Together with row 0 itself, five rows now hold the same values, and their scores tie exactly.
  for (size_t i : {10u, 20u, 5000u, 5990u}) {
    std::copy_n(vectors[0].begin(), 3, tied.values.begin() + static_cast<std::ptrdiff_t>(i * 3));
  }
  EligibleNodes eligible;
  for (size_t i = 0; i < n; i += 2) eligible.push_back(node(static_cast<uint16_t>(i + 1)));
  // Ids 11 and 21 are already in the set from i = 10 and i = 20, so both now appear twice. The
  // reference below takes a row once, so a search that returned a row once per mention would fail.
  eligible.push_back(node(11));
  eligible.push_back(node(21));
  // Sorting brings the added ids into place, which the binary search below depends on.
  std::sort(eligible.begin(), eligible.end());
  const std::vector<float> query = vectors[0];
  std::vector<VectorHit> reference;
  for (size_t i = 0; i < n; ++i) {
    if (!std::binary_search(eligible.begin(), eligible.end(), node(static_cast<uint16_t>(i + 1)))) {
      continue;
    }
    // Searching a single row leaves no selection or split to go wrong. The row keeps its id from
    // the full set through the second argument of rows_of, so the hit can be compared directly.
    const auto one = cosine_vector_search(
        rows_of({std::vector<float>(tied.values.begin() + static_cast<std::ptrdiff_t>(i * 3),
                                    tied.values.begin() + static_cast<std::ptrdiff_t>(i * 3 + 3))},
                static_cast<uint16_t>(i + 1)),
        query, eligible, 1, {});
    ASSERT_TRUE(one);
    reference.push_back(one->front());
  }
  sort_search_hits(std::span<VectorHit>(reference));
  // Cut only after sorting: the head of the full order is what a search with limit 50 has to
  // return.
  reference.resize(50);
  int runs = 0;
  // A runner is handed the work and gives back a function that waits for it. This one does the
  // work at once on the calling thread, so its wait has nothing left to do.
  const VectorWorkRunner inline_runner = [&](std::function<void()> work) {
    ++runs;
    work();
    return std::function<void()>([] {});
  };
  int paths = 0;
  on_every_path([&](const char* path) {
    ++paths;
    // The second round passes an empty runner, which cannot add to the count in runs.
    for (const bool beside : {true, false}) {
      const auto hits = cosine_vector_search(tied, query, eligible, 50, {},
                                             beside ? inline_runner : VectorWorkRunner{});
      ASSERT_TRUE(hits) << failure(hits);
      ASSERT_EQ(hits->size(), reference.size());
      for (size_t i = 0; i < hits->size(); ++i) {
        EXPECT_EQ((*hits)[i].node_uuid, reference[i].node_uuid) << i << " " << path;
        EXPECT_EQ(std::bit_cast<uint64_t>((*hits)[i].score),
                  std::bit_cast<uint64_t>(reference[i].score));
      }
    }
  });
  // One search per path uses the counting runner, so equality means that the work was really
  // offered to a second worker, and once per search.
  EXPECT_EQ(runs, paths);
}

// The work split over two threads, each taking the next pass when free, against the definition
// row by row: rows with gaps between their UUIDs, members without a row, and a second worker
// that takes everything, nothing or whatever is left when it starts late.
TEST(CosineSearchTest, PassesTakenByEitherThreadGiveTheDefinitionsHits) {
  const size_t n = 6000;
  const size_t d = 5;
  const auto vectors = random_vectors(n, d, 23);
  VectorSnapshotRows rows;
  for (size_t i = 0; i < n; ++i) {
    // Row i gets the odd id 2i + 1, from 1 for row 0 to 11999 for row 5999, which leaves the even
    // ids without rows.
    rows.uuids.push_back(Uuid(node(static_cast<uint16_t>(2 * i + 1))));
    rows.values.insert(rows.values.end(), vectors[i].begin(), vectors[i].end());
    rows.updated_at.push_back(0);
  }
  // Some rows twice over, so that scores tie across the passes.
  for (const size_t i : {3u, 700u, 2900u, 5999u}) {
    std::copy_n(vectors[1].begin(), d, rows.values.begin() + static_cast<std::ptrdiff_t>(i * d));
  }
  VectorSnapshotRows copy = rows;
  const VectorBlocks blocks = block_vector_rows(std::move(copy), d);
  std::mt19937 gen(7);
  EligibleNodes eligible;
  // Ids 0..2n: even ones have no row; runs of members and of non-members.
  for (uint16_t id = 0; id <= 2 * n; ++id) {
    // Every third run of 300 ids is left out whole, such as 300 to 599 and 1200 to 1499, and about
    // a quarter of the others at random. Ids are added in rising order, so the set is sorted
    // without a further step.
    if ((id / 300) % 3 != 1 && gen() % 4 != 0) eligible.push_back(node(id));
  }
  const std::vector<float> query = vectors[1];
  const std::vector<double> wide(query.begin(), query.end());
  // Squared, like the row norms, which is the form cosine_score takes.
  const double query_norm = scalar_fma_dot(wide, query);
  std::vector<VectorHit> definition;
  for (size_t i = 0; i < n; ++i) {
    // Members without a row never enter the definition, because the loop goes over rows and not
    // over members.
    if (!std::binary_search(eligible.begin(), eligible.end(), rows.uuids[i].bytes())) continue;
    const std::vector<float> row(rows.values.begin() + static_cast<std::ptrdiff_t>(i * d),
                                 rows.values.begin() + static_cast<std::ptrdiff_t>(i * d + d));
    const std::vector<double> wide_row(row.begin(), row.end());
    VectorHit hit;
    hit.node_uuid = rows.uuids[i].bytes();
    hit.score = cosine_score(scalar_fma_dot(wide, row), scalar_fma_dot(wide_row, row), query_norm);
    definition.push_back(hit);
  }
  sort_search_hits(std::span<VectorHit>(definition));
  // Finishes before the caller starts its own share, so the second worker finds all the passes and
  // the caller none.
  const VectorWorkRunner first_takes_all = [](std::function<void()> work) {
    work();
    return std::function<void()>([] {});
  };
  const VectorWorkRunner starts_late = [](std::function<void()> work) {
    // A jthread can only be moved, while std::function needs something it can copy, so the thread
    // is held through a shared pointer. The work is moved into the thread because the parameter is
    // gone once the runner returns.
    auto thread = std::make_shared<std::jthread>([work = std::move(work)] {
      // The pause only makes it likely that the caller is already under way. The expected hits do
      // not depend on the timing.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      work();
    });
    return std::function<void()>([thread] { thread->join(); });
  };
  // A worker that gets round to the work only when the caller has done all of it.
  const VectorWorkRunner runs_at_the_wait = [](std::function<void()> work) { return work; };
  const std::pair<const char*, VectorWorkRunner> runners[] = {
      {"pool", {}}, {"first takes all", first_takes_all}, {"starts late", starts_late},
      {"runs at the wait", runs_at_the_wait}};
  on_every_path([&](const char* path) {
    for (const auto& [name, runner] : runners) {
      // The limits cover a single hit, a small selection, and one so large that nothing is dropped
      // from the eligible rows.
      for (const uint64_t limit : {uint64_t{1}, uint64_t{50}, uint64_t{n}}) {
        const auto hits = cosine_vector_search(blocks, query, eligible, limit, {}, runner);
        ASSERT_TRUE(hits) << failure(hits);
        // At limit 6000 the eligible rows run out first, and the count is then the size of the
        // definition.
        const size_t expected = std::min<size_t>(limit, definition.size());
        ASSERT_EQ(hits->size(), expected) << path << ", " << name << ", limit " << limit;
        for (size_t i = 0; i < expected; ++i) {
          ASSERT_EQ((*hits)[i].node_uuid, definition[i].node_uuid)
              << path << ", " << name << ", limit " << limit << ", hit " << i;
          ASSERT_EQ(std::bit_cast<uint64_t>((*hits)[i].score),
                    std::bit_cast<uint64_t>(definition[i].score));
        }
      }
    }
  });
}

// Blocks laid out without the stored-vector checks, holding a row with an infinite value and a
// row of zeros: the failure reported is the one met first in stored order, wherever the two
// rows lie and whichever thread meets them; a row that is not eligible fails nothing.
TEST(CosineSearchTest, FirstFailureInStoredOrderWhicheverThreadMeetsIt) {
  const size_t n = 6000;
  const std::string overflow =
      "corrupt primary vector data at <memory>: cosine accumulation exceeds supported range";
  const std::string zero = "corrupt primary vector data at <memory>: stored vector has zero norm";
  struct Case {
    const char* name;
    size_t infinite;
    size_t zeros;
    bool eligible;
    std::string message;
  };
  // The numbers are row positions. Rows 2003 and 2005 both lie in block 250, which spans 2000 to
  // 2007, so the order has to be kept among the lanes of one block as well as between blocks.
  const Case cases[] = {
      {"infinite first", 100, 5000, true, overflow},
      {"zeros first", 5000, 100 + 8, true, zero},
      {"zeros first, far apart", 5990, 12, true, zero},
      {"one block, zeros first", 2000 + 5, 2000 + 3, true, zero},
      {"one block, infinite first", 2000 + 2, 2000 + 6, true, overflow},
      {"neither eligible", 100, 5000, false, ""},
  };
  // The second worker goes through all the passes first and so meets both bad rows itself; the
  // other round uses an empty runner.
  const VectorWorkRunner first_takes_all = [](std::function<void()> work) {
    work();
    return std::function<void()>([] {});
  };
  for (const auto& c : cases) {
    auto vectors = random_vectors(n, 3, 31);
    // With a query of ones, the infinite value makes the sum infinite, which is the overflow the
    // message speaks of.
    vectors[c.infinite] = {1, std::numeric_limits<float>::infinity(), 0};
    vectors[c.zeros] = {0, 0, 0};
    std::vector<float> flat;
    for (const auto& v : vectors) flat.insert(flat.end(), v.begin(), v.end());
    VectorBlocks blocks = sized_vector_blocks(n, 3);
    EligibleNodes eligible;
    for (size_t i = 0; i < n; ++i) {
      const NodeUuidBytes id = node(static_cast<uint16_t>(i + 1));
      blocks.uuids[i] = Uuid(id);
      // In the last case both bad rows are left out of the set, and the search must succeed
      // although they are still in the blocks.
      if (c.eligible || (i != c.infinite && i != c.zeros)) eligible.push_back(id);
    }
    place_vector_rows(blocks, 0, flat.data(), n);
    // Comes after the rows are in place, since what is derived from their values has to see them.
    finish_vector_blocks(blocks);
    on_every_path([&](const char* path) {
      for (const bool beside : {false, true}) {
        const auto hits = cosine_vector_search(blocks, std::vector<float>{1, 1, 1}, eligible, 10,
                                               {}, beside ? first_takes_all : VectorWorkRunner{});
        EXPECT_EQ(failure(hits), c.message) << c.name << ", " << path;
      }
    });
  }
}

// The directory named below is never created. If the file were opened before the dimension was
// compared, the error would be about the file instead.
TEST(CosineSearchTest, GenerationSearchChecksTheDimensionBeforeOpeningTheFile) {
  testing::TempDir dir;
  PublishedSearch version;
  version.version_dir = dir.path() / "absent";
  auto key = canonical_vector_key("Doc", "minilm");
  ASSERT_TRUE(key);
  const SearchSourceIdentity source{"kw-fnv1a256:" + std::string(64, '0'), 1};
  // The manifest records a stored dimension of 4, and the query below has three values, so the
  // mismatch can be found from the manifest alone.
  auto manifest = validate_search_manifest(*key, kVectorBackendVersion, kVectorContractVersion, 4,
                                           source, true);
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  version.manifest = *manifest;
  EXPECT_EQ(failure(search_vector_generation(version, std::vector<float>{1, 2, 3}, {}, 1, {})),
            "invalid search vector: dimension 3 does not match stored dimension 4");
}

// Loads the same snapshot once without a cache and twice through one, then again after rewriting
// it.
TEST(CosineSearchTest, CachedBlocksEqualAFreshLoad) {
  testing::TempDir dir;
  const auto vectors = random_vectors(21, 5, 3);
  ASSERT_TRUE(write_vector_snapshot(dir.path(), rows_of(vectors), 5, {}));
  DecodedFileCache cache(uint64_t{1} << 30);
  // With a null cache the load makes blocks of its own, which gives a copy to compare the cached
  // ones with.
  const auto fresh = load_vector_blocks(dir.path(), 5, {}, nullptr);
  const auto first = load_vector_blocks(dir.path(), 5, {}, &cache);
  const auto second = load_vector_blocks(dir.path(), 5, {}, &cache);
  ASSERT_TRUE(fresh && first && second);
  EXPECT_EQ(first->blocks, second->blocks);  // the one kept
  // These compare pointers: the uncached load must not share the cached object, while the checks
  // that follow show that both hold the same contents.
  EXPECT_NE(fresh->blocks, first->blocks);
  EXPECT_EQ(fresh->blocks->uuids, second->blocks->uuids);
  EXPECT_EQ(fresh->blocks->norms, second->blocks->norms);
  for (size_t i = 0; i < vectors.size(); ++i) EXPECT_EQ(second->blocks->row(i), vectors[i]);
  // A rewritten file is a new identity and is read again.
  auto changed = vectors;
  // One value changes while the row count and width stay as they were, so stale blocks would have
  // the right shape and only the contents of row 3 give them away.
  changed[3][0] = 0.5f;
  ASSERT_TRUE(write_vector_snapshot(dir.path(), rows_of(changed), 5, {}));
  const auto third = load_vector_blocks(dir.path(), 5, {}, &cache);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->blocks->row(3), changed[3]);
}

}  // namespace
}  // namespace kw::storage::cosine_search_test
