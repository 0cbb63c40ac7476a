#include "storage/embeddings/vector_batch.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>

#include "relational/parallel.h"
#include "storage/embeddings/ordered_part_hash.h"

namespace kw::storage {

namespace {

using E = SearchStorageError;


// A UUID as two big-endian words: ordered as its bytes, compared in two steps.
struct RowKey {
  uint64_t hi = 0;
  uint64_t lo = 0;
  uint32_t row = 0;
};

RowKey key_of(const Uuid& uuid, uint32_t row) {
  return RowKey{uuid.word(0), uuid.word(1), row};
}

// Squares summed in double in row order, without fused steps: the same bits everywhere.
double l2_norm(std::span<const float> v) {
  double sum = 0;
  for (const float x : v) {
    const double d = x;
    const double sq = d * d;
    sum = sum + sq;
  }
  return std::sqrt(sum);
}

template <typename Values>
void append_unit_length(std::span<const float> v, Values& out) {
  const double norm = l2_norm(v);
  for (const float x : v) out.push_back(static_cast<float>(x / norm));
}

void put_row(std::span<const float> v, EmbeddingNormalization normalization, float* out) {
  if (normalization == EmbeddingNormalization::kL2) {
    const double norm = l2_norm(v);
    for (const float x : v) *out++ = static_cast<float>(x / norm);
  } else {
    std::memcpy(out, v.data(), v.size() * sizeof(float));
  }
}

// Rows per piece of a parallel pass: about a MiB of values each.
size_t rows_per_piece(uint32_t dimension) {
  return std::max<size_t>(1, (size_t{1} << 18) / std::max<uint32_t>(dimension, 1));
}

}  // namespace

// The content digest of a batch's rows, hashed piece by piece as the pieces are filled, on a
// thread of its own; whoever needs it first waits for it.
class ContentDigestTask final {
 public:
  ContentDigestTask(const Uuid* uuids, const float* values, size_t rows, uint32_t dimension,
                    const float* const* rows_in_place = nullptr)
      : uuids_(uuids),
        values_(values),
        rows_in_place_(rows_in_place),
        rows_(rows),
        dimension_(dimension),
        piece_(rows_per_piece(dimension)),
        pieces_((rows + piece_ - 1) / piece_),
        hashing_(pieces_, [this](Sha256Hasher& hasher, size_t p) { hash_piece(hasher, p); }) {}

  size_t piece_rows() const { return piece_; }
  void filled(size_t piece) { hashing_.filled(piece); }

  Sha256Digest digest() {
    std::lock_guard lock(mu_);
    if (!digest_) {
      std::optional<Sha256Digest> d = hashing_.finish();
      if (!d) {
        Sha256Hasher hasher;
        for (size_t p = 0; p < pieces_; ++p) hash_piece(hasher, p);
        d = hasher.finish();
      }
      digest_ = d;
    }
    return *digest_;
  }

 private:
  void hash_piece(Sha256Hasher& hasher, size_t p) const {
    const size_t begin = p * piece_;
    const size_t count = std::min(rows_, begin + piece_) - begin;
    if (rows_in_place_) {
      update_embedding_content_digest(hasher, std::span<const Uuid>(uuids_ + begin, count),
                                      std::span<const float* const>(rows_in_place_ + begin, count),
                                      dimension_);
      return;
    }
    update_embedding_content_digest(
        hasher, std::span<const Uuid>(uuids_ + begin, count),
        std::span<const float>(values_ + begin * dimension_, count * dimension_), dimension_);
  }

  const Uuid* uuids_;
  const float* values_;
  const float* const* rows_in_place_;
  size_t rows_;
  uint32_t dimension_;
  size_t piece_;
  size_t pieces_;
  std::mutex mu_;
  std::optional<Sha256Digest> digest_;
  OrderedPartHash hashing_;  // last: its thread reads the members above
};

void ContentDigestTaskDeleter::operator()(ContentDigestTask* task) const { delete task; }

EmbeddingVectorBatch& EmbeddingVectorBatch::operator=(EmbeddingVectorBatch&& other) noexcept {
  if (this != &other) {
    // The running hash reads this batch's rows: it stops before they are replaced.
    digest_task.reset();
    uuids = std::move(other.uuids);
    values = std::move(other.values);
    rows_in_place = std::move(other.rows_in_place);
    dimension = other.dimension;
    content_digest = other.content_digest;
    values_checked = other.values_checked;
    digest_task = std::move(other.digest_task);
  }
  return *this;
}

Sha256Digest batch_content_digest(const EmbeddingVectorBatch& batch) {
  return batch.digest_task ? batch.digest_task->digest() : batch.content_digest;
}

namespace {

// Copies the rows of `order` into the batch on Arrow's CPU pool while one thread hashes the
// pieces already copied, in order: the digest costs little more than the copy. In the
// background, the hash goes on after the copy and the batch carries it. Rows taken `in_place`
// (as they are) need no copy: the batch points at them in UUID order, and the file writer and
// the digest read them there.
void fill_sorted_rows(std::span<const RowKey> order, std::span<const Uuid> uuids,
                      std::span<const float* const> values, uint32_t dimension,
                      EmbeddingNormalization normalization, bool in_place,
                      bool hash_in_background, EmbeddingVectorBatch& batch) {
  const size_t n = order.size();
  batch.uuids.resize(n);
  if (in_place) {
    batch.rows_in_place.resize(n);
  } else {
    batch.values.resize(n * dimension);
  }
  std::unique_ptr<ContentDigestTask, ContentDigestTaskDeleter> hashing(new ContentDigestTask(
      batch.uuids.data(), in_place ? nullptr : batch.values.data(), n, dimension,
      in_place ? batch.rows_in_place.data() : nullptr));
  const size_t piece = hashing->piece_rows();
  relational::parallel_ranges(n, piece, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const uint32_t i = order[k].row;
      batch.uuids[k] = uuids[i];
      if (in_place) {
        batch.rows_in_place[k] = values[i];
      } else {
        put_row({values[i], dimension}, normalization, batch.values.data() + k * dimension);
      }
    }
    hashing->filled(begin / piece);
  });
  if (hash_in_background) {
    batch.digest_task = std::move(hashing);
  } else {
    batch.content_digest = hashing->digest();
  }
}

}  // namespace

SearchResult<void> check_vector_batch_bounds(uint64_t rows, uint64_t eligible, uint64_t dimension,
                                             const EmbeddingArtifactLimits& limits) {
  if (rows > limits.stored_vectors) {
    return search_fail(E::resource_exhausted("embedding_rows", limits.stored_vectors));
  }
  if (eligible > limits.eligible_nodes) {
    return search_fail(E::resource_exhausted("embedding_eligible_nodes", limits.eligible_nodes));
  }
  if ((dimension != 0 && rows > std::numeric_limits<uint64_t>::max() / dimension) ||
      rows * dimension > limits.vector_cells) {
    return search_fail(E::resource_exhausted("embedding_vector_cells", limits.vector_cells));
  }
  return {};
}

namespace {

SearchResult<EmbeddingVectorBatch> assemble_complete_vector_batch(
    UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint32_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits,
    const VectorBatchCheck* check) {
  const uint64_t n = rows.uuids.size();
  if (auto b = check_vector_batch_bounds(n, eligible.size(), dimension, limits); !b) {
    return std::unexpected(b.error());
  }
  if (rows.values.size() != n * dimension) {
    return search_fail(E::invalid_selector("embedding batch", "rows and values disagree"));
  }
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return rows.uuids[a].bytes() < rows.uuids[b].bytes();
  });
  EmbeddingVectorBatch batch;
  batch.dimension = dimension;
  batch.uuids.reserve(n);
  batch.values.reserve(n * dimension);
  const auto bad = [](std::string reason) {
    return search_fail(E::invalid_selector("embedding batch", std::move(reason)));
  };
  for (uint64_t k = 0; k < n; ++k) {
    if (check != nullptr) KW_TRY((*check)());
    const uint32_t i = order[k];
    const Uuid& uuid = rows.uuids[i];
    if (k > 0 && batch.uuids.back() == uuid) return bad("contains duplicate node_uuid");
    if (!eligible.contains(uuid)) return bad("contains a node_uuid outside the eligible projection");
    const std::span<const float> v(rows.values.data() + static_cast<size_t>(i) * dimension,
                                   dimension);
    if (auto checked = check_vector_values(v, limits); !checked) {
      return std::unexpected(checked.error());
    }
    batch.uuids.push_back(uuid);
    if (normalization == EmbeddingNormalization::kL2) {
      append_unit_length(v, batch.values);
    } else {
      batch.values.insert(batch.values.end(), v.begin(), v.end());
    }
  }
  if (batch.size() < eligible.size()) {
    return bad("missing " + std::to_string(eligible.size() - batch.size()) +
               " eligible node_uuid rows");
  }
  if (check == nullptr) {
    batch.content_digest = embedding_content_digest(batch.uuids, batch.values, dimension);
    return batch;
  }
  Sha256Hasher hasher;
  for (size_t k = 0; k < batch.size(); ++k) {
    KW_TRY((*check)());
    update_embedding_content_digest(
        hasher, std::span<const Uuid>(&batch.uuids[k], 1),
        std::span<const float>(batch.values.data() + k * dimension, dimension), dimension);
  }
  batch.content_digest = hasher.finish();
  return batch;
}

}  // namespace

SearchResult<EmbeddingVectorBatch> build_complete_vector_batch(
    UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint32_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits) {
  return assemble_complete_vector_batch(std::move(rows), eligible, dimension, normalization,
                                        limits, nullptr);
}

SearchResult<EmbeddingVectorBatch> build_complete_vector_batch(
    UnsortedVectorRows rows, const std::set<Uuid>& eligible, uint64_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits,
    const VectorBatchCheck& check) {
  KW_TRY(check());
  if (auto schema = validate_vector_batch(dimension, limits); !schema) {
    return std::unexpected(schema.error());
  }
  return assemble_complete_vector_batch(std::move(rows), eligible,
                                        static_cast<uint32_t>(dimension), normalization, limits,
                                        &check);
}

SearchResult<EmbeddingVectorBatch> build_vector_batch_of_rows(
    std::span<const Uuid> uuids, std::span<const float* const> values, uint32_t dimension,
    EmbeddingNormalization normalization, const EmbeddingArtifactLimits& limits,
    const BatchOfRowsOptions& options) {
  const uint64_t n = uuids.size();
  if (auto b = check_vector_batch_bounds(n, 0, dimension, limits); !b) {
    return std::unexpected(b.error());
  }
  if (values.size() != n) {
    return search_fail(E::invalid_selector("embedding batch", "rows and values disagree"));
  }
  // Ties keep row order, as a stable sort by UUID would; rows already in UUID order (as an
  // analysis result lists them, or as the caller sorted them) are not sorted again. Strictly
  // ascending (UUID, row) pairs are every row once, so a caller's order is checked in one pass.
  std::vector<RowKey> order(n);
  const auto hint = options.rows_in_uuid_order;
  const bool hinted = hint.size() == n &&
                      std::all_of(hint.begin(), hint.end(), [&](uint32_t i) { return i < n; });
  const auto by_key = [](const RowKey& a, const RowKey& b) {
    if (a.hi != b.hi) return a.hi < b.hi;
    if (a.lo != b.lo) return a.lo < b.lo;
    return a.row < b.row;
  };
  constexpr size_t kKeyPiece = size_t{1} << 16;
  relational::parallel_ranges(n, kKeyPiece, [&](size_t begin, size_t end) {
    for (size_t k = begin; k < end; ++k) {
      const auto i = hinted ? hint[k] : static_cast<uint32_t>(k);
      order[k] = key_of(uuids[i], i);
    }
  });
  std::atomic<bool> ascending = true;
  relational::parallel_ranges(n, kKeyPiece, [&](size_t begin, size_t end) {
    for (size_t k = std::max<size_t>(begin, 1); k < end; ++k) {
      if (!by_key(order[k - 1], order[k])) {
        ascending = false;
        return;
      }
    }
  });
  if (!ascending) {
    // Without a caller's order the keys are already in row order.
    if (hinted) {
      for (uint64_t i = 0; i < n; ++i) order[i] = key_of(uuids[i], static_cast<uint32_t>(i));
    }
    std::sort(order.begin(), order.end(), by_key);
  }
  uint64_t distinct = 0;
  for (uint64_t k = 0; k < n; ++k) {
    distinct += k == 0 || order[k].hi != order[k - 1].hi || order[k].lo != order[k - 1].lo;
  }
  if (auto b = check_vector_batch_bounds(n, distinct, dimension, limits); !b) {
    return std::unexpected(b.error());
  }
  // The values are checked once, where the batch will hold them: rows read in place before the
  // batch points at them, in row order, where memory is read in sequence; copied rows in the
  // copy, since the caller may change its own rows meanwhile (a normalised row passes exactly
  // when its input does). Only a batch with a failing row checks again in UUID order, where the
  // first failure is the one reported.
  const bool in_place =
      options.read_rows_in_place && normalization == EmbeddingNormalization::kNone;
  std::atomic<bool> values_pass = distinct == n;
  const auto check_rows = [&](const auto& row_values) {
    relational::parallel_ranges(n, rows_per_piece(dimension), [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end && values_pass.load(std::memory_order_relaxed); ++i) {
        if (!vector_rows_pass_value_checks(row_values(i), dimension, limits)) values_pass = false;
      }
    });
  };
  EmbeddingVectorBatch batch;
  batch.dimension = dimension;
  if (values_pass && in_place) {
    check_rows([&](size_t i) { return std::span<const float>(values[i], dimension); });
  }
  if (values_pass) {
    fill_sorted_rows(order, uuids, values, dimension, normalization, in_place,
                     options.hash_in_background, batch);
  }
  if (values_pass && !in_place) {
    check_rows([&](size_t k) {
      return std::span<const float>(batch.values.data() + k * dimension, dimension);
    });
  }
  if (values_pass) {
    batch.values_checked = true;
    return batch;
  }
  batch = EmbeddingVectorBatch{};
  batch.dimension = dimension;
  batch.uuids.reserve(n);
  batch.values.reserve(n * dimension);
  for (uint64_t k = 0; k < n; ++k) {
    if (k > 0 && order[k].hi == order[k - 1].hi && order[k].lo == order[k - 1].lo) {
      return search_fail(E::invalid_selector("embedding batch", "contains duplicate node_uuid"));
    }
    const uint32_t i = order[k].row;
    const std::span<const float> v(values[i], dimension);
    if (!vector_rows_pass_value_checks(v, dimension, limits)) {
      if (auto checked = check_vector_values(v, limits); !checked) {
        return std::unexpected(checked.error());
      }
    }
    batch.uuids.push_back(uuids[i]);
    if (normalization == EmbeddingNormalization::kL2) {
      append_unit_length(v, batch.values);
    } else {
      batch.values.insert(batch.values.end(), v.begin(), v.end());
    }
  }
  batch.content_digest = embedding_content_digest(batch.uuids, batch.values, dimension);
  return batch;
}

}  // namespace kw::storage
