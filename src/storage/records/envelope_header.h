// The header of a portable export envelope, and the envelope around it: a 16-byte magic, the
// header length, the header line, then the participants' payloads in header order.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/error.h"
#include "storage/records/generation_manifest.h"
#include "contract/json/json_reader.h"

namespace kw::storage {

inline constexpr std::string_view kEnvelopeFormat = "knotwright-portable-export";

struct EnvelopeCapability {
  std::string capability_id;
  uint32_t capability_version = 1;
  bool operator==(const EnvelopeCapability&) const = default;
};

struct EnvelopeParticipant {
  std::string capability_id;
  uint32_t capability_version = 1;
  std::string record_family_id;
  uint32_t record_version = 1;
  std::string encoding;
  std::string schema_fingerprint;
  uint64_t row_count = 0;
  uint64_t byte_length = 0;
  std::string content_sha256;
  bool operator==(const EnvelopeParticipant&) const = default;
};

struct EnvelopeHeader {
  std::string format{kEnvelopeFormat};
  uint32_t format_version = 1;
  std::string source_generation_uuid;
  std::vector<EnvelopeCapability> capabilities;
  std::vector<EnvelopeParticipant> participants;
  bool operator==(const EnvelopeHeader&) const = default;
};

struct EnvelopeLimits {
  uint64_t max_envelope_bytes = 17'179'869'184;
  uint64_t max_header_bytes = 4'194'304;
  uint64_t max_participants = 100'000;
  uint64_t max_participant_bytes = 8'589'934'592;
  // The capabilities the importing engine supports, each at version 1.
  std::vector<std::string> supported_capabilities = {"epistemic",  "graph",      "knowledge",
                                                     "provenance", "valid_time", "workspace"};
};

// Compact canonical JSON without the line feed.
std::string encode_envelope_header(const EnvelopeHeader& header);
JsonResult<EnvelopeHeader> decode_envelope_header(std::string_view bytes);

// A machine identifier of the envelope: 1 to 128 bytes of a-z, 0-9, '_' and '-'.
bool is_envelope_machine_identifier(std::string_view text);

struct PortableSourceParticipant {
  ParticipantDescriptor descriptor;
  std::string bytes;
};

std::string envelope_magic();
Result<std::string> write_portable_envelope(const Uuid& source_generation,
                                            const std::vector<CapabilityDescriptor>& capabilities,
                                            const std::vector<PortableSourceParticipant>& participants,
                                            const EnvelopeLimits& limits);

// The preamble and header line of an envelope whose payloads have these entries, in order, and
// the length the whole envelope will have. The limits are checked as the in-memory writer
// checks them, so a streamed envelope fails where a buffered one would.
struct EnvelopePrefix {
  std::string bytes;
  uint64_t total_length = 0;
};
Result<EnvelopePrefix> encode_portable_envelope_prefix(
    const Uuid& source_generation, const std::vector<CapabilityDescriptor>& capabilities,
    std::vector<EnvelopeParticipant> participants, const EnvelopeLimits& limits);

// An envelope as its checks see it, wherever its bytes lie: its length, the bytes of a range
// within its preamble and header, and the SHA-256 of a payload range. A reader that streams a
// file answers from what it kept and hashed in one pass.
struct EnvelopeBytes {
  uint64_t size = 0;
  std::function<std::string_view(uint64_t offset, uint64_t length)> bytes;
  std::function<Sha256Digest(uint64_t offset, uint64_t length)> digest;
};

struct EnvelopePayloadRange {
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct CheckedEnvelope {
  EnvelopeHeader header;
  std::vector<EnvelopePayloadRange> payloads;  // in header order
};

// Every check of the envelope, in order; `read_portable_envelope` is this over bytes in memory.
Result<CheckedEnvelope> check_portable_envelope(const EnvelopeBytes& envelope,
                                                const EnvelopeLimits& limits);

// The magic and the header length before the header line.
inline constexpr size_t kEnvelopePreambleSize = 24;

struct PortableEnvelope {
  EnvelopeHeader header;
  std::vector<std::string_view> payloads;  // views into the envelope bytes, in header order
};

Result<PortableEnvelope> read_portable_envelope(std::string_view envelope,
                                                const EnvelopeLimits& limits);

}  // namespace kw::storage
