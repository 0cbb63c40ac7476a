// The export's envelope file, streamed: the header from the generation's manifest, then each
// participant file copied in pieces under one running SHA-256, its own digest checked again on
// the way. Memory stays at one buffer whatever the generation's size.
#pragma once

#include <cstdint>
#include <filesystem>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"
#include "storage/project/generation_handle.h"
#include "storage/records/envelope_header.h"

namespace kw::storage {

struct WrittenEnvelope {
  Sha256Digest envelope_sha256{};
  Uuid source_generation_uuid{};
  uint64_t byte_length = 0;
  uint64_t participant_count = 0;
};

// Checks the destination, writes the envelope into a private directory beside it, flushes it and
// moves it into place by a rename that never replaces an existing file, then flushes the parent.
// A failure leaves nothing at the destination and no scratch directory.
Result<WrittenEnvelope> write_portable_export(const GenerationHandle& generation,
                                              const std::filesystem::path& destination,
                                              const EnvelopeLimits& limits);

}  // namespace kw::storage
