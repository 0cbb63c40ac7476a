// Stored rows laid out for exact scoring: eight rows side by side, a dimension's eight values
// together, so that one SIMD lane follows one row through the whole index order. Each lane's
// sums are the same `std::fma` chain from +0.0 that a scalar loop over that row computes, so
// both paths give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "contract/unfilled_allocator.h"
#include "contract/uuid/uuid.h"

namespace kw::storage {

struct VectorSnapshotRows;

inline constexpr size_t kVectorBlockRows = 8;
// Places in the index order where a search may stop reading a block whose rows cannot reach its
// best: an eighth, a quarter, a half and three quarters of the way.
inline constexpr size_t kVectorStages = 4;

// Where stage s (0 .. kVectorStages - 1) ends for vectors of `dimension` values.
size_t vector_stage_end(uint64_t dimension, size_t stage);

struct VectorBlocks {
  uint64_t dimension = 0;
  std::vector<Uuid> uuids;  // ascending, one per row
  // Full blocks, block b at b * 8 * dimension, the value of row 8b + l at index i at i * 8 + l.
  std::vector<float, UnfilledAllocator<float>> values;
  // The last rows when fewer than eight remain, zero-padded to a block.
  std::vector<float> tail;
  std::vector<double> norms;  // squared norm of each row, by the scoring chain
  // Of block b at b * kVectorStages + s: at least the Euclidean norm of every row's values past
  // the end of stage s, rounded up (infinite when a value is not finite). A bound only: no
  // score is computed from it.
  std::vector<float> rest_norms;
  // The rows' publication times are not held: scoring never reads them.

  size_t size() const { return uuids.size(); }
  size_t block_count() const { return (uuids.size() + kVectorBlockRows - 1) / kVectorBlockRows; }
  const float* block(size_t b) const;
  // Row i's values gathered back in index order.
  std::vector<float> row(size_t i) const;
  uint64_t bytes() const;
};

// Takes the rows' storage and rearranges it in place, a block at a time, so the layout costs no
// second copy of the values; the norms are computed on the way.
VectorBlocks block_vector_rows(VectorSnapshotRows&& rows, uint64_t dimension);

// Blocks for `rows` rows with their values unset, for a reader that decodes straight into the
// layout: `place_vector_rows` puts rows in, then `finish_vector_blocks` computes the norms.
VectorBlocks sized_vector_blocks(size_t rows, uint64_t dimension);
// Rows [first, first + count), held flat in `flat`, into their lanes. Calls on different rows
// may run at once, also when their rows share a block.
void place_vector_rows(VectorBlocks& blocks, size_t first, const float* flat, size_t count);
// Rows [first, first + count) gathered back into `out`, row r at out + r * stride (by default
// the dimension: flat).
void gather_vector_rows(const VectorBlocks& blocks, size_t first, size_t count, float* out,
                        size_t stride = 0);
// The norms of whole blocks [first_block, end_block) whose rows are all placed, for a decoder
// that has just placed them; `finish_vector_blocks` then skips the blocks `normed` marks.
void norm_vector_blocks(VectorBlocks& blocks, size_t first_block, size_t end_block);
// The norms, once every row is placed.
void finish_vector_blocks(VectorBlocks& blocks, std::span<const uint8_t> normed = {});

// The scoring paths, narrowest first; every one gives the scalar chain's bits.
enum class VectorSimd : uint8_t { kScalar, kAvx2, kAvx512 };

// The widest path this processor has.
VectorSimd vector_simd_supported();
// The path in use: the widest supported, or narrower when tests ask for it.
VectorSimd vector_simd();
// Tests run every path; the choice is the process's. A path wider than the processor's is
// capped to it.
void set_vector_simd(VectorSimd widest);
// Whether at least the AVX2 and FMA path runs on this processor (and is not switched off).
bool vector_simd_available();
// On: the widest supported path; off: the scalar one.
void set_vector_simd_enabled(bool enabled);

// dots[k] = the fma chain of query and row 8 * first_block + k, for every row of blocks
// [first_block, end_block); padded rows score 0.
void score_vector_blocks(const VectorBlocks& blocks, std::span<const double> query,
                         size_t first_block, size_t end_block, double* dots);

// The chains of blocks `ids` carried on over dimensions [from, to): the eight sums of block
// ids[k] are taken from and put back at sums + 8 * (ids[k] - first), +0.0 before dimension 0.
// Carried in pieces, a chain ends with the bits it has in one piece.
void carry_vector_blocks(const VectorBlocks& blocks, std::span<const double> query,
                         std::span<const size_t> ids, size_t first, size_t from, size_t to,
                         double* sums);

// The same chain for one row held flat, as the scalar reference.
double scalar_fma_dot(std::span<const double> query, std::span<const float> row);

}  // namespace kw::storage
