// Dot products of a few sources against a block of targets at once, for the cosine kernels.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kw::algorithms {

// Targets per block, and the most sources one call scores against a block.
inline constexpr size_t kKnnBlockWidth = 16;
inline constexpr size_t kKnnBlockRows = 3;

// Target j's component c sits at block (j / 16), offset c · 16 + j % 16 of that block, so one
// pass over a source's components reads sixteen targets side by side. A last partial block is
// padded with zeros.
std::vector<double> pack_knn_blocks(std::span<const std::span<const double>> vectors);

// out[r · 16 + b] = the dot product of sources[r] (`dimension` components) with target b of
// `block`, for r below `rows` (at most kKnnBlockRows). Each is one running sum in component
// order, a multiply rounded before its add, so it has the bits of the plain scalar loop.
using KnnDotBlock = void (*)(const double* const* sources, size_t rows, size_t dimension,
                             const double* block, double* out);

// The fastest form this processor runs.
KnnDotBlock knn_dot_block();

// Every form this processor runs, the portable one first.
std::vector<KnnDotBlock> knn_dot_block_forms();

}  // namespace kw::algorithms
