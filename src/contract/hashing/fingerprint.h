// Fingerprints over named domains and the identities derived from digests.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "contract/canonical_bytes.h"
#include "contract/error.h"
#include "contract/hashing/sha256.h"
#include "contract/uuid/uuid.h"

namespace kw {

enum class FingerprintDomain : uint8_t {
  kSchema,
  kAssertion,
  kEvidenceLink,
  kConfidenceAssessment,
  kReasoning,
  kAssertionStatus,
  kAssertionValidity,
  kAssertionSupersession,
  kHypothesisGroup,
  kHypothesisMembership,
  kHypothesisSelection,
  kCompositeGraphMutationContent,
  kCompositeRequest,
  kProvenanceEvent,
  kLineage,
  kInvocationDescriptor,
  kGraphProjection,
  kBeliefProjectionPolicy,
  kBeliefProjectionAttachment,
  kArrowResult,
};

inline constexpr uint32_t kCanonicalContractVersion = 1;

// "knotwright/schema", "knotwright/assertion", ...
std::string_view domain_name(FingerprintDomain domain);

CanonicalResult<std::vector<uint8_t>> fingerprint_preimage(FingerprintDomain domain,
                                                           uint32_t contract_version,
                                                           std::span<const uint8_t> payload);
CanonicalResult<Sha256Digest> canonical_fingerprint(FingerprintDomain domain,
                                                    uint32_t contract_version,
                                                    std::span<const uint8_t> payload);

// The first 16 digest bytes with the version nibble set to 8 and the RFC 9562 variant bits.
Uuid uuid_v8_from_digest(const Sha256Digest& digest);

// A caller-given node UUID in any of the four usual text forms.
Result<Uuid> parse_node_uuid(std::string_view text);

// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters, as messages quote user input.
std::string quote_literal(std::string_view text);

}  // namespace kw
