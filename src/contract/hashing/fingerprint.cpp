/*
 * Builds the exact bytes a fingerprint covers, hashes them with SHA-256 and turns digests into
 * UUIDs. A payload passes through fingerprint_preimage, which puts a header naming its domain in
 * front, and canonical_fingerprint hashes the result, so equal payloads in two domains are hashed
 * from different bytes. Refusals come back as error values, which canonical_fingerprint hands on
 * unchanged. The text helpers serve node ids given by callers and the messages that quote them.
 */
#include "contract/hashing/fingerprint.h"

#include <array>
#include <cstdio>

namespace kw {

namespace {

// Indexed by the enumerator's value, so the order must match FingerprintDomain line by line. The
// names are hashed too: changing or moving one changes every fingerprint of the domains it
// touches.
constexpr std::array<std::string_view, 20> kDomainNames = {
    "knotwright/schema",
    "knotwright/assertion",
    "knotwright/evidence-link",
    "knotwright/confidence-assessment",
    "knotwright/reasoning",
    "knotwright/assertion-status",
    "knotwright/assertion-validity",
    "knotwright/assertion-supersession",
    "knotwright/hypothesis-group",
    "knotwright/hypothesis-membership",
    "knotwright/hypothesis-selection",
    "knotwright/composite-graph-mutation-content",
    "knotwright/composite-request",
    "knotwright/provenance-event",
    "knotwright/lineage",
    "knotwright/invocation-descriptor",
    "knotwright/graph-projection",
    "knotwright/belief-projection-policy",
    "knotwright/belief-projection-attachment",
    "knotwright/arrow-result",
};

}  // namespace

std::string_view domain_name(FingerprintDomain domain) {
  // The index is not checked, so the domain must be one of the declared enumerators.
  return kDomainNames[static_cast<size_t>(domain)];
}

CanonicalResult<std::vector<uint8_t>> fingerprint_preimage(FingerprintDomain domain,
                                                           uint32_t contract_version,
                                                           std::span<const uint8_t> payload) {
  if (contract_version != kCanonicalContractVersion) {
    return std::unexpected(CanonicalError::unsupported_version(contract_version));
  }
  // Checked before anything is written, so an oversized payload is refused without being copied.
  if (payload.size() > kCanonicalPayloadLimit) {
    return std::unexpected(
        CanonicalError::limit("payload", payload.size(), kCanonicalPayloadLimit));
  }
  const std::string_view name = domain_name(domain);
  CanonicalWriter w;
  // High byte first: "knotwright/schema" has 17 characters and gives 0x00 0x11. The length marks
  // where the name ends and the next field starts.
  const uint8_t name_length[2] = {static_cast<uint8_t>(name.size() >> 8),
                                  static_cast<uint8_t>(name.size())};
  // The header cannot reach the payload limit; only the payload write can fail.
  (void)w.put_bytes(std::string_view("KWFP"));
  (void)w.put_u8(1);
  (void)w.put_bytes(std::span<const uint8_t>(name_length));
  (void)w.put_bytes(name);
  (void)w.put_u32(kCanonicalContractVersion);
  (void)w.put_u64(payload.size());
  if (auto r = w.put_bytes(payload); !r) return std::unexpected(r.error());
  return std::move(w).take_payload();
}

CanonicalResult<Sha256Digest> canonical_fingerprint(FingerprintDomain domain,
                                                    uint32_t contract_version,
                                                    std::span<const uint8_t> payload) {
  auto preimage = fingerprint_preimage(domain, contract_version, payload);
  if (!preimage) return std::unexpected(preimage.error());
  return sha256(std::span<const uint8_t>(*preimage));
}

Uuid uuid_v8_from_digest(const Sha256Digest& digest) {
  Uuid::Bytes b;
  for (size_t i = 0; i < 16; ++i) b[i] = digest[i];
  // Byte 6 keeps its low four bits and gets 8 as its high ones (0x3C becomes 0x8C); byte 8 keeps
  // its low six bits under binary 10 (0xFF becomes 0xBF). The other 122 bits are the digest's.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x80);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

std::string quote_literal(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    // A plain char may be signed, and a UTF-8 byte from 0x80 up would then be negative and pass
    // the control test below; as unsigned it is copied as it is.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

Result<Uuid> parse_node_uuid(std::string_view text) {
  if (auto uuid = Uuid::parse(text)) return *uuid;
  return fail(KwError::validation("invalid node UUID " + quote_literal(text)));
}

}  // namespace kw
