#include "algorithms/similar/knn_dot_block.h"

#include <cstring>

namespace kw::algorithms {

namespace {

using Pair = double __attribute__((vector_size(2 * sizeof(double))));

// Vectors across targets only: lane b of an accumulator is target b's own sum, so no two
// components of one dot product are ever added to each other out of order.
void dot_block_portable(const double* const* sources, size_t rows, size_t dimension,
                        const double* block, double* out) {
  for (size_t r = 0; r < rows; ++r) {
    const double* source = sources[r];
    Pair acc[kKnnBlockWidth / 2] = {};
    for (size_t c = 0; c < dimension; ++c) {
      const double* t = block + c * kKnnBlockWidth;
      const Pair x = {source[c], source[c]};
      for (size_t w = 0; w < kKnnBlockWidth / 2; ++w) {
        Pair lane;
        std::memcpy(&lane, t + 2 * w, sizeof(Pair));
        acc[w] += x * lane;
      }
    }
    std::memcpy(out + r * kKnnBlockWidth, acc, sizeof(acc));
  }
}

using Quad = double __attribute__((vector_size(4 * sizeof(double))));

// R sources share each load of the block: R × 4 accumulators stay in registers (R = 3 fills
// the sixteen of AVX2 with the four target loads).
template <size_t R>
__attribute__((target("avx2"), always_inline)) inline void dot_rows_avx2(
    const double* const* sources, size_t dimension, const double* block, double* out) {
  Quad acc[R][4] = {};
  for (size_t c = 0; c < dimension; ++c) {
    const double* t = block + c * kKnnBlockWidth;
    // Four separate loads: one memcpy of the whole row goes through the stack.
    Quad lanes[4];
    std::memcpy(&lanes[0], t, sizeof(Quad));
    std::memcpy(&lanes[1], t + 4, sizeof(Quad));
    std::memcpy(&lanes[2], t + 8, sizeof(Quad));
    std::memcpy(&lanes[3], t + 12, sizeof(Quad));
    for (size_t r = 0; r < R; ++r) {
      const double v = sources[r][c];
      const Quad x = {v, v, v, v};
      for (size_t w = 0; w < 4; ++w) acc[r][w] += x * lanes[w];
    }
  }
  std::memcpy(out, acc, sizeof(acc));
}

__attribute__((target("avx2"))) void dot_block_avx2(const double* const* sources, size_t rows,
                                                    size_t dimension, const double* block,
                                                    double* out) {
  switch (rows) {
    case 3:
      dot_rows_avx2<3>(sources, dimension, block, out);
      return;
    case 2:
      dot_rows_avx2<2>(sources, dimension, block, out);
      return;
    case 1:
      dot_rows_avx2<1>(sources, dimension, block, out);
      return;
    default:
      return;
  }
}

static_assert(kKnnBlockRows == 3 && kKnnBlockWidth == 16);

}  // namespace

std::vector<double> pack_knn_blocks(std::span<const std::span<const double>> vectors) {
  const size_t n = vectors.size();
  const size_t d = n == 0 ? 0 : vectors.front().size();
  const size_t blocks = (n + kKnnBlockWidth - 1) / kKnnBlockWidth;
  std::vector<double> packed(blocks * d * kKnnBlockWidth, 0.0);
  for (size_t j = 0; j < n; ++j) {
    double* base = packed.data() + (j / kKnnBlockWidth) * d * kKnnBlockWidth + j % kKnnBlockWidth;
    for (size_t c = 0; c < d; ++c) base[c * kKnnBlockWidth] = vectors[j][c];
  }
  return packed;
}

KnnDotBlock knn_dot_block() {
  return __builtin_cpu_supports("avx2") ? dot_block_avx2 : dot_block_portable;
}

std::vector<KnnDotBlock> knn_dot_block_forms() {
  std::vector<KnnDotBlock> forms{dot_block_portable};
  if (__builtin_cpu_supports("avx2")) forms.push_back(dot_block_avx2);
  return forms;
}

}  // namespace kw::algorithms
