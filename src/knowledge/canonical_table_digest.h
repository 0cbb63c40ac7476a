// The digest of the logical content of Arrow record batches: the schema with its classified
// "knotwright." metadata and every value in row order. Batch boundaries, top-level dictionary
// encoding, offset widths, timestamp units, the spelling of UTC, NaN payloads and the sign of a
// floating-point zero do not change it. Run events and sealed snapshots store it, so the byte
// stream is a persisted format.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include <arrow/type_fwd.h>

#include "contract/canonical_arrow_error.h"
#include "contract/hashing/sha256.h"

namespace kw::knowledge {

template <typename T>
using CanonicalArrowResult = std::expected<T, CanonicalArrowError>;

// "KWS1", the fields with their types and retained metadata, then the schema's retained metadata.
CanonicalArrowResult<std::vector<uint8_t>> canonical_schema_bytes(const arrow::Schema& schema);

// The "knotwright/arrow-result" fingerprint (contract version 1) of the "KWT1" table stream.
// An empty list digests as a table with no fields and no rows. Pure: reads its input only.
CanonicalArrowResult<Sha256Digest> canonical_table_digest(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

// What `canonical_table_digest` gives one row of a batch taken as a table of its own: the row
// whole (the batch's schema), and the row cut to some of its columns (those fields alone, in
// the order asked, no schema metadata).
struct CanonicalRowDigests {
  Sha256Digest key{};
  Sha256Digest row{};
};

// Both digests of every row of `batch`, in one pass: each cell is encoded once and serves both.
// Any failure is returned as it is met, which need not be the failure a row-by-row digest meets
// first; a caller wanting that text digests the rows one at a time.
CanonicalArrowResult<std::vector<CanonicalRowDigests>> canonical_row_digests(
    const arrow::RecordBatch& batch, std::span<const int> key_columns);

}  // namespace kw::knowledge
