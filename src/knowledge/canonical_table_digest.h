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
#include "contract/sha256.h"

namespace kw::knowledge {

template <typename T>
using CanonicalArrowResult = std::expected<T, CanonicalArrowError>;

// "KWS1", the fields with their types and retained metadata, then the schema's retained metadata.
CanonicalArrowResult<std::vector<uint8_t>> canonical_schema_bytes(const arrow::Schema& schema);

// The "knotwright/arrow-result" fingerprint (contract version 1) of the "KWT1" table stream.
// An empty list digests as a table with no fields and no rows. Pure: reads its input only.
CanonicalArrowResult<Sha256Digest> canonical_table_digest(
    std::span<const std::shared_ptr<arrow::RecordBatch>> batches);

}  // namespace kw::knowledge
