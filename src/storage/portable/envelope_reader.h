// The import's envelope file, read twice and never held whole: one pass checks every byte of it
// (the envelope's checks in their order, over what that pass kept of the header and hashed of
// each payload) before anything is created; a second pass streams each payload into a file of
// the project, hashed again as it is written, so bytes that changed in between are caught.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "storage/portable/portable_paths.h"
#include "storage/project/publication_request.h"
#include "storage/records/envelope_header.h"

namespace kw::storage {

// The source file, opened once its path, kind, size and identity were checked.
struct PortableImportSource {
  FileDescriptor file;
  FileSnapshot snapshot;
};

// The source checks up to the open: no link on the way, a regular file no larger than the limit,
// the opened file the one inspected, its path unchanged after the open.
Result<PortableImportSource> open_portable_import_source(const std::filesystem::path& input,
                                                         const EnvelopeLimits& limits);

struct VerifiedEnvelope {
  CheckedEnvelope envelope;
  Sha256Digest envelope_sha256{};
  uint64_t byte_length = 0;
};

// Checks the preamble and header first (a source they refuse is not read further), then reads
// the open source to its end (at most the limit plus one byte) in one pass and checks it.
Result<VerifiedEnvelope> verify_portable_envelope(const PortableImportSource& source,
                                                  const EnvelopeLimits& limits);

// The payloads as participants of a publication request, each streamed into a file below
// `root`; the source must still be the file the first pass read.
Result<std::vector<RequestParticipant>> stream_portable_payloads(const PortableImportSource& source,
                                                                 const VerifiedEnvelope& verified,
                                                                 const std::filesystem::path& root);

}  // namespace kw::storage
