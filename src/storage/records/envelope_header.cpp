/*
 * Builds and checks a portable envelope: a fixed magic, an eight-byte big-endian header length, a
 * JSON header closed by a newline, then the payloads back to back. Writing hashes each payload
 * into a header entry, encodes the prefix, then appends the payloads in entry order. Checking
 * walks the same layout through the byte and digest callbacks of EnvelopeBytes, so it works on an
 * envelope that is not held in one string, and the in-memory reader merely supplies such
 * callbacks. No payload offset is stored; positions follow from the header length and the byte
 * lengths before them, so order matters on both sides.
 */
#include "storage/records/envelope_header.h"

#include <array>
#include <limits>
#include <tuple>

#include "contract/hashing/sha256.h"
#include "contract/json/json_writer.h"
#include "storage/records/record_errors.h"

namespace kw::storage {

namespace {

constexpr std::array<std::string_view, 5> kHeaderFields = {
    "format", "format_version", "source_generation_uuid", "capabilities", "participants"};
constexpr std::array<std::string_view, 2> kEnvelopeCapabilityFields = {"capability_id",
                                                                       "capability_version"};
constexpr std::array<std::string_view, 9> kEnvelopeParticipantFields = {
    "capability_id",      "capability_version", "record_family_id", "record_version", "encoding",
    "schema_fingerprint", "row_count",          "byte_length",      "content_sha256"};

KwError limit(std::string message) {
  return KwError::project(ProjectErrorCode::kResourceLimit, std::move(message));
}

JsonResult<EnvelopeCapability> read_envelope_capability(const JsonValue& v) {
  auto r = FieldReader::open(v, kEnvelopeCapabilityFields);
  if (!r) return std::unexpected(r.error());
  auto id = r->text("capability_id");
  if (!id) return std::unexpected(id.error());
  auto version = r->u32("capability_version");
  if (!version) return std::unexpected(version.error());
  return EnvelopeCapability{std::move(*id), *version};
}

// Reads one participant entry by type alone. Identifiers, digest texts, encoding and lengths are
// judged later by check_portable_envelope, which knows the limits and the envelope size.
JsonResult<EnvelopeParticipant> read_envelope_participant(const JsonValue& v) {
  auto r = FieldReader::open(v, kEnvelopeParticipantFields);
  if (!r) return std::unexpected(r.error());
  EnvelopeParticipant p;
  KW_JSON_FIELD(p, *r, capability_id, text);
  KW_JSON_FIELD(p, *r, capability_version, u32);
  KW_JSON_FIELD(p, *r, record_family_id, text);
  KW_JSON_FIELD(p, *r, record_version, u32);
  KW_JSON_FIELD(p, *r, encoding, text);
  KW_JSON_FIELD(p, *r, schema_fingerprint, text);
  KW_JSON_FIELD(p, *r, row_count, u64);
  KW_JSON_FIELD(p, *r, byte_length, u64);
  KW_JSON_FIELD(p, *r, content_sha256, text);
  return p;
}

constexpr size_t kMagicSize = 16;
constexpr size_t kPreambleSize = kEnvelopePreambleSize;
// Ties the size constant from the header to the layout used here, 16 magic bytes plus 8 length
// bytes, 24 in all. Changing one without the other stops the build.
static_assert(kPreambleSize == kMagicSize + 8);

}  // namespace

// The text has 14 characters; the NUL and the newline bring it to the 16 bytes of kMagicSize. They
// are pushed separately because building a string from a literal stops at its first NUL.
std::string envelope_magic() {
  std::string magic = "knotwright-exp";
  magic.push_back('\0');
  magic.push_back('\n');
  return magic;
}

// Accepts 1 to 128 bytes of lower-case ASCII letters, digits, '_' and '-'. The ranges are compared
// directly, so the result does not depend on the locale; "graph-2" passes, "Graph" and "a.b" do
// not.
bool is_envelope_machine_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The field order here is part of the format: check_portable_envelope encodes a decoded header
// again and compares the bytes, so reordering or adding a field makes existing envelopes fail. The
// closing newline is not included; callers add it.
std::string encode_envelope_header(const EnvelopeHeader& h) {
  JsonWriter w;
  w.begin_object()
      .field("format", h.format)
      .field_u64("format_version", h.format_version)
      .field("source_generation_uuid", h.source_generation_uuid);
  w.key("capabilities").begin_array();
  for (const auto& c : h.capabilities) {
    w.begin_object()
        .field("capability_id", c.capability_id)
        .field_u64("capability_version", c.capability_version)
        .end_object();
  }
  w.end_array().key("participants").begin_array();
  for (const auto& p : h.participants) {
    w.begin_object()
        .field("capability_id", p.capability_id)
        .field_u64("capability_version", p.capability_version)
        .field("record_family_id", p.record_family_id)
        .field_u64("record_version", p.record_version)
        .field("encoding", p.encoding)
        .field("schema_fingerprint", p.schema_fingerprint)
        .field_u64("row_count", p.row_count)
        .field_u64("byte_length", p.byte_length)
        .field("content_sha256", p.content_sha256)
        .end_object();
  }
  w.end_array().end_object();
  return std::move(w).take();
}

// Turns header bytes into fields and returns the first error met. Success says only that the shape
// and types fit; the format name, version, UUID and inventories still need the checks of
// check_portable_envelope.
JsonResult<EnvelopeHeader> decode_envelope_header(std::string_view bytes) {
  auto value = parse_record_json(bytes);
  if (!value) return std::unexpected(value.error());
  auto r = FieldReader::open(*value, kHeaderFields);
  if (!r) return std::unexpected(r.error());
  EnvelopeHeader h;
  auto format = r->text("format");
  if (!format) return std::unexpected(format.error());
  auto version = r->u32("format_version");
  if (!version) return std::unexpected(version.error());
  auto source = r->text("source_generation_uuid");
  if (!source) return std::unexpected(source.error());
  auto capabilities = r->list<EnvelopeCapability>("capabilities", read_envelope_capability);
  if (!capabilities) return std::unexpected(capabilities.error());
  auto participants = r->list<EnvelopeParticipant>("participants", read_envelope_participant);
  if (!participants) return std::unexpected(participants.error());
  h.format = std::move(*format);
  h.format_version = *version;
  h.source_generation_uuid = std::move(*source);
  h.capabilities = std::move(*capabilities);
  h.participants = std::move(*participants);
  return h;
}

// Needs only lengths and digests, not the payloads, so a caller can emit the payload bytes itself
// after the prefix. Capabilities and participants are written in the order given, and the checker
// accepts only strictly ascending ones, so the caller must pass them sorted and without
// duplicates. The format name and version keep the defaults of EnvelopeHeader.
Result<EnvelopePrefix> encode_portable_envelope_prefix(
    const Uuid& source_generation, const std::vector<CapabilityDescriptor>& capabilities,
    std::vector<EnvelopeParticipant> participants, const EnvelopeLimits& limits) {
  if (participants.size() > limits.max_participants) {
    return fail(limit("portable participant count exceeds limit"));
  }
  EnvelopeHeader header;
  header.source_generation_uuid = source_generation.to_string();
  for (const auto& c : capabilities) header.capabilities.push_back({c.capability_id, c.capability_version});
  uint64_t payload_total = 0;
  for (const auto& p : participants) {
    if (p.byte_length > limits.max_participant_bytes) return fail(limit("portable participant exceeds limit"));
    // Compares against the room left instead of adding first, since an unsigned sum would wrap to
    // a small number and slip under the envelope limit.
    if (payload_total > std::numeric_limits<uint64_t>::max() - p.byte_length) {
      return fail(limit("portable envelope size overflow"));
    }
    payload_total += p.byte_length;
  }
  header.participants = std::move(participants);
  const std::string line = encode_envelope_header(header) + "\n";
  if (line.size() > limits.max_header_bytes) return fail(limit("portable header exceeds limit"));
  if (payload_total > std::numeric_limits<uint64_t>::max() - kPreambleSize - line.size()) {
    return fail(limit("portable envelope size overflow"));
  }
  const uint64_t total = kPreambleSize + line.size() + payload_total;
  if (total > limits.max_envelope_bytes) return fail(limit("portable envelope exceeds limit"));
  EnvelopePrefix prefix;
  prefix.bytes = envelope_magic();
  // Writes the header length most significant byte first, newline included. A line of 300 bytes,
  // 0x012C, gives six zero bytes, then 0x01 and 0x2C.
  for (int i = 0; i < 8; ++i) {
    prefix.bytes.push_back(static_cast<char>(static_cast<uint64_t>(line.size()) >> (56 - 8 * i)));
  }
  prefix.bytes += line;
  // Counts the payloads too, though they are not in the bytes yet: a 300-byte line and 1000
  // payload bytes give 24 + 300 + 1000 = 1324.
  prefix.total_length = total;
  return prefix;
}

Result<std::string> write_portable_envelope(const Uuid& source_generation,
                                            const std::vector<CapabilityDescriptor>& capabilities,
                                            const std::vector<PortableSourceParticipant>& participants,
                                            const EnvelopeLimits& limits) {
  // The prefix encoder repeats this check, but testing here avoids hashing payloads for a request
  // that will be refused.
  if (participants.size() > limits.max_participants) {
    return fail(limit("portable participant count exceeds limit"));
  }
  std::vector<EnvelopeParticipant> entries;
  entries.reserve(participants.size());
  for (const auto& p : participants) {
    if (p.bytes.size() > limits.max_participant_bytes) return fail(limit("portable participant exceeds limit"));
    const auto& d = p.descriptor;
    // The initializer is positional, so it must follow the member order of EnvelopeParticipant.
    // Length and digest are computed from the actual bytes, whereas the row count is taken from
    // the descriptor as given.
    entries.push_back({d.capability_id, d.capability_version, d.record_family_id, d.record_version,
                       d.encoding, d.schema_fingerprint, d.row_count, p.bytes.size(),
                       digest_hex(sha256(p.bytes))});
  }
  KW_ASSIGN_OR_RETURN(EnvelopePrefix prefix, encode_portable_envelope_prefix(
                                                 source_generation, capabilities, std::move(entries), limits));
  std::string out = std::move(prefix.bytes);
  out.reserve(prefix.total_length);
  // Must run in the same order as the entries above, because a reader finds each payload only by
  // adding up the preceding lengths.
  for (const auto& p : participants) out += p.bytes;
  return out;
}

// Checks run from the outside in, each relying on the ones before it, and the first failure is
// returned. Exceeded limits, corrupt content and unsupported formats or capabilities yield
// different errors. On success the ranges are offsets from the start of the envelope, one per
// participant in header order.
Result<CheckedEnvelope> check_portable_envelope(const EnvelopeBytes& envelope,
                                                const EnvelopeLimits& limits) {
  if (envelope.size > limits.max_envelope_bytes) return fail(limit("portable envelope exceeds limit"));
  // The size test comes first so that the magic is requested only from an envelope long enough to
  // hold a whole preamble.
  if (envelope.size < kPreambleSize || envelope.bytes(0, kMagicSize) != envelope_magic()) {
    return fail(corrupt("portable envelope magic is invalid"));
  }
  const std::string_view preamble = envelope.bytes(0, kPreambleSize);
  uint64_t header_length = 0;
  for (size_t i = 0; i < 8; ++i) {
    header_length = (header_length << 8) | static_cast<uint8_t>(preamble[kMagicSize + i]);
  }
  // Bounds the claimed length before any header bytes are requested, so a huge value cannot cause
  // a huge read.
  if (header_length > limits.max_header_bytes) return fail(limit("portable header exceeds limit"));
  if (header_length > std::numeric_limits<uint64_t>::max() - kPreambleSize) {
    return fail(corrupt("portable header length overflows"));
  }
  const uint64_t header_end = kPreambleSize + header_length;
  if (header_end > envelope.size) return fail(corrupt("portable envelope header is truncated"));
  const std::string_view header_bytes = envelope.bytes(kPreambleSize, header_length);

  auto decoded = decode_envelope_header(header_bytes);
  if (!decoded) return fail(corrupt("portable envelope header is not valid canonical JSON"));
  EnvelopeHeader& h = *decoded;
  // Only one spelling of a header is accepted: extra spaces, another key order or a missing final
  // newline change the bytes and fail here, even if the JSON means the same.
  if (encode_envelope_header(h) + "\n" != header_bytes) {
    return fail(corrupt("portable envelope header is not canonical"));
  }
  if (h.format != kEnvelopeFormat || h.format_version != 1) {
    return fail(KwError::project(ProjectErrorCode::kUnsupportedProjectFormat,
                                 "portable envelope format or version is unsupported"));
  }
  const auto source = Uuid::parse(h.source_generation_uuid);
  if (!source) return fail(corrupt("portable envelope generation UUID is invalid"));
  // Parsing alone may admit other spellings of a UUID; comparing with its printed form leaves just
  // one.
  if (source->to_string() != h.source_generation_uuid) {
    return fail(corrupt("portable envelope generation UUID is not canonical"));
  }
  if (h.participants.size() > limits.max_participants) {
    return fail(limit("portable participant count exceeds limit"));
  }
  const EnvelopeCapability* previous_capability = nullptr;
  for (const auto& c : h.capabilities) {
    if (!is_envelope_machine_identifier(c.capability_id)) {
      return fail(corrupt("portable envelope contains an invalid machine identifier"));
    }
    // The strict comparison enforces ascending order and rules out duplicates at once: "a", "b"
    // passes, while "b", "a" and "a", "a" fail. Version 0 counts as corrupt, not as unsupported.
    if (c.capability_version == 0 ||
        (previous_capability != nullptr && !(previous_capability->capability_id < c.capability_id))) {
      return fail(corrupt("portable capability inventory is not canonical"));
    }
    // Only version 1 of a listed capability is supported, so a listed id at version 2 is refused
    // with the unsupported-capability error.
    const bool supported =
        c.capability_version == 1 &&
        std::find(limits.supported_capabilities.begin(), limits.supported_capabilities.end(),
                  c.capability_id) != limits.supported_capabilities.end();
    if (!supported) {
      return fail(KwError::project(ProjectErrorCode::kUnsupportedCapabilityVersion,
                                   "portable capability " + c.capability_id + "@" +
                                       std::to_string(c.capability_version) + " is unsupported"));
    }
    previous_capability = &c;
  }
  CheckedEnvelope out;
  // Start of the next payload, never beyond the envelope size. With a 300-byte header and payloads
  // of 100 and 50 bytes, it goes from 324 to 424 to 474, and the envelope must be exactly 474
  // bytes long.
  uint64_t offset = header_end;
  const EnvelopeParticipant* previous = nullptr;
  for (const auto& p : h.participants) {
    if (!is_envelope_machine_identifier(p.capability_id) ||
        !is_envelope_machine_identifier(p.record_family_id)) {
      return fail(corrupt("portable envelope contains an invalid machine identifier"));
    }
    // Ordered by capability id, then record family id. One capability may thus have several
    // participants, but each pair appears only once.
    if (previous != nullptr && !(std::tie(previous->capability_id, previous->record_family_id) <
                                 std::tie(p.capability_id, p.record_family_id))) {
      return fail(corrupt("portable participant inventory is not canonical"));
    }
    if (p.byte_length > limits.max_participant_bytes) return fail(limit("portable participant exceeds limit"));
    if (offset > std::numeric_limits<uint64_t>::max() - p.byte_length) {
      return fail(corrupt("portable participant length overflows"));
    }
    const uint64_t end = offset + p.byte_length;
    // Must precede the digest call below, which would otherwise be asked for bytes past the end.
    if (end > envelope.size) return fail(corrupt("portable participant is truncated"));
    if (!is_digest_hex(p.content_sha256)) return fail(corrupt("portable envelope digest is invalid"));
    if (digest_hex(envelope.digest(offset, p.byte_length)) != p.content_sha256) {
      return fail(corrupt("portable participant content digest does not match"));
    }
    if (p.encoding != "parquet" && p.encoding != "arrow" && p.encoding != "json") {
      return fail(corrupt("portable participant encoding is unsupported"));
    }
    // Id and version must both match a declared capability. As the loop above lets only version 1
    // through, a participant with another capability version fails here.
    const bool declared = std::any_of(h.capabilities.begin(), h.capabilities.end(), [&](const auto& c) {
      return c.capability_id == p.capability_id && c.capability_version == p.capability_version;
    });
    if (!declared) return fail(corrupt("portable participant capability is not declared"));
    if (!is_digest_hex(p.schema_fingerprint)) return fail(corrupt("portable envelope digest is invalid"));
    out.payloads.push_back({offset, p.byte_length});
    offset = end;
    previous = &p;
  }
  // With no participants the offset is still the header's end, so even one byte after the header
  // is refused.
  if (offset != envelope.size) return fail(corrupt("portable envelope has trailing bytes"));
  // The header is moved only now, because the loop's references and pointers refer into it.
  out.header = std::move(h);
  return out;
}

Result<PortableEnvelope> read_portable_envelope(std::string_view envelope,
                                                const EnvelopeLimits& limits) {
  EnvelopeBytes bytes;
  bytes.size = envelope.size();
  // substr copies nothing, so the caller's buffer must stay alive as long as the payloads of the
  // returned envelope are used. It would throw for an offset past the end, but the checker bounds
  // each range before asking for it.
  bytes.bytes = [envelope](uint64_t offset, uint64_t length) { return envelope.substr(offset, length); };
  bytes.digest = [envelope](uint64_t offset, uint64_t length) {
    return sha256(envelope.substr(offset, length));
  };
  KW_ASSIGN_OR_RETURN(CheckedEnvelope checked, check_portable_envelope(bytes, limits));
  PortableEnvelope out;
  out.header = std::move(checked.header);
  for (const auto& range : checked.payloads) out.payloads.push_back(envelope.substr(range.offset, range.length));
  return out;
}

}  // namespace kw::storage
