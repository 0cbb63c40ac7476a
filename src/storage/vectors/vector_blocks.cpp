/*
 * Lays vectors out in blocks of eight rows, one dimension's eight floats side by side, and
 * computes dot products and norms over that layout. Rows are either placed into presized storage,
 * normed and finished, or handed over flat and rearranged in place; scoring then carries running
 * sums over the chosen blocks, for the whole dimension range or a part of it. Each lane runs its
 * own fused multiply-add chain in dimension order on the scalar, AVX2 and AVX-512 paths, so the
 * choice of path changes the speed and not the sums. That choice depends on the processor and on a
 * process-wide cap.
 */
#include "storage/vectors/vector_blocks.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#include "storage/embeddings/vector_snapshot.h"
#include "runtime/side_task.h"

namespace kw::storage {

namespace {

// Value i of the row in lane l lies at i * kLanes + l within its block. The vector code below is
// written for exactly eight lanes.
constexpr size_t kLanes = kVectorBlockRows;
// Below this many blocks a second thread costs more than it saves.
constexpr size_t kSplitLayoutBlocks = 4096;

// Which scoring the processor gives: the scalar chain, AVX2 and FMA, or AVX-512 besides.
VectorSimd cpu_simd() {
  static const VectorSimd has = [] {
    // AVX-512 is considered only when AVX2 and FMA are present, because norms and rearranging use
    // the AVX2 code at that level too.
    if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
      return VectorSimd::kScalar;
    }
    return __builtin_cpu_supports("avx512f") ? VectorSimd::kAvx512 : VectorSimd::kAvx2;
  }();
  return has;
}

// The widest path tests allow; the processor's by default.
std::atomic<VectorSimd>& simd_cap() {
  static std::atomic<VectorSimd> cap{VectorSimd::kAvx512};
  return cap;
}

// Rows [0, rows) of a flat run of `rows` * d values into one block at `out`.
void transpose_into(const float* flat, size_t rows, size_t d, float* out) {
  // Dimension 3 of row 2 goes to 3 * 8 + 2 = 26. Lanes from `rows` up are not written, so a
  // partial block must be zeroed beforehand, and `flat` must not overlap `out`.
  for (size_t l = 0; l < rows; ++l) {
    const float* row = flat + l * d;
    for (size_t i = 0; i < d; ++i) out[i * kLanes + l] = row[i];
  }
}

void carry_scalar(const VectorBlocks& blocks, const double* q, const size_t* ids, size_t count,
                  size_t first, size_t from, size_t to, double* sums) {
  for (size_t k = 0; k < count; ++k) {
    const float* p = blocks.block(ids[k]);
    // Sums are counted from block `first`: with first = 8, the lanes of block 10 start at double
    // 16.
    double* out = sums + (ids[k] - first) * kLanes;
    for (size_t l = 0; l < kLanes; ++l) {
      // The chain resumes from the stored sum, so carrying 0 to 100 at once or as 0 to 25 and 25
      // to 100 performs the same operations. Widening to double is exact and std::fma rounds once,
      // as the vector instructions do.
      double dot = out[l];
      for (size_t i = from; i < to; ++i) dot = std::fma(q[i], double{p[i * kLanes + l]}, dot);
      out[l] = dot;
    }
  }
}

// Leaves each lane's sum of squares; no square root is taken here.
void norms_scalar(const float* p, size_t d, double* out) {
  for (size_t l = 0; l < kLanes; ++l) {
    double sum = 0.0;
    for (size_t i = 0; i < d; ++i) {
      const double v = p[i * kLanes + l];
      sum = std::fma(v, v, sum);
    }
    out[l] = sum;
  }
}

// One block's eight lanes as two registers of four doubles.
__attribute__((target("avx2,fma"))) inline void widen(const float* p, __m256d& lo, __m256d& hi) {
  // Lanes 0 to 3 go to `lo` and 4 to 7 to `hi`. The load is the unaligned form, since the float
  // storage need not start on a 32-byte boundary.
  const __m256 v = _mm256_loadu_ps(p);
  lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}

// Four blocks at a time keep eight independent chains in flight against the latency of FMA.
__attribute__((target("avx2,fma"))) void carry_avx2(const VectorBlocks& blocks, const double* q,
                                                     const size_t* ids, size_t count,
                                                     size_t first, size_t from, size_t to,
                                                     double* sums) {
  size_t k = 0;
  for (; k + 4 <= count; k += 4) {
    const float* p0 = blocks.block(ids[k]);
    const float* p1 = blocks.block(ids[k + 1]);
    const float* p2 = blocks.block(ids[k + 2]);
    const float* p3 = blocks.block(ids[k + 3]);
    double* s0 = sums + (ids[k] - first) * kLanes;
    double* s1 = sums + (ids[k + 1] - first) * kLanes;
    double* s2 = sums + (ids[k + 2] - first) * kLanes;
    double* s3 = sums + (ids[k + 3] - first) * kLanes;
    // All sums of the group are loaded here and stored only after the loop, so the four ids must
    // differ: for a repeated block the last store would overwrite the other's result.
    __m256d a0 = _mm256_loadu_pd(s0), a1 = _mm256_loadu_pd(s0 + 4), a2 = _mm256_loadu_pd(s1),
            a3 = _mm256_loadu_pd(s1 + 4), a4 = _mm256_loadu_pd(s2), a5 = _mm256_loadu_pd(s2 + 4),
            a6 = _mm256_loadu_pd(s3), a7 = _mm256_loadu_pd(s3 + 4);
    // Each register belongs to one half of one block and is never added to another, so every lane
    // sees its dimensions in the order of the scalar loop. Splitting one row's sum over several
    // registers would change the rounding.
    for (size_t i = from; i < to; ++i) {
      const __m256d qi = _mm256_broadcast_sd(q + i);
      __m256d lo, hi;
      widen(p0 + i * kLanes, lo, hi);
      a0 = _mm256_fmadd_pd(qi, lo, a0);
      a1 = _mm256_fmadd_pd(qi, hi, a1);
      widen(p1 + i * kLanes, lo, hi);
      a2 = _mm256_fmadd_pd(qi, lo, a2);
      a3 = _mm256_fmadd_pd(qi, hi, a3);
      widen(p2 + i * kLanes, lo, hi);
      a4 = _mm256_fmadd_pd(qi, lo, a4);
      a5 = _mm256_fmadd_pd(qi, hi, a5);
      widen(p3 + i * kLanes, lo, hi);
      a6 = _mm256_fmadd_pd(qi, lo, a6);
      a7 = _mm256_fmadd_pd(qi, hi, a7);
    }
    _mm256_storeu_pd(s0, a0);
    _mm256_storeu_pd(s0 + 4, a1);
    _mm256_storeu_pd(s1, a2);
    _mm256_storeu_pd(s1 + 4, a3);
    _mm256_storeu_pd(s2, a4);
    _mm256_storeu_pd(s2 + 4, a5);
    _mm256_storeu_pd(s3, a6);
    _mm256_storeu_pd(s3 + 4, a7);
  }
  // The one to three blocks left over take the same steps singly.
  for (; k < count; ++k) {
    const float* p = blocks.block(ids[k]);
    double* out = sums + (ids[k] - first) * kLanes;
    __m256d a0 = _mm256_loadu_pd(out), a1 = _mm256_loadu_pd(out + 4);
    for (size_t i = from; i < to; ++i) {
      const __m256d qi = _mm256_broadcast_sd(q + i);
      __m256d lo, hi;
      widen(p + i * kLanes, lo, hi);
      a0 = _mm256_fmadd_pd(qi, lo, a0);
      a1 = _mm256_fmadd_pd(qi, hi, a1);
    }
    _mm256_storeu_pd(out, a0);
    _mm256_storeu_pd(out + 4, a1);
  }
}

// Dimension i of `K` blocks into their chains.
template <size_t K>
__attribute__((target("avx512f"))) inline void step_avx512(__m512d* a, const float* const* p,
                                                           const double* q, size_t i) {
  const __m512d qi = _mm512_set1_pd(q[i]);
  for (size_t k = 0; k < K; ++k) {
    // The masked form with every lane set is the plain conversion; g++ 12 warns on the plain
    // one's undefined source.
    const __m512d v = _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(p[k] + i * kLanes));
    a[k] = _mm512_fmadd_pd(qi, v, a[k]);
  }
}

// `K` blocks: one register of eight doubles per block, so eight blocks keep eight chains in
// flight against the latency of FMA. Each block is a stream of its own, read a few cache lines
// ahead up to `to`: the hardware prefetcher stops at every page boundary, and eight streams
// cross one every 128 dimensions.
template <size_t K>
__attribute__((target("avx512f"))) inline void carry_run_avx512(const float* const* p,
                                                                double* const* out,
                                                                const double* q, size_t from,
                                                                size_t to) {
  constexpr size_t kAhead = 16;  // dimensions: eight cache lines per stream
  __m512d a[K];
  for (size_t k = 0; k < K; ++k) a[k] = _mm512_loadu_pd(out[k]);
  size_t i = from;
  // Two dimensions of a block are one cache line (when the block starts on one).
  for (; i + kAhead + 2 <= to; i += 2) {
    for (size_t k = 0; k < K; ++k) {
      _mm_prefetch(reinterpret_cast<const char*>(p[k] + (i + kAhead) * kLanes), _MM_HINT_T0);
    }
    step_avx512<K>(a, p, q, i);
    step_avx512<K>(a, p, q, i + 1);
  }
  // With from = 0 and to = 20, the loop above runs for i = 0 and 2 and stops at 4, since 4 + 16 +
  // 2 exceeds 20; dimensions 4 to 19 are done here. The prefetches therefore stay below `to`.
  for (; i < to; ++i) step_avx512<K>(a, p, q, i);
  for (size_t k = 0; k < K; ++k) _mm512_storeu_pd(out[k], a[k]);
}

// K is a compile-time constant, so the loops over blocks have a fixed length the compiler can
// unroll into registers. The K ids must differ, because sums are loaded once before the run and
// stored once after it.
template <size_t K>
__attribute__((target("avx512f"))) inline void carry_avx512_by(const VectorBlocks& blocks,
                                                               const double* q,
                                                               const size_t* ids, size_t first,
                                                               size_t from, size_t to,
                                                               double* sums) {
  const float* p[K];
  double* out[K];
  for (size_t k = 0; k < K; ++k) {
    p[k] = blocks.block(ids[k]);
    out[k] = sums + (ids[k] - first) * kLanes;
  }
  carry_run_avx512<K>(p, out, q, from, to);
}

__attribute__((target("avx512f"))) void carry_avx512(const VectorBlocks& blocks, const double* q,
                                                     const size_t* ids, size_t count,
                                                     size_t first, size_t from, size_t to,
                                                     double* sums) {
  size_t k = 0;
  // Thirteen blocks go as one run of eight, one of four and one single.
  for (; k + 8 <= count; k += 8) carry_avx512_by<8>(blocks, q, ids + k, first, from, to, sums);
  for (; k + 4 <= count; k += 4) carry_avx512_by<4>(blocks, q, ids + k, first, from, to, sums);
  for (; k < count; ++k) carry_avx512_by<1>(blocks, q, ids + k, first, from, to, sums);
}

// The same chain as the scalar norms, lane by lane, so both give the same bits.
__attribute__((target("avx2,fma"))) void norms_avx2(const float* p, size_t d, double* out) {
  __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd();
  for (size_t i = 0; i < d; ++i) {
    __m256d lo, hi;
    widen(p + i * kLanes, lo, hi);
    a0 = _mm256_fmadd_pd(lo, lo, a0);
    a1 = _mm256_fmadd_pd(hi, hi, a1);
  }
  _mm256_storeu_pd(out, a0);
  _mm256_storeu_pd(out + 4, a1);
}

// The largest of the rows' sums of squares past each stage's end, as a norm rounded up: the
// sums run from the last dimension back, in any rounding, which the margin covers (the relative
// error of n terms is below n * 2^-53, and n < 2^31).
void rest_norms_of(const float* p, size_t d, float* out) {
  double sums[kLanes] = {};
  size_t i = d;
  // Stages are visited from last to first and the sums carry over. With d = 16 the stage ends are
  // 2, 4, 8 and 12: dimensions 15 to 12 settle stage 3, then 11 to 8 are added for stage 2, and so
  // on.
  for (size_t s = kVectorStages; s-- > 0;) {
    const size_t end = vector_stage_end(d, s);
    for (; i > end; --i) {
      const float* v = p + (i - 1) * kLanes;
      for (size_t l = 0; l < kLanes; ++l) sums[l] += double{v[l]} * double{v[l]};
    }
    double widest = 0.0;
    // Finiteness is tracked apart from the maximum, because std::max(widest, NaN) keeps `widest`
    // and would hide a NaN sum.
    bool finite = true;
    for (size_t l = 0; l < kLanes; ++l) {
      finite = finite && std::isfinite(sums[l]);
      widest = std::max(widest, sums[l]);
    }
    // For n below 2^31 the summing error is below 2^-22, well inside the factor 1 + 2^-18. The
    // second factor covers the rounding of the root and the products.
    const double norm = std::sqrt(widest * (1.0 + 0x1p-18)) * (1.0 + 0x1p-18);
    // Written as a negated <= so that a NaN lands here too. Infinity is still a valid upper bound,
    // and it keeps the cast below within float range.
    if (!finite || !(norm <= std::numeric_limits<float>::max())) {
      out[s] = std::numeric_limits<float>::infinity();
      continue;
    }
    float rounded = static_cast<float>(norm);
    // The cast rounds to nearest and may land below the norm; stepping to the next float up keeps
    // the result an upper bound.
    if (double{rounded} < norm) {
      rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
    }
    out[s] = rounded;
  }
}

// Block b's norms and rest norms, from its values.
void norm_block(VectorBlocks& blocks, size_t b, bool simd) {
  // Writes eight norms even for a partial block, so `norms` must have room for whole blocks when
  // this runs.
  const float* p = blocks.block(b);
  const size_t d = blocks.dimension;
  (simd ? norms_avx2 : norms_scalar)(p, d, blocks.norms.data() + b * kLanes);
  rest_norms_of(p, d, blocks.rest_norms.data() + b * kVectorStages);
}

}  // namespace

const float* VectorBlocks::block(size_t b) const {
  // With 20 rows, blocks 0 and 1 lie in `values` and block 2, holding four rows, is `tail`.
  const size_t full = uuids.size() / kLanes;
  return b < full ? values.data() + b * kLanes * dimension : tail.data();
}

std::vector<float> VectorBlocks::row(size_t i) const {
  const float* p = block(i / kLanes);
  std::vector<float> out(dimension);
  // Row 19 is lane 3 of block 2, so its values are read eight floats apart from offset 3.
  for (size_t k = 0; k < dimension; ++k) out[k] = p[k * kLanes + i % kLanes];
  return out;
}

uint64_t VectorBlocks::bytes() const {
  // Counts elements in use, not the vectors' spare capacity.
  return values.size() * sizeof(float) + tail.size() * sizeof(float) +
         norms.size() * sizeof(double) + rest_norms.size() * sizeof(float) +
         uuids.size() * sizeof(Uuid);
}

size_t vector_stage_end(uint64_t dimension, size_t stage) {
  static constexpr size_t kEighths[kVectorStages] = {1, 2, 4, 6};
  // Gives the floor of dimension * eighths / 8 without multiplying the full dimension, which could
  // overflow. For 100 the ends are 12, 25, 50 and 75; the last is 12 * 6 + 4 * 6 / 8 = 72 + 3.
  // `stage` must be below kVectorStages.
  return static_cast<size_t>(dimension / 8 * kEighths[stage] + dimension % 8 * kEighths[stage] / 8);
}

VectorSimd vector_simd_supported() { return cpu_simd(); }

// Taking the minimum needs the enumerators to run from narrowest to widest. A cap above what the
// processor has changes nothing.
VectorSimd vector_simd() { return std::min(cpu_simd(), simd_cap().load()); }

void set_vector_simd(VectorSimd widest) { simd_cap().store(widest); }

bool vector_simd_available() { return vector_simd() >= VectorSimd::kAvx2; }

void set_vector_simd_enabled(bool enabled) {
  set_vector_simd(enabled ? VectorSimd::kAvx512 : VectorSimd::kScalar);
}

namespace {

// Runs `work` over blocks [0, blocks), in two halves on two threads when there are many.
template <typename Work>
void over_blocks(size_t blocks, const Work& work) {
  if (blocks >= kSplitLayoutBlocks) {
    const size_t middle = blocks / 2;
    // The halves run at the same time, so `work` must write only what belongs to its own blocks.
    runtime::SideTask<int> side([&] {
      work(middle, blocks);
      return 0;
    });
    work(0, middle);
    // Waits for the other half, which uses `work` and `middle` by reference and must end before
    // they go out of scope.
    side.get();
  } else {
    work(0, blocks);
  }
}

// dst row j = column j of the 8 x 8 floats whose rows start at src + i * src_stride: the same
// bits moved, nothing computed.
__attribute__((target("avx2"))) inline void transpose8(const float* src, size_t src_stride,
                                                       float* dst, size_t dst_stride) {
  const __m256 r0 = _mm256_loadu_ps(src), r1 = _mm256_loadu_ps(src + src_stride),
               r2 = _mm256_loadu_ps(src + 2 * src_stride),
               r3 = _mm256_loadu_ps(src + 3 * src_stride),
               r4 = _mm256_loadu_ps(src + 4 * src_stride),
               r5 = _mm256_loadu_ps(src + 5 * src_stride),
               r6 = _mm256_loadu_ps(src + 6 * src_stride),
               r7 = _mm256_loadu_ps(src + 7 * src_stride);
  // Unpacking interleaves neighbouring rows within each 128-bit half: t0 holds columns 0 and 1 of
  // rows 0 and 1 in its low half, and columns 4 and 5 in its high half.
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1),
               t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3),
               t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5),
               t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  // Joining pairs gives four rows of one column per half: u0 holds column 0 of rows 0 to 3 low and
  // column 4 high, and u4 the same columns of rows 4 to 7.
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)),
               u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)),
               u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)),
               u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)),
               u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0)),
               u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2)),
               u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0)),
               u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  // 0x20 joins the two low halves, giving columns 0 to 3; 0x31 below joins the high halves, giving
  // columns 4 to 7.
  _mm256_storeu_ps(dst, _mm256_permute2f128_ps(u0, u4, 0x20));
  _mm256_storeu_ps(dst + dst_stride, _mm256_permute2f128_ps(u1, u5, 0x20));
  _mm256_storeu_ps(dst + 2 * dst_stride, _mm256_permute2f128_ps(u2, u6, 0x20));
  _mm256_storeu_ps(dst + 3 * dst_stride, _mm256_permute2f128_ps(u3, u7, 0x20));
  _mm256_storeu_ps(dst + 4 * dst_stride, _mm256_permute2f128_ps(u0, u4, 0x31));
  _mm256_storeu_ps(dst + 5 * dst_stride, _mm256_permute2f128_ps(u1, u5, 0x31));
  _mm256_storeu_ps(dst + 6 * dst_stride, _mm256_permute2f128_ps(u2, u6, 0x31));
  _mm256_storeu_ps(dst + 7 * dst_stride, _mm256_permute2f128_ps(u3, u7, 0x31));
}

// Eight rows held flat (row l at flat + l * d) into a whole block, or back: eight dimensions at a
// time through `transpose8`, the dimensions past the last eight one by one.
__attribute__((target("avx2"))) void place_block_avx2(const float* flat, size_t d, float* block) {
  size_t i = 0;
  // With d = 100, twelve rounds cover dimensions 0 to 95 and the loop below moves the last four.
  for (; i + kLanes <= d; i += kLanes) transpose8(flat + i, d, block + i * kLanes, kLanes);
  for (; i < d; ++i) {
    for (size_t l = 0; l < kLanes; ++l) block[i * kLanes + l] = flat[l * d + i];
  }
}

// The reverse of placing: source and destination strides change roles. When `stride` exceeds d,
// the floats between two output rows are left as they were.
__attribute__((target("avx2"))) void gather_block_avx2(const float* block, size_t d, float* out,
                                                       size_t stride) {
  size_t i = 0;
  for (; i + kLanes <= d; i += kLanes) transpose8(block + i * kLanes, kLanes, out + i, stride);
  for (; i < d; ++i) {
    for (size_t l = 0; l < kLanes; ++l) out[l * stride + i] = block[i * kLanes + l];
  }
}

// Finds dimension 0 of a row for writing; its later dimensions follow every kLanes floats. The
// split between `values` and `tail` must match VectorBlocks::block.
float* lane_start(VectorBlocks& blocks, size_t row) {
  const size_t b = row / kLanes;
  float* block = b < blocks.uuids.size() / kLanes
                     ? blocks.values.data() + b * kLanes * blocks.dimension
                     : blocks.tail.data();
  return block + row % kLanes;
}

}  // namespace

VectorBlocks sized_vector_blocks(size_t rows, uint64_t dimension) {
  VectorBlocks out;
  out.dimension = dimension;
  // Sized first, because the number of UUIDs decides which block is the tail.
  out.uuids.resize(rows);
  out.values.resize(rows / kLanes * kLanes * dimension);
  // Zeros in the lanes without a row make their norms and, for a finite query, their dot products
  // zero.
  if (rows % kLanes != 0) out.tail.assign(kLanes * dimension, 0.0f);
  out.norms.resize(out.block_count() * kLanes);
  out.rest_norms.resize(out.block_count() * kVectorStages);
  return out;
}

void place_vector_rows(VectorBlocks& blocks, size_t first, const float* flat, size_t count) {
  const size_t d = blocks.dimension;
  // A block all of whose rows are in this call is written whole; the rows of a block shared with
  // another call are written lane by lane, so that calls never write the same floats.
  const bool simd = vector_simd_available();
  for (size_t r = 0; r < count;) {
    const size_t row = first + r;
    // With first = 5 and count = 20, rows 5 to 7 go singly, blocks 1 and 2 whole, and row 24
    // singly. A partial last block has fewer than eight rows and so never takes this branch.
    if (simd && row % kLanes == 0 && count - r >= kLanes) {
      place_block_avx2(flat + r * d, d, lane_start(blocks, row));
      r += kLanes;
      continue;
    }
    float* lane = lane_start(blocks, row);
    const float* values = flat + r * d;
    for (size_t i = 0; i < d; ++i) lane[i * kLanes] = values[i];
    ++r;
  }
}

void gather_vector_rows(const VectorBlocks& blocks, size_t first, size_t count, float* out,
                        size_t stride) {
  const size_t d = blocks.dimension;
  // A stride of 0 asks for rows packed one after another.
  if (stride == 0) stride = d;
  const bool simd = vector_simd_available();
  for (size_t r = 0; r < count;) {
    const size_t row = first + r;
    if (simd && row % kLanes == 0 && count - r >= kLanes) {
      gather_block_avx2(blocks.block(row / kLanes), d, out + r * stride, stride);
      r += kLanes;
      continue;
    }
    const float* lane = blocks.block(row / kLanes) + row % kLanes;
    for (size_t i = 0; i < d; ++i) out[r * stride + i] = lane[i * kLanes];
    ++r;
  }
}

// Call it once all rows of these blocks are placed and before finishing, which trims the norms
// that a partial last block still needs room for. Calls on separate block ranges write separate
// norms.
void norm_vector_blocks(VectorBlocks& blocks, size_t first_block, size_t end_block) {
  const bool simd = vector_simd_available();
  for (size_t b = first_block; b < end_block; ++b) norm_block(blocks, b, simd);
}

void finish_vector_blocks(VectorBlocks& blocks, std::span<const uint8_t> normed) {
  // Brings the norms to whole blocks for the writes below and keeps those already computed.
  blocks.norms.resize(blocks.block_count() * kLanes);
  blocks.rest_norms.resize(blocks.block_count() * kVectorStages);
  const bool simd = vector_simd_available();
  over_blocks(blocks.block_count(), [&blocks, simd, normed](size_t first, size_t end) {
    for (size_t b = first; b < end; ++b) {
      // A nonzero flag marks a block whose norms are done; blocks past the end of `normed` are
      // computed, so an empty span means all of them.
      if (b < normed.size() && normed[b] != 0) continue;
      norm_block(blocks, b, simd);
    }
  });
  // Drops the norms of the lanes without a row, leaving one per row.
  blocks.norms.resize(blocks.size());
}

VectorBlocks block_vector_rows(VectorSnapshotRows&& rows, uint64_t dimension) {
  VectorBlocks out;
  out.dimension = dimension;
  // Read before the move below empties the UUIDs that give the count.
  const size_t n = rows.size();
  const size_t d = dimension;
  const size_t full = n / kLanes;
  out.values = std::move(rows.values);
  out.uuids = std::move(rows.uuids);
  if (n % kLanes != 0) {
    out.tail.assign(kLanes * d, 0.0f);
    // The leftover rows must be copied out before `values` is cut to whole blocks. With 20 rows,
    // rows 16 to 19 move to the tail and 16 * d floats remain.
    transpose_into(out.values.data() + full * kLanes * d, n % kLanes, d, out.tail.data());
  }
  out.values.resize(full * kLanes * d);
  out.norms.resize(out.block_count() * kLanes);
  out.rest_norms.resize(out.block_count() * kVectorStages);
  const bool simd = vector_simd_available();
  // Each block is rearranged where it lies, through a scratch copy of its own rows.
  const auto lay_out = [&out, d, simd](size_t first, size_t end) {
    // Made inside the call, so that the two halves running on separate threads do not share it.
    std::vector<float> scratch(kLanes * d);
    for (size_t b = first; b < end; ++b) {
      if (b < out.uuids.size() / kLanes) {
        float* region = out.values.data() + b * kLanes * d;
        // Source and destination are the same floats, and rearranging them directly would
        // overwrite values not yet read.
        std::memcpy(scratch.data(), region, scratch.size() * sizeof(float));
        transpose_into(scratch.data(), kLanes, d, region);
      }
      norm_block(out, b, simd);
    }
  };
  over_blocks(out.block_count(), lay_out);
  out.norms.resize(n);
  return out;
}

void carry_vector_blocks(const VectorBlocks& blocks, std::span<const double> query,
                         std::span<const size_t> ids, size_t first, size_t from, size_t to,
                         double* sums) {
  const auto carry = [&] {
    // The path is read once per call. A cap changed between two stages does no harm to the sums,
    // as the paths continue each other's chains bit for bit.
    switch (vector_simd()) {
      case VectorSimd::kAvx512:
        return carry_avx512;
      case VectorSimd::kAvx2:
        return carry_avx2;
      case VectorSimd::kScalar:
        break;
    }
    return carry_scalar;
  }();
  carry(blocks, query.data(), ids.data(), ids.size(), first, from, to, sums);
}

void score_vector_blocks(const VectorBlocks& blocks, std::span<const double> query,
                         size_t first_block, size_t end_block, double* dots) {
  std::vector<size_t> ids(end_block - first_block);
  for (size_t k = 0; k < ids.size(); ++k) ids[k] = first_block + k;
  // `dots` needs eight doubles per block, lanes without a row included. The zeros are the start of
  // each chain, since carrying adds to what is there.
  std::fill(dots, dots + ids.size() * kLanes, 0.0);
  carry_vector_blocks(blocks, query, ids, first_block, 0, blocks.dimension, dots);
}

double scalar_fma_dot(std::span<const double> query, std::span<const float> row) {
  double dot = 0.0;
  // Values past the shorter of the two are ignored, and an empty side gives 0.
  const size_t n = std::min(query.size(), row.size());
  for (size_t i = 0; i < n; ++i) dot = std::fma(query[i], double{row[i]}, dot);
  return dot;
}

}  // namespace kw::storage
